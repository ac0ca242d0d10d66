// The receive side of a port: a TPACKET_V3 ring of blocks that the kernel
// fills and hands over whole (when full or after the block timeout), read on
// the routing core thread without a system call per frame. The frames are
// passed to the callback where they lie in the ring; the block goes back to
// the kernel after its last frame.
//
//   closed -> Open (socket, version, ring, mapping, bind, buffers, filter)
//   -> open -> ReceivePackets ... -> Close -> closed
#pragma once

#include "routingcore/rawpacketinterface.h"
#include "routingcore/ringgeometry.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvalin
{

// Or'ed into a frame's tag control value when its sender left the transport
// checksum to the hardware (a sender on this machine: a veth or tap peer, a
// container, a virtual machine): the checksum field then holds only the
// pseudo-header sum, and the frame must not leave with it.
inline constexpr uint32_t RingChecksumNotReady = 0x10000;

// (context, frame, length, VLAN tag control information or 0 plus
// RingChecksumNotReady, receive hash)
using TRingFrameCallback = void (*)(void* Context, const uint8_t* Frame, uint32_t Length, uint32_t TagControl,
                                    uint32_t Hash);

class TPacketMMAP3RawPacketInterface : public TRawPacketInterface
{
public:
  TPacketMMAP3RawPacketInterface() = default;
  ~TPacketMMAP3RawPacketInterface() override;

  bool Open(const TRawPacketOpenOptions& Options) override;
  void Close() override;
  bool SendFrame(const uint8_t*, uint32_t) override { return false; }
  void Flush() override {}

  // Hands every frame of up to MaxBlocks ready blocks to Callback; frames
  // longer than MaxLength are skipped and counted (OversizedFrames).
  void ReceivePackets(uint32_t MaxLength, int32_t MaxBlocks, TRingFrameCallback Callback, void* Context);

  // Frames skipped for their length since the ring was opened: on a port
  // whose kernel merges received segments (GRO, LRO), or behind a virtual
  // peer that hands over unsegmented TCP, these are whole runs of a stream.
  uint64_t OversizedFrames() const { return FOversizedFrames.load(std::memory_order_relaxed); }

  const TRingGeometry& Geometry() const { return FGeometry; }
  uint32_t CurrentBlock() const { return FCurrentBlock; }

protected:
  // Reads blocks from Ring (laid out as the kernel does) as if it were the
  // mapping of an open socket; the caller keeps the memory.
  void UseRing(uint8_t* Ring, const TRingGeometry& Geometry);
  // Frames the kernel dropped since the last reading.
  virtual uint32_t ReadKernelDrops();

private:
  void Release();

  TRingGeometry FGeometry;
  uint8_t* FRing = nullptr;
  std::atomic<uint64_t> FOversizedFrames{0};
  size_t FMappedBytes = 0; // 0 when the ring is not a mapping of ours
  uint32_t FCurrentBlock = 0;
};

} // namespace corvalin
