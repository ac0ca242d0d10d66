/*
 * Picks a channel from a traffic class's heap, writes a piece to it and charges the piece to both
 * the class's and the channel's credit. A search takes channels off the heap as it goes and
 * gathers those to be returned in FKept, so PushBackKept has to follow every FindAccepting before
 * the heap is searched again. Acknowledgements are sized by a capacity query first and then sent
 * through the same path as retransmissions, which are peeked from the senders and committed,
 * rotated or discarded according to the outcome.
 */
#include "bonding/retransmissionsending.h"

#include "bonding/connectedtunnelinterface.h"
#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/packetflowmanager.h"
#include "bonding/receivingflowidmanager.h"
#include "bonding/sendingflowidmanager.h"
#include "foundation/log.h"

#include <algorithm>

namespace corvalin
{

bool TRetransmissionSending::Accepts(TConnectedTunnelInterface& Channel, uint32_t Need) const
{
  return Need <= Channel.CreditRoom() && Channel.Active &&
         (Channel.Socket() == nullptr || Channel.Socket()->WaitingBytes() == 0) &&
         Channel.GetSendBufferSpace() >= Need;
}

TConnectedTunnelInterface* TRetransmissionSending::FindAccepting(TConnectedTunnelInterfaceGroup& Group,
                                                                 TTrafficClassRecord& Class, uint32_t Need,
                                                                 const TConnectedTunnelInterface* Except)
{
  // Starting from zero forgets whatever an earlier search kept, so those channels must already be
  // back in the heap.
  FKeptCount = 0;
  while (auto* channel = static_cast<TConnectedTunnelInterface*>(Class.Heap.Peek()))
  {
    // The accepted channel stays on top of the heap: a sender must pop it, while a capacity query
    // can leave it there.
    if (channel != Except && Accepts(*channel, Need))
      return channel;
    Class.Heap.PopChannel();
    if (channel == Except)
    {
      // The excluded channel skips the latency and credit tests below, as it was passed over by
      // request and not for its state.
      if (FKeptCount < int32_t(std::size(FKept)))
        FKept[FKeptCount++] = channel;
      continue;
    }
    // With a smallest latency of 20 and a bonding latency of 30, a channel at 50 is kept and one
    // at 51 is not.
    const bool near = Group.Totals().ActiveCount == 1 ||
                      int64_t(channel->Latency) <=
                          int64_t(Group.Totals().SmallestActiveLatency) + Class.Settings.MaxBondingLatency;
    if (Need <= channel->Credit && near && FKeptCount < int32_t(std::size(FKept)))
      FKept[FKeptCount++] = channel;
  }
  return nullptr;
}

void TRetransmissionSending::PushBackKept(TTrafficClassRecord& Class)
{
  // Returning channels during the search instead would let the loop pop the same rejected ones
  // without end.
  for (int32_t i = 0; i < FKeptCount; ++i)
    if (FKept[i]->AcceptsTrafficClass(Class))
      Class.Heap.PushChannel(FKept[i]);
  FKeptCount = 0;
}

bool TRetransmissionSending::SendOnClassChannel(TConnectedTunnelInterfaceGroup& Group, int32_t ClassID,
                                                const uint8_t* Data, uint32_t Size, int32_t Reason,
                                                const TConnectedTunnelInterface* Except)
{
  // Cleared first, so that after a refusal it is null; FLastChannelIndex keeps its old value and
  // means something only after a success.
  FLastChannel = nullptr;
  TTrafficClassRecord* cls = Group.FindClass(ClassID);
  if (cls == nullptr)
  {
    LogInternalErrorFmt("AF4364CACEF12123", "TrafficClassID: ", ClassID, " ", Reason);
    return false;
  }
  // A class with a piece waiting is busy: the sweep must not let it go
  // dormant (no heap, no budget), or the piece would wait for good once the
  // class's queues ran empty.
  cls->IdleCount = 0;
  Group.WakeSweep();
  // The credit must exceed the piece.
  if (Size >= cls->Credit)
    return false;
  TConnectedTunnelInterface* channel = FindAccepting(Group, *cls, Size, Except);
  if (channel != nullptr)
  {
    FLastChannel = channel;
    // FindAccepting left this channel on top, so the pop removes exactly it; without the pop, the
    // push through FKept would enter it twice.
    cls->Heap.PopChannel();
    channel->WriteTunnelPacket(Data, Size, WriteKind);
    const auto& channels = Group.Channels();
    FLastChannelIndex = int32_t(std::find(channels.begin(), channels.end(), channel) - channels.begin());
    if (channel->Socket() != nullptr && !channel->Socket()->FlushIfFull())
      LogInternalError("EF2323238ADDECDD", "Unexpected channel error A");
    cls->Credit = cls->Credit > Size ? cls->Credit - Size : 0;
    channel->Spend(Size);
    cls->IdleCount = 0;
    // The used channel goes back like the rejected ones it beat. Left out
    // until the next sweep, the best channel of the class would be missing
    // from the heap after every acknowledgement, which the main loop sends on
    // nearly every pass: the class's packets would then spill onto its slower
    // channels for the rest of the millisecond, which capped a bonded tunnel
    // well below its fastest link. As in the sweep, only with a full
    // packet's credit left.
    if (channel->CreditRoom() >= TConnectedTunnelInterface::FullPacketCredit &&
        FKeptCount < int32_t(std::size(FKept)))
      FKept[FKeptCount++] = channel;
  }
  // Needed after a failed search too, since that one has emptied the heap.
  PushBackKept(*cls);
  return channel != nullptr;
}

uint32_t TRetransmissionSending::GetClassSendCapacity(TConnectedTunnelInterfaceGroup& Group, int32_t ClassID,
                                                      uint32_t Minimum)
{
  TTrafficClassRecord* cls = Group.FindClass(ClassID);
  if (cls == nullptr)
  {
    LogInternalError("FBC2323ACEF129AA", "");
    return MaxCapacity;
  }
  // MaxCapacity here is no promise of room: SendOnClassChannel tests the credit again with the
  // real size.
  if (Minimum >= cls->Credit)
    return MaxCapacity;
  uint32_t capacity = std::min(cls->Credit, MaxCapacity);
  // With a class credit of 5000 and a send room of 1400 the answer is 1400; when no channel
  // accepts it stays 5000.
  if (TConnectedTunnelInterface* channel = FindAccepting(Group, *cls, Minimum, nullptr))
    capacity = std::min(capacity, channel->SendRoom());
  PushBackKept(*cls);
  return capacity;
}

void TRetransmissionSending::SendAcknowledgements(TConnectedTunnelInterfaceGroup& Group,
                                                  TReceivingFlowIDManager& Receivers, int32_t DefaultClassID)
{
  // FAck holds MaxCapacity bytes, so the capacity passed on must not exceed that.
  const uint32_t capacity = std::min(GetClassSendCapacity(Group, DefaultClassID, AckMinimum), MaxCapacity);
  const uint32_t length = Receivers.BuildAckMessage(FAck, capacity);
  // FLastChannel is passed by value, so the second call still excludes the first channel although
  // it clears the field on entry. Its result is ignored because the message has already gone out
  // once.
  if (length > 0 && SendOnClassChannel(Group, DefaultClassID, FAck, length, ReasonAcknowledgement))
    SendOnClassChannel(Group, DefaultClassID, FAck, length, ReasonAcknowledgement, FLastChannel);
}

int32_t TRetransmissionSending::ExpeditedAllowance(TSendingFlowIDManager& Senders)
{
  if (Senders.GetDueRetransmissionCount() == 0)
  {
    Senders.ForgetExpedited();
    return 0;
  }
  // With 700 owed the allowance is 256; three due senders then make a pass of at most 259 pieces.
  return std::min(Senders.ExpeditedOwed(), MaxExpeditedPerPass);
}

void TRetransmissionSending::SendDueRetransmissions(TConnectedTunnelInterfaceGroup& Group,
                                                    TSendingFlowIDManager& Senders)
{
  // Fixed before the loop, because a refused piece is rotated and not committed: looping until
  // nothing is due might not end.
  const int32_t due = Senders.GetDueRetransmissionCount() + ExpeditedAllowance(Senders);
  int32_t dropped = 0;
  for (int32_t i = 0; i < due; ++i)
  {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    const TFlowKeyRecord* key = nullptr;
    if (!Senders.PeekDueRetransmission(data, size, key))
      break;
    if (size == 0)
    {
      Senders.RotateDueRetransmissions();
      continue;
    }
    TFlowKey lookup = key->Key;
    TPacketFlow* flow = FFlows.TouchFlow(lookup, false);
    if (flow == nullptr)
      Senders.DiscardHeadRetransmissions();
    else if (flow->TrafficClassID < 0)
    {
      // Committed without a send, hence no carrier, no resend statistic and no ExpeditedSent; the
      // count gives one log line per pass instead of one per piece.
      Senders.CommitRetransmission();
      ++dropped;
    }
    else if (SendOnClassChannel(Group, flow->TrafficClassID, data, size, ReasonRetransmission))
    {
      // The index and FLastChannel describe this piece only until the next SendOnClassChannel, so
      // both are read right here.
      Group.Statistics.CountResend(FLastChannelIndex);
      Senders.CommitRetransmission(FLastChannel != nullptr ? FLastChannel->CarrierBit : UntrackedCarrier);
      Senders.ExpeditedSent();
    }
    else
      Senders.RotateDueRetransmissions();
  }
  if (dropped > 0)
    LogInternalErrorFmt(
        "32974324AC23E89A", dropped,
        " retransmissions dropped due to missing traffic class ID. PLEASE REPORT TO CORVALIN!");
}

} // namespace corvalin
