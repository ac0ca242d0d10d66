// IPv4 TCP/UDP header compression of reliable flows. Each side keeps one
// context per flow: the sender compresses against it, the receiver (which
// gets the flow's packets complete and strictly in order) restores from it.
// Only what changed travels: TOS, total length, identification, TTL, DF,
// and for TCP the sequence and acknowledgement steps, flags, window and
// options; addresses, ports, checksums, the urgent pointer and the UDP
// length come from the context or are recomputed.
//
// Compressed form, written so that it ends where the restored headers end
// (directly in front of the L4 payload):
//   flags byte: bits 0-2 wire mode (0 IPv4, 1 IPv4+UDP, 2 IPv4+TCP),
//     0x08 TOS, 0x10 total-length delta, 0x20 identification delta,
//     0x40 TTL, 0x80 DF set;
//   wire mode 2: TCP byte: low nibble data offset, 0x10 sequence delta,
//     0x20 acknowledgement delta, 0x40 TCP flags, 0x80 window delta;
//   the fields named, in that order (deltas base-128, low group first);
//   wire mode 2: the TCP options unchanged; zeros up to a multiple of 4.
#pragma once

#include <cstdint>

namespace corvalin
{

enum THeaderCompressionMode : uint8_t
{
  hcNone = 0,
  hcIPv4 = 1,
  hcIPv4UDP = 2,
  hcIPv4TCP = 3,
};

struct TIPv4HeaderContext
{
  uint8_t Mode = hcNone;
  uint8_t IPv4[20] = {};
  uint8_t L4[60] = {};
  uint32_t TCPSequenceDelta = 0;
  uint32_t TCPAcknowledgementDelta = 0;
};

enum TCompressIPv4Result : int32_t
{
  crContextStarted = 0, // header unchanged
  crCompressed = 1,
  crNotCompressible = 3, // header and context unchanged
};

// Data holds DataLength bytes with the IPv4 packet at L3Offset. Initial is
// the flow's first packet (sequence number 0), which starts the context.
TCompressIPv4Result CompressIPv4Header(bool Initial, uint8_t* Data, uint32_t DataLength, uint32_t L3Offset,
                                       TIPv4HeaderContext& Context, uint32_t& NewL3Offset);

// A header compressed with its TCP or UDP header (not the IPv4 one alone)
// carries neither checksum: the receiver sums both over what it restores.
bool CompressedWithTransport(const uint8_t* CompressedHeader);

// True when a compressed header at L3Offset was restored in front of the
// payload, starting at NewL3Offset (checksums recomputed). The initial call
// only starts the context from the plain header and gives false, as does a
// header that cannot be read whole or does not fit the context. The
// transport checksum needs the whole datagram: TransportSummed (if given)
// tells whether it lay in Data and was summed.
bool UncompressIPv4Header(bool Initial, uint8_t* Data, uint32_t DataLength, uint32_t L3Offset,
                          TIPv4HeaderContext& Context, uint32_t& NewL3Offset,
                          bool* TransportSummed = nullptr);

} // namespace corvalin
