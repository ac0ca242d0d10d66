/*
 * Moves a group's queued packets onto its tunnel channels. TakeQueuedGroupPackets drains the
 * thread queue into the Bulk queues of the classes, and RunEgressScheduler serves the ready
 * classes in turn. For each head packet ChooseEgressChannels settles how many channels take it and
 * whether it goes as slices or whole copies; SendPacket then encodes it once and writes the pieces
 * to channels popped from the class heap. Written charges each piece to the class and the channel.
 * A packet leaves its queue only when it is about to be sent or cannot be served, and Release
 * counts why it was freed.
 */
#include "bonding/egressscheduler.h"

#include "bonding/connectedtunnelinterface.h"
#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/packetflowmanager.h"
#include "bonding/packetslicer.h"
#include "bonding/sendingflowidmanager.h"
#include "foundation/log.h"
#include "routingcore/packetpools.h"
#include "routingcore/tunnelengine.h"

#include <algorithm>
#include <string>
#include <utility>

namespace corvalin
{

namespace
{

// Stops at 0 because credit is checked once against the packet size but paid per piece. With 2000
// left, two copies of 1500 bytes bring it to 500 and then 0, where a plain unsigned subtraction
// would wrap to a huge credit.
uint32_t Deduct(uint32_t Value, uint32_t Bytes)
{
  return Value > Bytes ? Value - Bytes : 0;
}

} // namespace

// For whole copies Data is the number of copies. For slices it is only a lower bound, as
// SendPacket cuts one data slice for each chosen channel not needed for parity.
TPieceLayout ParityModeLayout(TParityMode Mode)
{
  switch (Mode)
  {
  case pmSingleParity:
    return {1, 1, false};
  case pmDoubleParity:
    return {1, 2, false};
  case pmDuplicate:
    return {2, 0, true};
  case pmTriplicate:
    return {3, 0, true};
  case pmQuadruplicate:
    return {4, 0, true};
  default:
    return {1, 0, false};
  }
}

// Looks for a head channel with enough room, dropping the token of each one that is too full and
// working out the channel count again from those left. The result is a plan only; nothing is sent
// or charged here.
TEgressChoice ChooseEgressChannels(TLowestChannelTokenQueue& Tokens, uint32_t HeapCount,
                                   const TTrafficClassSettings& Settings, uint32_t PacketLength,
                                   uint32_t Compliant)
{
  TEgressChoice choice;
  choice.Layout = ParityModeLayout(Settings.FECLevel);
  uint32_t& d = choice.Layout.Data;
  uint32_t& p = choice.Layout.Parity;
  uint32_t& s = choice.Channels;
  for (;;)
  {
    const TConnectedTunnelInterface* channel = Tokens.Peek();
    if (channel == nullptr)
    {
      LogInternalErrorFmt("34ABC23239AD11C1", Tokens.GetRemaining());
      break;
    }
    const uint32_t room = channel->SendRoom();
    s = std::max({uint32_t(std::max(Settings.PreferredNumberOfChannels, 0)),
                  uint32_t(std::max(Tokens.AboveAverageCount(), 0)), d});
    // Channels whose tokens were popped no longer count: a preference for 4 channels with 3 tokens
    // left gives 3.
    s = std::min(s, uint32_t(Tokens.GetRemaining()));
    // No more data slices than the slicer cuts (and the peer rebuilds): the
    // channels beyond them carry the next packets.
    s = std::min(s, MaxDataSlices + p);
    if (p > 0)
    {
      // Slicing with parity needs at least two data slices. Single parity on a heap of 2 channels
      // falls back to copies, since 1 + 2 > 2. With 3 or more in the heap but only 2 to be used
      // now, the packet waits instead, unless the policy below the loop lets it go.
      if (p + 2 > HeapCount)
      {
        // Too few channels for parity to help: whole copies instead.
        p = 0;
        d = s;
        choice.Layout.Whole = true;
        if (room <= PacketLength)
        {
          choice.Send = false;
          break;
        }
      }
      else if (p + 2 > s)
      {
        choice.Send = false;
        break;
      }
    }
    // Room is asked for the full packet plus overhead even when it will be cut into smaller
    // slices.
    if (room >= PacketLength + EgressPacketOverhead)
      break;
    Tokens.Pop();
    if (Tokens.GetRemaining() == 0)
    {
      choice.NoRoom = true;
      choice.Send = false;
      return choice;
    }
  }
  // Fewer channels are left than the layout needs. Copies simply shrink in number: triplicate with
  // 2 channels left sends 2.
  if (d + p > s)
  {
    if (s > p)
    {
      d = s - p;
      choice.Layout.Whole = p == 0;
      choice.Send = true;
    }
    else if (d + p > Compliant && Settings.WhenNoCompliantChannelsAvailable == ncSendOnAnyChannel)
    {
      // Overrides a refusal from the loop. Double parity needs 3 channels; with 2 usable and 2 to
      // be used, parity is given up and 2 whole copies go out.
      p = 0;
      d = s;
      choice.Layout.Whole = true;
      choice.Send = true;
    }
    else
      choice.Send = false;
  }
  return choice;
}

TEgressScheduler::TEgressScheduler(TPacketFlowManager& Flows, TPacketMemoryCacheManagers& Pools)
    : FFlows(Flows), FPools(Pools)
{
}

void TEgressScheduler::TakeQueuedGroupPackets(TConnectedTunnelInterfaceGroup& Group)
{
  while (TOwnedPacket packet = TOwnedPacket::Adopt(Group.BulkPackets().PopPacket()))
  {
    TPacketFlow* flow = FFlows.GetFlow(packet->Hash, false);
    // The lookup is repeated because routing the reset may have given the packet a flow.
    if (flow == nullptr && FResetRouter != nullptr && FResetRouter->RouteQueuedReset(*packet) != nullptr)
      flow = FFlows.GetFlow(packet->Hash, false);
    if (flow == nullptr)
    {
      LogFlowInternalError("BEF3238723CD2983", packet->Hash, "");
      Release(std::move(packet), erQueuedNoFlow);
      continue;
    }
    TTrafficClassRecord* cls = Group.FindClass(flow->TrafficClassID);
    if (cls == nullptr)
    {
      LogFlowInternalError("BEF3238723CD2982", packet->Hash,
                           "TrafficClassID " + std::to_string(flow->TrafficClassID));
      Release(std::move(packet), erQueuedClassMissing);
      continue;
    }
    Group.WakeSweep();
    if (Group.IsReady(*cls))
      Group.ReadyClasses().Push(cls);
    // If the queue refuses the packet, it is still owned here and must be released.
    if (!packet.HandOver([&](TPacketBuffer* P) { return cls->Bulk.PushPacket(P); }))
      Release(std::move(packet), erQueuedClassMissing);
  }
}

// Serves the ready queue in passes and returns the bytes of the packets it looked at, including
// any that were requeued. The byte limit is checked only between passes, so one call can exceed
// it.
uint32_t TEgressScheduler::RunEgressScheduler(TConnectedTunnelInterfaceGroup& Group,
                                              TSendingFlowIDManager& Senders)
{
  uint32_t bytes = 0;
  TUniquePointerQueue& ready = Group.ReadyClasses();
  bool progress = true;
  while (progress && bytes < MaxBytesPerCall)
  {
    progress = false;
    void* firstRequeued = nullptr;
    // A pass ends when the queue is empty or the first class put back reaches the head again.
    // Without that mark, classes that must wait for room would keep the loop spinning.
    while (ready.Peek() != nullptr && ready.Peek() != firstRequeued)
    {
      auto* served = static_cast<TTrafficClassRecord*>(ready.Pop());
      // LAN packets are served only while the class has no bulk packets waiting.
      TAbstractMeteredPacketSource* source =
          served->Bulk.IsEmpty() ? static_cast<TAbstractMeteredPacketSource*>(&served->Lan) : &served->Bulk;
      TPacketBuffer* packet = source->Peek();
      if (packet == nullptr)
      {
        Log(lsError, "Packetsource did not deliver a packet");
        continue;
      }
      TPacketFlow* flow = FFlows.GetFlow(packet->Hash, false);
      if (flow == nullptr)
      {
        Release(TOwnedPacket::Adopt(source->Pop()), erNoFlow);
        continue;
      }
      bytes += packet->Size;
      // Credit, settings and heap come from the class the flow names now, which need not be the
      // one whose queue held the packet.
      TTrafficClassRecord* cls = Group.FindClass(flow->TrafficClassID);
      if (cls == nullptr)
      {
        Release(TOwnedPacket::Adopt(source->Pop()), erClassMissing);
        continue;
      }
      const auto requeue = [&]
      {
        ready.Push(cls);
        if (firstRequeued == nullptr)
          firstRequeued = cls;
      };
      // A LAN packet of a bulk-bonded flow here was refused by bulk bonding
      // (none for the tunnel, or no room for a connection): the flow goes
      // through the channels from now on. Bulk bonding's own packets (flag
      // 0x2) and tunnel messages keep it.
      if (flow->BulkState == 1 && (packet->Flags & (pfTunnelMessage | pfSpareReserve)) == 0)
        flow->BulkState = 2;
      // Not requeued: the class stays out of the ready queue until something pushes it again, as
      // TakeQueuedGroupPackets does when IsReady holds.
      if (cls->Credit < packet->Size)
        continue;
      if (cls->Heap.GetCount() == 0)
      {
        requeue();
        continue;
      }
      // The choice uses up tokens, while the channels themselves stay in the heap for SendPacket
      // to pop.
      FTokens.FillFromHeap(cls->Heap);
      const TEgressChoice choice = ChooseEgressChannels(FTokens, uint32_t(cls->Heap.GetCount()),
                                                        cls->Settings, packet->Size, cls->UsableChannels);
      if (choice.NoRoom || !choice.Send)
      {
        requeue();
        continue;
      }
      if (choice.Channels == 0)
        continue;
      TOwnedPacket taken = TOwnedPacket::Adopt(source->Pop());
      // Asked after the pop, so it judges the next packet, but before SendPacket spends credit. A
      // class requeued on credit that is then used up is caught by the credit check on its next
      // turn.
      if (Group.IsReady(*cls))
        requeue();
      progress = SendPacket(Group, *cls, Senders, std::move(taken), choice);
    }
  }
  return bytes;
}

void TEgressScheduler::Release(TOwnedPacket Packet, TEgressReleaseReason Reason)
{
  FReleases.Count(Reason);
  FPools.FreePacket(std::move(Packet), Reason);
}

// Takes ownership of the packet and returns true when at least one piece was written. The packet
// is freed on every path, so a failed encoding is not tried again from here.
bool TEgressScheduler::SendPacket(TConnectedTunnelInterfaceGroup& Group, TTrafficClassRecord& Class,
                                  TSendingFlowIDManager& Senders, TOwnedPacket Packet, TEgressChoice Choice)
{
  const bool retransmittable = (Packet->Flags & pfRetransmittable) != 0 || Class.Settings.GuaranteedDelivery;
  TBondingFlowSender* sender = nullptr;
  bool isNew = false;
  if (!Senders.GetOrCreateSender(Packet.Get(), retransmittable, Packet->Hash.Segment, sender, isNew))
  {
    // Logged by the manager; the packet cannot be numbered.
    Release(std::move(Packet), erEncoded);
    return false;
  }
  TPieceLayout& layout = Choice.Layout;
  // A layout with two parity slices becomes three whole copies, which still survives the loss of
  // any two.
  if (isNew && !CanSlicePacket(*Packet))
  {
    layout.Data = layout.Parity + 1;
    layout.Parity = 0;
    layout.Whole = true;
  }
  // Five channels with one parity slice give four data slices; whole copies are encoded once as a
  // single piece.
  uint32_t dataPieces = layout.Whole ? 1 : Choice.Channels - layout.Parity;
  uint32_t pieceLength = 0;
  const uint8_t* whole = FEncoded;
  // A tunnel message has no IP headers for the receiver to find its payload
  // behind: it travels uncompressed.
  const bool compress = Class.Settings.DataCompression && (Packet->Flags & pfTunnelMessage) == 0;
  // EncodePacket may point whole at another buffer, so the copies below are written from whole and
  // not from FEncoded.
  const bool encoded =
      sender->EncodePacket(Packet.Get(), dataPieces, layout.Parity, retransmittable, compress ? 1 : 0,
                           FEncoded, EncodeBufferBytes, pieceLength, layout.Whole ? &whole : nullptr);
  Release(std::move(Packet), erEncoded);
  if (!encoded)
    return false;

  // Which channels took the kept pieces: a channel that falls silent then
  // has only what it may have swallowed sent again.
  const uint32_t seq = sender->NextSequence() - 1;
  // Can be null, so both branches test it before noting carriers.
  TRetransmissionManager* keptCopies = sender->Retransmissions();
  // Popped channels are set aside here and pushed back only after the last piece, so no channel
  // gets two pieces of one packet.
  TConnectedTunnelInterface* keep[TChannelPriorityQueue::MaxChannels];
  int32_t kept = 0;
  bool written = false;
  if (layout.Whole)
  {
    uint32_t carriers = 0;
    const uint32_t copies = std::min(Choice.Channels, layout.Data);
    uint32_t done = 0;
    while (done < copies)
    {
      TConnectedTunnelInterface* channel = Class.Heap.PopChannel();
      if (channel == nullptr)
      {
        LogFmt(lsDebug, "THIS MAY NEVER HAPPEN B ", Class.Heap.GetCount());
        break;
      }
      // A channel without room stays out of the heap until the next sweep.
      if (channel->SendRoom() < pieceLength)
        continue;
      channel->WriteTunnelPacket(whole, pieceLength, WriteKindCopy);
      Written(Class, *channel, pieceLength, "Unexpected channel error F");
      carriers |= channel->CarrierBit;
      written = true;
      ++done;
      if (channel->AcceptsTrafficClass(Class) && kept < TChannelPriorityQueue::MaxChannels)
        keep[kept++] = channel;
    }
    // All copies count as slice 0, with the bits of every channel that took one.
    if (keptCopies != nullptr && carriers != 0)
      keptCopies->NoteCarrier(seq, 0, carriers, 0);
    if (done > 1)
      Group.Statistics.Redundant += done - 1;
  }
  else
  {
    const uint32_t pieces = dataPieces + layout.Parity;
    uint32_t sliceCarriers[MaxDataSlices] = {};
    uint32_t placedParity = 0;
    for (uint32_t piece = 0; piece < pieces; ++piece)
    {
      bool placed = false;
      while (!placed)
      {
        TConnectedTunnelInterface* channel = Class.Heap.PopChannel();
        if (channel == nullptr)
        {
          LogFmt(lsDebug, "THIS MAY NEVER HAPPEN A ", dataPieces, " ", layout.Parity, " ", pieceLength, " ",
                 layout.Data, " ", pieces);
          break;
        }
        if (channel->SendRoom() >= pieceLength)
        {
          // Pieces lie back to back, data before parity: with 400-byte pieces, piece 3 starts at
          // byte 1200.
          channel->WriteTunnelPacket(FEncoded + piece * pieceLength, pieceLength, WriteKindSlice);
          Written(Class, *channel, pieceLength, "Unexpected channel error E");
          written = placed = true;
          if (piece < dataPieces && piece < MaxDataSlices)
            sliceCarriers[piece] = channel->CarrierBit;
          else if (piece >= dataPieces)
            ++placedParity;
        }
        if (channel->AcceptsTrafficClass(Class) && kept < TChannelPriorityQueue::MaxChannels)
          keep[kept++] = channel;
      }
      // The heap has run out, so the remaining pieces have no channel either.
      if (!placed)
        break;
    }
    Group.Statistics.Redundant += placedParity;
    // A data slice is made up for only by the parity slices that went out.
    if (keptCopies != nullptr)
      for (uint32_t piece = 0; piece < dataPieces && piece < MaxDataSlices; ++piece)
        if (sliceCarriers[piece] != 0)
          keptCopies->NoteCarrier(seq, piece, sliceCarriers[piece], placedParity);
  }
  for (int32_t i = 0; i < kept; ++i)
    Class.Heap.PushChannel(keep[i]);
  return written;
}

// Runs once per written piece, so copies and parity slices use up the class's credit as data does.
// A failed flush is logged, and the bytes are charged all the same.
void TEgressScheduler::Written(TTrafficClassRecord& Class, TConnectedTunnelInterface& Channel, uint32_t Bytes,
                               const char* Error)
{
  if (Channel.Socket() != nullptr && !Channel.Socket()->FlushIfFull())
    LogInternalError("EF2323238ADDECDD", Error);
  Class.Credit = Deduct(Class.Credit, Bytes);
  Channel.Spend(Bytes);
  Class.IdleCount = 0;
}

} // namespace corvalin
