/*
 * Turns one captured packet into bounded pointers and lengths, then into grid cells or a pcap
 * record. ReadCapturedPacket comes first and fills the TCapturedPacket that CaptureGridRow and
 * AppendPcapRecord work from; it owns no bytes, so the packet buffer must outlive both. The
 * address filter is independent of that path and judges a packet by its flow key alone.
 */
#include "webui/capturerow.h"

#include "routingcore/capturefile.h"
#include "routingcore/capturetext.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/packetparsing.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint8_t ICMP = 1;
constexpr uint8_t TCP = 6;
constexpr uint8_t UDP = 17;
// Names the call site in the header reader's fault lines.
constexpr int32_t CaptureParseID = 9109;

std::string Trimmed(const std::string& Text)
{
  const size_t First = Text.find_first_not_of(" \r\n");
  if (First == std::string::npos)
    return {};
  const size_t Last = Text.find_last_not_of(" \r\n");
  return Text.substr(First, Last - First + 1);
}

} // namespace

bool ReadCapturedPacket(TPacketBuffer& Copy, TCapturedPacket& Packet, TRateLimitedLog* Faults)
{
  // Cleared first, so an early refusal leaves nothing of the packet read before.
  Packet = {};
  // The null test has to precede IsIPPacket. Size is held to the room left in the block from L3
  // on, because the payload length and the pcap copy later rely on it alone.
  if (Copy.L3 == nullptr || !IsIPPacket(&Copy) || Copy.Size == 0 || Copy.Size > Copy.RoomFrom(Copy.L3))
    return false;
  if (!ParsePacketHeaders(&Copy, false, CaptureParseID, Faults))
    return false;
  Packet.L3 = Copy.L3;
  Packet.L4 = Copy.L4;
  Packet.Size = Copy.Size;
  Packet.TimeMs = Copy.ArrivalTime;
  // Headers claiming 60 bytes in a packet of 40 are cut to 40, which gives a payload length of 0
  // instead of an unsigned wrap.
  const uint32_t Headers = std::min(Copy.L3L4HeaderSize, Copy.Size);
  Packet.Payload = Copy.L3 + Headers;
  Packet.PayloadLength = Copy.Size - Headers;
  BuildFlowKey(Copy.L3, Copy.L4, Packet.Key, Copy.Hash.Segment, Copy.Size);
  return Packet.Key.Family == 4 || Packet.Key.Family == 6;
}

std::string CaptureTimeText(uint64_t Ms)
{
  std::string Millis = std::to_string(Ms % 1000);
  // 61005 ms leaves "5" here and becomes "005". The remainder has one to three digits, so the pad
  // count is never negative.
  Millis.insert(0, 3 - Millis.size(), '0');
  return std::to_string(Ms / 1000) + "." + Millis;
}

void CapturePayloadTexts(const uint8_t* Payload, uint32_t Length, int32_t SnapLength, std::string& Hex,
                         std::string& ASCII)
{
  static constexpr char Digits[] = "0123456789ABCDEF";
  Hex.clear();
  ASCII.clear();
  if (Payload == nullptr || SnapLength <= 0)
    return;
  // SnapLength is known to be positive here, so the cast cannot turn a negative value into a huge
  // one. Length 2000 with SnapLength 5000 shows 1460 bytes.
  const uint32_t Shown = std::min({Length, uint32_t(SnapLength), uint32_t(MaxCaptureSnapLength)});
  for (uint32_t I = 0; I < Shown; ++I)
  {
    const uint8_t Byte = Payload[I];
    Hex += Digits[Byte >> 4];
    Hex += Digits[Byte & 0x0F];
    Hex += ' ';
    ASCII += Byte < 32 || Byte > 126 ? '.' : char(Byte);
    // Breaks follow bytes 16, 32 and so on. A payload of exactly 16 bytes thus ends in a break,
    // which the trimming below removes.
    if (I % 16 == 15)
    {
      Hex += "\r\n";
      ASCII += "\r\n";
    }
  }
  Hex = Trimmed(Hex);
  // Blanks are payload here: only the line ends come off.
  while (!ASCII.empty() && (ASCII.back() == '\n' || ASCII.back() == '\r'))
    ASCII.pop_back();
}

