/*
 * Turns the bytes at a packet's L3 pointer into header lengths and part pointers, and cuts,
 * checksums, copies and dumps such packets. ParsePacketHeaders settles the IP header first, then
 * the L4 header length, and compares their sum with Size last, so that a short packet can still be
 * grown when its caller allows it. UnpadPacket works from the stated IP length alone and needs no
 * earlier parse. CopyPacket carries over what a parse found by moving the pointers along with the
 * bytes.
 */
#include "routingcore/packetparsing.h"

#include "foundation/internetchecksum.h"
#include "foundation/ipprotocols.h"
#include "foundation/log.h"
#include "routingcore/ipchecks.h"

#include <cstring>
#include <initializer_list>

namespace corvalin
{

namespace
{

constexpr uint32_t MinIPHeaderRoom = 20;

// A parse failure: through Faults when given, else logged at Severity (an
// internal error when Code is set).
template <typename... TArgs>
void Fail(TRateLimitedLog* Faults, TLogSeverity Severity, const char* Code, const TArgs&... Pieces)
{
  if (Faults != nullptr)
    Faults->Count(": ", Pieces...);
  else if (Code != nullptr)
    LogInternalErrorFmt(Code, Pieces...);
  else
    LogFmt(Severity, Pieces...);
}

void LogTruncated(TRateLimitedLog* Faults, int32_t ID, const char* Name, uint32_t Size, uint32_t Claimed)
{
  Fail(Faults, lsError, nullptr, "ID ", ID, " Dropped truncated ", Name, " packet - actual size ", Size,
       " claimed L3+L4 size ", Claimed);
}

// Zero means that no L4 header is recognised, and ParsePacketHeaders then leaves L4 null. TCP is
// not listed because its length varies and has to be read from the packet.
uint32_t L4HeaderLength(uint8_t Proto)
{
  switch (Proto)
  {
  case 1:
  case 17:
    return 8;
  case 58:
    return 4;
  default:
    return 0;
  }
}

} // namespace

bool IsIPPacket(const TPacketBuffer* Packet)
{
  return (Packet->Flags & (pfControlCommand | pfTunnelMessage)) == 0;
}

// A false return can leave Proto, L4 and L3L4HeaderSize already overwritten while Payload still
// holds its old value, so the fields must not be used after a failure.
bool ParsePacketHeaders(TPacketBuffer* Packet, bool AllowGrow, int32_t ID, TRateLimitedLog* Faults)
{
  uint8_t* l3 = Packet->L3;
  if (!IsIPPacket(Packet))
  {
    // No byte is read here: control and tunnel messages have no IP header, so both pointers simply
    // start where L3 does.
    Packet->L3L4HeaderSize = 0;
    Packet->L4 = l3;
    Packet->Payload = l3;
    return true;
  }
  const uint32_t room = Packet->RoomFrom(l3);
  // Refusing a Size larger than the room lets the code below use Size as a limit for reads, as the
  // IPv6 walk does.
  if (l3 == nullptr || room < MinIPHeaderRoom || Packet->Size > room)
  {
    Fail(Faults, lsCritical, "AF2323287ABAFF02", ID, " 0 ", Packet->BlockSize, " ", Packet->Size);
    return false;
  }
  uint32_t ipHeader = 0;
  bool laterFragment = false;
  switch (l3[0] >> 4)
  {
  case 4:
    // The low nibble counts 4-byte words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    ipHeader = uint32_t(l3[0] & 0x0F) * 4;
    Packet->Proto = l3[9];
    laterFragment = !HasZeroFragmentOffset(l3);
    break;
  case 6:
  {
    int32_t hl = 0;
    const int32_t r = GetIPv6UpperLayer(l3, Packet->Size, hl);
    if (r <= 0)
    {
      Fail(Faults, lsCritical, "AF2323287ABAFF01", ID, " ", r, " ", Packet->BlockSize, " ", Packet->Size);
      return false;
    }
    Packet->Proto = uint8_t(r);
    // A later fragment reports no header length: like an IPv4 later
    // fragment it carries no L4 header, behind the fixed header.
    laterFragment = hl == 0;
    ipHeader = hl == 0 ? 40 : uint32_t(hl);
    break;
  }
  default:
    Fail(Faults, lsCritical, "AF2323287ABAFF02", ID, " 0 ", Packet->BlockSize, " ", Packet->Size);
    return false;
  }

  uint32_t l4Header = 0;
  if (!laterFragment)
  {
    if (Packet->Proto == 6)
    {
      // Byte 12 of the TCP header holds its length, so 13 bytes must lie in the block before it is
      // read. The test uses room, not Size, because a packet that may grow can have its header
      // beyond Size.
      if (ipHeader + 13 > room)
      {
        LogTruncated(Faults, ID, "TCP", Packet->Size, ipHeader + 20);
        return false;
      }
      // The high nibble counts 4-byte words: 0x50 gives 20 bytes, 0x80 gives 32 with options. Less
      // than 20 cannot hold the fixed TCP header.
      l4Header = uint32_t(l3[ipHeader + 12] >> 4) * 4;
      if (l4Header < 20)
      {
        Fail(Faults, lsError, nullptr, "ID ", ID, " Dropped truncated TCP packet - actual size ",
             Packet->Size, " claimed L4 size ", l4Header);
        return false;
      }
    }
    else
      l4Header = L4HeaderLength(Packet->Proto);
  }

  Packet->L4 = l3 + ipHeader;
  Packet->L3L4HeaderSize = ipHeader + l4Header;
  // An IPv4 UDP packet needs 20 + 8 = 28 bytes. With Size 24 it is raised to 28 if AllowGrow is
  // set and the block reaches that far; otherwise it is refused.
  if (Packet->L3L4HeaderSize > Packet->Size)
  {
    if (AllowGrow && Packet->L3L4HeaderSize <= room)
      Packet->Size = Packet->L3L4HeaderSize;
    else
    {
      LogTruncated(Faults, ID, IPProtocolName(Packet->Proto).c_str(), Packet->Size, Packet->L3L4HeaderSize);
      return false;
    }
  }
  if (l4Header != 0)
    Packet->Payload = l3 + Packet->L3L4HeaderSize;
  else
  {
    // Without an L4 header the payload begins right behind the IP header, and the null L4 keeps
    // later code from reading ports out of a fragment or an unknown protocol.
    Packet->Payload = Packet->L4;
    Packet->L4 = nullptr;
  }
  return true;
}

bool UnpadPacket(TPacketBuffer* Packet, int32_t ID, TRateLimitedLog* Faults)
{
  const uint8_t* l3 = Packet->L3;
  // The length fields end at byte 3 for IPv4 and byte 5 for IPv6, so six bytes cover both. This
  // exit and the one for an unknown version leave Size as it was.
  if (Packet->RoomFrom(l3) < 6)
    return false;
  uint32_t stated;
  bool belowHeader = false;
  switch (l3[0] >> 4)
  {
  case 4:
    stated = ReadBE16(l3 + 2);
    // Cutting to a total length below the header would leave a header that
    // runs past the packet.
    belowHeader = stated < uint32_t(l3[0] & 0x0F) * 4 || stated < 20;
    break;
  case 6:
    // IPv6 states only what follows its fixed 40-byte header: a field of 20 gives 60 bytes, and a
    // Size of 64 is then cut by 4.
    stated = uint32_t(ReadBE16(l3 + 4)) + 40;
    break;
  default:
    return false;
  }
  if (stated > Packet->Size || belowHeader)
  {
    // Allow is asked once for the line and the dump together, so a suppressed failure costs
    // neither the formatting nor the hex dump.
    if (Faults == nullptr || Faults->Allow())
    {
      const std::string Line = FormatLogPieces("UnpadPacket failed ID ", ID, " ", Packet->BlockSize, " ",
                                               Packet->Size, " ", stated);
      if (Faults != nullptr)
        Faults->Write(lsDebug, Line);
      else
        Log(lsDebug, Line);
      DumpPacket(Packet);
    }
    Packet->Size = 0;
    return false;
  }
  Packet->Size = stated;
  return true;
}

void ApplyPendingChecksums(TPacketBuffer& Packet)
{
  if (Packet.IPChecksumPending == 0 && Packet.L4ChecksumPending == 0)
    return;
  UpdatePacketChecksums(Packet.L3, Packet.IPChecksumPending != 0, Packet.L4ChecksumPending != 0);
  Packet.IPChecksumPending = 0;
  Packet.L4ChecksumPending = 0;
}

bool CopyPacket(const TPacketBuffer* Source, TPacketBuffer* Destination)
{
  // The sum is 64 bits wide so that a huge Size cannot wrap and pass the test. For example, Size
  // 1000 copies 248 + 1000 = 1248 bytes, which fits a 1792-byte block but not a 288-byte one.
  const uint64_t bytes = uint64_t(PacketHeaderRoom) + Source->Size;
  if (bytes > Destination->BlockSize || bytes > Source->BlockSize)
    return false;
  // These are saved first because the copy overwrites the whole descriptor. With the source's
  // values the block could be released into another size class, other pools or the wrong kind of
  // queue.
  const uint32_t destinationBlockSize = Destination->BlockSize;
  const uint32_t destinationPools = Destination->PoolIndex;
  const uint8_t destinationReserve = Destination->ReserveMark;
  std::memcpy(static_cast<void*>(Destination), static_cast<const void*>(Source), size_t(bytes));
  // Where each block returns stays its own.
  Destination->BlockSize = destinationBlockSize;
  Destination->PoolIndex = destinationPools;
  Destination->ReserveMark = destinationReserve;
  const auto* from = reinterpret_cast<const uint8_t*>(Source);
  auto* to = reinterpret_cast<uint8_t*>(Destination);
  // Each pointer keeps its offset from the block start: L3 at offset 262 in the source becomes
  // offset 262 in the destination. Null parts stay null.
  for (uint8_t** part : {&Destination->Ethernet, &Destination->VLANEthernetHeader, &Destination->L3,
                         &Destination->L4, &Destination->Payload})
    if (*part != nullptr)
      *part = to + (*part - from);
  return true;
}

void DumpPacket(const TPacketBuffer* Packet)
{
  const uint8_t* data = Packet->Data();
  Log(lsDebug, "------------- Packet Dump Begin ------------");
  LogFmt(lsDebug, "Ptr: ", static_cast<const void*>(Packet));
  LogFmt(lsDebug, "BlockSize: ", Packet->BlockSize);
  LogFmt(lsDebug, "Size: ", Packet->Size);
  LogFmt(lsDebug, "Seq: ", Packet->Seq);
  LogFmt(lsDebug, "Hash: ", FormatFlowKey(Packet->Hash));
  LogFmt(lsDebug, "Flags: ", Packet->Flags);
  LogFmt(lsDebug, "L3L4HeaderSize: ", Packet->L3L4HeaderSize);
  uint16_t uncompressed;
  std::memcpy(&uncompressed, Packet->CompressorConfig + 2, 2);
  LogFmt(lsDebug, "CompressorConfig: ", Packet->CompressorConfig[0], " ", Packet->CompressorConfig[1], " ",
         uncompressed);
  LogFmt(lsDebug, "Base Data ", static_cast<const void*>(data));
  const std::pair<const char*, const uint8_t*> parts[] = {{"Ethernet ", Packet->Ethernet},
                                                          {"VLANEthernetHeader ", Packet->VLANEthernetHeader},
                                                          {"L3 ", Packet->L3},
                                                          {"L4 ", Packet->L4},
                                                          {"Payload ", Packet->Payload}};
  for (const auto& [label, part] : parts)
    if (part != nullptr)
      LogFmt(lsDebug, label, static_cast<const void*>(part), " ", int64_t(part - data));
  LogFmt(lsDebug, "Proto ", IPProtocolName(Packet->Proto));
  Log(lsDebug, "------------- Packet Dump Raw ------------");
  // The whole block is dumped, descriptor and unused tail included, not just Size bytes.
  LogHexDump(Packet, int32_t(Packet->BlockSize), "");
  Log(lsDebug, "------------- Packet Dump End   ------------");
}

} // namespace corvalin
