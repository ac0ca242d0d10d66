// The sanity check every packet from a port passes, for an IPv4 TCP packet
// with options, an IPv6 TCP packet behind a hop-by-hop header, and an IPv4
// UDP packet, beside the IPv4 header checksum the same packet costs anyway.
#include "routingcore/ipchecks.h"
#include "foundation/internetchecksum.h"
#include "foundation/ipprotocols.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{

using namespace corvalin;

std::vector<uint8_t> IPv4TCP()
{
  std::vector<uint8_t> p(1400);
  p[0] = 0x45;
  p[2] = 1400 >> 8;
  p[3] = 1400 & 0xFF;
  p[9] = 6;
  uint8_t* tcp = p.data() + 20;
  tcp[12] = 8 << 4; // timestamps and two no-operations
  tcp[13] = 0x10;
  const uint8_t opts[] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  std::memcpy(tcp + 20, opts, sizeof(opts));
  return p;
}

std::vector<uint8_t> IPv6TCP()
{
  std::vector<uint8_t> p(1400);
  p[0] = 0x60;
  p[4] = (1400 - 40) >> 8;
  p[5] = (1400 - 40) & 0xFF;
  p[6] = 0; // hop-by-hop, then TCP
  p[40] = 6;
  p[48 + 12] = 5 << 4;
  p[48 + 13] = 0x10;
  return p;
}

std::vector<uint8_t> IPv4UDP()
{
  std::vector<uint8_t> p(IPv4TCP());
  p[9] = 17;
  return p;
}

void Check(benchmark::State& state, std::vector<uint8_t> Packet)
{
  InitKnownIPProtocols();
  for (auto _ : state)
  {
    uint32_t size = uint32_t(Packet.size());
    benchmark::DoNotOptimize(CheckIPPacket(Packet.data(), size));
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK_CAPTURE(Check, IPv4TCPWithOptions, IPv4TCP());
BENCHMARK_CAPTURE(Check, IPv6TCPBehindHopByHop, IPv6TCP());
BENCHMARK_CAPTURE(Check, IPv4UDP, IPv4UDP());

void BM_IPv4HeaderChecksum(benchmark::State& state)
{
  const auto p = IPv4TCP();
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(p.data());
    benchmark::DoNotOptimize(InternetChecksum(p.data(), 20, 0));
  }
}
BENCHMARK(BM_IPv4HeaderChecksum);

} // namespace