std::vector<std::string> CaptureGridRow(const TCapturedPacket& Packet, uint64_t Nr, int32_t SnapLength)
{
  TCapturedPacketText Texts;
  FormatCapturedPacket(Packet.Key, Texts);
  const uint8_t Protocol = Packet.Key.Protocol;
  const std::string DataLength = "DataLen=" + std::to_string(Packet.PayloadLength);
  std::string Extra;
  // Protocol 1 counts as ICMP only over IPv4; in an IPv6 packet the Extra cell stays empty.
  if (Protocol == ICMP && Packet.Key.Family == 4)
    Extra = DataLength;
  else if (Protocol == UDP)
    Extra = DataLength;
  else if (Protocol == TCP)
  {
    // With L4 20 bytes after L3 and Size 60, the formatter is told 40 bytes. Without a transport
    // header Offset equals Size and it is told 0.
    const uint32_t Offset = Packet.L4 != nullptr ? uint32_t(Packet.L4 - Packet.L3) : Packet.Size;
    Extra = FormatTCPDetails(Packet.L4, Offset < Packet.Size ? Packet.Size - Offset : 0) + " " + DataLength;
  }
  std::string Hex, ASCII;
  CapturePayloadTexts(Packet.Payload, Packet.PayloadLength, SnapLength, Hex, ASCII);
  return {std::to_string(Packet.Size),
          Texts[1],
          Texts[2],
          Texts[3],
          Texts[4],
          Texts[5],
          Texts[6],
          std::move(Extra),
          std::move(Hex),
          std::move(ASCII),
          std::to_string(Nr),
          CaptureTimeText(Packet.TimeMs)};
}

void AppendPcapRecord(std::string& Out, const TCapturedPacket& Packet, uint64_t StartUs)
{
  uint8_t Header[PcapRecordHeaderBytes];
  // TimeMs is scaled to microseconds to match StartUs. Both lengths are Size because the packet is
  // stored whole.
  EncodePcapRecordHeader(Header, StartUs + Packet.TimeMs * 1000, Packet.Size, Packet.Size);
  Out.append(reinterpret_cast<const char*>(Header), sizeof(Header));
  Out.append(reinterpret_cast<const char*>(Packet.L3), Packet.Size);
}

std::string PcapFileHeader()
{
  uint8_t Header[PcapFileHeaderBytes];
  EncodePcapFileHeader(Header, PcapMaxSnapLength);
  return std::string(reinterpret_cast<const char*>(Header), sizeof(Header));
}

bool TCaptureAddressFilter::SetNetwork(std::string_view Text)
{
  if (Text.empty())
  {
    FNetworkActive = false;
    return true;
  }
  TCIDR Network(true);
  // A bare address without a slash is refused. Parsing goes into a local, so a refused text leaves
  // the previous network in force.
  if (Text.find('/') == std::string_view::npos || !Network.Parse(Text))
    return false;
  FNetwork = Network;
  // A prefix of 0 holds every address of either family.
  FNetworkActive = Network.PrefixLength != 0;
  return true;
}

bool TCaptureAddressFilter::IsOwn(const TIPv4orV6Address& Address) const
{
  return std::find(FOwn.begin(), FOwn.end(), Address) != FOwn.end();
}

bool TCaptureAddressFilter::Admits(const TFlowKey& Key) const
{
  TIPv4orV6Address Source, Destination;
  std::memcpy(Source.Bytes, Key.SourceAddress, 16);
  std::memcpy(Destination.Bytes, Key.DestinationAddress, 16);
  // An own address at either end excludes the packet even when the other end lies in the network.
  if (IsOwn(Source) || IsOwn(Destination))
    return false;
  return !FNetworkActive || FNetwork.ContainsAddress(Source) || FNetwork.ContainsAddress(Destination);
}

} // namespace corvalin
