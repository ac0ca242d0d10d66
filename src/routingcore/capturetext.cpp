/*
 * Turns flow keys and TCP headers into display text, and decides whether a key passes the capture
 * filter. The formatter and the filter both read ports through FlowKeyWord, so a port shown is the
 * number a filter has to name.
 */
#include "routingcore/capturetext.h"

#include "foundation/ipprotocols.h"
#include "routingcore/ipchecks.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint8_t TCP = 6;
constexpr uint8_t UDP = 17;
constexpr uint8_t ACKFlag = 0x10;

bool AllZero(const uint8_t* Bytes, size_t Length)
{
  return std::all_of(Bytes, Bytes + Length, [](uint8_t b) { return b == 0; });
}

} // namespace

void FormatCapturedPacket(const TFlowKey& Key, TCapturedPacketText& Texts)
{
  Texts[1] = std::to_string(Key.Segment);
  if (Key.Family != 4 && Key.Family != 6)
    return;
  const bool v4 = Key.Family == 4;
  Texts[2] = IPProtocolName(Key.Protocol);
  Texts[3] = FlowKeyAddressText(Key.SourceAddress, v4);
  Texts[5] = FlowKeyAddressText(Key.DestinationAddress, v4);
  // Cleared because the caller may reuse the array, and not each protocol fills these.
  Texts[4].clear();
  Texts[6].clear();
  Texts[7].clear();
  if ((v4 && Key.Protocol == 1) || (!v4 && Key.Protocol == 58))
  {
    // For ICMP the key's source port field holds type and code as two bytes in memory order, and
    // the destination port the ID: bytes 8 and 0 with ID 7 give "Type 8 Code 0 ID 7".
    const auto* typeCode = reinterpret_cast<const uint8_t*>(&Key.SourcePort);
    Texts[7] = "Type " + std::to_string(typeCode[0]) + " Code " + std::to_string(typeCode[1]) + " ID " +
               std::to_string(FlowKeyWord(Key.DestinationPort));
  }
  else if (Key.Protocol == TCP || Key.Protocol == UDP)
  {
    Texts[4] = std::to_string(FlowKeyWord(Key.SourcePort));
    Texts[6] = std::to_string(FlowKeyWord(Key.DestinationPort));
  }
}

std::string FormatTCPFlags(uint8_t Flags)
{
  static constexpr const char* Names[] = {"FIN, ", "SYN, ", "RST, ", "PSH, ", "ACK, ", "URG, "};
  std::string text;
  for (int bit = 0; bit < 6; ++bit)
    if ((Flags & (1u << bit)) != 0)
      text += Names[bit];
  if (text.empty())
    return text;
  // Drops the last ", "; the empty case had to leave earlier, as size() - 2 would wrap.
  text.resize(text.size() - 2);
  return "[" + text + "]";
}

std::string FormatTCPDetails(const uint8_t* TCPHeader, uint32_t Length)
{
  if (TCPHeader == nullptr || Length < 20)
    return {};
  const uint8_t flags = TCPHeader[13];
  std::string text = FormatTCPFlags(flags) + " Seq=" + std::to_string(ReadBE32(TCPHeader + 4));
  if ((flags & ACKFlag) != 0)
    text += " Ack=" + std::to_string(ReadBE32(TCPHeader + 8));
  // The window as it stands in the header, without any window scaling applied.
  text += " Win=" + std::to_string(uint32_t(TCPHeader[14]) << 8 | TCPHeader[15]);
  return text;
}

bool CaptureFilterMatches(const TCaptureSettings& Settings, const TFlowKey& Key)
{
  if (Settings.FilterFamily != 0 && Settings.FilterFamily != Key.Family)
    return false;
  if (Settings.FilterProtocol != 0 && Settings.FilterProtocol != Key.Protocol)
    return false;
  // All 16 bytes are compared, so the filter address must be laid out as in the key.
  if (!AllZero(Settings.FilterAddress, 16) &&
      std::memcmp(Settings.FilterAddress, Key.SourceAddress, 16) != 0 &&
      std::memcmp(Settings.FilterAddress, Key.DestinationAddress, 16) != 0)
    return false;
  if (Settings.FilterPort != 0)
  {
    // Without this, an ICMP ID of 443 would match a filter for port 443.
    if (Key.Protocol != TCP && Key.Protocol != UDP)
      return false;
    if (FlowKeyWord(Key.SourcePort) != Settings.FilterPort &&
        FlowKeyWord(Key.DestinationPort) != Settings.FilterPort)
      return false;
  }
  return true;
}

} // namespace corvalin
