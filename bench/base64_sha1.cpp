// Throughput of the Base64 codecs and the digests at message sizes from a
// header value to a firmware chunk.
#include "foundation/base64.h"
#include "foundation/hmacsha1.h"
#include "foundation/md5.h"
#include "foundation/sha1.h"

#include <benchmark/benchmark.h>

#include <random>
#include <sstream>
#include <string>

using namespace corvalin;

namespace
{

std::string RandomBytes(size_t Length)
{
  // The fixed seed yields the same bytes in every run, so figures from separate runs come from
  // equal input.
  std::mt19937 Generator(42);
  std::string Bytes(Length, '\0');
  for (char& Ch : Bytes)
    Ch = static_cast<char>(Generator() & 0xFF);
  return Bytes;
}

void SizeArguments(benchmark::internal::Benchmark* Bench)
{
  for (int64_t Size : {64, 4096, 1 << 20})
    Bench->Arg(Size);
}

// Runs Work over Input(size) and counts the size as the bytes processed.
template <typename TInput, typename TWork>
void Throughput(benchmark::State& State, TInput Input, TWork Work)
{
  // Input runs once, ahead of the timed loop, so the decode benchmarks make their encoded text
  // here at no cost to the measured time.
  const std::string Data = Input(RandomBytes(static_cast<size_t>(State.range(0))));
  for (auto _ : State)
    benchmark::DoNotOptimize(Work(Data));
  // The size counted is the raw length from the argument, not Data.size(). For 4096 raw bytes a
  // decoder reads over 5400 characters but still counts 4096, so its rate can stand beside the
  // encoder's.
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

std::string Raw(std::string Bytes)
{
  return Bytes;
}

void BM_Base64Encode(benchmark::State& State)
{
  Throughput(State, Raw, [](const std::string& Bytes) { return Base64EncodeStr(Bytes); });
}
BENCHMARK(BM_Base64Encode)->Apply(SizeArguments);

void BM_Base64Decode(benchmark::State& State)
{
  Throughput(
      State, [](const std::string& Bytes) { return Base64EncodeStr(Bytes); },
      [](const std::string& Text) { return Base64DecodeStr(Text); });
}
BENCHMARK(BM_Base64Decode)->Apply(SizeArguments);

void BM_Base64URLEncode(benchmark::State& State)
{
  Throughput(State, Raw, [](const std::string& Bytes) { return Base64URLEncode(Bytes, true); });
}
BENCHMARK(BM_Base64URLEncode)->Apply(SizeArguments);

void BM_Base64URLDecode(benchmark::State& State)
{
  // The text is made with the same flag that BM_Base64URLEncode passes, so the two benchmarks
  // cover one form of it in both directions.
  Throughput(
      State, [](const std::string& Bytes) { return Base64URLEncode(Bytes, true); },
      [](const std::string& Text) { return Base64URLDecode(Text); });
}
BENCHMARK(BM_Base64URLDecode)->Apply(SizeArguments);

void BM_SHA1OfString(benchmark::State& State)
{
  Throughput(State, Raw, [](const std::string& Bytes) { return SHA1OfString(Bytes); });
}
BENCHMARK(BM_SHA1OfString)->Apply(SizeArguments);

// A context fed in 4 KiB pieces, as the update reader does.
void BM_SHA1Context(benchmark::State& State)
{
  const std::string Bytes = RandomBytes(static_cast<size_t>(State.range(0)));
  uint8_t Digest[SHA1HashSize];
  TSHA1Context Context;
  for (auto _ : State)
  {
    // One context serves all iterations, so each has to start with a reset; otherwise a digest
    // would build on the state left by the message before.
    SHA1Reset(Context);
    // The minimum keeps the last piece from reading past the end: 64 bytes go in as one piece of
    // 64, 1 MiB as 256 full pieces.
    for (size_t At = 0; At < Bytes.size(); At += 4096)
      SHA1Input(Context, Bytes.data() + At, std::min<size_t>(4096, Bytes.size() - At));
    SHA1Result(Context, Digest);
    benchmark::DoNotOptimize(Digest);
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}
BENCHMARK(BM_SHA1Context)->Apply(SizeArguments);

void BM_HMACSHA1Hex(benchmark::State& State)
{
  Throughput(State, Raw, [](const std::string& Message) { return HMACSHA1Hex(Message, "tunnel password"); });
}
BENCHMARK(BM_HMACSHA1Hex)->Arg(64)->Arg(4096);

void BM_MD5OfStreamHex(benchmark::State& State)
{
  Throughput(State, Raw,
             [](const std::string& Bytes)
             {
               // Reading uses a stream up, so each pass builds its own, and the measured time
               // includes copying the bytes into it.
               std::istringstream Stream(Bytes);
               return MD5OfStreamHex(Stream);
             });
}
BENCHMARK(BM_MD5OfStreamHex)->Arg(4096)->Arg(1 << 20);

} // namespace
