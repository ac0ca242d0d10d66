// The resolver's two hot paths: reading a reply datagram, and the listener's
// look at a cached peer name on every accepted connection (Query, a 1 ms
// WaitForAnswer that does not sleep, GetFirstAnswer).
#include "foundation/dnsresolver.h"
#include "foundation/dnspacket.h"

#include <benchmark/benchmark.h>

using namespace corvalin;

namespace
{

// The reply to Query with the given answer records appended: QR set,
// recursion available, one question, Count answers.
std::string ReplyTo(const std::string& Query, uint16_t Count, const std::string& Records)
{
  std::string Reply = Query;
  Reply[2] = '\x81';
  Reply[3] = '\x80';
  Reply[6] = static_cast<char>(Count >> 8);
  Reply[7] = static_cast<char>(Count & 0xFF);
  return Reply + Records;
}

// Owner: a pointer to the question name; class IN, TTL 300.
std::string Record(uint16_t Type, const std::string& Data)
{
  return std::string("\xC0\x0C", 2) + WordToBigEndianStr(Type) + WordToBigEndianStr(1) +
         std::string("\0\0\1\x2C", 4) + WordToBigEndianStr(static_cast<uint16_t>(Data.size())) + Data;
}

void BM_ParseReplyCnameAndAddress(benchmark::State& State)
{
  const std::string Query = BuildDNSQuery(0x1234, "www.example.com", DNSTypeA);
  // www.example.com CNAME www.example.com (a pointer back), then A: the chain
  // stays on the question name, which is all the parser needs to follow it.
  const std::string Reply = ReplyTo(Query, 2,
                                    Record(DNSTypeCNAME, std::string("\xC0\x0C", 2)) +
                                        Record(DNSTypeA, std::string("\xC0\0\2\7", 4)));
  TDNSReply Parsed;
  for (auto _ : State)
  {
    benchmark::DoNotOptimize(ParseDNSReply(Reply, 0x1234, "www.example.com", DNSTypeA, Parsed));
    benchmark::DoNotOptimize(Parsed.Answers.data());
  }
}
BENCHMARK(BM_ParseReplyCnameAndAddress);

void BM_BuildReverseQuery(benchmark::State& State)
{
  for (auto _ : State)
    benchmark::DoNotOptimize(BuildDNSQuery(0x1234, DNSQueryName("192.0.2.7", ""), DNSTypePTR));
}
BENCHMARK(BM_BuildReverseQuery);

class TBenchResolver : public TDNSResolverThread
{
public:
  TBenchResolver() : TDNSResolverThread("") {}
  using TDNSResolverThread::HandleDatagram;
};

void BM_CachedPeerName(benchmark::State& State)
{
  TBenchResolver Resolver;
  const int32_t Id = Resolver.Query("192.0.2.7", DNSTypePTR, 10, 3600, "", false);
  const std::string Query =
      BuildDNSQuery(static_cast<uint16_t>(Id), DNSQueryName("192.0.2.7", ""), DNSTypePTR);
  Resolver.HandleDatagram(ReplyTo(Query, 1, Record(DNSTypePTR, std::string("\4peer\7example\0", 14))));
  std::string Name;
  for (auto _ : State)
  {
    const int32_t Found = Resolver.Query("192.0.2.7", DNSTypePTR, 10, 3600, "", false);
    if (Resolver.WaitForAnswer(Found, 1))
      Resolver.GetFirstAnswer(Name, DNSTypePTR, Found);
    benchmark::DoNotOptimize(Name.data());
  }
  if (Name != "peer.example")
    State.SkipWithError("the cached answer was not found");
}
BENCHMARK(BM_CachedPeerName);

} // namespace
