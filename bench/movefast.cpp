// MoveFast and FillCharFast against the C library's memmove and memset and
// against hand-written 16- and 32-byte vector loops of the kind they could be
// built from: load-everything-then-store for small counts, destination-
// aligned blocks, repeated move/store instructions and non-temporal stores
// from 512 KiB on. The hand loops live only here, as the measure that keeps
// the library routines behind MoveFast and FillCharFast above 16/32 bytes.
#include "foundation/movefast.h"
#include "foundation/processorfeatures.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <immintrin.h>
#include <vector>

namespace
{

using namespace corvalin;

// Total byte count from which HandMove and HandFill use streaming stores. Two paths ignore it:
// HandFill's zero fills and moves of at most 144 bytes.
constexpr int64_t NonTemporalFrom = 524288;

// Both ends are loaded before either is stored, so overlapping buffers come out right. The two
// pieces may share bytes: n = 11 copies bytes 0-7 and 3-10. Zero does nothing.
inline void SmallMove(const uint8_t* s, uint8_t* d, size_t n) // n <= 16
{
  if (n >= 8)
  {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  }
  else if (n >= 4)
  {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  }
  else if (n >= 2)
  {
    uint16_t a, b;
    std::memcpy(&a, s, 2);
    std::memcpy(&b, s + n - 2, 2);
    std::memcpy(d, &a, 2);
    std::memcpy(d + n - 2, &b, 2);
  }
  else if (n == 1)
  {
    *d = *s;
  }
}

// Everything is loaded before the first store, so overlap in either direction is harmless. With n
// = 33, m is 1: first covers bytes 0-15, mid 16-31 and last 17-32. At n = 144, m is 7 and mid is
// full, so a larger count would overrun it.
inline void MediumMove(const uint8_t* s, uint8_t* d, size_t n) // 17 .. 144
{
  __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
  __m128i mid[7];
  const size_t m = (n - 17) / 16;
  for (size_t i = 0; i < m; ++i)
    mid[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 + 16 * i));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), first);
  for (size_t i = 0; i < m; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 + 16 * i), mid[i]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), last);
}

// Copies upwards, so a destination that starts inside the source would read bytes already
// overwritten; HandMove sends such moves to LargeMove. The instruction changes all three
// registers, hence the read-write operands.
inline void RepMovsb(const void* s, void* d, size_t n)
{
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

inline void RepStosb(void* d, uint8_t v, size_t n)
{
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(v) : "memory");
}

// p must be aligned to the block width, because the aligned and streaming stores fault otherwise.
// The source at p + delta may have any alignment.
template <bool Wide, bool NonTemporal>
__attribute__((target("avx"))) inline void Block(uint8_t* p, ptrdiff_t delta)
{
  if constexpr (Wide)
  {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + delta));
    if constexpr (NonTemporal)
      _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
    else
      _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
  }
  else
  {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + delta));
    if constexpr (NonTemporal)
      _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
    else
      _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
  }
}

// Head and tail are saved first and stored last; the middle runs in
// destination-aligned blocks, from the end when the destination overlaps the
// source from above.
template <bool Wide, bool NonTemporal>
__attribute__((target("avx"))) void LargeMove(const uint8_t* s, uint8_t* d, size_t n, bool backward)
{
  constexpr size_t w = Wide ? 32 : 16;
  const ptrdiff_t delta = s - d;
  // Head and tail are 32 bytes even when blocks are 16, so n must be at least 32. They are read
  // now because the block loop may overwrite those source bytes when the buffers overlap.
  __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + n - 32));
  if (backward)
  {
    // Starts at the highest aligned block that ends within the destination. With d at address
    // 1003, n = 200 and w = 16, blocks run from 1184 down to 1008; the saved tail fills 1200-1202
    // and the saved head 1003-1007.
    auto* p = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(d + n - w) & ~(w - 1));
    for (; p > d; p -= w)
      Block<Wide, NonTemporal>(p, delta);
  }
  else
  {
    // The first aligned address strictly above d, at most w bytes on, so the head covers the gap.
    // The loop leaves fewer than w bytes for the tail.
    auto* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(d) + w) & ~(w - 1));
    for (; p + w <= d + n; p += w)
      Block<Wide, NonTemporal>(p, delta);
  }
  // Streaming stores are weakly ordered; the fence puts them before any store that follows.
  if (NonTemporal)
    _mm_sfence();
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n - 32), tail);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), head);
  _mm256_zeroupper();
}

