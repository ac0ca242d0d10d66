// The overlap-safe memory move and the memory fill that every subsystem uses.
//
// Moves of up to 16 bytes run inline, every load before any store, which
// saves the call into the C library for header-sized copies. Everything else
// is the C library's memmove and memset: they already pick their loops
// (vector width, repeated move/store instructions, non-temporal stores for
// large blocks) from the processor at load time and were not slower than
// hand-written 16- and 32-byte loops at any size (bench/movefast.cpp). An
// inline path for small fills gained under a nanosecond and cost as much on
// larger ones.
#pragma once

#include <cstdint>
#include <cstring>

namespace corvalin
{

namespace movefast_detail
{

// Two possibly overlapping words cover any count from W to 2W.
template <typename TWord>
inline void MoveEnds(const uint8_t* s, uint8_t* d, size_t n)
{
  TWord a, b;
  std::memcpy(&a, s, sizeof a);
  std::memcpy(&b, s + n - sizeof b, sizeof b);
  std::memcpy(d, &a, sizeof a);
  std::memcpy(d + n - sizeof b, &b, sizeof b);
}

} // namespace movefast_detail

// Copies Count bytes from Source to Dest; the ranges may overlap either way.
// A Count of 0 or below does nothing.
inline void MoveFast(const void* Source, void* Dest, int64_t Count)
{
  using namespace movefast_detail;
  if (Count > 16)
  {
    std::memmove(Dest, Source, static_cast<size_t>(Count));
    return;
  }
  const auto* s = static_cast<const uint8_t*>(Source);
  auto* d = static_cast<uint8_t*>(Dest);
  const auto n = static_cast<size_t>(Count);
  if (Count >= 8)
    MoveEnds<uint64_t>(s, d, n);
  else if (Count >= 4)
    MoveEnds<uint32_t>(s, d, n);
  else if (Count >= 2)
    MoveEnds<uint16_t>(s, d, n);
  else if (Count == 1)
    *d = *s;
}

// Sets Count bytes at Dest to Value; a Count of 0 or below does nothing.
inline void FillCharFast(void* Dest, int64_t Count, uint8_t Value)
{
  if (Count > 0)
    std::memset(Dest, Value, static_cast<size_t>(Count));
}

} // namespace corvalin
