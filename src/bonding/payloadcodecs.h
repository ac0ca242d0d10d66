// The process's one instance of each payload codec (routing core thread
// only) and the expansion of a received packet's compressed payload.
#pragma once

#include "bonding/compressionlzbrrc.h"
#include "bonding/compressionlzbrsf.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/ratelimitedlog.h"

#include <cstdint>

namespace corvalin
{

class TPayloadCodecs
{
public:
  // The codec of an algorithm number (compression byte's high nibble), or
  // null for 0 and unknown numbers.
  TCompressionAlgorithm* ForAlgorithm(uint32_t Number);

private:
  TCompressionAlgorithmLZBRSF FLZBRSF;
  TCompressionAlgorithmLZBRRC FLZBRRC;
};

// Expands a compressed payload in place (CompressorConfig: algorithm and pad
// count in byte 0, uncompressed length in bytes 2-3) and trims the packet to
// its IP length. True when a payload was expanded; false for an unknown
// algorithm (untouched), a failed expansion or a failed trim (reported:
// through Faults, rate-limited, on the data plane; directly without it).
bool UncompressPacket(TPacketBuffer* Packet, TPayloadCodecs& Codecs, TRateLimitedLog* Faults = nullptr);

} // namespace corvalin
