/*
 * Codes bits into bytes by splitting a 32-bit range in proportion to adaptive probabilities, and
 * reads them back. Encoder and decoder must make matching calls with the same shifts and equally
 * initialised models, because both adapt after every bit. Trees and gamma codes are built from
 * single bits, the bits so far choosing the probability. Running out of room or input only sets
 * FFailed, so callers have to check for it.
 */
#include "bonding/rangecoder.h"

namespace corvalin
{

namespace
{

constexpr uint32_t Top = 1u << 24;

// Probability is that of a 0 bit. With shift 5 a 1 bit takes 2048 to 1984; the fall stops at 31,
// because 31 >> 5 is 0.
inline void Adapt(uint32_t& Probability, int32_t Shift, uint32_t Bit)
{
  if (Bit == 0)
    Probability += (RangeProbabilityOne - Probability) >> Shift;
  else
    Probability -= Probability >> Shift;
}

// The cast wraps the node at 256, 200 with bit 1 becoming 145, which keeps long codes within 256
// entries.
inline uint8_t Node8(uint32_t Node, uint32_t Bit)
{
  return uint8_t(Node * 2 + Bit);
}

} // namespace

void TRangeEncoder::Put(uint32_t Byte)
{
  if (FPos >= FLimit)
  {
    FFailed = true;
    return;
  }
  FOut[FPos++] = uint8_t(Byte);
}

// Bytes of 255 turn to 0 and pass the carry on: 18, 255, 255 becomes 19, 0, 0.
void TRangeEncoder::Carry()
{
  for (int32_t I = FPos - 1; I >= 0; --I)
    if (++FOut[I] != 0)
      return;
  FFailed = true; // the carry would run back past the start
}

void TRangeEncoder::Encode(uint32_t& Probability, int32_t Shift, uint32_t Bit)
{
  const uint32_t Bound = (FRange >> 12) * Probability;
  if (Bit == 0)
    FRange = Bound;
  else
  {
    FLow += Bound;
    if (FLow < Bound)
      Carry();
    FRange -= Bound;
  }
  Adapt(Probability, Shift, Bit);
  while (FRange < Top)
  {
    Put(FLow >> 24);
    FLow <<= 8;
    FRange <<= 8;
  }
}

// Value 5 in 3 bits uses nodes 1, 3 and 6; DecodeTree ends at node 13 and takes off 8.
void TRangeEncoder::EncodeTree(uint32_t* Model, int32_t Base, int32_t Count, uint32_t Value, int32_t Shift)
{
  uint32_t Node = 1;
  for (int32_t I = Count - 1; I >= 0; --I)
  {
    const uint32_t Bit = (Value >> I) & 1;
    Encode(Model[Base + Node], Shift, Bit);
    Node = Node * 2 + Bit;
  }
}

// Value 5 goes out as the pairs 1 0 and 0 1, each a more-follows flag and a bit below the leading
// one. Values under 2 write nothing, though DecodeGamma expects at least one pair, so Value must
// be 2 or more, and within the decoder's 32 bits.
void TRangeEncoder::EncodeGamma(uint32_t* Model, int32_t Base, uint64_t Value)
{
  int32_t K = 63;
  while (K > 0 && !((Value >> K) & 1))
    --K;
  uint8_t Node = 1;
  for (int32_t I = K - 1; I >= 0; --I)
  {
    const uint32_t More = I > 0 ? 1 : 0;
    Encode(Model[Base + Node], 5, More);
    Node = Node8(Node, More);
    const uint32_t Bit = uint32_t(Value >> I) & 1;
    Encode(Model[Base + Node], 5, Bit);
    Node = Node8(Node, Bit);
  }
}

void TRangeEncoder::Finish()
{
  // After an Encode FRange is at least Top, so either step stays inside the range.
  const uint32_t Add = FRange > (1u << 25) ? 1u << 24 : 1u << 23;
  FLow += Add;
  if (FLow < Add)
    Carry();
  for (int32_t I = 0; I < 4; ++I)
  {
    Put(FLow >> 24);
    FLow <<= 8;
  }
}

TRangeDecoder::TRangeDecoder(const uint8_t* Input, int32_t Length) : FIn(Input), FLength(Length)
{
  if (Input == nullptr || Length < 4)
  {
    FFailed = true;
    return;
  }
  for (; FPos < 4; ++FPos)
    FCode = FCode << 8 | FIn[FPos];
}

uint32_t TRangeDecoder::Decode(uint32_t& Probability, int32_t Shift)
{
  const uint32_t Bound = (FRange >> 12) * Probability;
  uint32_t Bit;
  if (FCode < Bound)
  {
    FRange = Bound;
    Bit = 0;
  }
  else
  {
    // FCode is kept relative to the encoder's FLow, so this subtraction mirrors the addition
    // there.
    FCode -= Bound;
    FRange -= Bound;
    Bit = 1;
  }
  Adapt(Probability, Shift, Bit);
  while (FRange < Top)
  {
    if (FPos >= FLength)
    {
      FFailed = true;
      break;
    }
    FCode = FCode << 8 | FIn[FPos++];
    FRange <<= 8;
  }
  return Bit;
}

uint32_t TRangeDecoder::DecodeTree(uint32_t* Model, int32_t Base, int32_t Count, int32_t Shift)
{
  uint32_t Node = 1;
  for (int32_t I = 0; I < Count; ++I)
    Node = Node * 2 + Decode(Model[Base + Node], Shift);
  return Node - (1u << Count);
}

uint32_t TRangeDecoder::DecodeGamma(uint32_t* Model, int32_t Base)
{
  uint32_t Value = 1;
  uint8_t Node = 1;
  // Every bit narrows the range, so input runs out and ends a corrupt code.
  while (!FFailed)
  {
    const uint32_t More = Decode(Model[Base + Node], 5);
    Node = Node8(Node, More);
    const uint32_t Bit = Decode(Model[Base + Node], 5);
    Node = Node8(Node, Bit);
    Value = Value * 2 + Bit;
    if (!More)
      break;
  }
  return Value;
}

} // namespace corvalin
