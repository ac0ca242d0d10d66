/*
 * Captures the frames of one interface through a memory-mapped packet ring shared with the kernel.
 * Open sets up socket, ring, mapping, binding and filter, and marks the interface open last;
 * ReceivePackets then walks the blocks from FCurrentBlock, passes their frames to the callback and
 * gives each block back. The status word of a block decides who may touch it, so a block is read
 * only between the acquire load and the release store. Release undoes whatever part of the setup
 * exists, and serves failed opens, Close, the destructor and UseRing alike.
 */
#include "routingcore/packetreceivering.h"

#include "foundation/log.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace corvalin
{

namespace
{

constexpr uint32_t BlockPrivateBytes = 16;

bool SetPacketOption(int Socket, int Option, int Value)
{
  return setsockopt(Socket, SOL_PACKET, Option, &Value, sizeof(Value)) == 0;
}

} // namespace

TPacketMMAP3RawPacketInterface::~TPacketMMAP3RawPacketInterface()
{
  Release();
}

// FMappedBytes stays 0, as Release left it, so a later Release forgets the pointer without
// unmapping the caller's memory. A null Ring leaves the interface closed.
void TPacketMMAP3RawPacketInterface::UseRing(uint8_t* Ring, const TRingGeometry& Geometry)
{
  Release();
  FRing = Ring;
  FGeometry = Geometry;
  FCurrentBlock = 0;
  FOpen = Ring != nullptr;
}

void TPacketMMAP3RawPacketInterface::Release()
{
  if (FMappedBytes != 0 && munmap(FRing, FMappedBytes) != 0)
    LogFmt(lsError, "PacketMMAP Error #7 ", errno);
  FMappedBytes = 0;
  FRing = nullptr;
  if (FSocket.Valid() && close(FSocket.Release()) != 0)
    LogFmt(lsError, "PacketMMAP Error #8 ", errno);
  FOpen = false;
}

void TPacketMMAP3RawPacketInterface::Close()
{
  Release();
  TRawPacketInterface::Close();
}

bool TPacketMMAP3RawPacketInterface::Open(const TRawPacketOpenOptions& Options)
{
  Close();
  FName = Options.InterfaceName;
  FCooked = Options.Cooked;
  FRingMode = Options.Mode;
  FCurrentBlock = 0;
  bool hasAddress = false;
  if (!LookUpInterface(Options.InterfaceName, ETH_P_ALL, hasAddress))
  {
    LogFmt(lsError, "PacketMMAP Error #6 interface ", Options.InterfaceName);
    return false;
  }
  FSocket.Reset(socket(AF_PACKET, (Options.Cooked ? SOCK_DGRAM : SOCK_RAW) | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  if (!FSocket.Valid() || Options.Mode != RingModeReceive)
  {
    Release();
    return false;
  }
  const int s = FSocket.Get();
  if (!SetPacketOption(s, PACKET_VERSION, TPACKET_V3))
  {
    LogFmt(lsError, "PacketMMAP Error #1 ", errno);
    Release();
    return false;
  }
  int headerLength = TPACKET_V3;
  socklen_t optionLength = sizeof(headerLength);
  if (getsockopt(s, SOL_PACKET, PACKET_HDRLEN, &headerLength, &optionLength) != 0)
  {
    LogFmt(lsError, "PacketMMAP Error #2 ", errno);
    Release();
    return false;
  }
  if (!SetPacketOption(s, PACKET_LOSS, 1))
  {
    LogFmt(lsError, "PacketMMAP Error #3 ", errno);
    Release();
    return false;
  }
  TRingGeometry geometry;
  tpacket_req3 request{};
  if (ComputeRingGeometry(Options.FrameDataSize, Options.RingBytes, geometry))
  {
    request.tp_block_size = geometry.BlockSize;
    request.tp_block_nr = geometry.BlockCount;
    request.tp_frame_size = geometry.FrameSize;
    request.tp_frame_nr = geometry.FrameCount;
    request.tp_retire_blk_tov = uint32_t(Options.BlockTimeoutMs);
    request.tp_sizeof_priv = BlockPrivateBytes;
    // Asks the kernel to fill tp_rxhash, which ReceivePackets hands to the callback as the hash.
    request.tp_feature_req_word = TP_FT_REQ_FILL_RXHASH;
  }
  if (geometry.BlockCount == 0 || setsockopt(s, SOL_PACKET, PACKET_RX_RING, &request, sizeof(request)) != 0)
  {
    LogFmt(lsError, "PacketMMAP Error #4 ", errno);
    Release();
    return false;
  }
  // Widened before multiplying: 4096 blocks of 1 MiB are 4294967296 bytes, which would wrap to 0
  // in 32 bits.
  const size_t bytes = size_t(geometry.BlockSize) * geometry.BlockCount;
  void* ring = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, s, 0);
  if (ring == MAP_FAILED)
  {
    Release();
    return false;
  }
  FRing = static_cast<uint8_t*>(ring);
  FMappedBytes = bytes;
  FGeometry = geometry;
  FReceiveDrops.store(0, std::memory_order_relaxed);
  FTransmitDrops.store(0, std::memory_order_relaxed);
  FOversizedFrames.store(0, std::memory_order_relaxed);
  if (!hasAddress)
    Log(lsError, "Packet interface does not have an IP");
  if (bind(s, reinterpret_cast<const sockaddr*>(&FLinkAddress), sizeof(FLinkAddress)) != 0)
  {
    LogFmt(lsError, "PacketMMAP Error #5 ", errno);
    Release();
    return false;
  }
  SetSocketBuffers(65536, int(Options.RingBytes), true);
  if (!OpenFilterCompiler())
  {
    Release();
    return false;
  }
  // Cooked frames arrive without their link-layer header, so there is no source MAC in them to
  // filter on.
  const bool excludeOwnMAC = Options.ExcludeOwnMAC && !Options.Cooked;
  if ((!Options.FilterExpression.empty() || excludeOwnMAC) &&
      !AttachFilter(Options.FilterExpression, excludeOwnMAC))
  {
    Release();
    return false;
  }
  FOpen = true;
  return true;
}

// The kernel zeroes these counters whenever they are read, so the result is an increment to add: 5
// drops and later 3 more read as 5 and 3, not 5 and 8. A failed read counts as 0.
uint32_t TPacketMMAP3RawPacketInterface::ReadKernelDrops()
{
  tpacket_stats_v3 stats{};
  socklen_t length = sizeof(stats);
  if (getsockopt(FSocket.Get(), SOL_PACKET, PACKET_STATISTICS, &stats, &length) != 0)
    return 0;
  return stats.tp_drops;
}

void TPacketMMAP3RawPacketInterface::ReceivePackets(uint32_t MaxLength, int32_t MaxBlocks,
                                                    TRingFrameCallback Callback, void* Context)
{
  if (!FOpen)
  {
    LogFmt(lsError, FName, " Read from device which is not open");
    return;
  }
  for (int32_t done = 0; done < MaxBlocks; ++done)
  {
    uint8_t* block = FRing + size_t(FCurrentBlock) * FGeometry.BlockSize;
    auto* descriptor = reinterpret_cast<tpacket_block_desc*>(block);
    auto& header = descriptor->hdr.bh1;
    // The acquire load keeps the reads of the block behind the kernel's handover. Just the user
    // bit is tested, because the kernel may set others beside it, such as the one for a block
    // retired by timeout. A block that is not ready ends the pass, and the next call resumes at
    // it.
    if ((__atomic_load_n(&header.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0)
      break;
    bool losing = false;
    uint32_t offset = header.offset_to_first_pkt;
    for (uint32_t i = 0; i < header.num_pkts; ++i)
    {
      // The kernel lays the frames out; a frame outside its block would be
      // a broken ring, not a frame.
      if (offset + sizeof(tpacket3_hdr) > FGeometry.BlockSize)
        break;
      const auto* frame = reinterpret_cast<const tpacket3_hdr*>(block + offset);
      losing = losing || (frame->tp_status & TP_STATUS_LOSING) != 0;
      uint32_t tag = (frame->tp_status & TP_STATUS_VLAN_VALID) != 0 ? frame->hv1.tp_vlan_tci : 0;
      // The flag lies just above the 16 tag bits, so both fit one value: tag 0x0064 with an
      // unfinished checksum becomes 0x10064.
      if ((frame->tp_status & TP_STATUS_CSUMNOTREADY) != 0)
        tag |= RingChecksumNotReady;
      // A plain load and store is enough as long as a single thread writes this counter.
      if (frame->tp_len > MaxLength)
        FOversizedFrames.store(FOversizedFrames.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
      else if (uint64_t(offset) + frame->tp_mac + frame->tp_len <= FGeometry.BlockSize)
        Callback(Context, block + offset + frame->tp_mac, frame->tp_len, tag, frame->hv1.tp_rxhash);
      if (frame->tp_next_offset == 0)
        break;
      // tp_next_offset counts from the current frame, not from the start of the block.
      offset += frame->tp_next_offset;
    }
    // Asked at most once per block, however many of its frames carry the losing flag, which keeps
    // system calls rare.
    if (losing)
      FReceiveDrops.fetch_add(ReadKernelDrops(), std::memory_order_relaxed);
    // From here on the kernel may overwrite the block, so the callbacks and all reads of its
    // headers have to be finished.
    __atomic_store_n(&header.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    FCurrentBlock = (FCurrentBlock + 1) % FGeometry.BlockCount;
  }
}

} // namespace corvalin
