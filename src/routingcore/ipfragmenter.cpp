/*
 * Cuts an IPv4 packet into pieces that fit an MTU, each written to the caller's buffer with its
 * own link and IP header, and reads the flags of parsed TCP packets. The splitter validates the
 * packet, derives a payload unit from the MTU, then copies and patches one piece per turn. Running
 * out of room midway withdraws the whole result by setting Count to 0.
 */
#include "routingcore/ipfragmenter.h"

#include "foundation/internetchecksum.h"
#include "routingcore/ipchecks.h"

#include <cstring>

namespace corvalin
{

namespace
{

uint32_t RoundUp4(uint32_t Value)
{
  return (Value + 3) & ~3u;
}

} // namespace

bool FragmentIPv4Packet(const uint8_t* IPHeader, uint32_t Available, uint32_t MTU, const uint8_t* LinkHeader,
                        uint32_t LinkHeaderLength, TFragmentOutput& Output)
{
  Output.Count = 0;
  if (IPHeader == nullptr || Available < 20 || (IPHeader[0] >> 4) != 4)
    return false;
  const uint32_t total = ReadBE16(IPHeader + 2);
  const uint32_t hl = uint32_t(IPHeader[0] & 0xF) * 4;
  if (MTU >= total)
    return false;
  // An MTU of at least hl + 8 keeps the unit below from becoming 0, with which the loop would
  // never advance.
  if (hl < 20 || total < hl || total > Available || MTU < hl + 8)
    return false;
  if (LinkHeader == nullptr)
    LinkHeaderLength = 0;
  // Offsets are stored in 8-byte units, so pieces are multiples of 8. With MTU 1500 and a 20-byte
  // header, 3000 payload bytes become 1480, 1480 and 40 at offset fields 0, 185 and 370.
  const uint32_t unit = (MTU - hl) & ~7u;
  // Any more-fragments flag of the original packet stays on its last piece,
  // as does its own offset: a fragment may be fragmented again.
  const uint16_t originalField = ReadBE16(IPHeader + 6);
  const uint32_t baseOffset = originalField & 0x1FFF;
  const bool originalMore = (originalField & 0x2000) != 0;

  const uint32_t payload = total - hl;
  uint32_t start = (4 - LinkHeaderLength % 4) % 4;
  int32_t count = 0;
  for (uint32_t done = 0; done < payload; done += unit)
  {
    const uint32_t piece = payload - done < unit ? payload - done : unit;
    const uint32_t length = LinkHeaderLength + hl + piece;
    // Tested before anything of this piece is written. An offset above 0x1FFF would spill into the
    // flag bits.
    if (count >= Output.MaxCount || start + length > Output.BufferSize || baseOffset + (done >> 3) > 0x1FFF)
    {
      Output.Count = 0;
      return false;
    }
    uint8_t* out = Output.Buffer + start;
    if (LinkHeaderLength != 0)
      std::memcpy(out, LinkHeader, LinkHeaderLength);
    uint8_t* ip = out + LinkHeaderLength;
    std::memcpy(ip, IPHeader, hl);
    std::memcpy(ip + hl, IPHeader + hl + done, piece);
    const bool last = done + piece >= payload;
    WriteBE16(ip + 2, hl + piece);
    WriteBE16(ip + 6, (!last || originalMore ? 0x2000u : 0u) | (baseOffset + (done >> 3)));
    // Has to follow both writes above, because the header checksum covers those fields.
    UpdatePacketChecksums(ip, true, false);
    Output.Offsets[count] = start;
    Output.Lengths[count] = length;
    ++count;
    start = RoundUp4(start + length);
  }
  Output.Count = count;
  return true;
}

bool GetTCPFlags(const TPacketBuffer* Packet, bool& Syn, bool& Ack, bool& Fin, bool& Rst)
{
  // The flags byte lies at offset 13, so 14 bytes are needed. On false the four outputs stay
  // untouched.
  if (Packet == nullptr || Packet->Proto != 6 || Packet->L4 == nullptr || Packet->L3 == nullptr ||
      Packet->L4 < Packet->L3 || uint32_t(Packet->L4 - Packet->L3) + 14 > Packet->Size)
    return false;
  const uint8_t flags = Packet->L4[13];
  Syn = (flags & 0x02) != 0;
  Ack = (flags & 0x10) != 0;
  Fin = (flags & 0x01) != 0;
  Rst = (flags & 0x04) != 0;
  return true;
}

} // namespace corvalin
