/*
 * Rebuilds fragmented IPv4 packets in pooled buffers, one pending record per packet. AddFragment
 * validates a fragment, finds or creates its record, copies the payload to its final place and
 * marks the bytes received; once no gap is left, Complete repairs the header and hands the buffer
 * over. A record owns its buffer until then, and each other way out of the pending table frees
 * both. Every call to AddFragment also expires idle records, so no timer is needed, but nothing
 * expires while no fragments arrive.
 */
#include "routingcore/ipfragmentreassembler.h"

#include "foundation/log.h"
#include "routingcore/flowkey.h"
#include "routingcore/ipchecks.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace corvalin
{

namespace
{

constexpr int32_t ReasonFragmentBuffer = 15;
constexpr int32_t ReasonDestroyed = 1000;
constexpr int32_t ReasonExpired = 1001;
constexpr int32_t ReasonParseFailed = 1002;
constexpr int32_t ParseID = 20;
// The payload starts here in the data area, so that a header of up to 60
// bytes fits in front with L3 no earlier than offset 28.
constexpr uint32_t PayloadBase = 28 + 60;

std::string FlowText(const uint8_t* L3, uint32_t Size)
{
  TFlowKey key;
  BuildFlowKey(L3, nullptr, key, 0, Size);
  return FormatFlowKey(key);
}

} // namespace

// Lives in raw pool memory without a constructor, so FindOrCreate has to set the fields itself;
// LastArrival is left to AddFragment, which sets it right afterwards.
struct TIPFragmentReassembler::TRecord
{
  T96BitKey Key;
  uint8_t Received[FragmentReassemblyMaxSize]; // one byte per payload byte
  int32_t PayloadTotal;                        // -1 until the last fragment came
  int32_t HeaderLength;                        // 0 until the first fragment came
  int32_t ReceivedCount;                       // marked bytes of Received
  int64_t LastArrival;
  TPacketBuffer* Buffer;
};

TIPFragmentReassembler::TIPFragmentReassembler(TPacketMemoryCacheManagers& PacketCache,
                                               const TClockSource& Clock, int32_t MaxPending)
    : FPacketCache(PacketCache), FClock(Clock), FStart(Clock.Milliseconds()),
      FMaxPending(std::max(1, MaxPending)), FRecordPool(sizeof(TRecord), 10),
      FLogLimit("IPv4 fragment reassembly", Clock)
{
  FRecordPool.SetName("FIPFragmentMemoryCache");
}

TIPFragmentReassembler::~TIPFragmentReassembler()
{
  // Buffers go back to the packet cache here, so that cache must outlive this object.
  while (auto* record = static_cast<TRecord*>(FPending.RemoveOldest()))
  {
    FPacketCache.FreePacket(record->Buffer, ReasonDestroyed);
    FRecordPool.Release(record);
  }
}

int64_t TIPFragmentReassembler::Now() const
{
  return FClock.Milliseconds() - FStart;
}

// The record must already be out of FPending, which would otherwise keep a pointer to released
// memory. The buffer goes first because its pointer is stored in the record.
void TIPFragmentReassembler::Discard(TRecord* Record, int32_t Reason)
{
  FPacketCache.FreePacket(Record->Buffer, Reason);
  FRecordPool.Release(Record);
}

TIPFragmentReassembler::TRecord* TIPFragmentReassembler::FindOrCreate(const T96BitKey& Key)
{
  void* value = nullptr;
  if (FPending.TryGetValue(Key, value))
    return static_cast<TRecord*>(value);
  // Evicting comes before allocating, so the freed buffer is already back in the cache when the
  // new one is requested. FMaxPending is at least 1, so there is a record to remove here.
  if (FPending.Count() >= FMaxPending)
  {
    Discard(static_cast<TRecord*>(FPending.RemoveOldest()), ReasonExpired);
    ++FStats.Evicted;
    if (FLogLimit.Allow())
      LogFmt(lsWarning, "Dropped an incomplete fragmented IP packet: more than ", FMaxPending,
             " fragmented packets pending");
  }
  TPacketBuffer* buffer = FPacketCache.AllocPacket(FragmentReassemblyMaxSize, ReasonFragmentBuffer);
  if (buffer == nullptr)
  {
    ++FStats.NoBuffer;
    return nullptr;
  }
  auto* record = static_cast<TRecord*>(FRecordPool.Alloc());
  record->Key = Key;
  // Pool memory may carry marks from an earlier packet, which would make missing bytes look
  // received.
  std::memset(record->Received, 0, sizeof(record->Received));
  record->PayloadTotal = -1;
  record->HeaderLength = 0;
  record->ReceivedCount = 0;
  record->Buffer = buffer;
  FPending.Add(Key, record);
  return record;
}

TPacketBuffer* TIPFragmentReassembler::AddFragment(const TPacketBuffer* Fragment)
{
  const int64_t now = Now();
  TPacketBuffer* result = nullptr;
  const uint8_t* ip = Fragment != nullptr ? Fragment->L3 : nullptr;
  // Bounded by the room left in the buffer as well as by Size, so a Size that is too large cannot
  // lead to reads past the end.
  const uint32_t size = ip != nullptr ? std::min(Fragment->Size, Fragment->RoomFrom(ip)) : 0;
  const uint32_t hl = size >= 20 ? uint32_t(ip[0] & 0xF) * 4 : 0;
  const uint32_t total = size >= 20 ? ReadBE16(ip + 2) : 0;
  if (ip == nullptr || size < 20 || (ip[0] >> 4) != 4 || hl < 20 || total < hl || total > size)
  {
    ++FStats.Malformed;
    Expire(now);
    return nullptr;
  }

  // The twelve bytes are source and destination address (8), protocol, a zero byte and the
  // identification (2), the fields that the fragments of one packet share.
  T96BitKey key{};
  std::memcpy(key.Bytes, ip + 12, 8);
  key.Bytes[8] = ip[9];
  key.Bytes[9] = 0;
  std::memcpy(key.Bytes + 10, ip + 4, 2);

  const uint16_t flagsOffset = ReadBE16(ip + 6);
  const uint32_t offset = uint32_t(flagsOffset & 0x1FFF) * 8;
  const bool moreFragments = (flagsOffset & 0x2000) != 0;
  const uint32_t length = total - hl; // payload bytes of this fragment

  // Tested before a record is looked up, so that no copy or mark can run past Received. An offset
  // field of 4095 gives 32760, and with a 20-byte header and 8 payload bytes the end is 32788,
  // above 32768.
  if (offset + hl + length > FragmentReassemblyMaxSize)
  {
    ++FStats.Oversized;
    if (FLogLimit.Allow())
      LogFmt(lsError, FlowText(ip, size), " Dropped an oversized fragmented IP packet of size ",
             offset + hl + length, ", max supported is 32k");
    // A record of this packet, if any, stays until it expires.
    Expire(now);
    return nullptr;
  }
  // Only warns; the fragment is still used. The last fragment is exempt because it is naturally
  // short. The log limit is asked last, so fragments of normal size do not use it up.
  if (moreFragments && (offset == 0 ? total : length) < FragmentShortWarningSize && FLogLimit.Allow())
  {
    if (offset == 0)
      LogFmt(lsWarning, FlowText(ip, size), " First fragment is too short: ", total, " bytes, min is 400");
    else
      LogFmt(lsWarning, FlowText(ip, size), " Fragment at offset ", offset + hl, " is too short: ", length,
             " bytes, min is 400");
  }

  TRecord* record = FindOrCreate(key);
  if (record == nullptr)
  {
    Expire(now);
    return nullptr;
  }
  record->LastArrival = now;
  uint8_t* payload = record->Buffer->Data() + PayloadBase;
  if (offset == 0)
  {
    // Offset 0 alone supplies the header. A non-zero length also records that the first fragment
    // has come, which completion depends on.
    record->HeaderLength = int32_t(hl);
    std::memcpy(payload - hl, ip, hl);
  }
  std::memcpy(payload + offset, ip + hl, length);
  // Overlapping bytes are counted once. With bytes 0 to 1479 present, a fragment covering 1472 to
  // 2951 starts marking at 1480 and adds 1472. A full duplicate finds no zero and skips the loop.
  const uint8_t* mark = static_cast<const uint8_t*>(std::memchr(record->Received + offset, 0, length));
  if (mark != nullptr)
    for (uint32_t i = uint32_t(mark - record->Received); i < offset + length; ++i)
      if (record->Received[i] == 0)
      {
        record->Received[i] = 1;
        ++record->ReceivedCount;
      }
  if (!moreFragments)
    record->PayloadTotal = int32_t(offset + length);

  // The count is a cheap first test, but it may include bytes marked beyond PayloadTotal, so the
  // scan for a gap decides.
  if (record->HeaderLength != 0 && record->PayloadTotal >= 0 &&
      record->ReceivedCount >= record->PayloadTotal &&
      std::memchr(record->Received, 0, size_t(record->PayloadTotal)) == nullptr)
  {
    // Removed first because Complete releases the record.
    FPending.Remove(record->Key);
    result = Complete(record);
  }
  Expire(now);
  return result;
}

TPacketBuffer* TIPFragmentReassembler::Complete(TRecord* Record)
{
  TPacketBuffer* packet = Record->Buffer;
  const uint32_t hl = uint32_t(Record->HeaderLength);
  const uint32_t total = hl + uint32_t(Record->PayloadTotal);
  // Released once the buffer and lengths are copied out, so none of the paths below may touch
  // Record.
  FRecordPool.Release(Record);
  // AddFragment measured each fragment with its own header length. A later fragment with a 20-byte
  // header may end at payload byte 32748 and pass, yet a 60-byte first header brings the total to
  // 32808.
  if (total > FragmentReassemblyMaxSize)
  {
    ++FStats.Oversized;
    if (FLogLimit.Allow())
      LogFmt(lsError, FlowText(packet->Data() + PayloadBase - hl, hl),
             " Dropped an oversized fragmented IP packet of size ", total, ", max supported is 32k");
    FPacketCache.FreePacket(packet, ReasonParseFailed);
    return nullptr;
  }
  // A 20-byte header puts L3 at data offset 68, a 60-byte one at 28, which leaves room for the
  // link headers set below.
  packet->L3 = packet->Data() + PayloadBase - hl;
  packet->Ethernet = packet->L3 - 14;
  packet->VLANEthernetHeader = packet->L3 - 18;
  packet->Size = total;
  // The copied header still has the first fragment's length and more-fragments flag. Both are
  // replaced before parsing, for example 1500 by 3020, so that the packet reads as whole.
  WriteBE16(packet->L3 + 2, total);
  WriteBE16(packet->L3 + 6, 0);
  if (!ParsePacketHeaders(packet, false, ParseID))
  {
    ++FStats.ParseFailed;
    FPacketCache.FreePacket(packet, ReasonParseFailed);
    return nullptr;
  }
  // The two writes above invalidate the copied IP checksum. The transport checksum was made over
  // the whole payload, which is now back together unchanged.
  packet->IPChecksumPending = 1;
  packet->L4ChecksumPending = 0;
  ++FStats.Reassembled;
  return packet;
}

void TIPFragmentReassembler::Expire(int64_t Now)
{
  while (auto* oldest = static_cast<TRecord*>(FPending.GetOldestValue()))
  {
    // Exactly 1000 ms still keeps the record. Stopping at the first fresh one is right only while
    // the cache order follows LastArrival.
    if (Now - oldest->LastArrival <= FragmentReassemblyTimeoutMs)
      break;
    FPending.RemoveOldest();
    Discard(oldest, ReasonExpired);
    ++FStats.Expired;
  }
}

} // namespace corvalin
