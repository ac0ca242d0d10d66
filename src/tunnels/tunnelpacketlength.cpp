/*
 * Computes packet lengths from raw header bytes, assembled one by one so that neither alignment
 * nor host byte order matters.
 */
#include "tunnels/tunnelpacketlength.h"

#include <bit>

namespace corvalin
{

int32_t TunnelHeaderLengthOfFlags(uint16_t Flags)
{
  // Flags 0x1140 give 4 + 4 + 2 + 1 = 11, rounded up to 12; with a payload of 100 the packet takes
  // 112 bytes.
  int32_t Length = 4 + 4 * std::popcount(static_cast<uint16_t>(Flags & 0xF000)) +
                   2 * std::popcount(static_cast<uint16_t>(Flags & 0x0F00)) +
                   std::popcount(static_cast<uint16_t>(Flags & 0x00C0));
  return (Length + 3) & ~3;
}

int32_t TunnelPacketLength(const uint8_t* Packet)
{
  uint16_t Payload = static_cast<uint16_t>(Packet[0] | (Packet[1] << 8));
  uint16_t Flags = static_cast<uint16_t>(Packet[2] | (Packet[3] << 8));
  return TunnelHeaderLengthOfFlags(Flags) + Payload;
}

} // namespace corvalin
