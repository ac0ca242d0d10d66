/*
 * Picks the codec from the packet's compression byte, expands the payload through a scratch buffer
 * and lets UnpadPacket trim the result. Packets without compression, or whose expansion failed,
 * still go through the trim; an unknown algorithm returns before it. A false result therefore does
 * not by itself mean a fault.
 */
#include "bonding/payloadcodecs.h"

#include "foundation/log.h"
#include "routingcore/packetparsing.h"

#include <cstring>

namespace corvalin
{

namespace
{

constexpr int32_t UnpadCallSite = 6121;
// The expected length comes from two bytes, so it is at most 65535 and fits.
constexpr uint32_t ScratchSize = 65536;

} // namespace

TCompressionAlgorithm* TPayloadCodecs::ForAlgorithm(uint32_t Number)
{
  switch (Number)
  {
  case CompressionLZBRSF:
    return &FLZBRSF;
  case CompressionLZBRRC:
    return &FLZBRRC;
  default:
    return nullptr;
  }
}

namespace
{

template <typename... TArgs>
void ReportFailure(TRateLimitedLog* Faults, std::string_view Code, const TArgs&... Details)
{
  if (Faults == nullptr)
    LogInternalErrorFmt(Code, Details...);
  else
    Faults->Count(": ", Details...);
}

} // namespace

bool UncompressPacket(TPacketBuffer* Packet, TPayloadCodecs& Codecs, TRateLimitedLog* Faults)
{
  const uint32_t Algorithm = Packet->CompressorConfig[0] >> 4;
  const uint32_t Pad = Packet->CompressorConfig[0] & 0x0F;
  // Low byte first: 220 and 5 give 220 + 5 * 256 = 1500.
  const uint32_t Expected = uint32_t(Packet->CompressorConfig[2]) | uint32_t(Packet->CompressorConfig[3])
                                                                        << 8;
  bool Expanded = false;
  if (Packet->Payload != nullptr && Algorithm != CompressionNone)
  {
    TCompressionAlgorithm* Codec = Codecs.ForAlgorithm(Algorithm);
    if (Codec == nullptr)
    {
      // Not worth a line of its own where it is not a flood to count.
      if (Faults != nullptr)
        Faults->Count(": unknown compression algorithm ", Algorithm);
      return false;
    }
    // Signed 64-bit, so that a header and pad larger than Size give a negative length and skip the
    // expansion instead of wrapping.
    const int64_t Length = int64_t(Packet->Size) - Packet->L3L4HeaderSize - Pad;
    if (Length > 0)
    {
      uint8_t* Payload = Packet->Payload;
      // Only what lies inside the block is read; the pad after the stream
      // is cleared so that it ends the decoding.
      const bool Fits =
          uint64_t(Length) + Pad <= Packet->RoomFrom(Payload) && Expected <= Packet->RoomFrom(Payload);
      static thread_local uint8_t Scratch[ScratchSize];
      if (Fits)
        std::memset(Payload + Length, 0, Pad);
      // Decoding goes to Scratch because writing into Payload could overwrite input still to be
      // read; a failure also leaves the compressed bytes and Size as they were.
      if (Fits && Codec->Decompress(Payload, Scratch, int32_t(Length), int32_t(Expected)))
      {
        std::memcpy(Payload, Scratch, Expected);
        Packet->Size = Expected + Packet->L3L4HeaderSize;
        // With the algorithm number cleared, a second pass would not try to expand the plain
        // payload.
        Packet->CompressorConfig[0] = 0;
        Packet->Flags &= ~uint32_t(0x4000);
        Expanded = true;
      }
      else if (Algorithm == CompressionLZBRSF)
        ReportFailure(Faults, "AF2378BC1AF1212D", "LZBRSF decompression failed ", Packet->Size, " ",
                      Expected);
      else
        ReportFailure(Faults, "AF2378BC1AF1212E", "LZBRRC decompression failed ", Packet->Size, " ",
                      Expected);
    }
  }
  if (!UnpadPacket(Packet, UnpadCallSite, Faults))
  {
    ReportFailure(Faults, "B23967676711222E", "UncompressPacket failed on unpadding ", Algorithm,
                  Packet->Payload != nullptr ? " payload assigned " : " payload not assigned");
    return false;
  }
  return Expanded;
}

} // namespace corvalin
