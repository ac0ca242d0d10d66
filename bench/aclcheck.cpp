// The access list check the routing core runs for the first packets of a
// connection towards the router's own services: one service with 1, 10, 100
// and 1,000 allow rules (none of which matches before the last, the worst
// case), through the published table (TLocalServiceRules::Check, lock-free
// read of a compiled snapshot) and, in the same run, the baseline of a plain
// std::vector of rule records walked under a std::mutex, the way a store
// without a snapshot would answer.
#include "appliance/localserviceacls.h"
#include "foundation/ipaddress.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using corvalin::TLocalServiceRules;

std::vector<TLocalServiceRules::TRule> MakeRules(int64_t Count)
{
  std::vector<TLocalServiceRules::TRule> Rules;
  for (int64_t I = 0; I < Count; ++I)
  {
    TLocalServiceRules::TRule Rule;
    // 10.x.y.0/24 networks; the peer's is the last.
    Rule.Network.SetCIDRString("10." + std::to_string((I / 256) % 256) + "." + std::to_string(I % 256) +
                               ".0/24");
    Rule.VLANID = -1;
    Rules.push_back(Rule);
  }
  return Rules;
}

corvalin::TIPv4orV6Address PeerOf(int64_t Count)
{
  corvalin::TIPv4orV6Address Peer{};
  const int64_t Last = Count - 1;
  corvalin::StrToAddress("10." + std::to_string((Last / 256) % 256) + "." + std::to_string(Last % 256) + ".7",
                         Peer);
  return Peer;
}

void BM_ACLCheck(benchmark::State& State)
{
  TLocalServiceRules Rules;
  Rules.ReplaceService("bench", 6, 22, false, MakeRules(State.range(0)), {});
  const corvalin::TIPv4orV6Address Peer = PeerOf(State.range(0));
  for (auto _ : State)
    benchmark::DoNotOptimize(Rules.Check(6, 22, Peer.Bytes, 0, true));
}
BENCHMARK(BM_ACLCheck)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

struct TPlainRule
{
  uint8_t Mask[16];
  uint8_t Network[16];
  int32_t VLANID;
  bool FromLAN;
  bool FromVPN;
};

void BM_VectorBaseline(benchmark::State& State)
{
  std::vector<TPlainRule> Rules;
  for (const auto& Rule : MakeRules(State.range(0)))
  {
    TPlainRule Plain{};
    std::memcpy(Plain.Mask, Rule.Network.Mask.Bytes, 16);
    std::memcpy(Plain.Network, Rule.Network.Network.Bytes, 16);
    Plain.VLANID = Rule.VLANID;
    Plain.FromLAN = Plain.FromVPN = true;
    Rules.push_back(Plain);
  }
  std::mutex Lock;
  const corvalin::TIPv4orV6Address Peer = PeerOf(State.range(0));
  for (auto _ : State)
  {
    std::lock_guard<std::mutex> Guard(Lock);
    bool Allowed = false;
    for (const TPlainRule& Rule : Rules)
    {
      bool Match = Rule.VLANID == -1 || Rule.VLANID == 0;
      for (int I = 0; Match && I < 16; ++I)
        Match = (Peer.Bytes[I] & Rule.Mask[I]) == Rule.Network[I];
      if (Match && Rule.FromLAN)
      {
        Allowed = true;
        break;
      }
    }
    benchmark::DoNotOptimize(Allowed);
  }
}
BENCHMARK(BM_VectorBaseline)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
