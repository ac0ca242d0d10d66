// LZBRRC: the LZBRSF match finder with literals, match flags, distances and
// lengths coded as adaptive binary decisions by a range coder; denser and
// slower. Algorithm number 2.
#pragma once

#include "bonding/compressionalgorithm.h"
#include "bonding/matchfinder.h"

namespace corvalin
{

class TCompressionAlgorithmLZBRRC : public TCompressionAlgorithm
{
public:
  std::string_view Name() const override { return "LZBRRC"; }
  bool Compress(const uint8_t* Source, uint8_t* Destination, int32_t SourceLength,
                int32_t DestinationCapacity, int32_t& CompressedLength) override;
  bool Decompress(const uint8_t* Source, uint8_t* Destination, int32_t SourceLength,
                  int32_t UncompressedLength) override;

private:
  TMatchFinder FFinder;
};

} // namespace corvalin
