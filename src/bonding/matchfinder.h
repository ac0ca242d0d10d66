// The single-probe hash match finder that both payload codecs share: one
// table entry per 13-bit hash of four bytes, holding the bytes last seen
// there and their position. The table is kept between calls; a stale entry
// is used only when its position lies before the current one and the four
// bytes there really match, so it can only ever point at a true match.
#pragma once

#include <cstdint>

namespace corvalin
{

class TMatchFinder
{
public:
  static constexpr int32_t TableSize = 8192;
  static constexpr int32_t MinMatch = 4;

  TMatchFinder();

  // Enters positions 0 .. 3 of a new input; positions whose four bytes
  // would reach past Length are left out.
  void Start(const uint8_t* Source, int32_t Length);
  // Probes position Pos (Pos + 3 < Length) and enters it. Returns the
  // length of the match found there (at least MinMatch) with its earlier
  // position in Candidate, or 0 when there is none.
  int32_t Probe(const uint8_t* Source, int32_t Pos, int32_t Length, int32_t& Candidate);

  // The walk both codecs make over a new input: one probe per position, a
  // skip that grows by one 64th with every miss since the last match.
  // OnMatch(Pos, Distance, Length) is called for each match and returns
  // false to stop the walk; Scan then returns false.
  template <typename TOnMatch>
  bool Scan(const uint8_t* Source, int32_t Length, TOnMatch&& OnMatch)
  {
    Start(Source, Length);
    int32_t Pos = 4;
    uint32_t Skip = 64;
    while (Pos + 3 < Length)
    {
      int32_t Candidate = 0;
      const int32_t Match = Probe(Source, Pos, Length, Candidate);
      if (Match == 0)
      {
        Pos += int32_t(Skip / 64);
        ++Skip;
        continue;
      }
      if (!OnMatch(Pos, uint32_t(Pos - Candidate), uint32_t(Match)))
        return false;
      Pos += Match;
      Skip = 64;
    }
    return true;
  }

private:
  struct TEntry
  {
    uint32_t Value;
    uint32_t Offset;
  };

  // Stores (Value, Pos) under Value's hash and returns the entry it replaced.
  TEntry Replace(uint32_t Value, int32_t Pos);

  TEntry FTable[TableSize];
};

// The four bytes at P as the little-endian word the match finder hashes.
uint32_t LoadMatchWord(const uint8_t* P);

} // namespace corvalin
