// The resolver as the daemon runs it: its own thread, a nameserver on port
// 53. It runs only inside the sandbox, where tests/integration/
// dnsresolver_test.sh puts a scripted nameserver (dnsresponder.py) on
// 127.0.0.1:53 of the sandbox's own network namespace and names it in
// CORVALIN_DNS_NAMESERVER.
#include "foundation/dnsresolver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/dnspacket.h"

namespace corvalin
{
namespace
{

class DNSResolverPort53Test : public ::testing::Test
{
protected:
  void SetUp() override
  {
    const char* Nameserver = std::getenv("CORVALIN_DNS_NAMESERVER");
    if (!Nameserver)
      GTEST_SKIP() << "runs inside the sandbox (tests/integration/dnsresolver_test.sh)";
    Resolver.SetNameserver(Nameserver);
    if (const char* Port = std::getenv("CORVALIN_DNS_PORT"))
      Resolver.SetNameserverPort(static_cast<uint16_t>(std::atoi(Port)));
    ASSERT_TRUE(Resolver.Start());
  }

  TDNSResolverThread Resolver{""};
};

TEST_F(DNSResolverPort53Test, ResolvesAddressesNamesAndChains)
{
  struct TCase
  {
    const char* Name;
    int32_t Type;
    std::vector<std::string> OfType;
    std::vector<std::string> All;
    int32_t Id = -1;
  };
  TCase Cases[] = {
      {"host.example", DNSTypeA, {"192.0.2.7"}, {"192.0.2.7"}},
      {"host.example", DNSTypeAAAA, {"2001:db8::7"}, {"2001:db8::7"}},
      {"192.0.2.7", DNSTypePTR, {"host.example"}, {"host.example"}},
      {"www.example", DNSTypeA, {"192.0.2.8"}, {"alias.example", "final.example", "192.0.2.8"}},
      {"forged.example", DNSTypeA, {"192.0.2.9"}, {"192.0.2.9"}},
  };
  // All asked at once: a question held back on its first send waits for its
  // retry, and the others need not wait with it.
  for (TCase& C : Cases)
    C.Id = Resolver.Query(C.Name, C.Type, 10, 180, "", false);
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    ASSERT_TRUE(Resolver.WaitForAnswer(C.Id, 15000));
    std::vector<std::string> Values;
    Resolver.GetAnswers(C.Type, C.Id, Values);
    EXPECT_EQ(Values, C.OfType);
    Resolver.GetAnswers(0, C.Id, Values);
    EXPECT_EQ(Values, C.All);
  }
}

TEST_F(DNSResolverPort53Test, AnErrorAnswerIsAnAnswerWithoutValues)
{
  const int32_t Id = Resolver.Query("gone.example", DNSTypeA, 10, 180, "", false);
  ASSERT_TRUE(Resolver.WaitForAnswer(Id, 15000));
  std::string Value;
  EXPECT_FALSE(Resolver.GetFirstAnswer(Value, DNSTypeA, Id));
}

} // namespace
} // namespace corvalin
