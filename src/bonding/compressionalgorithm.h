// Payload compression: one codec per algorithm number (the high nibble of the
// tunnel header's compression byte). The compressed stream has no header, no
// length and no checksum: the uncompressed length travels in the tunnel
// header, and the stream itself must decode bit for bit on the peer.
// Decompress reads peer bytes: it never reads past SourceLength nor writes
// past UncompressedLength, and a corrupt stream is a false result.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvalin
{

class TCompressionAlgorithm
{
public:
  virtual ~TCompressionAlgorithm() = default;

  virtual std::string_view Name() const { return "None"; }
  // True when a stream of CompressedLength > 0 bytes, shorter than the
  // source and within DestinationCapacity, was written.
  virtual bool Compress(const uint8_t* Source, uint8_t* Destination, int32_t SourceLength,
                        int32_t DestinationCapacity, int32_t& CompressedLength);
  // True only when UncompressedLength > 0 and exactly that many bytes were
  // produced. Destination must hold UncompressedLength bytes.
  virtual bool Decompress(const uint8_t* Source, uint8_t* Destination, int32_t SourceLength,
                          int32_t UncompressedLength);
};

// Algorithm numbers of the compression byte's high nibble.
constexpr uint8_t CompressionNone = 0;
constexpr uint8_t CompressionLZBRSF = 1;
constexpr uint8_t CompressionLZBRRC = 2;

} // namespace corvalin
