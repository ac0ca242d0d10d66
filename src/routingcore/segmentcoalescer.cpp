/*
 * Builds one large TCP/IPv4 frame out of consecutive segments of a flow. Read checks a frame and
 * notes its lengths, sequence number and flags in a TSegment; Start copies the first such segment
 * into the storage, and Append adds the payload of each one that continues it. Finish then
 * rewrites the joined headers and fills the virtio-net header, for which room is kept in front of
 * the frame. A TSegment points into the caller's bytes, so these must stay valid until Start or
 * Append has used them.
 */
#include "routingcore/segmentcoalescer.h"

#include "foundation/internetchecksum.h"
#include "routingcore/ipchecks.h"

#include <netinet/in.h>

#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint32_t IPv4HeaderBytes = 20;
constexpr uint32_t TCPHeaderBytes = 20;
// NOP, NOP, timestamp: the one option layout a run may carry.
constexpr uint8_t TimestampOptionHead[4] = {1, 1, 8, 10};
// Two NOPs and the ten bytes of the timestamp option, which makes a TCP header of 32 bytes.
constexpr uint32_t TimestampOptionBytes = 12;
constexpr uint8_t FlagACK = 0x10;
constexpr uint8_t FlagPSH = 0x08;

// The TCP pseudo header's sum of the IPv4 header at IP.
uint64_t PseudoHeaderSum(const uint8_t* IP, uint32_t TCPLength)
{
  // Copied bytewise because the header may lie at an odd address; the addresses stay in network
  // byte order.
  uint32_t source, destination;
  std::memcpy(&source, IP + 12, 4);
  std::memcpy(&destination, IP + 16, 4);
  return IPv4PseudoHeaderSum(int32_t(TCPLength), source, destination, IPPROTO_TCP);
}

bool SameBytes(const uint8_t* A, const uint8_t* B, uint32_t Length)
{
  return std::memcmp(A, B, Length) == 0;
}

} // namespace

// For Ethernet this is 10 + 14 + 65,535 = 65,559 bytes. The storage is not resized later, so
// Append relies on its own limit check.
TSegmentCoalescer::TSegmentCoalescer(uint32_t LinkHeaderLength)
    : FLinkLength(LinkHeaderLength),
      FStorage(sizeof(TVirtioNetHeader) + LinkHeaderLength + CoalescedIPv4Limit)
{
}

void TSegmentCoalescer::Clear()
{
  FFrameLength = 0;
  FHeaderLength = 0;
  FSegmentSize = 0;
  FNextSequence = 0;
  // Zero segments is what marks the run as empty; the old bytes stay in the storage.
  FSegments = 0;
  FClosed = false;
}

