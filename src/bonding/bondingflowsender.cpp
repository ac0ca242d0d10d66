/*
 * Turns the packets of one flow into tunnel pieces ready to send. EncodePacket drives the rest in
 * a fixed order: payload compression, IPv4 header compression, the tunnel header, then one padded
 * piece or a set of slices, with copies kept for resending. FHeader lives from packet to packet,
 * so what varies is rewritten for each one. FNextSequence numbers both the header and the copies
 * and moves on only once a packet is fully encoded.
 */
#include "bonding/bondingflowsender.h"

#include "foundation/log.h"
#include "routingcore/packetparsing.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace corvalin
{

TBondingFlowSender::TBondingFlowSender(const TFlowSenderContext& Context, uint32_t FlowID,
                                       const TFlowKeyRecord& KeyRecord, uint16_t Segment,
                                       uint32_t FirstSequence)
    : LastActivityTick(Context.Tick->load(std::memory_order_relaxed)), FContext(Context),
      FKeyRecord(KeyRecord), FRateMarkTime(uint64_t(Context.Clock->Milliseconds())),
      FNextSequence(FirstSequence), FFlowID(FlowID)
{
  // These fields hold for the sender's whole life; EncodePacket leaves them alone.
  FHeader.HasFlowID = true;
  FHeader.FlowID = FlowID;
  FHeader.HasSequence = true;
  FHeader.HasSegment = Segment != 0;
  FHeader.Segment = Segment;
}

TBondingFlowSender::~TBondingFlowSender()
{
  // Built by placement new in a pool block, so it is destroyed by hand and the block goes back to
  // that pool. Null when no copy was ever asked for.
  if (FRetransmissions != nullptr)
  {
    FRetransmissions->~TRetransmissionManager();
    FContext.RetransmissionPool->Release(FRetransmissions);
  }
}

bool TBondingFlowSender::TryCompress(TPacketBuffer* Packet, uint32_t Algorithm)
{
  TCompressionAlgorithm* Codec = FContext.Codecs->ForAlgorithm(Algorithm);
  if (Codec == nullptr)
    return false;
  // Cannot wrap: EncodePacket has already refused a packet smaller than its headers.
  const uint32_t PayloadLength = Packet->Size - Packet->L3L4HeaderSize;
  uint8_t* Payload = Packet->L3 + Packet->L3L4HeaderSize;
  uint8_t Scratch[ScratchBytes];
  int32_t Compressed = 0;
  // The result must save more than 8 bytes: a 100-byte payload is taken at 91 bytes and refused at
  // 92. Up to here the packet is untouched, so a refusal leaves it ready to go out as it was.
  if (!Codec->Compress(Payload, Scratch, int32_t(PayloadLength), int32_t(sizeof Scratch), Compressed) ||
      Compressed <= 0 || uint32_t(Compressed) + 8 >= PayloadLength)
    return false;
  // The peer restores the payload before the checksums can cover it.
  ApplyPendingChecksums(*Packet);
  // Pads to a multiple of four: 91 bytes get 1 and become 92. The compressor byte holds the pad in
  // its low half and the algorithm in its high half, so algorithm 1 with pad 1 gives 0x11.
  const uint32_t Pad = (4 - uint32_t(Compressed) % 4) % 4;
  std::memcpy(Payload, Scratch, uint32_t(Compressed));
  std::memset(Payload + Compressed, 0, Pad);
  Packet->Size = Packet->L3L4HeaderSize + uint32_t(Compressed) + Pad;
  FHeader.HasCompression = true;
  FHeader.CompressorByte = uint8_t(Pad + (Algorithm << 4));
  FHeader.CompressorReserved = 0;
  FHeader.UncompressedLength = uint16_t(PayloadLength);
  return true;
}

void TBondingFlowSender::CompressPayload(TPacketBuffer* Packet, uint32_t Algorithm)
{
  if ((Packet->CompressorConfig[0] & 0xF0) != 0)
  {
    // Compressed by the tunnel it came from.
    TRateLimitedLog* faults = FContext.Faults != nullptr ? &FContext.Faults->Undecodable : nullptr;
    if (Algorithm == 0 && UncompressPacket(Packet, *FContext.Codecs, faults))
      return;
    if (Algorithm == 0 && faults != nullptr)
      faults->Count(": unable to decompress packet while moving between tunnels");
    else if (Algorithm == 0)
      LogInternalError("ACC2323232000A1F", "Unable to decompress packet while moving between tunnels");
    // Reached when compression was asked for or the payload could not be restored: it travels as
    // it came, never compressed twice, and its saved bytes describe it to the peer. The length is
    // low byte first, so 0xDC, 0x05 means 1500.
    FHeader.HasCompression = true;
    FHeader.CompressorByte = Packet->CompressorConfig[0];
    FHeader.CompressorReserved = Packet->CompressorConfig[1];
    FHeader.UncompressedLength = uint16_t(Packet->CompressorConfig[2] | Packet->CompressorConfig[3] << 8);
    return;
  }
  if (Algorithm == 0 || Packet->Size - Packet->L3L4HeaderSize < MinCompressedPayload)
    return;
  const uint32_t Tick = Now();
  const bool WasActive = FActiveAlgorithm != 0;
  // The signed difference survives the tick counter's wrap: at tick 5 with the next attempt at
  // 0xFFFFFFFE it is 7, so the attempt goes ahead.
  if (!WasActive && int32_t(Tick - FNextAttemptTick) < 0)
    return;
  const uint32_t Tried = WasActive ? Algorithm : CompressionLZBRSF;
  const bool Success = TryCompress(Packet, Tried);
  FLastAttemptTick = Tick;
  if (WasActive)
  {
    FActiveAlgorithm = Success ? Tried : 0;
    FBackoff = 1;
  }
  else if (Success)
  {
    FActiveAlgorithm = Tried;
    FBackoff = 1;
  }
  else if (FBackoff < MaxBackoff)
    FBackoff *= 2;
  // The back-off has already doubled here: a first failure at tick 100 waits until 102, a second
  // one there until 106. The tick is not consulted while an algorithm is active.
  FNextAttemptTick = FLastAttemptTick + FBackoff;
}

bool TBondingFlowSender::CompressHeader(TPacketBuffer* Packet)
{
  uint8_t* Data = Packet->Data();
  const uint32_t L3Offset = uint32_t(Packet->L3 - Data);
  uint32_t NewOffset = L3Offset;
  const TCompressIPv4Result Result = CompressIPv4Header(FNextSequence == 0, Data, L3Offset + Packet->Size,
                                                        L3Offset, FHeaderContext, NewOffset);
  if (Result == crCompressed)
  {
    // The packet now starts at the compressed header. With L3Offset 100, NewOffset 130 and a size
    // of 1000, 970 bytes remain. The old transport and payload pointers no longer apply and are
    // cleared.
    Packet->L3 = Data + NewOffset;
    Packet->Ethernet = Packet->L3 - 14;
    Packet->VLANEthernetHeader = Packet->L3 - 18;
    Packet->L4 = nullptr;
    Packet->Payload = nullptr;
    Packet->Size = Packet->Size + L3Offset - NewOffset;
  }
  // A packet that starts a context is flagged too, yet false is returned for it, so its pending
  // checksums are still summed.
  FHeader.HeaderCompressed = Result == crCompressed || Result == crContextStarted;
  return Result == crCompressed;
}

TRetransmissionManager* TBondingFlowSender::Copies()
{
  if (FRetransmissions == nullptr)
    FRetransmissions = ::new (FContext.RetransmissionPool->Alloc())
        TRetransmissionManager(FContext.PacketPools, *FContext.Clock, FContext.PushedOutCopies);
  return FRetransmissions;
}

void TBondingFlowSender::ScheduleResends(bool Reliable)
{
  // Copies() must have run before this, since the manager is used without a null check when the
  // flow is reliable and a timer is set.
  if (Reliable && FContext.Timer != nullptr && FRetransmissions->CopyCount() > 0)
    FContext.Timer->Schedule(this, FRetransmissions->EarliestDue());
}

void TBondingFlowSender::Keep(const uint8_t* Piece, uint32_t Length, uint32_t Slice, bool Reliable)
{
  Copies()->Add(Piece, Length, FNextSequence, Slice, !Reliable);
  ScheduleResends(Reliable);
}

bool TBondingFlowSender::EncodePacket(TPacketBuffer* Packet, uint32_t& SliceCount, uint32_t ParityCount,
                                      bool Reliable, uint32_t Algorithm, uint8_t* Output,
                                      uint32_t OutputCapacity, uint32_t& PieceLength, const uint8_t** Whole)
{
  // The 3 spare bytes leave room for padding in place: a packet of 1001 bytes grows to 1004, and
  // Output must hold that plus the longest tunnel header.
  if (Packet == nullptr || Packet->L3 == nullptr || Packet->Size < Packet->L3L4HeaderSize ||
      Packet->RoomFrom(Packet->L3) < Packet->Size + 3 || ParityCount > 2 ||
      OutputCapacity < TunnelHeaderMaxLength + ((Packet->Size + 3) & ~3u))
    return false;
  // Checksums a LAN host left to us are summed over the packet as it goes
  // out. A header compressed with its transport header carries neither of
  // them (the peer sums both as it restores it), so that pass is skipped for
  // the bulk of a reliable flow; a payload compressed here is summed just
  // before it changes.
  const bool MayCompressHeader = Reliable && (Packet->Flags & (pfControlCommand | pfTunnelMessage)) == 0;
  if (!MayCompressHeader || (Packet->CompressorConfig[0] & 0xF0) != 0)
    ApplyPendingChecksums(*Packet);
  // Asked for more slices than the slicer cuts, the packet would be
  // refused after the header compressor moved on: the peer's context would
  // fall behind. The caller writes the count that comes back.
  SliceCount = std::min(SliceCount, MaxDataSlices);
  FReliable = Reliable;
  LastActivityTick = Now();
  Packet->Seq = FNextSequence;
  // Counted before compression, so GetRateKbps reports what the flow offers; FSentBytes is counted
  // after it.
  FOfferedBytes += Packet->Size;

  FHeader.IsControlCommand = (Packet->Flags & pfControlCommand) != 0;
  FHeader.IsBulkBonding = (Packet->Flags & pfSpareReserve) != 0;
  FHeader.HasMessageType = (Packet->Flags & pfTunnelMessage) != 0;
  FHeader.MessageType[0] = Packet->MessageProtocol;
  FHeader.MessageType[1] = Packet->MessageSubtype;
  FHeader.HasCompression = false;
  FHeader.HeaderCompressed = false;
  // Must come before CompressHeader, which moves L3: the payload is found at L3 plus
  // L3L4HeaderSize.
  CompressPayload(Packet, Algorithm);
  // A packet expanded on its way between tunnels may have outgrown the room.
  if (Packet->RoomFrom(Packet->L3) < Packet->Size + 3 ||
      OutputCapacity < TunnelHeaderMaxLength + ((Packet->Size + 3) & ~3u))
    return false;
  if (MayCompressHeader && CompressHeader(Packet) && CompressedWithTransport(Packet->L3))
  {
    Packet->IPChecksumPending = 0;
    Packet->L4ChecksumPending = 0;
  }
  ApplyPendingChecksums(*Packet);

  FSentBytes += Packet->Size;
  FHeader.PayloadLength = Packet->Size;
  FHeader.Sequence = FNextSequence;
  FHeader.Retransmittable = Reliable;
  if (SliceCount <= 1)
  {
    SliceCount = 1;
    FHeader.HasSliceInfo = false;
    FHeader.SliceIndex = 0;
    FHeader.SliceCount = 0;
    const uint32_t Added = (4 - Packet->Size % 4) % 4;
    std::memset(Packet->L3 + Packet->Size, 0, Added);
    Packet->Size += Added;
    // The peer must strip these bytes as well, so they join the pad in the low half: 0x11 with 2
    // more becomes 0x13. The mask keeps the sum out of the algorithm's half.
    if (Added != 0 && FHeader.HasCompression)
      FHeader.CompressorByte =
          uint8_t((FHeader.CompressorByte & 0xF0) | ((FHeader.CompressorByte + Added) & 0x0F));
    FHeader.PayloadLength = Packet->Size;
    std::memset(Output, 0, TunnelHeaderMaxLength);
    const uint32_t HeaderLength = WriteTunnelHeader(FHeader, Output);
    PieceLength = HeaderLength + Packet->Size;
    uint8_t* Copy = Whole != nullptr ? Copies()->Reserve(PieceLength, FNextSequence, 0, !Reliable) : nullptr;
    if (Copy != nullptr)
    {
      // The piece goes out from its copy: the packet is copied once.
      std::memcpy(Copy, Output, HeaderLength);
      std::memcpy(Copy + HeaderLength, Packet->L3, Packet->Size);
      *Whole = FRetransmissions->Settle(Output);
      ScheduleResends(Reliable);
    }
    else
    {
      std::memcpy(Output + HeaderLength, Packet->L3, Packet->Size);
      Keep(Output, PieceLength, 0, Reliable);
      if (Whole != nullptr)
        *Whole = Output;
    }
  }
  else
  {
    if (!FSlicer.SlicePacket(*Packet, FHeader, SliceCount, ParityCount, Output, OutputCapacity, PieceLength))
      return false;
    // Only the first SliceCount pieces are kept; the parity pieces are not.
    for (uint32_t I = 0; I < SliceCount; ++I)
      Copies()->Add(Output + I * PieceLength, PieceLength, FNextSequence, I, !Reliable);
    // Once per packet: the earliest due time sits in the oldest copy, a line
    // long out of the cache.
    ScheduleResends(Reliable);
  }
  // Last, because the header and the copies above use the current number; an earlier return leaves
  // it for the next packet.
  ++FNextSequence;
  return true;
}

uint32_t TBondingFlowSender::GetRateKbps()
{
  const uint64_t Bytes = FOfferedBytes - FRateMarkBytes;
  const uint64_t NowMs = uint64_t(FContext.Clock->Milliseconds());
  const uint64_t Elapsed = NowMs - FRateMarkTime;
  if (Bytes == 0 || Elapsed == 0)
    return 0;
  // A shorter window stays open and keeps growing. One with no bytes is not restarted either, so
  // the first rate after a pause is averaged over the pause.
  if (Elapsed >= 100)
  {
    FRateMarkTime = NowMs;
    FRateMarkBytes = FOfferedBytes;
  }
  uint64_t Rate;
  // Below this bound Bytes * 1000 fits 32 bits (4294966 * 1000 < 2^32), so a 32-bit division will
  // do. 125000 bytes in 100 ms give 1250000 bytes a second, or 9765.
  if (Bytes < 4294967 && uint32_t(Elapsed) != 0)
    Rate = uint64_t(uint32_t(Bytes) * 1000u / uint32_t(Elapsed)) * 8 / 1024;
  else
    Rate = Bytes * 1000 / Elapsed * 8 / 1024;
  return uint32_t(Rate > 0x7FFFFFFF ? 0x7FFFFFFF : Rate);
}

void TBondingFlowSender::ProcessAckRecord(const TAckRecordView& Record)
{
  if (FRetransmissions != nullptr)
    FRetransmissions->ProcessAckRecord(Record);
}

} // namespace corvalin
