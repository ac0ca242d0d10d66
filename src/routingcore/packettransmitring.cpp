#include "routingcore/packettransmitring.h"

#include "foundation/log.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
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
  if (FMappedBytes != 0)
  {
    munmap(FRing, FMappedBytes);
    tpacket_req none{};
    setsockopt(FSocket.Get(), SOL_PACKET, PACKET_TX_RING, &none, sizeof(none));
  }
  FMappedBytes = 0;
  FRing = nullptr;
  FSocket.Reset();
  FOpen = false;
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
  AdoptRing(static_cast<uint8_t*>(ring), geometry, RoundUp(uint32_t(headerLength), 32), Options.Cooked,
            Options.RingBytes / 16);
  FMappedBytes = bytes;
  FReceiveDrops.store(0, std::memory_order_relaxed);
  FTransmitDrops.store(0, std::memory_order_relaxed);
  if (!hasAddress)
    Log(lsError, "Packet interface does not have an IP");
  if (!hasAddress || bind(s, reinterpret_cast<const sockaddr*>(&FLinkAddress), sizeof(FLinkAddress)) != 0)
  {
    Log(lsError, "Packet interface bind failed");
    Release();
    return false;
  }
  SetSocketBuffers(int(Options.RingBytes), 65536, true);
  return true;
}

bool TPacketMMAPRawPacketInterface::SendFrame(const uint8_t* Frame, uint32_t Length)
{
  const bool queued = QueueFrame(Frame, Length, true);
  if (FQueuedBytes > FFlushThreshold)
    Flush();
  return queued;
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
    Flush();
    return QueueFrame(Frame, Length, false);
  }
  FCurrentSlot = (FCurrentSlot + 1) % FGeometry.FrameCount;
  uint8_t* data = slot + FFrameDataOffset;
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
