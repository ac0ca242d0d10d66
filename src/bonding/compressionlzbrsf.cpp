/*
 * Packs a payload into tagged tokens, literal runs and copies from earlier output, and unpacks
 * them. Compress has the match finder call back for each match, writes the pending literals and
 * then the copy, and finishes with the tail literals; both emitters check room for the whole token
 * before its first byte. Decompress dispatches on the tag's low two bits and bounds each token
 * against both buffers before moving data. Success there means the output was filled exactly.
 */
#include "bonding/compressionlzbrsf.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

// Bounded writer: a token that does not fit whole fails the compression.
struct TTokenWriter
{
  uint8_t* Out;
  int64_t Limit;
  int64_t Pos = 0;

  bool Fits(int64_t Count) const { return Pos + Count <= Limit; }
  void Byte(uint32_t B) { Out[Pos++] = uint8_t(B); }
  void Little(uint64_t V, int32_t Bytes)
  {
    for (int32_t I = 0; I < Bytes; ++I)
      Byte(uint32_t(V >> (8 * I)));
  }
};

// Runs of up to 60 bytes keep the count minus one in the tag; longer ones put it in 1 to 4
// following bytes, announced by tag values 60 to 63. A run of 100 gives tag 60 << 2 = 240, then
// 99.
bool EmitLiterals(TTokenWriter& W, const uint8_t* Bytes, int64_t Count)
{
  if (Count <= 0)
    return true;
  const uint64_t T = uint64_t(Count - 1);
  const int32_t Extra = T <= 59 ? 0 : T <= 0xFF ? 1 : T <= 0xFFFF ? 2 : T <= 0xFFFFFF ? 3 : 4;
  if (!W.Fits(1 + Extra + Count))
    return false;
  if (Extra == 0)
    W.Byte(uint32_t(T) << 2);
  else
  {
    W.Byte(uint32_t(59 + Extra) << 2);
    W.Little(T, Extra);
  }
  std::memcpy(W.Out + W.Pos, Bytes, size_t(Count));
  W.Pos += Count;
  return true;
}

// Picks the first form that holds the values, from 2 to 9 bytes. Length 5 at offset 100 takes the
// short one: O = 99, tag 1 | 1 << 2 | 3 << 5 = 101, next byte 99 >> 3 = 12.
bool EmitCopy(TTokenWriter& W, uint32_t Length, uint32_t Offset)
{
  const uint32_t O = Offset - 1;
  if (Length >= 4 && Length <= 11 && O < 2048)
  {
    if (!W.Fits(2))
      return false;
    W.Byte(0x01 | (Length - 4) << 2 | (O & 7) << 5);
    W.Byte(O >> 3);
  }
  else if (Length <= 64 && O < 65536)
  {
    if (!W.Fits(3))
      return false;
    W.Byte(0x02 | (Length - 1) << 2);
    W.Little(O, 2);
  }
  else if (Length <= 8191)
  {
    if (!W.Fits(6))
      return false;
    // Bit 2 stays clear to tell this form from the long one, tag 0x07. Both store the offset
    // itself, not minus one, so the decoder has to reject 0.
    W.Byte(0x03 | ((Length - 1) & 31) << 3);
    W.Byte((Length - 1) >> 5);
    W.Little(Offset, 4);
  }
  else
  {
    if (!W.Fits(9))
      return false;
    W.Byte(0x07);
    W.Little(Length, 4);
    W.Little(Offset, 4);
  }
  return true;
}

uint32_t ReadLittle(const uint8_t* P, int32_t Bytes)
{
  uint32_t V = 0;
  for (int32_t I = Bytes - 1; I >= 0; --I)
    V = V << 8 | P[I];
  return V;
}

// Forward copy of an earlier stretch of the output; overlapping copies
// repeat the pattern, eight bytes at a time where the offset allows.
void CopyBack(uint8_t* Out, int64_t Pos, uint32_t Offset, uint32_t Length)
{
  uint8_t* D = Out + Pos;
  const uint8_t* S = D - Offset;
  uint32_t I = 0;
  // Chunks need an offset of at least 8, or memcpy would get overlapping ranges and the repeating
  // pattern would be lost.
  if (Offset >= 8)
    for (; I + 8 <= Length; I += 8)
      std::memcpy(D + I, S + I, 8);
  for (; I < Length; ++I)
    D[I] = S[I];
}

} // namespace

