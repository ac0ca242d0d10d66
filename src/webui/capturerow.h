// What the capture tool makes of one packet copy: the twelve cells of the
// browser's grid row, the pcap record of the download, and the filter of
// the tool's form (the appliance's own addresses, a network). Every reader
// stays inside the copy's block and its Size, whatever the headers claim:
// the bytes are whatever crossed the LAN port or a tunnel.
#pragma once

#include "foundation/cidr.h"
#include "foundation/ipaddress.h"
#include "routingcore/flowkey.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

struct TPacketBuffer;
class TRateLimitedLog;

// Longest payload the grid shows, whatever the form asks for.
inline constexpr int32_t MaxCaptureSnapLength = 1460;

// A captured packet read once: its key, its headers' length and where its
// payload starts.
struct TCapturedPacket
{
  TFlowKey Key{};
  const uint8_t* L3 = nullptr;
  const uint8_t* L4 = nullptr; // null without a transport header
  const uint8_t* Payload = nullptr;
  uint32_t Size = 0;
  uint32_t PayloadLength = 0;
  uint64_t TimeMs = 0; // since the listener started
};

// Reads the copy's IP and transport headers (the copy is the caller's, its
// part pointers are set anew); false for anything that is no IP packet or
// whose headers do not fit, counted in Faults when given.
bool ReadCapturedPacket(TPacketBuffer& Copy, TCapturedPacket& Packet, TRateLimitedLog* Faults = nullptr);

// "61.005" for 61005 ms.
std::string CaptureTimeText(uint64_t Ms);
// The payload's first SnapLength bytes (at most 1460, none when 0 or
// negative) as upper-case hexadecimal pairs and as characters ("." for
// anything outside 32..126), a CR LF after every 16 bytes, trimmed.
void CapturePayloadTexts(const uint8_t* Payload, uint32_t Length, int32_t SnapLength, std::string& Hex,
                         std::string& ASCII);
// Size, Seg, Proto, SIP, SPort, DIP, DPort, Extra, PHex, PASCII, Nr, Time.
std::vector<std::string> CaptureGridRow(const TCapturedPacket& Packet, uint64_t Nr, int32_t SnapLength);
// The 16-byte record header and the whole packet; the time stamp is the
// capture's wall-clock start plus the packet's offset.
void AppendPcapRecord(std::string& Out, const TCapturedPacket& Packet, uint64_t StartUs);
// The classic file header: version 2.4, snap length 65535, raw IP.
std::string PcapFileHeader();

// The form's filter: packets from or to the appliance's own addresses
// (when ignored) and packets with neither end in the network (when one is
// set) are left out.
class TCaptureAddressFilter
{
public:
  // False (nothing changed) for a network text that does not parse. Empty,
  // "0.0.0.0/0" and "::/0" take everything.
  bool SetNetwork(std::string_view Text);
  void IgnoreAddresses(std::vector<TIPv4orV6Address> Addresses) { FOwn = std::move(Addresses); }
  bool NetworkActive() const { return FNetworkActive; }
  bool Admits(const TFlowKey& Key) const;

private:
  bool IsOwn(const TIPv4orV6Address& Address) const;

  std::vector<TIPv4orV6Address> FOwn;
  TCIDR FNetwork{true};
  bool FNetworkActive = false;
};

} // namespace corvalin