bool TSegmentCoalescer::Read(const uint8_t* Frame, uint32_t Length, TSegment& Segment) const
{
  if (Frame == nullptr || Length < FLinkLength + IPv4HeaderBytes + TCPHeaderBytes)
    return false;
  // Ethernet frames must carry the IPv4 type directly, so a VLAN-tagged frame is refused.
  if (FLinkLength == 14 && ReadBE16(Frame + 12) != 0x0800)
    return false;
  // The mask 0xBFFF leaves out the don't-fragment bit, so segments with it set are accepted, while
  // a more-fragments bit or an offset is not.
  const uint8_t* ip = Frame + FLinkLength;
  // Version 4 without options, not a fragment, TCP.
  if (ip[0] != 0x45 || (ReadBE16(ip + 6) & 0xBFFF) != 0 || ip[9] != 6)
    return false;
  // From here the IPv4 length counts, not the frame's: a 60-byte Ethernet frame with an IPv4
  // length of 41 ends in 5 bytes of padding, which must not become payload.
  const uint32_t ipLength = ReadBE16(ip + 2);
  if (ipLength < IPv4HeaderBytes + TCPHeaderBytes || ipLength > Length - FLinkLength)
    return false;
  const uint8_t* tcp = ip + IPv4HeaderBytes;
  // The upper four bits count 32-bit words: 0x50 gives 20 bytes, 0x80 gives 32.
  const uint32_t tcpHeaderLength = uint32_t(tcp[12] >> 4) * 4;
  // The flags are compared as a whole byte, so SYN, FIN, RST, URG or an ECN flag also keeps a
  // segment out.
  if ((tcp[12] & 0x0F) != 0 || (tcp[13] != FlagACK && tcp[13] != (FlagACK | FlagPSH)))
    return false;
  if (tcpHeaderLength != TCPHeaderBytes &&
      !(tcpHeaderLength == TCPHeaderBytes + TimestampOptionBytes &&
        SameBytes(tcp + TCPHeaderBytes, TimestampOptionHead, sizeof(TimestampOptionHead))))
    return false;
  if (IPv4HeaderBytes + tcpHeaderLength >= ipLength)
    return false; // no payload: nothing to join
  // The joined frame gets new checksums: a segment whose own do not hold
  // would be made good by them, so it leaves as it came.
  if (InternetChecksum(ip, int32_t(IPv4HeaderBytes), 0) != 0)
    return false;
  // Summed with its own checksum field included, an intact segment yields 0.
  const uint32_t tcpLength = ipLength - IPv4HeaderBytes;
  if (InternetChecksum(tcp, int32_t(tcpLength), PseudoHeaderSum(ip, tcpLength)) != 0)
    return false;
  // Filled only after the last test, so a refused frame leaves Segment untouched.
  Segment.Frame = Frame;
  Segment.IPLength = ipLength;
  Segment.TCPHeaderLength = tcpHeaderLength;
  Segment.PayloadLength = tcpLength - tcpHeaderLength;
  Segment.Sequence = ReadBE32(tcp + 4);
  Segment.Flags = tcp[13];
  return true;
}

bool TSegmentCoalescer::Start(const uint8_t* Frame, uint32_t Length)
{
  Clear();
  TSegment segment;
  if (!Read(Frame, Length, segment))
    return false;
  Start(segment);
  return true;
}

bool TSegmentCoalescer::Append(const uint8_t* Frame, uint32_t Length)
{
  TSegment segment;
  // The cheap tests come first and spare a closed or empty run the checksum work in Read.
  return FSegments != 0 && !FClosed && Read(Frame, Length, segment) && Append(segment);
}

void TSegmentCoalescer::Start(const TSegment& Segment)
{
  Clear();
  FFrameLength = FLinkLength + Segment.IPLength;
  std::memcpy(HeldFrame(), Segment.Frame, FFrameLength);
  FHeaderLength = FLinkLength + IPv4HeaderBytes + Segment.TCPHeaderLength;
  FSegmentSize = Segment.PayloadLength;
  // Sequence numbers wrap at 32 bits as unsigned arithmetic does: 0xFFFFFF00 plus 512 bytes gives
  // 0x100.
  FNextSequence = Segment.Sequence + Segment.PayloadLength;
  FSegments = 1;
  FClosed = (Segment.Flags & FlagPSH) != 0;
}