bool TCompressionAlgorithmLZBRSF::Compress(const uint8_t* Source, uint8_t* Destination, int32_t SourceLength,
                                           int32_t DestinationCapacity, int32_t& CompressedLength)
{
  CompressedLength = 0;
  if (Source == nullptr || Destination == nullptr || SourceLength <= 0 || DestinationCapacity <= 0)
    return false;
  const int32_t L = SourceLength;
  TTokenWriter W{Destination, std::min(L, DestinationCapacity)};
  int32_t LiteralStart = 0;
  const bool Fitted = FFinder.Scan(Source, L,
                                   [&](int32_t Pos, uint32_t Distance, uint32_t Length)
                                   {
                                     if (!EmitLiterals(W, Source + LiteralStart, Pos - LiteralStart) ||
                                         !EmitCopy(W, Length, Distance))
                                       return false;
                                     LiteralStart = Pos + int32_t(Length);
                                     return true;
                                   });
  if (!Fitted)
    return false;
  // A stream of exactly L bytes can fit the writer but saves nothing, so it counts as a failure.
  if (!EmitLiterals(W, Source + LiteralStart, L - LiteralStart) || W.Pos >= L)
    return false;
  CompressedLength = int32_t(W.Pos);
  return true;
}

bool TCompressionAlgorithmLZBRSF::Decompress(const uint8_t* Source, uint8_t* Destination,
                                             int32_t SourceLength, int32_t UncompressedLength)
{
  if (Source == nullptr || Destination == nullptr || SourceLength < 0 || UncompressedLength <= 0)
    return false;
  const int64_t N = SourceLength, E = UncompressedLength;
  int64_t In = 0, Out = 0;
  // A token that cannot be read whole fails; one that cannot be carried out
  // (reaching before the output or past its end) stops the decoding, which
  // is how the pad and filler bytes behind a complete stream end it.
  while (In < N)
  {
    const uint32_t Tag = Source[In++];
    uint32_t Length = 0, Offset = 0;
    int32_t Need = 0;
    switch (Tag & 3)
    {
    case 0:
    {
      const uint32_t K = Tag >> 2;
      Need = K < 60 ? 0 : int32_t(K - 59);
      if (In + Need > N)
        return false;
      const int64_t Run = (K < 60 ? int64_t(K) : int64_t(ReadLittle(Source + In, Need))) + 1;
      In += Need;
      // Zero padding behind a full output lands here: tag 0 asks for one more literal, E - Out is
      // 0, and the result is true.
      if (Run > N - In || Run > E - Out)
        return Out == E;
      std::memcpy(Destination + Out, Source + In, size_t(Run));
      In += Run;
      Out += Run;
      continue;
    }
    case 1:
      Need = 1;
      if (In + Need > N)
        return false;
      Length = ((Tag >> 2) & 7) + 4;
      Offset = (uint32_t(Source[In]) << 3 | Tag >> 5) + 1;
      break;
    case 2:
      Need = 2;
      if (In + Need > N)
        return false;
      Length = (Tag >> 2) + 1;
      Offset = ReadLittle(Source + In, 2) + 1;
      break;
    default:
      Need = (Tag & 4) ? 8 : 5;
      // Tested before the 8-byte check, so a stream may end right after the zero length. EmitCopy
      // uses this form only above 8191 and cannot produce a zero length by accident.
      if ((Tag & 4) && In + 4 <= N && ReadLittle(Source + In, 4) == 0)
        return Out == E; // end of stream
      if (In + Need > N)
        return false;
      if (Tag & 4)
      {
        Length = ReadLittle(Source + In, 4);
        Offset = ReadLittle(Source + In + 4, 4);
      }
      else
      {
        Length = (uint32_t(Source[In]) << 5 | Tag >> 3) + 1;
        Offset = ReadLittle(Source + In + 1, 4);
      }
      // A copy from zero bytes back would read output not yet written.
      if (Offset == 0)
        return false;
      break;
    }
    In += Need;
    // The offset may not reach before the first output byte. Leaving the loop here still succeeds
    // when the output is already full.
    if (Offset > Out || Length > E - Out)
      break;
    CopyBack(Destination, Out, Offset, Length);
    Out += Length;
  }
  return Out == E;
}

} // namespace corvalin
