// Parsing and printing addresses: configuration setters, dumps and the
// routing writers do this for every address they touch.
#include "foundation/ipaddress.h"

#include <benchmark/benchmark.h>

using namespace corvalin;

namespace
{

// Both tables hold four texts because the loops index them with I++ & 3; another count means
// changing the masks, the Values arrays and their fill loops.
const char* const IPv4Texts[] = {"10.0.0.1", "192.168.100.254", "172.16.5.77", "8.8.8.8"};
const char* const IPv6Texts[] = {"fe80::5054:ff:fe12:3456", "2001:db8::8:800:200c:417a", "::1",
                                 "fd00:1:2:3:4:5:6:7"};

void BM_StrToIPv4(benchmark::State& State)
{
  size_t I = 0;
  uint32_t V;
  for (auto _ : State)
  {
    benchmark::DoNotOptimize(StrToIPv4(IPv4Texts[I++ & 3], V));
    // The parsed value is kept alive as well as the result, or the optimizer could drop the work
    // that produces it.
    benchmark::DoNotOptimize(V);
  }
}
BENCHMARK(BM_StrToIPv4);

void BM_IPv4ToStr(benchmark::State& State)
{
  // Parsed before the loop so that only printing is timed; the parse results go unchecked, so
  // every text must be valid.
  uint32_t Values[4];
  for (int I = 0; I < 4; I++)
    StrToIPv4(IPv4Texts[I], Values[I]);
  size_t I = 0;
  for (auto _ : State)
    benchmark::DoNotOptimize(IPv4ToStr(Values[I++ & 3]));
}
BENCHMARK(BM_IPv4ToStr);

void BM_StrToIPv6(benchmark::State& State)
{
  size_t I = 0;
  TIPv4orV6Address A;
  for (auto _ : State)
  {
    benchmark::DoNotOptimize(StrToIPv6(IPv6Texts[I++ & 3], A));
    benchmark::DoNotOptimize(A);
  }
}
BENCHMARK(BM_StrToIPv6);

void BM_IPv6ToStr(benchmark::State& State)
{
  TIPv4orV6Address Values[4];
  for (int I = 0; I < 4; I++)
    StrToIPv6(IPv6Texts[I], Values[I]);
  size_t I = 0;
  for (auto _ : State)
    benchmark::DoNotOptimize(IPv6PtrToStr(Values[I++ & 3]));
}
BENCHMARK(BM_IPv6ToStr);

void BM_AddressToStrIPv4(benchmark::State& State)
{
  // The type holds either family, so this figure can be set beside BM_IPv4ToStr, which prints a
  // plain uint32_t.
  TIPv4orV6Address A;
  StrToAddress("192.168.100.254", A);
  for (auto _ : State)
    benchmark::DoNotOptimize(AddressToStr(A));
}
BENCHMARK(BM_AddressToStrIPv4);

} // namespace
