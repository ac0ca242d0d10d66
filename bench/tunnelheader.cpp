// The tunnel header codec per packet: writing a data packet's header (flow
// id, sequence, segment), a slice's, and reading them back, beside a plain
// 16-byte copy of the same bytes.
#include "routingcore/tunnelheader.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace
{

using namespace corvalin;

TTunnelHeader Template(bool Slice)
{
  TTunnelHeader h;
  h.HasFlowID = true;
  h.FlowID = 77;
  h.HasSequence = true;
  h.HasSegment = true;
  h.Segment = 12;
  h.Retransmittable = true;
  h.PayloadLength = 1400;
  h.HasSliceInfo = Slice;
  h.SliceIndex = 1;
  h.SliceCount = 3;
  return h;
}

void BM_WriteTunnelHeader(benchmark::State& state)
{
  TTunnelHeader h = Template(state.range(0) != 0);
  alignas(8) uint8_t out[TunnelHeaderMaxLength];
  for (auto _ : state)
  {
    ++h.Sequence;
    benchmark::DoNotOptimize(WriteTunnelHeader(h, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteTunnelHeader)->Arg(0)->Arg(1);

void BM_ReadTunnelHeader(benchmark::State& state)
{
  alignas(8) uint8_t wire[TunnelHeaderMaxLength];
  WriteTunnelHeader(Template(state.range(0) != 0), wire);
  TTunnelHeader h;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(wire);
    benchmark::DoNotOptimize(ReadTunnelHeader(wire, h));
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ReadTunnelHeader)->Arg(0)->Arg(1);

void BM_Copy16Bytes(benchmark::State& state)
{
  alignas(8) uint8_t from[16] = {1, 2, 3};
  alignas(8) uint8_t to[16];
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(from);
    std::memcpy(to, from, sizeof(to));
    benchmark::DoNotOptimize(to);
  }
}
BENCHMARK(BM_Copy16Bytes);

} // namespace
