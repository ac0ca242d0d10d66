/*
 * Finds earlier copies of the bytes at a position: Start seeds the table, then Probe swaps the
 * current word in and extends whatever match the displaced entry proves.
 */
#include "bonding/matchfinder.h"

#include <bit>
#include <cstring>

namespace corvalin
{

uint32_t LoadMatchWord(const uint8_t* P)
{
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

TMatchFinder::TMatchFinder()
{
  std::memset(FTable, 0, sizeof FTable);
}

TMatchFinder::TEntry TMatchFinder::Replace(uint32_t Value, int32_t Pos)
{
  TEntry& E = FTable[(Value * 0x1E35A7BDu) >> 19];
  const TEntry Old = E;
  E = TEntry{Value, uint32_t(Pos)};
  return Old;
}

void TMatchFinder::Start(const uint8_t* Source, int32_t Length)
{
  for (int32_t Pos = 0; Pos < 4 && Pos + 4 <= Length; ++Pos)
    Replace(LoadMatchWord(Source + Pos), Pos);
}

int32_t TMatchFinder::Probe(const uint8_t* Source, int32_t Pos, int32_t Length, int32_t& Candidate)
{
  const uint32_t Value = LoadMatchWord(Source + Pos);
  const TEntry Old = Replace(Value, Pos);
  // The offset test comes first: it keeps a position left from a longer input from making the load
  // read past this one.
  if (Old.Offset >= uint32_t(Pos) || Old.Value != Value || LoadMatchWord(Source + Old.Offset) != Value)
    return 0;
  Candidate = int32_t(Old.Offset);
  int32_t Match = MinMatch;
  // Only whole words are compared: with Pos 8 and Length 22 a match grows to 12 at most, leaving
  // two bytes out.
  while (Pos + Match + 3 < Length)
  {
    const uint32_t Difference =
        LoadMatchWord(Source + Pos + Match) ^ LoadMatchWord(Source + Candidate + Match);
    if (Difference != 0)
    {
      Match += std::countr_zero(Difference) / 8;
      break;
    }
    Match += 4;
  }
  return Match;
}

} // namespace corvalin
