// The transmit side of a port: a TPACKET_V2 ring of fixed-size frame slots
// that the routing core fills one by one and hands to the kernel with one
// send() per batch (when more than ring size / 16 bytes are queued, or when
// the routing core flushes at the end of its pass).
//
//   slot: free (0) -> filled, status SEND_REQUEST (1) -> kernel sends ->
//   free again; WRONG_FORMAT (4) closes the interface.
//
// A busy current slot makes SendFrame flush once and retry once; when the
// slot is still busy the frame is refused (counted by the caller).
//
// Where the device takes TCP segmentation offload, consecutive segments of
// one TCP flow are joined (segmentcoalescer.h) and leave as one frame with a
// virtio-net header on a second socket of the interface, which spares the
// kernel its per-frame work up to the LAN host's TCP. The ring's frames that
// came before a joined frame are handed to the kernel before it, so a flow's
// order holds. A device or kernel that refuses such frames is written to
// frame by frame, as before, from then on.
#pragma once

#include "routingcore/rawpacketinterface.h"
#include "routingcore/ringgeometry.h"
#include "routingcore/segmentcoalescer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvalin
{

inline constexpr uint32_t MinEthernetFrameBytes = 60;

class TPacketMMAPRawPacketInterface : public TRawPacketInterface
{
public:
  TPacketMMAPRawPacketInterface() = default;
  ~TPacketMMAPRawPacketInterface() override;

  bool Open(const TRawPacketOpenOptions& Options) override;
  void Close() override;
  bool SendFrame(const uint8_t* Frame, uint32_t Length) override;
  void Flush() override;

  const TRingGeometry& Geometry() const { return FGeometry; }
  uint32_t CurrentSlot() const { return FCurrentSlot; }
  uint32_t FrameDataOffset() const { return FFrameDataOffset; }
  bool FlushPending() const { return FFlushPending; }
  bool Joining() const { return FJoining; }

protected:
  // Fills slots of Ring (laid out as the kernel does) as if it were the
  // mapping of an open socket; the caller keeps the memory.
  void UseRing(uint8_t* Ring, const TRingGeometry& Geometry, uint32_t FrameDataOffset, bool Cooked,
               uint32_t FlushThreshold);
  // One send() that asks the kernel to transmit the filled slots; 0 or the
  // errno of the failure.
  virtual int KickKernel();
  // Joins runs of segments from now on, also on a ring of UseRing; the
  // joined frames go to SendJoined.
  void StartJoining();
  // One send() of a joined frame (its virtio-net header first) on the
  // segmentation socket; 0 or the errno of the failure.
  virtual int SendJoined(const uint8_t* Frame, uint32_t Length);

private:
  void AdoptRing(uint8_t* Ring, const TRingGeometry& Geometry, uint32_t FrameDataOffset, bool Cooked,
                 uint32_t FlushThreshold);
  bool QueueFrame(const uint8_t* Frame, uint32_t Length, bool Retry);
  void KickRing();
  void OpenSegmentationSocket();
  // Writes the held run: one segment to the ring, several as one frame.
  void WriteHeldRun();
  void Release();

  TRingGeometry FGeometry;
  uint8_t* FRing = nullptr;
  size_t FMappedBytes = 0; // 0 when the ring is not a mapping of ours
  uint32_t FFrameDataOffset = 0;
  uint32_t FCurrentSlot = 0;
  uint64_t FQueuedBytes = 0;
  uint64_t FFlushThreshold = 0;
  bool FFlushPending = false;
  TUniqueDescriptor FSegmentationSocket;
  std::unique_ptr<TSegmentCoalescer> FCoalescer;
  bool FJoining = false;
  bool FJoinedOnce = false;
};

} // namespace corvalin