bool TSegmentCoalescer::Append(const TSegment& Segment)
{
  if (FSegments == 0 || FClosed)
    return false;
  const uint32_t heldIPLength = FFrameLength - FLinkLength;
  // With 40 bytes of headers and payloads of 1,460, 44 segments fit (64,280 bytes) and a 45th is
  // refused. Equal header lengths also make the option comparison below cover the same bytes on
  // both sides.
  if (Segment.Sequence != FNextSequence || Segment.PayloadLength > FSegmentSize ||
      FLinkLength + IPv4HeaderBytes + Segment.TCPHeaderLength != FHeaderLength ||
      heldIPLength + Segment.PayloadLength > CoalescedIPv4Limit)
    return false;
  const uint8_t* held = HeldFrame();
  const uint8_t* ip = Segment.Frame + FLinkLength;
  const uint8_t* heldIP = held + FLinkLength;
  // The last comparison starts at the urgent pointer, behind the checksum, and covers 2 bytes for
  // a bare header or 14 with the timestamp.
  const uint8_t* tcp = ip + IPv4HeaderBytes;
  const uint8_t* heldTCP = heldIP + IPv4HeaderBytes;
  // Link header, version and TOS; flags and fragment, TTL and protocol;
  // addresses. Length, id and checksum are the joined frame's own.
  if (!SameBytes(Segment.Frame, held, FLinkLength + 2) || !SameBytes(ip + 6, heldIP + 6, 4) ||
      !SameBytes(ip + 12, heldIP + 12, 8))
    return false;
  // Ports; acknowledgement, offset; window and urgent pointer and options.
  // The held header's flags are ACK alone: PSH closes a run.
  if (!SameBytes(tcp, heldTCP, 4) || !SameBytes(tcp + 8, heldTCP + 8, 5) ||
      !SameBytes(tcp + 14, heldTCP + 14, 2) ||
      !SameBytes(tcp + 18, heldTCP + 18, Segment.TCPHeaderLength - 18))
    return false;
  // Only payload is added; the run keeps its first segment's headers.
  std::memcpy(HeldFrame() + FFrameLength, tcp + Segment.TCPHeaderLength, Segment.PayloadLength);
  FFrameLength += Segment.PayloadLength;
  FNextSequence += Segment.PayloadLength;
  ++FSegments;
  if ((Segment.Flags & FlagPSH) != 0)
    HeldFrame()[FLinkLength + IPv4HeaderBytes + 13] |= FlagPSH;
  // Segmentation cuts the payload every FSegmentSize bytes, so only the last piece may be shorter:
  // 1,460, 1,460 and 500 come out as they went in, but anything joined after the 500 would move
  // the boundaries.
  FClosed = (Segment.Flags & FlagPSH) != 0 || Segment.PayloadLength < FSegmentSize;
  return true;
}

// Until this has run, a joined frame still shows the first segment's length and checksums. The run
// stays held afterwards, until Clear or the next Start.
const uint8_t* TSegmentCoalescer::Finish(uint32_t& Length)
{
  uint8_t* ip = HeldFrame() + FLinkLength;
  const uint32_t ipLength = FFrameLength - FLinkLength;
  WriteBE16(ip + 2, uint16_t(ipLength));
  // The checksum field has to be zero while the header is summed.
  ip[10] = ip[11] = 0;
  const uint16_t headerSum = InternetChecksum(ip, int32_t(IPv4HeaderBytes), 0);
  std::memcpy(ip + 10, &headerSum, 2);
  // A partial checksum starts from the pseudo header's sum, not complemented.
  uint8_t* tcp = ip + IPv4HeaderBytes;
  // Over zero bytes InternetChecksum only folds the pseudo header's sum and complements it; the ~
  // takes the complement back.
  const uint16_t pseudo =
      uint16_t(~InternetChecksum(tcp, 0, PseudoHeaderSum(ip, ipLength - IPv4HeaderBytes)));
  std::memcpy(tcp + 16, &pseudo, 2);

  TVirtioNetHeader header;
  header.Flags = VirtioNetNeedsChecksum;
  header.GSOType = VirtioNetGSOTCPv4;
  header.HeaderLength = uint16_t(FHeaderLength);
  header.GSOSize = uint16_t(FSegmentSize);
  // Counted from the start of the frame, not of the virtio-net header: 34 for Ethernet, which puts
  // the checksum field at 34 + 16 = 50.
  header.ChecksumStart = uint16_t(FLinkLength + IPv4HeaderBytes);
  header.ChecksumOffset = 16;
  std::memcpy(FStorage.data(), &header, sizeof(header));
  Length = uint32_t(sizeof(header)) + FFrameLength;
  return FStorage.data();
}

} // namespace corvalin
