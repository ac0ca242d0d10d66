// LZBRSF: byte-oriented LZ77 tokens (literal runs and copies, tag byte's low
// two bits give the kind) over the shared single-probe match finder.
// Algorithm number 1.
#pragma once

#include "bonding/compressionalgorithm.h"
#include "bonding/matchfinder.h"

namespace corvalin
{

class TCompressionAlgorithmLZBRSF : public TCompressionAlgorithm
{
public:
  std::string_view Name() const override { return "LZBRSF"; }
  bool Compress(const uint8_t* Source, uint8_t* Destination, int32_t SourceLength,
                int32_t DestinationCapacity, int32_t& CompressedLength) override;
  bool Decompress(const uint8_t* Source, uint8_t* Destination, int32_t SourceLength,
                  int32_t UncompressedLength) override;

private:
  TMatchFinder FFinder;
};

} // namespace corvalin
