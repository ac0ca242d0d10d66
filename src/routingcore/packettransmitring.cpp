/*
 * Sends frames through a memory-mapped ring of slots and, where the device segments TCP itself,
 * through a second socket that takes joined segments. SendFrame adds a segment to the run held in
 * the coalescer, or writes that run out and then holds or queues the new frame; KickRing asks the
 * kernel to send the queued slots, and Flush pushes out both. A frame can be accepted before it is
 * written, so a later loss of a held run is counted in FTransmitDrops instead of returned. Errors
 * can close the interface in the middle of these calls, so FOpen is checked again after them.
 */
#include "routingcore/packettransmitring.h"

#include "foundation/log.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint32_t SlotStatusMask = 0xF;

// Adding Unit - 1 before the division lifts a partial unit to the next: 33 in units of 32 gives
// 64, while 32 stays 32.
uint32_t RoundUp(uint32_t Value, uint32_t Unit)
{
  return (Value + Unit - 1) / Unit * Unit;
}

} // namespace

TPacketMMAPRawPacketInterface::~TPacketMMAPRawPacketInterface()
{
  Release();
}

void TPacketMMAPRawPacketInterface::UseRing(uint8_t* Ring, const TRingGeometry& Geometry,
                                            uint32_t FrameDataOffset, bool Cooked, uint32_t FlushThreshold)
{
  Release();
  AdoptRing(Ring, Geometry, FrameDataOffset, Cooked, FlushThreshold);
}

// Leaves FMappedBytes alone: Open sets it after this call, while under UseRing it stays 0 and the
// memory remains the caller's.
void TPacketMMAPRawPacketInterface::AdoptRing(uint8_t* Ring, const TRingGeometry& Geometry,
                                              uint32_t FrameDataOffset, bool Cooked, uint32_t FlushThreshold)
{
  FRing = Ring;
  FGeometry = Geometry;
  FFrameDataOffset = FrameDataOffset;
  FCooked = Cooked;
  FFlushThreshold = FlushThreshold;
  FCurrentSlot = 0;
  FQueuedBytes = 0;
  FFlushPending = false;
  FOpen = Ring != nullptr;
}

void TPacketMMAPRawPacketInterface::Release()
{
  // The kernel refuses to change a ring that is still mapped, so the mapping goes first. The
  // all-zero request then frees the ring, which needs the socket still open.
  if (FMappedBytes != 0)
  {
    munmap(FRing, FMappedBytes);
    tpacket_req none{};
    setsockopt(FSocket.Get(), SOL_PACKET, PACKET_TX_RING, &none, sizeof(none));
  }
  FMappedBytes = 0;
  FRing = nullptr;
  FSocket.Reset();
  FSegmentationSocket.Reset();
  FJoining = false;
  FJoinedOnce = false;
  if (FCoalescer != nullptr)
    FCoalescer->Clear();
  FOpen = false;
}

void TPacketMMAPRawPacketInterface::StartJoining()
{
  if (FCoalescer == nullptr)
    FCoalescer = std::make_unique<TSegmentCoalescer>(FCooked ? 0 : 14);
  FCoalescer->Clear();
  FJoining = true;
  FJoinedOnce = false;
}

void TPacketMMAPRawPacketInterface::OpenSegmentationSocket()
{
  // The kernel would segment a joined frame in software for a device
  // without the offload, and with the queueing discipline bypassed it
  // refuses to: such a device is written to frame by frame.
  ethtool_value offload{ETHTOOL_GTSO, 0};
  ifreq request{};
  std::strncpy(request.ifr_name, FName.c_str(), IFNAMSIZ - 1);
  request.ifr_data = reinterpret_cast<char*>(&offload);
  // No failure for Open: FJoining stays false and SendFrame puts its frames in the ring.
  if (ioctl(FSocket.Get(), SIOCETHTOOL, &request) != 0 || offload.data == 0)
  {
    Log(lsNotice,
        "Packet interface " + FName + " has no TCP segmentation offload: segments are written one by one");
    return;
  }
  TUniqueDescriptor s(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  int one = 1;
  if (!s.Valid() || setsockopt(s.Get(), SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) != 0 ||
      setsockopt(s.Get(), SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one)) != 0 ||
      bind(s.Get(), reinterpret_cast<const sockaddr*>(&FLinkAddress), sizeof(FLinkAddress)) != 0)
  {
    Log(lsWarning, "Packet interface " + FName + " refuses frames with a virtio-net header (" +
                       std::strerror(errno) + "): segments are written one by one");
    return;
  }
  // Room for a few joined frames in flight; the veth or driver frees each
  // as it takes it.
  int bytes = 1 << 20;
  setsockopt(s.Get(), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes));
  // The member is set only after the options checked above and the bind have succeeded; the result
  // of the buffer size is not checked.
  FSegmentationSocket = std::move(s);
  StartJoining();
}

void TPacketMMAPRawPacketInterface::Close()
{
  Release();
  TRawPacketInterface::Close();
}

