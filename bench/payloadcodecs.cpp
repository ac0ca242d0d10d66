// Compress and expand of both payload codecs in MB/s on packet-sized text
// and on random data, beside zlib level 1 on the same input.
#include "bonding/compressionlzbrrc.h"
#include "bonding/compressionlzbrsf.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

using TBytes = std::vector<uint8_t>;

// The bytes depend only on the arguments, so every codec and zlib work on identical input for the
// same case. Both branches return exactly Size bytes.
TBytes Input(bool Random, size_t Size)
{
  TBytes Out;
  if (Random)
  {
    // This is a xorshift generator. Its state must not start at zero, because shifting and XORing
    // zero gives zero for ever.
    uint32_t S = 0x2545F491;
    for (size_t I = 0; I < Size; ++I)
    {
      S ^= S << 13;
      S ^= S >> 17;
      S ^= S << 5;
      Out.push_back(uint8_t(S >> 5));
    }
    return Out;
  }
  // HTTP-ish text: headers, words, numbers.
  static const char* Words[] = {"GET ",
                                "/index.html ",
                                "HTTP/1.1\r\n",
                                "Host: ",
                                "example.test\r\n",
                                "Accept: ",
                                "text/html, ",
                                "application/json; ",
                                "q=0.9\r\n",
                                "<div class=\"row\">",
                                "</div>\n",
                                "the quick ",
                                "tunnel ",
                                "channel ",
                                "flow "};
  // The I / 5 term shifts the word order slowly: the words repeat only after 75 steps, where I * 7
  // alone would repeat after 15. For example, I = 5 gives (35 + 1) % 15 = 6, so "text/html, 5" is
  // appended.
  for (uint32_t I = 0; Out.size() < Size; ++I)
  {
    const std::string W = Words[(I * 7 + I / 5) % 15] + std::to_string(I % 97);
    Out.insert(Out.end(), W.begin(), W.end());
  }
  // The loop stops at or beyond Size, so the last word is cut here to hit the exact length.
  Out.resize(Size);
  return Out;
}

template <typename TCodec>
void BM_Compress(benchmark::State& State)
{
  const TBytes In = Input(State.range(0) != 0, size_t(State.range(1)));
  TCodec Codec;
  // The same 65536 is passed to Compress below, so the two must change together.
  TBytes Out(65536);
  int32_t Length = 0;
  for (auto _ : State)
    benchmark::DoNotOptimize(Codec.Compress(In.data(), Out.data(), int32_t(In.size()), 65536, Length));
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(In.size()));
  // Compressed size over input size, so smaller is better: 700 bytes from 1400 would show 0.5. A
  // Length that is still zero is shown as 1.0, meaning no gain.
  State.counters["ratio"] = Length > 0 ? double(Length) / double(In.size()) : 1.0;
}

template <typename TCodec>
void BM_Expand(benchmark::State& State)
{
  const TBytes In = Input(false, size_t(State.range(1)));
  TCodec Codec;
  TBytes Stream(65536), Out(In.size());
  int32_t Length = 0;
  // Compressing once ahead of the loop keeps it out of the timing. Without a stream there is
  // nothing to expand, so the case ends with an error instead of a meaningless figure.
  if (!Codec.Compress(In.data(), Stream.data(), int32_t(In.size()), 65536, Length))
  {
    State.SkipWithError("not compressible");
    return;
  }
  for (auto _ : State)
    benchmark::DoNotOptimize(Codec.Decompress(Stream.data(), Out.data(), Length, int32_t(In.size())));
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(In.size()));
}

// One deflate state kept and reset per packet, as a codec instance is kept.
void BM_ZlibCompress(benchmark::State& State)
{
  const TBytes In = Input(State.range(0) != 0, size_t(State.range(1)));
  // compressBound covers the worst case, so one deflate call with Z_FINISH can complete even on
  // random input.
  TBytes Out(compressBound(uLong(In.size())));
  z_stream Z{};
  deflateInit(&Z, 1);
  for (auto _ : State)
  {
    // A finished stream takes no more input until it is reset. The reset keeps the allocated state
    // and also clears total_out, so the ratio after the loop describes one packet and not the sum
    // of them.
    deflateReset(&Z);
    Z.next_in = const_cast<Bytef*>(In.data());
    Z.avail_in = uInt(In.size());
    Z.next_out = Out.data();
    Z.avail_out = uInt(Out.size());
    benchmark::DoNotOptimize(deflate(&Z, Z_FINISH));
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(In.size()));
  State.counters["ratio"] = double(Z.total_out) / double(In.size());
  deflateEnd(&Z);
}

// uncompress sets up and releases its own inflate state on each call, so that cost is part of this
// figure.
void BM_ZlibExpand(benchmark::State& State)
{
  const TBytes In = Input(false, size_t(State.range(1)));
  TBytes Stream(compressBound(uLong(In.size()))), Out(In.size());
  uLongf Length = uLongf(Stream.size());
  compress2(Stream.data(), &Length, In.data(), uLong(In.size()), 1);
  for (auto _ : State)
  {
    // uncompress reads this as the room available and overwrites it with the size produced, so it
    // is set again each round.
    uLongf OutLength = uLongf(Out.size());
    benchmark::DoNotOptimize(uncompress(Out.data(), &OutLength, Stream.data(), Length));
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(In.size()));
}

// Args: random (0 text, 1 random), size.
#define CODEC_ARGS Args({0, 1400})->Args({1, 1400})->Args({0, 16384})->Args({1, 16384})
// There is no random case here because both expand benchmarks build text input whatever the first
// argument says.
#define EXPAND_ARGS Args({0, 1400})->Args({0, 16384})
BENCHMARK(BM_ZlibCompress)->CODEC_ARGS;
BENCHMARK(BM_Compress<corvalin::TCompressionAlgorithmLZBRSF>)->CODEC_ARGS;
BENCHMARK(BM_Compress<corvalin::TCompressionAlgorithmLZBRRC>)->CODEC_ARGS;
BENCHMARK(BM_ZlibExpand)->EXPAND_ARGS;
BENCHMARK(BM_Expand<corvalin::TCompressionAlgorithmLZBRSF>)->EXPAND_ARGS;
BENCHMARK(BM_Expand<corvalin::TCompressionAlgorithmLZBRRC>)->EXPAND_ARGS;

} // namespace
