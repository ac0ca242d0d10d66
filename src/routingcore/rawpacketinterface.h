// The base of the routing core's packet sources and sinks: an AF_PACKET
// socket bound to one interface, the interface's MAC and IPv4 address, drop
// counters, and a BPF filter compiled with libpcap and attached to the
// socket so that the kernel queues only the frames the routing core wants.
// The rings themselves are in packetmmaprx.h (receive) and packetmmaptx.h
// (transmit).
//
// Owned and used by the routing core thread only; the drop counters are
// atomic because the monitoring reads them.
#pragma once

#include "foundation/uniquedescriptor.h"

#include <linux/if_packet.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct pcap;
struct bpf_program;

namespace corvalin
{

inline constexpr int32_t RingModeReceive = 1;
inline constexpr int32_t RingModeTransmit = 2;

struct TRawPacketOpenOptions
{
  std::string InterfaceName;
  uint32_t FrameDataSize = 1500;
  uint32_t RingBytes = 0;
  int32_t Mode = RingModeReceive;
  bool Cooked = false; // SOCK_DGRAM: frames without link header (tun devices)
  bool ExcludeOwnMAC = false;
  int32_t BlockTimeoutMs = 3; // receive ring only
  std::string FilterExpression;
};

class TRawPacketInterface
{
public:
  TRawPacketInterface();
  virtual ~TRawPacketInterface();
  TRawPacketInterface(const TRawPacketInterface&) = delete;
  TRawPacketInterface& operator=(const TRawPacketInterface&) = delete;

  virtual bool Open(const TRawPacketOpenOptions& Options) = 0;
  // Releases the filter compiler; the rings release their own parts first.
  virtual void Close();
  virtual bool SendFrame(const uint8_t* Frame, uint32_t Length) = 0;
  virtual void Flush() = 0;

  bool OpenFilterCompiler();
  void CloseFilterCompiler();
  // Compiles FilterText(Expression, ExcludeOwnMAC) and attaches it to the
  // socket, replacing an attached program. False when there is nothing to
  // compile, it does not compile (logged) or the socket refuses it.
  bool AttachFilter(const std::string& Expression, bool ExcludeOwnMAC);
  // The text that AttachFilter compiles for this interface's MAC.
  std::string FilterText(const std::string& Expression, bool ExcludeOwnMAC) const;
  // The result is only informative.
  bool SetSocketBuffers(int SendBytes, int ReceiveBytes, bool Force);
  void ResetTransmitDrops() { FTransmitDrops.store(0, std::memory_order_relaxed); }

  bool IsOpen() const { return FOpen; }
  int Socket() const { return FSocket.Get(); }
  bool Cooked() const { return FCooked; }
  bool FilterAttached() const { return FFilterAttached; }
  const uint8_t* OwnMAC() const { return FOwnMAC; }
  uint32_t InterfaceAddress() const { return FInterfaceAddress; } // network order
  uint32_t ReceiveDrops() const { return FReceiveDrops.load(std::memory_order_relaxed); }
  uint32_t TransmitDrops() const { return FTransmitDrops.load(std::memory_order_relaxed); }
  const std::string& Name() const { return FName; }

protected:
  // Index, MAC and IPv4 address of the interface into the link address and
  // the fields; false without an index. HasAddress tells about the IPv4.
  bool LookUpInterface(const std::string& Name, uint16_t Protocol, bool& HasAddress);

  TUniqueDescriptor FSocket;
  sockaddr_ll FLinkAddress{};
  std::string FName;
  uint32_t FInterfaceAddress = 0;
  uint8_t FOwnMAC[6] = {};
  bool FOpen = false;
  bool FCooked = false;
  int32_t FRingMode = 0;
  std::atomic<uint32_t> FReceiveDrops{0};
  std::atomic<uint32_t> FTransmitDrops{0};

private:
  void FreeProgram();

  pcap* FFilterCompiler = nullptr;
  std::unique_ptr<bpf_program> FProgram;
  bool FFilterAttached = false;
};

} // namespace corvalin
