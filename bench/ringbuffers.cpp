// Bytes through the double-mapped ring buffers: socket-sized chunks copied in
// and out, and text lines taken one by one as the HTTP client takes headers.
#include "foundation/lineringbuffer.h"
#include "foundation/magicringbuffer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace corvalin;

// The HTTP client's ring: 512 KiB with 128 KiB windows.
constexpr uint32_t RingSize = 524288;
constexpr uint32_t RingWindow = 131072;

void BM_MagicRingBufferCopyThrough(benchmark::State& state)
{
  TMagicRingBuffer ring(RingSize, RingWindow, 0);
  const uint32_t chunk = uint32_t(state.range(0));
  std::vector<uint8_t> in(chunk, 0x5A), out(chunk);
  for (auto _ : state)
  {
    uint8_t* p;
    ring.GetWriteWindow(p);
    std::memcpy(p, in.data(), chunk);
    ring.AdvanceWrite(chunk);
    ring.GetReadWindow(p);
    std::memcpy(out.data(), p, chunk);
    ring.AdvanceRead(chunk);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * chunk);
}
BENCHMARK(BM_MagicRingBufferCopyThrough)->Arg(1448)->Arg(16384)->Arg(131072);

void BM_LineRingBufferGetLine(benchmark::State& state)
{
  TLineRingBuffer ring(RingSize, RingWindow, 0);
  std::string block;
  while (block.size() < 60000)
    block += "X-Header-" + std::to_string(block.size()) + ": some header value\r\n";
  int64_t lines = 0;
  std::string line;
  for (auto _ : state)
  {
    uint8_t* p;
    ring.GetWriteWindow(p);
    std::memcpy(p, block.data(), block.size());
    ring.AdvanceWrite(uint32_t(block.size()));
    while (ring.GetLine(line))
      ++lines;
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_LineRingBufferGetLine);

} // namespace