bool TPacketMMAPRawPacketInterface::Open(const TRawPacketOpenOptions& Options)
{
  Close();
  FName = Options.InterfaceName;
  FCooked = Options.Cooked;
  FRingMode = Options.Mode;
  FQueuedBytes = 0;
  // With RingBytes at 4 MiB this is 262144: SendFrame kicks the ring once more than that many
  // bytes are queued.
  FFlushThreshold = Options.RingBytes / 16;
  FCurrentSlot = 0;
  bool hasAddress = false;
  if (Options.Mode != RingModeTransmit || !LookUpInterface(Options.InterfaceName, 0, hasAddress))
    return false;
  FSocket.Reset(Options.Cooked ? socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL))
                               : socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (!FSocket.Valid())
    return false;
  const int s = FSocket.Get();
  // The version fixes the layout of the slot header and cannot change once a ring exists, so it is
  // set before PACKET_TX_RING.
  int value = TPACKET_V2;
  if (setsockopt(s, SOL_PACKET, PACKET_VERSION, &value, sizeof(value)) != 0)
  {
    Release();
    return false;
  }
  int headerLength = TPACKET_V2;
  socklen_t optionLength = sizeof(headerLength);
  if (getsockopt(s, SOL_PACKET, PACKET_HDRLEN, &headerLength, &optionLength) != 0)
  {
    Release();
    return false;
  }
  // With PACKET_LOSS the kernel skips a malformed frame and frees its slot instead of marking it
  // as wrong format; PACKET_QDISC_BYPASS sends past the traffic control layer. Neither result is
  // checked, so Open goes on when an option is refused.
  value = 1;
  setsockopt(s, SOL_PACKET, PACKET_LOSS, &value, sizeof(value));
  setsockopt(s, SOL_PACKET, PACKET_QDISC_BYPASS, &value, sizeof(value));
  TRingGeometry geometry;
  if (!ComputeRingGeometry(Options.FrameDataSize, Options.RingBytes, geometry))
  {
    Release();
    return false;
  }
  tpacket_req request{geometry.BlockSize, geometry.BlockCount, geometry.FrameSize, geometry.FrameCount};
  if (setsockopt(s, SOL_PACKET, PACKET_TX_RING, &request, sizeof(request)) != 0)
  {
    Release();
    return false;
  }
  const size_t bytes = size_t(geometry.BlockSize) * geometry.BlockCount;
  void* ring = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
  if (ring == MAP_FAILED)
  {
    Log(lsEmergency, "Packetmmap setup failed 8");
    Release();
    return false;
  }
  // Frame data starts behind the slot header, at a multiple of 32 bytes. AdoptRing already sets
  // FOpen, so the failures below must go through Release.
  AdoptRing(static_cast<uint8_t*>(ring), geometry, RoundUp(uint32_t(headerLength), 32), Options.Cooked,
            Options.RingBytes / 16);
  FMappedBytes = bytes;
  FReceiveDrops.store(0, std::memory_order_relaxed);
  FTransmitDrops.store(0, std::memory_order_relaxed);
  if (!hasAddress)
    Log(lsError, "Packet interface does not have an IP");
  // KickKernel sends without an address, so the binding is what names the interface. With no IP
  // address the open is given up before bind is tried.
  if (!hasAddress || bind(s, reinterpret_cast<const sockaddr*>(&FLinkAddress), sizeof(FLinkAddress)) != 0)
  {
    Log(lsError, "Packet interface bind failed");
    Release();
    return false;
  }
  SetSocketBuffers(int(Options.RingBytes), 65536, true);
  if (!Options.Cooked)
    OpenSegmentationSocket();
  return true;
}

bool TPacketMMAPRawPacketInterface::SendFrame(const uint8_t* Frame, uint32_t Length)
{
  if (FJoining)
  {
    TSegmentCoalescer::TSegment segment;
    const bool joinable = FCoalescer->Read(Frame, Length, segment);
    // An appended segment is only held, so true does not mean written here; the run leaves when a
    // later frame cannot join it, or with Flush.
    if (joinable && FCoalescer->Append(segment))
      return true;
    // The held run was handed over earlier, so it is written before this frame to keep the order.
    if (FCoalescer->Holding())
      WriteHeldRun();
    // Writing the run may have closed the interface or turned joining off. The frame then falls
    // through to QueueFrame, which refuses it if the interface is closed.
    if (joinable && FJoining && FOpen)
    {
      FCoalescer->Start(segment);
      return true;
    }
  }
  const bool queued = QueueFrame(Frame, Length, true);
  // Only the ring: a held run has nothing queued behind it yet.
  if (FQueuedBytes > FFlushThreshold)
    KickRing();
  return queued;
}

