// One connected channel of a tunnel as the bonding engine sees it: its credit,
// its score in the class heaps, copies of its settings, its latency and its
// latest loss, and the socket it writes encoded tunnel packets to. Everything here
// runs on the routing core thread.
#pragma once

#include "bonding/carriers.h"
#include "bonding/latencyestimate.h"
#include "foundation/ringqueues.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TConnectedTunnelInterfaceGroup;
struct TTrafficClassRecord;

// The channel's settings and status as the tunnel side keeps them; the
// routing core refreshes the values, bonding reads them.
class TTunnelChannelState
{
public:
  virtual ~TTunnelChannelState() = default;

  // Stores the sample and moves the channel's latency estimate.
  virtual void SetLatency(int32_t Ms);

  std::string Name;
  int32_t LinkStability = 0;
  int32_t Cost = 0;
  int32_t PacketLoss = 0;
  int32_t CreditedBandwidthToWAN = 0; // KBit/s: what the channel is credited with (CreditedBandwidthKBit)
  int32_t SendingBandwidth = 0;       // KBit/s, measured
  int32_t ReceivingBandwidth = 0;     // KBit/s, measured
  // Connected (or connected but too slow): the channel earns credit.
  bool CarriesData = false;
  // The kernel paces the channel's socket at its bandwidth to WAN.
  bool Paced = false;
  int32_t LatestLatency = 0;  // ms
  int32_t AverageLatency = 0; // ms
  bool SpeedTestRunning = false;
  TLatencyEstimate Latency;
  bool HasLatencyEstimate = false;
};

// The channel's TLS socket: free room in its outgoing buffer and the append
// of one encoded tunnel packet.
class TChannelSocket
{
public:
  virtual ~TChannelSocket() = default;
  virtual uint32_t GetSendBufferFree() = 0;
  virtual bool QueuePacket(const void* Buffer, uint32_t Length, uint32_t Flags) = 0;
  // When the outgoing buffer is full, writes it out now; false when that
  // failed for good (the channel is then marked in error).
  virtual bool FlushIfFull() { return true; }
  // Output bytes written but not yet taken by the kernel.
  virtual uint32_t WaitingBytes() { return 0; }
  // Output bytes written that have not yet left for the wire, the kernel's
  // unsent part included.
  virtual uint32_t UnsentBytes() { return WaitingBytes(); }
  // Output bytes written that the far end has not acknowledged yet: the
  // unsent ones and those in the link's queues and on the wire.
  virtual uint32_t UnacknowledgedBytes() { return UnsentBytes(); }
  // What the link holds now: the bytes in flight, the lowest round trip seen
  // (microseconds) and the latest delivery rate (KBit/s); false where the
  // socket cannot tell, or where its bytes in flight are known to be under
  // Below without asking.
  virtual bool ReadLinkPipe(uint32_t /*Below*/, uint32_t& /*InFlight*/, uint32_t& /*MinimumRoundTripUs*/,
                            uint32_t& /*DeliveryKBit*/)
  {
    return false;
  }
  // True when UnsentBytes would be 0 and ReadLinkPipe(LinkBelow) false (not
  // asked with LinkBelow 0), both known without asking the kernel: a queue
  // room taken then is the channel's whole allowance.
  virtual bool QueueKnownEmpty(uint32_t /*LinkBelow*/) { return false; }
};

class TConnectedTunnelInterface
{
public:
  TConnectedTunnelInterface(TTunnelChannelState* Channel, TChannelSocket* Socket);
  virtual ~TConnectedTunnelInterface() = default;
  TConnectedTunnelInterface(const TConnectedTunnelInterface&) = delete;
  TConnectedTunnelInterface& operator=(const TConnectedTunnelInterface&) = delete;

  uint32_t GetSendBufferSpace() const;
  // The least of credit and queue room: what the channel may still take
  // until the next sweep.
  uint32_t CreditRoom() const;
  // What one write may take now: the credit room, at most the socket's room.
  uint32_t SendRoom() const;
  // After a write of Bytes: credit and queue room shrink by them.
  void Spend(uint32_t Bytes);
  bool WriteTunnelPacket(const void* Buffer, uint32_t Length, uint32_t Flags);
  // The probe counter plus one, 255 wrapping to 0.
  uint32_t NextProbeID();
  // Hands the value to the channel only when it changed.
  void SetLatency(int32_t Ms);
  // Setting it stamps the drop tick.
  void SetDropped(bool Flag, uint32_t NowTick);

  // The sweep's test: may the channel carry the class at all.
  bool IsUsableForTrafficClass(const TTrafficClassRecord& Class) const;
  // The egress scheduler's test: fallback classes take any active channel
  // with room for a full packet.
  bool AcceptsTrafficClass(const TTrafficClassRecord& Class) const;

  TTunnelChannelState* Channel() const { return FChannel; }
  TChannelSocket* Socket() const { return FSocket; }
  TIntegerQueue& ProbeQueue() { return FProbeQueue; }

  uint64_t PushCounter = 0;
  uint32_t AvailableBytes = 0;
  uint32_t Score = 0;
  uint32_t Bandwidth = 0; // KBit/s
  uint32_t Headroom = 0;  // KBit/s
  uint32_t Credit = 0;    // bytes
  uint32_t CreditCap = 0; // bytes
  // Bytes the channel may still queue until the next sweep measures its
  // unsent output again (no socket: unlimited).
  uint32_t QueueRoom = UINT32_MAX;
  uint32_t Latency = 0; // ms
  bool Active = false;
  std::string Name;
  TConnectedTunnelInterfaceGroup* Group = nullptr;
  // This channel's bit in the carriers of the pieces it sends (carriers.h),
  // given by the group it joins.
  uint32_t CarrierBit = UntrackedCarrier;
  int32_t DropTick = 0;
  int32_t LastLatency = 0;
  uint32_t ProbeCounter = 0;
  int32_t LinkStability = 0;
  int32_t Cost = 0;
  // Percent lost in the latest measuring interval, as the routing core's
  // supervision measured it.
  int32_t PacketLoss = 0;
  int32_t PerChannelValue = -1;
  bool Dropped = false;

  // A packet of this size needs the credit of a full frame.
  static constexpr uint32_t FullPacketCredit = 1546;

private:
  TTunnelChannelState* FChannel;
  TChannelSocket* FSocket;
  TIntegerQueue FProbeQueue{256, -1};
};

} // namespace corvalin
