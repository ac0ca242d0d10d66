// Helpers over one packet buffer: header parsing, cutting tunnel padding,
// summing the checksums left pending, copying into another block and
// dumping to the log. They never free the
// buffer: false tells the caller to drop it. Each reads only inside the
// packet's own block, whatever the length fields say.
#pragma once

#include "routingcore/packetbuffer.h"
#include "routingcore/ratelimitedlog.h"

#include <cstdint>

namespace corvalin
{

// Neither a control command nor a tunnel message.
bool IsIPPacket(const TPacketBuffer* Packet);
// Fills Proto, L3L4HeaderSize, L4 and Payload from the bytes at L3. AllowGrow
// lets a tunnel-received packet's Size rise to its header length when the
// headers lie inside the block. ID names the call site in messages. A
// failure is logged, or, with Faults (bytes from outside, at line rate),
// counted there and logged rate-limited.
bool ParsePacketHeaders(TPacketBuffer* Packet, bool AllowGrow, int32_t ID, TRateLimitedLog* Faults = nullptr);
// Cuts Size to the length the IP header states; on a stated length beyond
// Size logs, dumps (with Faults: only when its line goes out), sets Size to
// 0 and fails.
bool UnpadPacket(TPacketBuffer* Packet, int32_t ID, TRateLimitedLog* Faults = nullptr);
// Sums the IPv4 header and TCP/UDP checksums the pending flags ask for and
// clears the flags.
void ApplyPendingChecksums(TPacketBuffer& Packet);
// Copies the descriptor and data into Destination's block and re-bases the
// part pointers (Destination keeps its block size, pools and reserve mark);
// false, touching nothing, when it does not fit.
bool CopyPacket(const TPacketBuffer* Source, TPacketBuffer* Destination);
void DumpPacket(const TPacketBuffer* Packet);

} // namespace corvalin
