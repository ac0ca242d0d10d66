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
#pragma once

#include "routingcore/rawpacketinterface.h"
#include "routingcore/ringgeometry.h"

#include <cstddef>
#include <cstdint>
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

protected:
  // Fills slots of Ring (laid out as the kernel does) as if it were the
  // mapping of an open socket; the caller keeps the memory.
  void UseRing(uint8_t* Ring, const TRingGeometry& Geometry, uint32_t FrameDataOffset, bool Cooked,
               uint32_t FlushThreshold);
  // One send() that asks the kernel to transmit the filled slots; 0 or the
  // errno of the failure.
  virtual int KickKernel();

private:
  void AdoptRing(uint8_t* Ring, const TRingGeometry& Geometry, uint32_t FrameDataOffset, bool Cooked,
                 uint32_t FlushThreshold);
  bool QueueFrame(const uint8_t* Frame, uint32_t Length, bool Retry);
  void Release();

  TRingGeometry FGeometry;
  uint8_t* FRing = nullptr;
  size_t FMappedBytes = 0; // 0 when the ring is not a mapping of ours
  uint32_t FFrameDataOffset = 0;
  uint32_t FCurrentSlot = 0;
  uint64_t FQueuedBytes = 0;
  uint64_t FFlushThreshold = 0;
  bool FFlushPending = false;
};

} // namespace corvalin
