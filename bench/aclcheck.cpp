// The access list check the routing core runs for the first packets of a
// connection towards the router's own services: one service with 1, 10, 100
// and 1,000 allow rules (none of which matches before the last, the worst
// case for a walk), through the published table (TLocalServiceRules::Check,
// lock-free read of an indexed snapshot) and, in the same run, the baseline
// of a plain std::vector of rule records walked under a std::mutex, the way a
// store without a snapshot would answer. BM_ACLCheckMixed spreads the rules
// over seven prefix lengths, binds a third of them to VLANs and adds a deny
// list, so the check probes several groups.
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

// Address as four bytes, cut to Prefix bits, as CIDR text.
std::string NetworkText(uint32_t Address, int Prefix)
{
  const uint32_t Mask = Prefix == 0 ? 0 : ~0u << (32 - Prefix);
  const uint32_t Value = Address & Mask;
  return std::to_string(Value >> 24) + "." + std::to_string((Value >> 16) & 255) + "." +
         std::to_string((Value >> 8) & 255) + "." + std::to_string(Value & 255) + "/" +
         std::to_string(Prefix);
}

void BM_ACLCheckMixed(benchmark::State& State)
{
  static const int Prefixes[] = {8, 12, 16, 20, 24, 28, 32};
  const uint32_t PeerAddress = (10u << 24) | (200u << 16) | 7; // 10.200.0.7
  std::vector<TLocalServiceRules::TRule> Allow, Deny;
  for (int64_t I = 0; I < State.range(0); ++I)
  {
    const bool Last = I == State.range(0) - 1;
    TLocalServiceRules::TRule Rule;
    const int Prefix = Prefixes[I % 7];
    // 11.x.y.z networks miss the peer; the last rule holds it.
    const uint32_t Around = Last ? PeerAddress : (11u << 24) | uint32_t(I * 2654435761u >> 8);
    Rule.Network.SetCIDRString(NetworkText(Around, Prefix));
    Rule.VLANID = !Last && I % 3 == 1 ? int32_t(I % 5) : -1;
    Allow.push_back(Rule);
    if (I % 10 == 9)
    {
      Rule.VLANID = 4000;
      Deny.push_back(Rule);
    }
  }
  TLocalServiceRules Rules;
  Rules.ReplaceService("bench", 6, 22, false, Allow, Deny);
  corvalin::TIPv4orV6Address Peer{};
  corvalin::StrToAddress("10.200.0.7", Peer);
  if (Rules.Check(6, 22, Peer.Bytes, 0, true).Access != corvalin::saAllowed)
    State.SkipWithError("the last rule does not admit the peer");
  for (auto _ : State)
    benchmark::DoNotOptimize(Rules.Check(6, 22, Peer.Bytes, 0, true));
}
BENCHMARK(BM_ACLCheckMixed)->Arg(10)->Arg(100)->Arg(1000);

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
