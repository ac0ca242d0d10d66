// The VPN clients' addresses: lookups with and without a segment, the newest
// connection of an address winning (with its internal error), the entries of
// a client going with its group, and the routing decision reaching a
// client's group through them.
#include "routingcore/vpnclientindex.h"

#include "tests/routingcore/lanpathrig.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvalin::test
{
namespace
{

TEST(VPNClientIndex, NewestConnectionWinsAndEntriesGoWithTheirClient)
{
  TVPNClientIndex index;
  TCaptureLog log;
  const uint32_t a = IPv4Of("10.99.0.5");
  const uint32_t b = IPv4Of("10.99.0.6");
  index.AddClient(a, 0, 20);
  index.AddClient(b, 12, 21);
  index.AddClient(0, 0, 22); // no address assigned
  struct TCase
  {
    uint32_t Address;
    uint16_t Segment;
    int32_t BySegment;
    int32_t ByAddress;
  };
  const TCase cases[] = {
      {a, 0, 20, 20}, {a, 12, -1, 20}, {b, 12, 21, 21},
      {b, 0, -1, 21}, {0, 0, -1, -1},  {IPv4Of("10.99.0.7"), 0, -1, -1},
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(c.BySegment, index.Find(c.Address, c.Segment)) << c.Address << "/" << c.Segment;
    EXPECT_EQ(c.ByAddress, index.FindByAddress(c.Address)) << c.Address;
  }
  EXPECT_FALSE(log.Contains("Duplicate Client IP"));

  index.AddClient(a, 0, 23);
  EXPECT_EQ(23, index.Find(a, 0));
  EXPECT_EQ(23, index.FindByAddress(a));
  EXPECT_TRUE(log.Contains("Duplicate Client IP Hash"));
  const std::vector<std::string> messages = log.Messages();
  EXPECT_EQ(2, std::count_if(messages.begin(), messages.end(),
                             [](const std::string& m)
                             { return m.find("AF2738273BC23145") != std::string::npos; }));

  index.RemoveTarget(20); // the loser's group goes later: nothing of the winner goes with it
  EXPECT_EQ(23, index.FindByAddress(a));
  index.RemoveTarget(23);
  EXPECT_EQ(-1, index.Find(a, 0));
  EXPECT_EQ(-1, index.FindByAddress(a));
  EXPECT_EQ(1u, index.Count());
}

TEST(VPNClientIndex, TheDecisionRoutesToAConnectedClient)
{
  TLANPathRig rig;
  rig.Path.SetDefaultTarget(-1);
  rig.Path.Clients().AddClient(IPv4Of("10.99.0.5"), 0, EngineTunnel);
  rig.Path.Clients().AddClient(IPv4Of("10.99.0.6"), 12, EngineTunnel);
  uint16_t port = 4000;
  auto send = [&](const char* Destination, uint16_t Segment)
  {
    const size_t before = rig.Engine.Queued.size();
    rig.FromLAN(IPv4(17, "192.168.1.5", Destination, UDP(port++, 53)), Segment);
    return rig.Engine.Queued.size() > before;
  };
  struct TCase
  {
    const char* Destination;
    uint16_t Segment;
    bool Routed;
  };
  const TCase cases[] = {
      {"10.99.0.5", 0, true},  // by address
      {"10.99.0.5", 7, true},  // a segment the client is not in falls back to segment 0
      {"10.99.0.6", 12, true}, // address and segment
      {"10.99.0.6", 0, true},  // untagged: by address alone
      {"10.99.0.6", 7, false}, // neither (address, 7) nor (address, 0)
      {"10.99.0.9", 0, false}, // no client: the default target, which drops
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.Routed, send(c.Destination, c.Segment)) << c.Destination << " segment " << c.Segment;

  // A client whose group is gone is not found: its address falls to the default.
  rig.Engine.Connected = false;
  EXPECT_FALSE(send("10.99.0.5", 0));
  EXPECT_EQ(3, rig.Path.Ingress().Released(irV4Refused));
}

} // namespace
} // namespace corvalin::test
