// Binary adaptive range coder of the LZBRRC codec: 12-bit probabilities of a
// zero bit, a 32-bit low with carries run back into the bytes already
// written, bytes most significant first. Encoder and decoder stay inside
// their buffers; running out of room or input sets Failed.
#pragma once

#include <cstdint>

namespace corvalin
{

constexpr uint32_t RangeProbabilityOne = 4096;
constexpr uint32_t RangeProbabilityStart = 2048;

class TRangeEncoder
{
public:
  TRangeEncoder(uint8_t* Output, int32_t Limit) : FOut(Output), FLimit(Limit) {}

  void Encode(uint32_t& Probability, int32_t Shift, uint32_t Bit);
  // Bits of Value from bit Count - 1 down to 0 through a bit tree at Base.
  void EncodeTree(uint32_t* Model, int32_t Base, int32_t Count, uint32_t Value, int32_t Shift);
  // Value >= 2 as (more, bit) pairs below its highest set bit, contexts
  // Base + an 8-bit node.
  void EncodeGamma(uint32_t* Model, int32_t Base, uint64_t Value);
  void Finish();

  bool Failed() const { return FFailed; }
  int32_t Length() const { return FPos; }

private:
  void Put(uint32_t Byte);
  void Carry();

  uint8_t* FOut;
  int32_t FLimit;
  int32_t FPos = 0;
  bool FFailed = false;
  uint32_t FLow = 0;
  uint32_t FRange = 0xFFFFFFFF;
};

class TRangeDecoder
{
public:
  // Fails at once on fewer than 4 input bytes.
  TRangeDecoder(const uint8_t* Input, int32_t Length);

  uint32_t Decode(uint32_t& Probability, int32_t Shift);
  uint32_t DecodeTree(uint32_t* Model, int32_t Base, int32_t Count, int32_t Shift);
  // The gamma value in 32-bit arithmetic (a code of 32 or more pairs wraps).
  uint32_t DecodeGamma(uint32_t* Model, int32_t Base);

  bool Failed() const { return FFailed; }

private:
  const uint8_t* FIn;
  int32_t FLength;
  int32_t FPos = 0;
  bool FFailed = false;
  uint32_t FCode = 0;
  uint32_t FRange = 0xFFFFFFFF;
};

} // namespace corvalin
