/*
 * Carries IPv4 packets between a tun device and one hub channel. Outbound, SendPacket copies a
 * packet into a pool buffer, parses it, finds its flow's sender and hands the encoded piece to the
 * output. Inbound, ReceiveUnit cuts a unit into tunnel packets, HandleTunnelPacket passes slices
 * to the receivers or acts on control commands, and Deliver writes out what became deliverable.
 * Service must run regularly for acknowledgements and timeouts. Both directions share the pools,
 * the counters and the tick, which is refreshed before any flow is touched.
 */
#include "vpnclient/clientdataplane.h"

#include "foundation/internetchecksum.h"
#include "routingcore/controlcommand.h"
#include "routingcore/flowkey.h"
#include "routingcore/packetparsing.h"
#include "routingcore/tunnelheader.h"

#include <cstring>

namespace corvalin::vpnclient
{

namespace
{

// Allocation and release reasons of the client's packets.
constexpr int32_t TunPacketTag = 1;
constexpr int32_t TunPacketSent = 2;
constexpr int32_t TunPacketRefused = 3;
constexpr int32_t HubPacketDelivered = 4;
constexpr int32_t HubPacketDropped = 5;
// A tun frame's place in the data area, as the routing core puts it.
constexpr uint32_t TunL3Offset = 28;
constexpr int32_t ParseSite = 9101;

} // namespace

// The flow managers keep pointers to the pools, codecs and tick, so those members must stay
// declared before them: they are then built first and destroyed last.
TClientDataPlane::TClientDataPlane(TClientDataPlaneOutput& Output, const TClockSource& Clock)
    : FOutput(Output), FClock(Clock), FFaults(Clock),
      FSenders(&FPools, &FDictionaries, &FCodecs, Clock, &FTick),
      FReceivers(0, &FPools, &FFragments, &FDictionaries, Clock, &FTick),
      FPiece(TunnelHeaderMaxLength + MaxPacketBytes + 64)
{
  UpdateTick();
  FLastExpiryTick = FTick.load();
  FSenders.SetFaultLogs(&FFaults);
  FReceivers.SetFaultLogs(&FFaults);
  // One channel's flows, not a hub's: a few thousand receivers bound what
  // a hostile hub can make this side hold.
  FReceivers.SetLimits(TReceiverLimits{4096, TReceiverLimits{}.HeldBytes}, nullptr);
}

TClientDataPlane::~TClientDataPlane() = default;

void TClientDataPlane::UpdateTick()
{
  // One tick is 100 ms: 12345 ms gives tick 123.
  FTick.store(uint32_t(FClock.Milliseconds() / 100), std::memory_order_relaxed);
}

void TClientDataPlane::SendPacket(const uint8_t* Data, uint32_t Length)
{
  // 20 bytes is the shortest IPv4 header; checking the length first also keeps Data[0] from being
  // read on empty input.
  if (Length < 20 || Length > MaxPacketBytes || (Data[0] >> 4) != 4)
  {
    ++FCounters.NotCarried;
    return;
  }
  UpdateTick();
  // Of the 64 spare bytes, 28 lie before the IP header and 36 remain behind the packet.
  TPacketBuffer* packet = FPools.AllocPacket(Length + 64, TunPacketTag);
  if (packet == nullptr)
  {
    ++FCounters.NotCarried;
    return;
  }
  packet->L3 = packet->Data() + TunL3Offset;
  packet->Ethernet = packet->L3 - 14;
  packet->VLANEthernetHeader = packet->L3 - 18;
  packet->Flags = 0;
  packet->IPChecksumPending = 0;
  packet->L4ChecksumPending = 0;
  packet->Size = Length;
  std::memcpy(packet->L3, Data, Length);
  if (!ParsePacketHeaders(packet, false, ParseSite, &FFaults.BrokenPacket) ||
      !UnpadPacket(packet, ParseSite, &FFaults.BrokenPacket))
  {
    ++FCounters.NotCarried;
    FPools.FreePacket(packet, TunPacketRefused);
    return;
  }
  BuildFlowKey(packet->L3, packet->L4, packet->Hash, 0, packet->Size);
  // Taken after unpadding, which may shorten the packet, and before the buffer is freed below.
  const uint32_t size = packet->Size;
  // Unreliable, whole and uncompressed: one channel over TCP loses nothing
  // and reorders nothing, and the flows inside resend what they need.
  TBondingFlowSender* sender = nullptr;
  bool isNew = false;
  uint32_t slices = 1;
  uint32_t pieceLength = 0;
  // The sender is used only if the first call succeeded. The piece is written to FPiece, so the
  // packet can be freed either way.
  const bool encoded =
      FSenders.GetOrCreateSender(packet, false, 0, sender, isNew) &&
      sender->EncodePacket(packet, slices, 0, false, 0, FPiece.data(), uint32_t(FPiece.size()), pieceLength);
  FPools.FreePacket(packet, encoded ? TunPacketSent : TunPacketRefused);
  if (!encoded)
  {
    ++FCounters.NotCarried;
    return;
  }
  if (!FOutput.SendPiece(FPiece.data(), pieceLength))
  {
    ++FCounters.ChannelFull;
    return;
  }
  ++FCounters.SentPackets;
  FCounters.SentBytes += size;
}

bool TClientDataPlane::ReceiveUnit(const uint8_t* Data, uint32_t Length)
{
  UpdateTick();
  uint32_t p = 0;
  while (p < Length)
  {
    // Every header has its length and flags words.
    if (Length - p < ControlCommandHeaderBytes)
      return false;
    const uint32_t payload = uint32_t(Data[p]) | (uint32_t(Data[p + 1]) << 8);
    const uint32_t header = GetTunnelHeaderLength(Data + p);
    // Summed in 64 bits so it cannot wrap. With Length 100, a 12-byte header and 40-byte payload
    // move p to 52; a following payload of 60 is refused. Packets before the bad one have already
    // been handled.
    if (uint64_t(p) + header + payload > Length)
      return false;
    if (!HandleTunnelPacket(Data + p, header + payload))
      return false;
    p += header + payload;
  }
  return true;
}

bool TClientDataPlane::HandleTunnelPacket(const uint8_t* Packet, uint32_t Length)
{
  TTunnelHeader header;
  const uint32_t headerLength = ReadTunnelHeader(Packet, header);
  if (!header.IsControlCommand)
  {
    // Without a flow there is no receiver to choose; the packet is counted and the rest of the
    // unit still read.
    if (!header.HasFlowID)
    {
      ++FCounters.ReceiveDropped;
      return true;
    }
    FReceivers.ReceiveSlice(header, Packet + headerLength, header.PayloadLength);
    Deliver(header.FlowID);
    return true;
  }
  TControlCommand command;
  if (ParseControlCommand(Packet, Length, command) != crOK)
    return false;
  // A ping whose argument exceeds 0xFF gets no reply, but does not fail the unit.
  if (command.Code == ccPingRequest && command.Arguments[0] <= 0xFF)
  {
    uint8_t reply[ControlCommandBaseBytes + 4];
    const uint32_t size = WriteControlCommand(reply, ccPingReply, command.Arguments, 1);
    if (FOutput.SendPiece(reply, size))
      ++FCounters.ProbesAnswered;
    else
      ++FCounters.ChannelFull;
  }
  else if (command.Code == ccFlowAcknowledgements)
    FSenders.ProcessAckRecords(Packet, Length);
  return true;
}

void TClientDataPlane::Deliver(uint32_t FlowID)
{
  // One slice may release several packets, so this drains the flow. Each popped packet must be
  // freed here exactly once, on either path.
  while (TPacketBuffer* packet = FReceivers.PopDeliverablePacket(FlowID))
  {
    // Only the high four bits ask for expansion: 0x10 does, 0x0F does not.
    const bool undecodable =
        (packet->CompressorConfig[0] & 0xF0) != 0 && !UncompressPacket(packet, FCodecs, &FFaults.Undecodable);
    // Slices of a packet end in filler: the IP length says where it ends.
    if (undecodable || (packet->Flags & pfTunnelMessage) != 0 || packet->L3 == nullptr ||
        !UnpadPacket(packet, ParseSite, &FFaults.BrokenPacket))
    {
      ++FCounters.ReceiveDropped;
      FPools.FreePacket(packet, HubPacketDropped);
      continue;
    }
    if (packet->IPChecksumPending != 0 || packet->L4ChecksumPending != 0)
      UpdatePacketChecksums(packet->L3, packet->IPChecksumPending != 0, packet->L4ChecksumPending != 0);
    ++FCounters.ReceivedPackets;
    FCounters.ReceivedBytes += packet->Size;
    FOutput.DeliverPacket(packet->L3, packet->Size);
    FPools.FreePacket(packet, HubPacketDelivered);
  }
}

void TClientDataPlane::Service()
{
  UpdateTick();
  uint8_t message[1024];
  // A full channel ends the loop; further messages are left to a later call.
  for (uint32_t size; (size = FReceivers.BuildAckMessage(message, sizeof message)) > 0;)
  {
    if (!FOutput.SendPiece(message, size))
    {
      ++FCounters.ChannelFull;
      break;
    }
    ++FCounters.AcknowledgementMessages;
  }
  uint32_t flowID = 0;
  while (FReceivers.PopExpiredReceiver(flowID))
    Deliver(flowID);
  const uint32_t now = FTick.load(std::memory_order_relaxed);
  // Service runs more often than the tick changes, so idle flows are looked for at most once per
  // tick. Comparing for inequality also works when the tick wraps.
  if (now != FLastExpiryTick)
  {
    FLastExpiryTick = now;
    FSenders.ExpireIdleSenders();
    FReceivers.ExpireIdleReceivers();
  }
}

} // namespace corvalin::vpnclient
