#include "bonding/bondingsweep.h"

#include "bonding/connectedtunnelinterface.h"
#include "bonding/connectedtunnelinterfacegroup.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace corvalin
{

namespace
{

bool Dormant(const TTrafficClassRecord& C)
{
  return C.IdleCount >= TBondingSweep::DormantIdleCount;
}

// A budget share gives this class nothing, whatever the milliseconds: no
// room below its cap, or neither a minimum nor a maximum rate to want any.
bool Saturated(const TTrafficClassRecord& C)
{
  return C.Credit >= C.CreditCap || (C.MaxRate == 0 && C.MinRate == 0);
}

void ClearCounters(TTrafficClassRecord& C)
{
  C.UsableChannels = 0;
  C.UsableActiveChannels = 0;
  C.UsableActiveRecentChannels = 0;
  C.UsableActiveBandwidth = 0;
  C.UsableActiveRecentBandwidth = 0;
}

void IdleBookkeeping(TTrafficClassRecord& C)
{
  if (C.IdleCount < 1 || (C.Lan.IsEmpty() && C.Bulk.IsEmpty()))
  {
    ++C.IdleCount;
    const bool Wrapped = C.IdleCount > TBondingSweep::IdleCountWrap;
    if (Wrapped)
      C.IdleCount = 0;
    if (C.IdleCount < TBondingSweep::DormantIdleCount || Wrapped)
      ClearCounters(C);
    return;
  }
  C.IdleCount = 0;
  ClearCounters(C);
}

// Counts a channel for the class; in its heap when it has a full packet's
// credit and queue room.
void CountChannel(TTrafficClassRecord& C, TConnectedTunnelInterface& CH)
{
  if (CH.CreditRoom() >= TConnectedTunnelInterface::FullPacketCredit)
    C.Heap.PushChannel(&CH);
  const uint32_t Bandwidth = uint32_t(std::max(CH.Channel()->CreditedBandwidthToWAN, 0));
  ++C.UsableActiveChannels;
  C.UsableActiveBandwidth += Bandwidth;
  if (CH.PacketLoss > 0)
  {
    ++C.UsableActiveRecentChannels;
    C.UsableActiveRecentBandwidth += Bandwidth;
  }
}

// The bytes queued in the link itself: what the channel's TCP has in flight
// beyond what the link carries with nothing queued (its rate, the channel's
// bandwidth or the delivery the kernel measured, whichever is higher, over
// the lowest round trip). The kernel's unsent bytes stay below the bound,
// but a channel whose TCP sends faster than its link (credit saved up while
// the flow paused, a start-up that overestimates the link) still piles its
// bytes into the link's queue. On a 5 Mbit/s link that queue reached 200-300
// ms, and a packet cut over that link and a fast one waited as long at the
// far end, holding back every packet of the flow behind it.
// Only a standing queue past Limit matters, and it cannot pass Limit before
// the bytes in flight do.
uint64_t LinkStandingBytes(TChannelSocket& Socket, int64_t BandwidthKBit, uint64_t Limit)
{
  uint32_t InFlight = 0, RoundTripUs = 0, DeliveryKBit = 0;
  if (!Socket.ReadLinkPipe(uint32_t(std::min<uint64_t>(Limit, UINT32_MAX)), InFlight, RoundTripUs,
                           DeliveryKBit) ||
      RoundTripUs == 0)
    return 0;
  const uint64_t Rate = std::max<uint64_t>(uint64_t(std::max<int64_t>(BandwidthKBit, 0)), DeliveryKBit);
  const uint64_t Carried = Rate * RoundTripUs / 8000;
  return InFlight > Carried ? InFlight - Carried : 0;
}

// The bandwidth a channel earns credit at: what it is credited with, less a
// fiftieth of what it receives.
int64_t SweptBandwidth(const TTunnelChannelState& S)
{
  const int64_t Max = std::max(S.CreditedBandwidthToWAN, 0);
  const int64_t R = std::max(S.ReceivingBandwidth, 0) / 50;
  return R < Max ? Max - R : Max;
}

uint32_t ChannelCreditCap(int64_t Bandwidth)
{
  return std::max<uint32_t>(uint32_t(Bandwidth * 250 / 8), TBondingSweep::MinChannelCreditCap);
}

uint64_t QueueLimit(const TConnectedTunnelInterface& CH, uint64_t KBit)
{
  const uint32_t Ms = CH.Channel()->Paced ? TBondingSweep::PacedSendQueueMs : TBondingSweep::SendQueueMs;
  return std::max<uint64_t>(KBit * Ms / 8, TBondingSweep::MinSendQueueBytes);
}

uint64_t LinkAllowance(uint64_t KBit)
{
  return std::max<uint64_t>(KBit * TBondingSweep::SendQueueMs / 8, TBondingSweep::MinLinkQueueBytes);
}

// The credit says how fast a channel may send, not how fast its link takes
// the bytes: a TCP channel slowed by loss keeps accepting them into its
// socket. Without a bound on that queue the best channel of a class takes a
// flow's every packet while the flow, clocked by that channel's real rate,
// never offers more than its credit, and the class's other channels stay
// idle; the queue also adds its length to every packet's delay.
// Past SendQueueMs of its bandwidth in the link (at least two segments), the
// rest of its queue counts as unsent, on an unpaced socket: a paced one's
// backlog waits at the pacer, where the kernel's unsent bytes count it
// already. The link's allowance is in time, not the send queue's byte floor:
// the floor is there so that a slow channel's socket always has a record to
// send, while the bytes in flight keep its link busy already, and 8 KB more
// in a 5 Mbit/s link's queue is 13 ms that every piece cut over it waits.
uint32_t QueueRoom(TConnectedTunnelInterface& CH, int64_t BandwidthKBit)
{
  if (CH.Socket() == nullptr)
    return UINT32_MAX;
  const uint64_t KBit = uint64_t(std::max<int64_t>(BandwidthKBit, 0));
  const uint64_t Limit = QueueLimit(CH, KBit);
  const uint64_t Unsent = CH.Socket()->UnsentBytes();
  if (Unsent >= Limit)
    return 0;
  if (CH.Channel()->Paced)
    return uint32_t(std::min<uint64_t>(Limit - Unsent, UINT32_MAX));
  const uint64_t Allowance = LinkAllowance(KBit);
  const uint64_t Standing = LinkStandingBytes(*CH.Socket(), BandwidthKBit, Allowance);
  const uint64_t Waiting = Unsent + (Standing > Allowance ? Standing - Allowance : 0);
  return Waiting < Limit ? uint32_t(std::min<uint64_t>(Limit - Waiting, UINT32_MAX)) : 0;
}

// The channel's part of a sweep would leave it as it is: its credit at the
// cap its bandwidth gives, and its queue room the whole allowance, its socket
// known empty without asking the kernel.
bool ChannelSettled(TConnectedTunnelInterface& CH)
{
  const TTunnelChannelState* S = CH.Channel();
  if (S == nullptr || !S->CarriesData)
    return true;
  const int64_t Bandwidth = SweptBandwidth(*S);
  const uint32_t Cap = ChannelCreditCap(Bandwidth);
  if (CH.Credit != Cap || CH.CreditCap != Cap)
    return false;
  if (CH.Socket() == nullptr)
    return CH.QueueRoom == UINT32_MAX;
  const uint64_t KBit = uint64_t(Bandwidth);
  const uint64_t Limit = QueueLimit(CH, KBit);
  return CH.Socket()->QueueKnownEmpty(
             S->Paced ? 0 : uint32_t(std::min<uint64_t>(LinkAllowance(KBit), UINT32_MAX))) &&
         CH.QueueRoom == uint32_t(std::min<uint64_t>(Limit, UINT32_MAX));
}

int64_t UnacknowledgedBytes(TConnectedTunnelInterfaceGroup& Group)
{
  int64_t Bytes = 0;
  for (TConnectedTunnelInterface* CH : Group.Channels())
    if (CH->Socket() != nullptr)
      Bytes += CH->Socket()->UnacknowledgedBytes();
  return std::min<int64_t>(Bytes, INT32_MAX);
}

uint32_t Rate(uint32_t KBit, uint32_t Percent, uint32_t BandwidthSum)
{
  if (KBit != 0)
    return KBit / 8;
  if (Percent != 0)
    return uint32_t(uint64_t(Percent) * BandwidthSum / 800);
  return 0;
}

uint32_t Room(const TTrafficClassRecord& C)
{
  return C.Credit < C.CreditCap ? C.CreditCap - C.Credit : 0;
}

void Give(TTrafficClassRecord& C, uint32_t Amount, uint64_t& U)
{
  C.Credit += Amount;
  C.CreditGranted += Amount;
  C.IdleCount = 0;
  U -= Amount;
}

} // namespace

void TBondingSweep::SweepTunnelGroups(int64_t ElapsedMs)
{
  if (FList != nullptr && ElapsedMs > 0)
    SweepTunnelGroups(uint32_t(std::min<int64_t>(ElapsedMs, 0x7FFFFFFF)), FList->Groups(),
                      FList->ChangeCounter());
}

void TBondingSweep::SweepTunnelGroups(uint32_t Elapsed,
                                      const std::vector<TConnectedTunnelInterfaceGroup*>& Groups,
                                      uint32_t GroupsChangeCounter)
{
  if (Elapsed == 0)
    return;
  if (!FHaveGroups || GroupsChangeCounter != FChangeCounter)
  {
    if (FGroups.capacity() < Groups.size())
    {
      size_t Capacity = std::max<size_t>(FGroups.capacity(), 4);
      while (Capacity < Groups.size())
        Capacity += Capacity / 2;
      FGroups.reserve(Capacity);
    }
    FGroups.assign(Groups.begin(), Groups.end());
    FChangeCounter = GroupsChangeCounter;
    FHaveGroups = true;
  }
  Advance(Elapsed);
  for (TConnectedTunnelInterfaceGroup* Group : FGroups)
    Visit(*Group, Elapsed);
}

void TBondingSweep::Visit(TConnectedTunnelInterfaceGroup& Group, uint32_t Elapsed)
{
  if (Group.SweepQuiet)
    return;
  // A group woken from its quiet gets every millisecond since the sweep
  // that left it quiet, this one's included.
  const uint64_t Since = Group.QuietSinceMs != 0 ? FClockMs - Group.QuietSinceMs : Elapsed;
  SweepGroup(Group, uint32_t(std::min<uint64_t>(Since, 0x7FFFFFFF)));
  Group.SweepQuiet = IsQuiet(Group);
  Group.QuietSinceMs = Group.SweepQuiet ? FClockMs : 0;
}

bool TBondingSweep::SweepSettledGroup(TConnectedTunnelInterfaceGroup& Group)
{
  if (!Group.SweepQuiet || !FSkipDormantClasses || Group.LeftoverCredit != 0 ||
      !Group.ReadyClasses().IsEmpty())
    return false;
  // Every class dormant before and after its count moves, with nothing in
  // its heap to clear and its meter and statistics at rest: the sweep's
  // short way, which reads of the channels only their credit and queue room.
  for (int32_t I = 0; I < Group.ClassCount(); ++I)
  {
    TTrafficClassRecord& C = *Group.ClassAt(I);
    if (!Dormant(C) || C.IdleCount + 1 >= IdleCountWrap || !C.Lan.IsEmpty() || !C.Bulk.IsEmpty() ||
        C.Heap.GetCount() != 0 || !C.Lan.Frozen() || C.Lan.AveragedFill() != 0)
      return false;
    if (const TTrafficClassStatistics* Stats = C.Statistics)
      if (Stats->Backlog != 0 || Stats->Latency.Mean != 0 || Stats->Latency.Deviation != 0 ||
          C.Bulk.EnqueuedBytes() != C.Bulk.DequeuedBytes())
        return false;
  }
  for (TConnectedTunnelInterface* CH : Group.Channels())
    if (!ChannelSettled(*CH))
      return false;
  for (int32_t I = 0; I < Group.ClassCount(); ++I)
    IdleBookkeeping(*Group.ClassAt(I));
  FinishClasses(Group);
  // Nothing above can end the quiet; should it, the group is swept again
  // from the next sweep on.
  Group.SweepQuiet = IsQuiet(Group);
  Group.QuietSinceMs = Group.SweepQuiet ? FClockMs : 0;
  return true;
}

uint32_t TBondingSweep::MissedMs(const TConnectedTunnelInterfaceGroup& Group) const
{
  if (!Group.SweepQuiet || Group.QuietSinceMs == 0)
    return 0;
  return uint32_t(std::min<uint64_t>(FClockMs - Group.QuietSinceMs, 0x7FFFFFFF));
}

bool TBondingSweep::IsQuiet(const TConnectedTunnelInterfaceGroup& Group)
{
  if (!Group.ReadyClasses().IsEmpty())
    return false;
  for (int32_t I = 0; I < Group.ClassCount(); ++I)
  {
    TTrafficClassRecord& C = *Group.ClassAt(I);
    // One short of the wrap: the sweep that wraps the count must happen.
    // An idle class that is not yet dormant (traffic just ended, or its
    // count wrapped) is swept as the dormant ones are, except that it is
    // counted and budgeted: with its credit at its cap, or no rate to earn
    // any, that leaves it as it was, so its idle count may advance with the
    // group's sweeps instead of every millisecond. Without this every class
    // of an idle hub kept its group, and so the routing core, sweeping every
    // millisecond for 100 ms after each wrap.
    if ((!Dormant(C) && !Saturated(C)) || C.IdleCount >= IdleCountWrap || !C.Lan.IsEmpty() ||
        !C.Bulk.IsEmpty())
      return false;
    // A meter that has yet to count the last packets out would start again
    // at its next update: a class that just sent is not at rest, whatever
    // its credit says.
    if (!C.Lan.Frozen() || C.Lan.AveragedFill() != 0)
      return false;
    if (const TTrafficClassStatistics* Stats = C.Statistics)
      if (Stats->Backlog != 0 || Stats->Latency.Mean != 0 || Stats->Latency.Deviation != 0)
        return false;
  }
  for (const TConnectedTunnelInterface* CH : Group.Channels())
  {
    const TTunnelChannelState* S = CH->Channel();
    if (S != nullptr && S->CarriesData && CH->Credit < CH->CreditCap)
      return false;
  }
  return true;
}

void TBondingSweep::SweepGroup(TConnectedTunnelInterfaceGroup& Group, uint32_t Elapsed)
{
  double B = Group.LeftoverCredit;
  Group.LeftoverCredit = 0;
  const int32_t ClassCount = Group.ClassCount();
  // A group whose every class is dormant (an idle hub's, between the ticks
  // that wake it) has nothing to count its channels for, no rates and no
  // budget to share: only the channels' credit and queue room, the meters
  // and the statistics move.
  bool allDormant = FSkipDormantClasses;
  for (int32_t I = 0; I < ClassCount; ++I)
  {
    TTrafficClassRecord& C = *Group.ClassAt(I);
    IdleBookkeeping(C);
    C.Heap.Clear();
    allDormant = allDormant && Dormant(C);
  }

  for (TConnectedTunnelInterface* CH : Group.Channels())
  {
    const TTunnelChannelState* S = CH->Channel();
    if (S == nullptr || !S->CarriesData)
      continue;
    const int64_t Bandwidth = SweptBandwidth(*S);
    double Add = double(Bandwidth) * Elapsed / 8;
    if (Bandwidth < S->SendingBandwidth)
      Add *= 0.95;
    const uint32_t Cap = ChannelCreditCap(Bandwidth);
    CH->Credit = uint32_t(std::min<uint64_t>(uint64_t(CH->Credit) + uint64_t(Add), Cap));
    CH->CreditCap = Cap;
    CH->QueueRoom = QueueRoom(*CH, Bandwidth);
    if (Add > 0)
      B += 0.99 * Add;
    for (int32_t I = 0; I < ClassCount && !allDormant; ++I)
    {
      TTrafficClassRecord& C = *Group.ClassAt(I);
      if (Dormant(C) || !CH->IsUsableForTrafficClass(C))
        continue;
      C.Fallback = false;
      ++C.UsableChannels;
      if (CH->Active)
        CountChannel(C, *CH);
    }
  }

  for (int32_t I = 0; I < ClassCount && !allDormant; ++I)
  {
    TTrafficClassRecord& C = *Group.ClassAt(I);
    if (Dormant(C))
      continue;
    const TTrafficClassSettings& Set = C.Settings;
    C.MaxRate = Rate(Set.MaxBandwidthKBit, Set.MaxBandwidthPercent, C.UsableActiveBandwidth);
    C.MinRate = Rate(Set.MinBandwidthKBit, Set.MinBandwidthPercent, C.UsableActiveBandwidth);
    // Ten times what the class sends, from either queue. Bulk bonding's
    // stream leaves from the packet queue alone: a cap from the WRED queue
    // held such a class to the least cap, 64 KB a sweep, and so to about
    // 250-300 Mbit/s however much its channels took.
    const int64_t Sent = int64_t(C.Lan.GetCurrentRate()) + C.Bulk.GetCurrentRate();
    const int64_t Cap = std::clamp<int64_t>(Sent * 10, MinClassCreditCap, MaxClassCreditCap);
    C.CreditCap = uint32_t(Cap);
    if (C.Credit > C.CreditCap)
    {
      C.Credit = C.CreditCap;
      C.IdleCount = 0;
    }
    // The flag follows this sweep only: a class switched to dropping must
    // not keep sending on any channel.
    C.Fallback = C.UsableChannels == 0 && Set.WhenNoCompliantChannelsAvailable == ncSendOnAnyChannel;
    if (C.Fallback)
      for (TConnectedTunnelInterface* CH : Group.Channels())
        if (CH->Active)
          CountChannel(C, *CH);
  }

  const uint64_t U = allDormant ? 0 : uint64_t(std::llround(B));
  if (U != 0)
    ShareBudget(Group, Elapsed, U);
  FinishClasses(Group);
}

void TBondingSweep::FinishClasses(TConnectedTunnelInterfaceGroup& Group)
{
  const int32_t ClassCount = Group.ClassCount();
  // Asked of the kernel once per sweep, and only for a tunnel that carries
  // bulk-bonded packets: their readers bound what they read ahead by it.
  int64_t LinkBacklog = -1;
  for (int32_t I = 0; I < ClassCount; ++I)
  {
    TTrafficClassRecord& C = *Group.ClassAt(I);
    C.Lan.UpdateMeterNow();
    if (Group.IsReady(C))
      Group.ReadyClasses().Push(&C);
    if (TTrafficClassStatistics* Stats = C.Statistics)
    {
      const int64_t Backlog =
          std::clamp<int64_t>(C.Bulk.EnqueuedBytes() - C.Bulk.DequeuedBytes(), 0, 2147483647);
      const int64_t Rate = C.Bulk.EstimatedRate();
      int64_t Delay = 0;
      if (Backlog >= 1)
        Delay = Rate < 1
                    ? 300000
                    : std::min<int64_t>(Backlog * 1000 / (Rate * 1024 / 8 > 0 ? Rate * 1024 / 8 : 1), 300000);
      TTrafficClassStatistics::Publish(Stats->Backlog, int32_t(Backlog));
      if (C.Bulk.EnqueuedBytes() != 0)
      {
        if (LinkBacklog < 0)
          LinkBacklog = UnacknowledgedBytes(Group);
        TTrafficClassStatistics::Publish(Stats->LinkBacklog, int32_t(LinkBacklog));
      }
      TTrafficClassStatistics::Publish(Stats->QueueingDelay,
                                       UpdateLatencyEstimate(Stats->Latency, int32_t(Delay)));
      TTrafficClassStatistics::Publish(Stats->Credit, C.Credit);
      TTrafficClassStatistics::Publish(Stats->MaxBondingLatency, C.Settings.MaxBondingLatency);
    }
  }
}

void TBondingSweep::ShareBudget(TConnectedTunnelInterfaceGroup& Group, uint32_t Elapsed, uint64_t U)
{
  const int32_t ClassCount = Group.ClassCount();
  const uint64_t T = Elapsed;
  auto Want = [](const TTrafficClassRecord& C, uint64_t X)
  { return uint32_t(std::min<uint64_t>(X, Room(C))); };
  // Collects into FPass the classes Choose accepts with a non-zero want.
  auto Collect = [&](auto&& Choose)
  {
    int32_t N = 0;
    for (int32_t I = 0; I < ClassCount && N < MaxPassClasses; ++I)
    {
      TTrafficClassRecord& C = *Group.ClassAt(I);
      if (Dormant(C) || C.Credit >= C.CreditCap)
        continue;
      const uint32_t W = Choose(C);
      if (W == 0)
        continue;
      FPass[N] = &C;
      FWant[N++] = W;
    }
    return N;
  };

  uint64_t MaxSum = 0, MaxCount = 0;
  for (int32_t I = 0; I < ClassCount; ++I)
  {
    TTrafficClassRecord& C = *Group.ClassAt(I);
    if (Dormant(C))
      continue;
    C.CreditGranted = 0;
    if (C.Credit >= C.CreditCap)
      continue;
    if (const uint32_t W = Want(C, uint64_t(C.MaxRate) * T))
    {
      MaxSum += W;
      ++MaxCount;
    }
  }
  const uint64_t AverageMax = MaxCount != 0 ? MaxSum / MaxCount : 0;

  int32_t N = Collect([&](TTrafficClassRecord& C) { return Want(C, uint64_t(C.MinRate) * T); });
  uint64_t Share = N != 0 ? U / uint64_t(N) : 0;
  for (int32_t I = 0; I < N; ++I)
    if (FWant[I] <= Share)
      Give(*FPass[I], FWant[I], U);
  if (U == 0)
    return;

  N = Collect([&](TTrafficClassRecord& C)
              { return C.CreditGranted == 0 ? Want(C, uint64_t(C.MinRate) * T) : 0u; });
  Share = N != 0 ? U / uint64_t(N) : 0;
  for (int32_t I = 0; I < N; ++I)
    Give(*FPass[I], uint32_t(std::min<uint64_t>(Room(*FPass[I]), Share)), U);
  if (U == 0)
    return;

  N = Collect(
      [&](TTrafficClassRecord& C)
      {
        const uint64_t Max = uint64_t(C.MaxRate) * T;
        return C.CreditGranted < Max ? Want(C, Max) : 0u;
      });
  Share = N != 0 ? U / uint64_t(N) : 0;
  for (int32_t I = 0; I < N; ++I)
  {
    TTrafficClassRecord& C = *FPass[I];
    if (C.CreditGranted < AverageMax)
      Give(C, uint32_t(std::min<uint64_t>({FWant[I], AverageMax - C.CreditGranted, Share})), U);
  }
  if (U == 0)
    return;

  N = Collect(
      [&](TTrafficClassRecord& C)
      {
        const uint64_t Max = uint64_t(C.MaxRate) * T;
        return C.CreditGranted < Max ? Want(C, Max - C.CreditGranted) : 0u;
      });
  if (N == 0)
    return;
  Group.LeftoverCredit = uint32_t(U % uint64_t(N));
  Share = U / uint64_t(N);
  for (int32_t I = 0; I < N; ++I)
    Give(*FPass[I], uint32_t(std::min<uint64_t>(FWant[I], Share)), U);
}

} // namespace corvalin