// Turns the run-time choices of width and store kind into template arguments, so the block loops
// carry no such branches.
void LargeMove(const uint8_t* s, uint8_t* d, size_t n, bool backward, bool wide)
{
  const bool nt = n >= size_t(NonTemporalFrom);
  if (wide)
    nt ? LargeMove<true, true>(s, d, n, backward) : LargeMove<true, false>(s, d, n, backward);
  else
    nt ? LargeMove<false, true>(s, d, n, backward) : LargeMove<false, false>(s, d, n, backward);
}

void HandMove(const void* Source, void* Dest, int64_t Count)
{
  const auto* s = static_cast<const uint8_t*>(Source);
  auto* d = static_cast<uint8_t*>(Dest);
  if (Count <= 0)
    return;
  const size_t n = size_t(Count);
  if (n <= 16)
    return SmallMove(s, d, n);
  if (n <= 144)
    return MediumMove(s, d, n);
  // Without this exit a zero distance would pass the overlap test below and copy the whole buffer
  // onto itself.
  if (s == d)
    return;
  static const bool avx = ProcessorHasAVX();
  // One unsigned comparison finds a destination that starts inside the source. d = s + 1 gives 1
  // and goes backward; d = s - 1 wraps to a huge value and goes forward, which is right for a
  // destination below the source.
  if (uintptr_t(d - s) < n)
    return LargeMove(s, d, n, true, avx && n >= 256);
  if (Count < NonTemporalFrom)
    return RepMovsb(s, d, n);
  LargeMove(s, d, n, false, avx);
}

__attribute__((target("avx"))) void HandFill(void* Dest, int64_t Count, uint8_t Value)
{
  if (Count <= 0)
    return;
  auto* d = static_cast<uint8_t*>(Dest);
  const size_t n = size_t(Count);
  // Multiplying repeats the byte in all eight positions without carries: 0x5A becomes
  // 0x5A5A5A5A5A5A5A5A.
  const uint64_t pattern = 0x0101010101010101ull * Value;
  if (n <= 8)
  {
    if (n >= 4)
    {
      std::memcpy(d, &pattern, 4);
      std::memcpy(d + n - 4, &pattern, 4);
    }
    else if (n >= 2)
    {
      std::memcpy(d, &pattern, 2);
      std::memcpy(d + n - 2, &pattern, 2);
    }
    else
    {
      *d = Value;
    }
    return;
  }
  // 9 to 32 bytes: whole words from the front, then one ending at the last byte. n = 20 writes
  // bytes 0-7, 8-15 and 12-19.
  if (n <= 32)
  {
    std::memcpy(d, &pattern, 8);
    if (n > 16)
      std::memcpy(d + 8, &pattern, 8);
    if (n > 24)
      std::memcpy(d + 16, &pattern, 8);
    std::memcpy(d + n - 8, &pattern, 8);
    return;
  }
  const __m128i v16 = _mm_set1_epi8(char(Value));
  if (n <= 255)
  {
    // Each set bit of n from 128 down to 16 adds that many bytes. n = 100 writes 64 + 32 = 96, and
    // the store after the loop covers bytes 84-99.
    uint8_t* p = d;
    for (size_t bit = 128; bit >= 16; bit >>= 1)
      if (n & bit)
        for (size_t i = 0; i < bit; i += 16, p += 16)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v16);
    return;
  }
  if (Value == 0)
    return RepStosb(d, 0, n);
  static const bool avx = ProcessorHasAVX();
  const bool nt = Count >= NonTemporalFrom;
  const size_t w = avx ? 32 : 16;
  const __m256i v32 = _mm256_set1_epi8(char(Value));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v16);
  uint8_t* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(d) + w) & ~(w - 1));
  for (; p + w <= d + n; p += w)
  {
    if (avx)
    {
      if (nt)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v32);
      else
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), v32);
    }
    else if (nt)
    {
      _mm_stream_si128(reinterpret_cast<__m128i*>(p), v16);
    }
    else
    {
      _mm_store_si128(reinterpret_cast<__m128i*>(p), v16);
    }
  }
  if (nt)
    _mm_sfence();
  // The block loop stops with fewer than w bytes left; these unaligned stores end exactly at d + n
  // and rewrite some bytes already filled.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v16);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n - 32), v32);
  _mm256_zeroupper();
}

