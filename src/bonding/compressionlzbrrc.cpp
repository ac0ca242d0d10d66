/*
 * Turns a payload into a stream of adaptive binary decisions and back. Compress lets the match
 * finder propose copies, codes the literals between them and closes with an end marker; Decompress
 * replays the same decisions in the same order. Each call starts with a fresh probability model
 * that both sides adapt as they go, so a context, shift or order changed on one side alone derails
 * the rest of the stream. The first byte is a bare literal, since nothing precedes it to copy.
 */
#include "bonding/compressionlzbrrc.h"

#include "bonding/rangecoder.h"

#include <algorithm>

namespace corvalin
{

namespace
{

// Model layout: one probability per context.
constexpr int32_t MatchFlagAfterLiteral = 0;
constexpr int32_t MatchFlagAfterMatch = 1;
constexpr int32_t RepeatFlag = 2;
// Each base leaves room for the block before it: 16 contexts for a 4-bit tree (3 to 18, 19 to 34),
// 256 for the later blocks, so 547 + 256 gives ModelSize. Overlapping blocks would share
// probabilities.
constexpr int32_t LowDistanceNear = 3; // slot value 2
constexpr int32_t LowDistanceFar = 19;
constexpr int32_t LiteralTree = 35;
constexpr int32_t DistanceSlot = 291;
constexpr int32_t LengthCode = 547;
constexpr int32_t ModelSize = 803;
constexpr int32_t LiteralShift = 4;
constexpr int32_t OtherShift = 5;
constexpr uint32_t NoDistance = 0xFFFFFFFF;

struct TModel
{
  TModel() { std::fill(P, P + ModelSize, RangeProbabilityStart); }
  uint32_t P[ModelSize];
};

inline int32_t MatchFlag(bool AfterLiteral)
{
  return AfterLiteral ? MatchFlagAfterLiteral : MatchFlagAfterMatch;
}
inline int32_t LowDistanceBase(uint64_t Slot)
{
  return Slot == 2 ? LowDistanceNear : LowDistanceFar;
}
// Taken off a new match's length by the encoder and added back by the decoder: 0 below distance
// 96, 1 up to 2047, 2 beyond. Repeat matches get none.
inline uint32_t LengthBonus(uint64_t Distance)
{
  return (Distance >= 96 ? 1 : 0) + (Distance >= 2048 ? 1 : 0);
}

} // namespace

bool TCompressionAlgorithmLZBRRC::Compress(const uint8_t* Source, uint8_t* Destination, int32_t SourceLength,
                                           int32_t DestinationCapacity, int32_t& CompressedLength)
{
  CompressedLength = 0;
  if (Source == nullptr || Destination == nullptr || SourceLength <= 0 || DestinationCapacity <= 0)
    return false;
  const int32_t N = SourceLength;
  const int32_t Limit = std::min(N, DestinationCapacity);
  TModel M;
  TRangeEncoder E(Destination, Limit);
  E.EncodeTree(M.P, LiteralTree, 8, Source[0], LiteralShift);
  bool AfterLiteral = true;
  uint32_t PreviousDistance = NoDistance;
  auto Literals = [&](int32_t From, int32_t To)
  {
    // Stops once the output is full: the result is a failure anyway.
    for (int32_t I = From; I < To && !E.Failed(); ++I)
    {
      E.Encode(M.P[MatchFlag(AfterLiteral)], OtherShift, 0);
      E.EncodeTree(M.P, LiteralTree, 8, Source[I], LiteralShift);
      AfterLiteral = true;
    }
  };

  int32_t NextLiteral = 1;
  FFinder.Scan(Source, N,
               [&](int32_t Pos, uint32_t Distance, uint32_t Match)
               {
                 if (E.Failed() || E.Length() >= Limit)
                   return false;
                 Literals(NextLiteral, Pos);
                 E.Encode(M.P[MatchFlag(AfterLiteral)], OtherShift, 1);
                 bool Repeat = false;
                 // After a match the flag is not coded at all, so an equal distance is then sent
                 // in full.
                 if (AfterLiteral)
                 {
                   Repeat = Distance == PreviousDistance;
                   E.Encode(M.P[RepeatFlag], OtherShift, Repeat ? 1 : 0);
                 }
                 uint32_t Bonus = 0;
                 if (!Repeat)
                 {
                   // Slot values start at 2, leaving 0 for the end marker. Distance 100 gives 99
                   // >> 4 = 6, slot 8, and low bits 3; the decoder computes 6 * 16 + 3 + 1 = 100.
                   const uint64_t Slot = ((Distance - 1) >> 4) + 2;
                   E.EncodeGamma(M.P, DistanceSlot, Slot);
                   E.EncodeTree(M.P, LowDistanceBase(Slot), 4, (Distance - 1) & 15, OtherShift);
                   Bonus = LengthBonus(Distance);
                 }
                 E.EncodeGamma(M.P, LengthCode, uint64_t(Match) - Bonus);
                 PreviousDistance = Distance;
                 AfterLiteral = false;
                 NextLiteral = Pos + int32_t(Match);
                 return true;
               });
  if (E.Failed() || E.Length() >= Limit)
    return false;
  Literals(NextLiteral, N);
  // End marker: a match whose distance slot value wraps to 0.
  E.Encode(M.P[MatchFlag(AfterLiteral)], OtherShift, 1);
  if (AfterLiteral)
    E.Encode(M.P[RepeatFlag], OtherShift, 0);
  E.EncodeGamma(M.P, DistanceSlot, uint64_t(1) << 32);
  E.Finish();
  if (E.Failed() || E.Length() >= N)
    return false;
  CompressedLength = E.Length();
  return true;
}

bool TCompressionAlgorithmLZBRRC::Decompress(const uint8_t* Source, uint8_t* Destination,
                                             int32_t SourceLength, int32_t UncompressedLength)
{
  if (Source == nullptr || Destination == nullptr || UncompressedLength <= 0)
    return false;
  TRangeDecoder D(Source, SourceLength);
  if (D.Failed())
    return false;
  const int64_t Expected = UncompressedLength;
  TModel M;
  int64_t Out = 0;
  Destination[Out++] = uint8_t(D.DecodeTree(M.P, LiteralTree, 8, LiteralShift));
  bool AfterLiteral = true;
  // A repeat before the first match then reaches back further than an int32_t output length can,
  // and the distance check below rejects it.
  uint64_t PreviousDistance = NoDistance;
  // Runs until the end marker or a fault; every item narrows the range, so a
  // stream without an end marker runs out of input and fails.
  while (!D.Failed())
  {
    if (D.Decode(M.P[MatchFlag(AfterLiteral)], OtherShift) == 0)
    {
      if (Out >= Expected)
        return false;
      Destination[Out++] = uint8_t(D.DecodeTree(M.P, LiteralTree, 8, LiteralShift));
      AfterLiteral = true;
      continue;
    }
    // The short circuit matters: after a match the encoder wrote no repeat flag, so reading one
    // would consume a decision that belongs to the distance.
    const bool Repeat = AfterLiteral && D.Decode(M.P[RepeatFlag], OtherShift) == 1;
    uint64_t Distance = PreviousDistance;
    uint32_t Bonus = 0;
    if (!Repeat)
    {
      const uint32_t Slot = D.DecodeGamma(M.P, DistanceSlot);
      if (D.Failed())
        return false;
      if (Slot == 0)
        return Out == Expected;
      if (Slot < 2)
        return false;
      Distance = (uint64_t(Slot - 2) << 4) + D.DecodeTree(M.P, LowDistanceBase(Slot), 4, OtherShift) + 1;
      Bonus = LengthBonus(Distance);
    }
    const int64_t Length = int64_t(Bonus) + D.DecodeGamma(M.P, LengthCode);
    // Checked before the copy touches memory. The 64-bit sum keeps a huge decoded length from
    // wrapping past the test.
    if (D.Failed() || Distance > uint64_t(Out) || Length > Expected - Out)
      return false;
    // Byte by byte, as source and target may overlap: distance 2 after AB with length 5 writes
    // ABABA.
    for (int64_t I = 0; I < Length; ++I, ++Out)
      Destination[Out] = Destination[Out - int64_t(Distance)];
    PreviousDistance = Distance;
    AfterLiteral = false;
  }
  return false;
}

} // namespace corvalin
