// Joins a run of consecutive TCP/IPv4 segments of one flow, as they are
// written to a LAN port within one pass, into one frame that the kernel
// segments again (or hands on whole, where the next hop takes large frames):
// the frame carries a virtio-net header asking for TCP segmentation with
// the run's payload size and a partial checksum.
//
// A segment joins the held run only when everything the kernel's
// segmentation would rebuild identically is identical: link header, IPv4
// header apart from length, id and checksum (no options, no fragment), TCP
// header apart from sequence number and checksum, flags ACK or ACK+PSH with
// PSH only on the run's last segment, options none or the same bytes of one
// timestamp. Its sequence number must continue the run, its payload must not
// be longer than the run's first, and a shorter one ends the run. The joined
// frame carries at most 65,535 bytes of IPv4.
//
// The bytes are untrusted: every field is read inside the frame's length,
// and a frame that does not fit these rules is refused, never held.
#pragma once

#include <cstdint>
#include <vector>

namespace corvalin
{

// The virtio-net header that precedes each frame on a packet socket with
// PACKET_VNET_HDR (the kernel's layout, host byte order).
struct TVirtioNetHeader
{
  uint8_t Flags = 0;
  uint8_t GSOType = 0;
  uint16_t HeaderLength = 0;
  uint16_t GSOSize = 0;
  uint16_t ChecksumStart = 0;
  uint16_t ChecksumOffset = 0;
};
static_assert(sizeof(TVirtioNetHeader) == 10);

inline constexpr uint8_t VirtioNetNeedsChecksum = 1;
inline constexpr uint8_t VirtioNetGSOTCPv4 = 1;
inline constexpr uint32_t CoalescedIPv4Limit = 65535;

class TSegmentCoalescer
{
public:
  // LinkHeaderLength: 14 for Ethernet frames, 0 for frames that begin with
  // the IP header. The storage for the largest frame is taken here, once.
  explicit TSegmentCoalescer(uint32_t LinkHeaderLength);

  // One frame read for a run: its bytes and what its headers say.
  struct TSegment
  {
    const uint8_t* Frame = nullptr;
    uint32_t IPLength = 0; // IPv4 total length
    uint32_t TCPHeaderLength = 0;
    uint32_t PayloadLength = 0;
    uint32_t Sequence = 0;
    uint8_t Flags = 0;
  };
  // Reads Frame once for Start and Append: false when it is no segment that
  // could be joined (its checksums verified among the rest).
  bool Read(const uint8_t* Frame, uint32_t Length, TSegment& Segment) const;
  // Starts a run with a segment Read took. Any held run must have been
  // taken before.
  void Start(const TSegment& Segment);
  // Adds a segment Read took to the held run: false when it does not
  // continue it (the run is left as it was).
  bool Append(const TSegment& Segment);
  // Read, then Start or Append: false where either refuses Frame (nothing
  // held after a refused Start).
  bool Start(const uint8_t* Frame, uint32_t Length);
  bool Append(const uint8_t* Frame, uint32_t Length);
  bool Holding() const { return FSegments != 0; }
  uint32_t Segments() const { return FSegments; }

  // The held run as a frame, without virtio-net header: for one segment,
  // the segment as it came (without link padding); for several, the joined
  // frame with its IPv4 length and header checksum set and the TCP checksum
  // holding the pseudo header's sum, as a partial checksum wants it.
  const uint8_t* Frame() const { return FStorage.data() + sizeof(TVirtioNetHeader); }
  uint32_t FrameLength() const { return FFrameLength; }
  // The virtio-net header and the frame after it, ready to send: several
  // segments only. Finishes the joined headers first.
  const uint8_t* Finish(uint32_t& Length);
  void Clear();

private:
  uint8_t* HeldFrame() { return FStorage.data() + sizeof(TVirtioNetHeader); }

  uint32_t FLinkLength;
  std::vector<uint8_t> FStorage;
  uint32_t FFrameLength = 0;
  uint32_t FHeaderLength = 0; // link + IP + TCP of the held run
  uint32_t FSegmentSize = 0;  // the first segment's payload
  uint32_t FNextSequence = 0;
  uint32_t FSegments = 0;
  bool FClosed = false;
};

} // namespace corvalin
