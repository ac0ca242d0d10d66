// What websocket framing costs per byte: the reader on 1 MiB of masked
// 1024-byte text frames fed in reads of 4096 bytes (as the endpoint reads),
// beside the floor every server pays for the same bytes in the same run (a
// copy and the unmasking XOR, no framing); and the writer cutting a 64 KiB
// message into 1024-byte frames, beside appending the same bytes to a string.
#include "httpserver/websocketframe.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const uint8_t BenchMask[4] = {0x5A, 0xC3, 0x11, 0x7E};

std::string TextOf(size_t Size)
{
  std::string Text(Size, ' ');
  for (size_t I = 0; I < Size; ++I)
    Text[I] = static_cast<char>('a' + I % 26);
  return Text;
}

const std::string& MaskedStream()
{
  static const std::string Stream = []
  {
    std::string Out;
    const std::string Piece = TextOf(1024);
    for (int I = 0; I < 1024; ++I)
      corvalin::AppendWebSocketFrame(Out, corvalin::woText, true, Piece, BenchMask);
    return Out;
  }();
  return Stream;
}

void BM_ReaderMaskedFrames(benchmark::State& State)
{
  const std::string& Stream = MaskedStream();
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Stream.data());
  size_t Messages = 0;
  for (auto _ : State)
  {
    corvalin::TWebSocketFrameReader Reader;
    for (size_t Offset = 0; Offset < Stream.size(); Offset += 4096)
    {
      const size_t Read = std::min<size_t>(4096, Stream.size() - Offset);
      size_t Taken = 0;
      while (Taken < Read)
      {
        size_t Used = 0;
        corvalin::TWebSocketMessage Message;
        if (Reader.Next(Bytes + Offset + Taken, Read - Taken, Used, Message) ==
            corvalin::TWebSocketFrameReader::wrMessage)
        {
          benchmark::DoNotOptimize(Message.Payload.data());
          ++Messages;
        }
        Taken += Used;
      }
    }
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Stream.size()));
  benchmark::DoNotOptimize(Messages);
}
BENCHMARK(BM_ReaderMaskedFrames);

void BM_BaselineCopyAndUnmask(benchmark::State& State)
{
  const std::string& Stream = MaskedStream();
  std::vector<uint8_t> Target(Stream.size());
  for (auto _ : State)
  {
    std::memcpy(Target.data(), Stream.data(), Stream.size());
    for (size_t I = 0; I < Target.size(); ++I)
      Target[I] ^= BenchMask[I & 3];
    benchmark::DoNotOptimize(Target.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Stream.size()));
}
BENCHMARK(BM_BaselineCopyAndUnmask);

void BM_WriterFragments(benchmark::State& State)
{
  const std::string Text = TextOf(65536);
  std::string Out;
  for (auto _ : State)
  {
    Out.clear();
    corvalin::AppendWebSocketMessage(Out, corvalin::woText, Text);
    benchmark::DoNotOptimize(Out.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}
BENCHMARK(BM_WriterFragments);

void BM_BaselineAppend(benchmark::State& State)
{
  const std::string Text = TextOf(65536);
  std::string Out;
  for (auto _ : State)
  {
    Out.clear();
    Out.append(Text);
    benchmark::DoNotOptimize(Out.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}
BENCHMARK(BM_BaselineAppend);

} // namespace

BENCHMARK_MAIN();
