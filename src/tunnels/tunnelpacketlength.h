// The length of one tunnel packet from its first four bytes: the header's
// payload length (bytes 0-1) and its flags word (bytes 2-3), both
// little-endian. The channel sockets need it to check queued packets and to
// split an unencrypted stream; the routing core decodes the full header.
#pragma once

#include <cstdint>

namespace corvalin
{

constexpr int32_t TunnelPacketMinimum = 4;

// Header length from the flags word: 4, plus 4 for each of 0x1000, 0x2000,
// 0x4000, 0x8000, plus 2 for each of 0x100, 0x200, 0x400, 0x800, plus 1 for
// each of 0x40 and 0x80, rounded up to a multiple of 4.
int32_t TunnelHeaderLengthOfFlags(uint16_t Flags);

// Header length plus payload length of the packet at Packet (at least
// TunnelPacketMinimum bytes must be readable there).
int32_t TunnelPacketLength(const uint8_t* Packet);

} // namespace corvalin