void TPacketMMAPRawPacketInterface::WriteHeldRun()
{
  TSegmentCoalescer& run = *FCoalescer;
  // Read now, because a kick that closes the interface clears the coalescer.
  const uint32_t segments = run.Segments();
  if (segments == 1)
  {
    // SendFrame already returned true for this segment, so a refusal can only be counted here.
    if (!QueueFrame(run.Frame(), run.FrameLength(), true))
      FTransmitDrops.fetch_add(1, std::memory_order_relaxed);
    run.Clear();
    return;
  }
  KickRing();
  if (!FOpen)
  {
    // The kick found the socket broken and closed it; the run went with it.
    FTransmitDrops.fetch_add(segments, std::memory_order_relaxed);
    return;
  }
  uint32_t length = 0;
  const uint8_t* frame = run.Finish(length);
  int error = SendJoined(frame, length);
  while (error == EINTR)
    error = SendJoined(frame, length);
  run.Clear();
  if (error == 0)
  {
    FJoinedOnce = true;
    return;
  }
  // Each segment the caller handed over counts as one frame lost.
  FTransmitDrops.fetch_add(segments, std::memory_order_relaxed);
  // A full queue is a loss like the ring's; anything else, or a refusal of
  // the very first joined frame, says the device does not take them.
  if (FJoinedOnce && (error == EAGAIN || error == ENOBUFS))
    return;
  FJoining = false;
  Log(lsWarning, "Packet interface " + FName + " refused a frame of joined TCP segments (" +
                     std::strerror(error) + "): segments are written one by one from now on");
}

int TPacketMMAPRawPacketInterface::SendJoined(const uint8_t* Frame, uint32_t Length)
{
  return send(FSegmentationSocket.Get(), Frame, Length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ? 0 : errno;
}

bool TPacketMMAPRawPacketInterface::QueueFrame(const uint8_t* Frame, uint32_t Length, bool Retry)
{
  if (!FOpen)
    return false;
  // A frame that does not fit its slot would overrun the next one.
  if (FFrameDataOffset + std::max(Length, MinEthernetFrameBytes) > FGeometry.FrameSize)
    return false;
  uint8_t* slot = FRing + size_t(FCurrentSlot) * FGeometry.FrameSize;
  auto* header = reinterpret_cast<tpacket2_hdr*>(slot);
  const uint32_t status = __atomic_load_n(&header->tp_status, __ATOMIC_ACQUIRE) & SlotStatusMask;
  if (status == TP_STATUS_WRONG_FORMAT)
  {
    Close();
    return false;
  }
  if (status != TP_STATUS_AVAILABLE)
  {
    if (!Retry)
      return false;
    KickRing();
    return QueueFrame(Frame, Length, false);
  }
  // The slot is taken only after the checks have passed, so a refused frame does not use one up.
  FCurrentSlot = (FCurrentSlot + 1) % FGeometry.FrameCount;
  uint8_t* data = slot + FFrameDataOffset;
  // A short Ethernet frame is padded to 60 bytes, and the zeroing keeps remains of the slot's
  // previous frame from going out: 42 bytes of frame are followed by 18 zeros.
  if (!FCooked && Length < MinEthernetFrameBytes)
  {
    std::memset(data, 0, MinEthernetFrameBytes);
    header->tp_len = MinEthernetFrameBytes;
  }
  else
    header->tp_len = Length;
  std::memcpy(data, Frame, Length);
  header->tp_snaplen = 0;
  header->tp_mac = 0;
  header->tp_net = uint16_t(FFrameDataOffset);
  header->tp_sec = 0;
  header->tp_nsec = 0;
  header->tp_vlan_tci = 0;
  header->tp_vlan_tpid = 0;
  // Written last and with release order, so the kernel cannot see the request before the data and
  // the other header fields are in place.
  __atomic_store_n(&header->tp_status, TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
  FFlushPending = true;
  FQueuedBytes += Length;
  // The ring is megabytes long and a slot comes round again only after all
  // the others: its header, last written by the kernel, is out of the cache.
  // Asked for now, it arrives while the next frame is made.
  __builtin_prefetch(FRing + size_t(FCurrentSlot) * FGeometry.FrameSize, 1);
  return true;
}

int TPacketMMAPRawPacketInterface::KickKernel()
{
  return send(FSocket.Get(), nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ? 0 : errno;
}

void TPacketMMAPRawPacketInterface::Flush()
{
  // A run of one segment goes into the ring, so it has to be written before the kick that sends
  // it.
  if (FJoining && FCoalescer->Holding())
    WriteHeldRun();
  KickRing();
}

void TPacketMMAPRawPacketInterface::KickRing()
{
  // EINTR tries again at once. EAGAIN and ENOBUFS leave FFlushPending and FQueuedBytes as they
  // are, so a later kick asks for the same slots again; other errors close the interface, which
  // also ends the loop.
  while (FOpen && FFlushPending)
  {
    const int error = KickKernel();
    if (error == 0)
    {
      FFlushPending = false;
      FQueuedBytes = 0;
      return;
    }
    if (error == EINTR)
      continue;
    if (error != EAGAIN && error != ENOBUFS)
      Close();
    return;
  }
}

} // namespace corvalin