// Arg 0: byte count; Arg 1: destination offset from the source (0: a separate
// buffer; +1 / -1: overlapping shift by one byte).
template <void (*Move)(const void*, void*, int64_t)>
void Copy(benchmark::State& state)
{
  const int64_t n = state.range(0);
  const int64_t shift = state.range(1);
  // LargeMove uses 256-bit registers for head and tail even with 16-byte blocks, so this row is
  // skipped without AVX. The other two still run.
  if (Move == &HandMove && !ProcessorHasAVX())
  {
    state.SkipWithError("the hand loops are written for AVX processors");
    return;
  }
  // The 64 spare bytes, with the source 32 bytes in, keep a shift of one byte either way inside
  // the buffer.
  std::vector<uint8_t> a(size_t(n) + 64, 1), b(size_t(n) + 64, 2);
  uint8_t* source = a.data() + 32;
  uint8_t* dest = shift == 0 ? b.data() + 32 : source + shift;
  for (auto _ : state)
  {
    Move(source, dest, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

// Shift 1 takes HandMove's backward path. Shift -1 takes rep movsb up to 65536 bytes and streaming
// blocks at 1048576. Overlap starts at 256 because smaller moves load everything before storing.
void Sizes(benchmark::internal::Benchmark* b)
{
  for (int64_t n : {3, 8, 14, 16, 20, 64, 100, 144, 256, 1500, 4096, 65536, 1048576})
    b->Args({n, 0});
  for (int64_t n : {256, 1500, 65536, 1048576})
  {
    b->Args({n, 1});
    b->Args({n, -1});
  }
}

void LibraryMove(const void* s, void* d, int64_t n)
{
  MoveFast(s, d, n);
}

// std::memmove takes the destination first, so the arguments swap here. The shifted rows overlap,
// which rules out memcpy.
void Memmove(const void* s, void* d, int64_t n)
{
  std::memmove(d, s, size_t(n));
}

BENCHMARK_TEMPLATE(Copy, LibraryMove)->Name("MoveFast")->Apply(Sizes);
BENCHMARK_TEMPLATE(Copy, Memmove)->Name("memmove")->Apply(Sizes);
BENCHMARK_TEMPLATE(Copy, HandMove)->Name("HandVectorMove")->Apply(Sizes);

template <void (*Fill)(void*, int64_t, uint8_t)>
void Set(benchmark::State& state)
{
  const int64_t n = state.range(0);
  const auto value = uint8_t(state.range(1));
  if (Fill == &HandFill && !ProcessorHasAVX())
  {
    state.SkipWithError("the hand loops are written for AVX processors");
    return;
  }
  std::vector<uint8_t> a(size_t(n) + 64);
  for (auto _ : state)
  {
    // The offset of 3 keeps the destination off a vector boundary.
    Fill(a.data() + 3, n, value);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

// Both values are needed because HandFill sends zero to rep stosb from 256 bytes on, while 0x5A
// goes through the vector loop. 32 and 255 are the last counts of their branches.
void FillSizes(benchmark::internal::Benchmark* b)
{
  for (int64_t n : {3, 8, 20, 32, 100, 255, 1500, 65536, 1048576})
    for (int64_t value : {0, 0x5A})
      b->Args({n, value});
}

void LibraryFill(void* d, int64_t n, uint8_t v)
{
  FillCharFast(d, n, v);
}

void Memset(void* d, int64_t n, uint8_t v)
{
  std::memset(d, v, size_t(n));
}

BENCHMARK_TEMPLATE(Set, LibraryFill)->Name("FillCharFast")->Apply(FillSizes);
BENCHMARK_TEMPLATE(Set, Memset)->Name("memset")->Apply(FillSizes);
BENCHMARK_TEMPLATE(Set, HandFill)->Name("HandVectorFill")->Apply(FillSizes);

} // namespace
