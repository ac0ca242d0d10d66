/*
 * Drives TARPResolver and the cache in front of it against a fake system that plays the kernel's
 * ARP table and keeps the frames sent, so requests can be compared byte for byte. A lookup the
 * cache cannot answer itself goes on to the resolver, which asks the fake kernel and sends a
 * request. The fixture covers that path; the free-standing tests build a resolver of their own,
 * most of them with a tick counter. Time stands still until a test adds to that counter, so limits
 * are tried one tick early and then exactly on time.
 */
#include "routingcore/arpresolver.h"

#include "tests/routingcore/fakearpsystem.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace corvalin::test
{
namespace
{

// The ARP frame as the wire carries it, written out field by field.
std::vector<uint8_t> ExpectedFrame(const std::vector<uint8_t>& EthernetDestination, uint16_t Operation,
                                   const std::vector<uint8_t>& SenderMAC, std::vector<uint8_t> SenderIP,
                                   const std::vector<uint8_t>& TargetMAC, std::vector<uint8_t> TargetIP)
{
  // The result is 42 bytes: 14 of Ethernet header and 28 of ARP. The Ethernet destination and the
  // ARP target MAC are separate parameters because they can differ: a request for a known host is
  // still broadcast but names that host's MAC inside.
  std::vector<uint8_t> f = EthernetDestination;
  f.insert(f.end(), SenderMAC.begin(), SenderMAC.end());
  // Only the low byte of Operation is written and the high one is fixed at 0, which is enough for
  // the two values used here, 1 for a request and 2 for a reply.
  f.insert(f.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0, uint8_t(Operation)});
  f.insert(f.end(), SenderMAC.begin(), SenderMAC.end());
  f.insert(f.end(), SenderIP.begin(), SenderIP.end());
  f.insert(f.end(), TargetMAC.begin(), TargetMAC.end());
  f.insert(f.end(), TargetIP.begin(), TargetIP.end());
  return f;
}

const std::vector<uint8_t> Own = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
const std::vector<uint8_t> Broadcast(6, 0xFF);
const std::vector<uint8_t> Zero(6, 0);

class ARPResolverTest : public ::testing::Test
{
protected:
  // This already opens eth0 once, which the count of opens in the failed send test includes.
  void SetUp() override { FResolver.AddInterface("eth0"); }

  // The order of these members matters: the resolver is built on the system, and the cache on the
  // resolver and the tick, so each must be constructed before its user and destroyed after it.
  TFakeARPSystem FSystem;
  TARPResolver FResolver{FSystem};
  // One tick is 100 ms, as 20 ticks make the 2 s of the tests below and 1200 ticks the 120 s.
  std::atomic<uint32_t> FTick{1000};
  TMinimalARPCache FCache{"eth0", FResolver, FTick};
};

TEST_F(ARPResolverTest, KnownAddressIsRefreshedAndCachedForTwoSeconds)
{
  FSystem.Kernel[IPv4Of("192.168.1.20")] = MACOf(0x20);
  TMACAddress mac{};
  ASSERT_TRUE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  EXPECT_EQ(MACOf(0x20), mac);
  ASSERT_EQ(1u, FSystem.Sent.size());
  // The address is known, yet a request goes out on the first lookup. It is broadcast, with the
  // MAC from the kernel in the target field instead of zeros.
  EXPECT_EQ(ExpectedFrame(Broadcast, 1, Own, {192, 168, 1, 1}, {2, 0, 0, 0, 0, 0x20}, {192, 168, 1, 20}),
            FSystem.Sent[0]);

  // The entry was confirmed at tick 1000. At 1019 it is 19 ticks old and answered from the cache;
  // at 1020 it reaches 20 ticks and the resolver is asked again.
  FTick += 19;
  EXPECT_TRUE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  EXPECT_EQ(1u, FSystem.Sent.size()) << "fresh for 2 s: no request";
  FTick += 1;
  EXPECT_TRUE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  EXPECT_EQ(2u, FSystem.Sent.size()) << "after 2 s: asked again";
}

TEST_F(ARPResolverTest, UnknownAddressSendsOneZeroTargetRequestAndCachesNothing)
{
  TMACAddress mac{};
  EXPECT_FALSE(FCache.Lookup(IPv4Of("192.168.1.30"), mac));
  ASSERT_EQ(1u, FSystem.Sent.size());
  EXPECT_EQ(ExpectedFrame(Broadcast, 1, Own, {192, 168, 1, 1}, Zero, {192, 168, 1, 30}), FSystem.Sent[0]);
  // A failed lookup must leave no entry, in contrast to an address that was once known and then
  // lost, which keeps its place.
  EXPECT_EQ(0, FCache.Count());
}

TEST_F(ARPResolverTest, LostEntryStaysInvalidAndIsRetriedOnEveryLookup)
{
  FSystem.Kernel[IPv4Of("192.168.1.20")] = MACOf(0x20);
  TMACAddress mac{};
  ASSERT_TRUE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  FSystem.Kernel.clear();
  // Twenty ticks end the entry's freshness. Without them the cache would answer on its own and
  // never notice that the kernel has lost the address.
  FTick += 20;
  EXPECT_FALSE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  EXPECT_FALSE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  // The entry is kept but invalid. The kernel was asked once for the good lookup and once for each
  // of the two failed ones, so no freshness period holds back a retry.
  EXPECT_EQ(1, FCache.Count());
  EXPECT_EQ(3u, FSystem.Asked.size()) << "every lookup of an invalid entry asks the kernel";
  FSystem.Kernel[IPv4Of("192.168.1.20")] = MACOf(0x21);
  EXPECT_TRUE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  EXPECT_EQ(MACOf(0x21), mac);
}

TEST_F(ARPResolverTest, EntryUnusedFor120SecondsGoesOnTheNextLookup)
{
  FSystem.Kernel[IPv4Of("192.168.1.20")] = MACOf(0x20);
  FSystem.Kernel[IPv4Of("192.168.1.21")] = MACOf(0x21);
  TMACAddress mac{};
  ASSERT_TRUE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  // The lookup at tick 2199 finds the first entry unused for 1199 ticks and keeps it. At 2200 it
  // has reached 1200 and goes, while the second, used one tick before, stays.
  FTick += 1199;
  ASSERT_TRUE(FCache.Lookup(IPv4Of("192.168.1.21"), mac));
  EXPECT_EQ(2, FCache.Count());
  FTick += 1;
  // The lookup that drops the old entry is for another address, one that is still fresh, so the
  // clearing does not depend on a miss or on the dropped address being asked for.
  ASSERT_TRUE(FCache.Lookup(IPv4Of("192.168.1.21"), mac));
  EXPECT_EQ(1, FCache.Count());
}

TEST_F(ARPResolverTest, FailedSendReopensAndSendsOnceMore)
{
  FSystem.FailSends = 1;
  TMACAddress mac{};
  // The result is ignored, as the kernel does not know the address anyway. What counts is that the
  // first send fails, the handle is opened a second time and exactly one frame gets out.
  FCache.Lookup(IPv4Of("192.168.1.40"), mac);
  EXPECT_EQ(1u, FSystem.Sent.size());
  EXPECT_EQ(2, FSystem.Opens);
}

TEST_F(ARPResolverTest, GratuitousARPSendsFourAnnouncements)
{
  FResolver.SendGratuitousARP("eth0", IPv4Of("192.168.1.1"));
  const std::vector<uint8_t> ip = {192, 168, 1, 1};
  ASSERT_EQ(4u, FSystem.Sent.size());
  // The four frames are a request and a reply, each once with broadcast and once with zeros as
  // both Ethernet destination and target MAC. Sender and target IP are the same address in all of
  // them, and the order is part of the check.
  EXPECT_EQ(ExpectedFrame(Broadcast, 1, Own, ip, Broadcast, ip), FSystem.Sent[0]);
  EXPECT_EQ(ExpectedFrame(Zero, 1, Own, ip, Zero, ip), FSystem.Sent[1]);
  EXPECT_EQ(ExpectedFrame(Broadcast, 2, Own, ip, Broadcast, ip), FSystem.Sent[2]);
  EXPECT_EQ(ExpectedFrame(Zero, 2, Own, ip, Zero, ip), FSystem.Sent[3]);
}

TEST_F(ARPResolverTest, SendRequestTellsWhetherAFrameWentOut)
{
  EXPECT_TRUE(FResolver.SendRequest("eth0", IPv4Of("192.168.1.1")));
  ASSERT_EQ(1u, FSystem.Sent.size());
  EXPECT_EQ(ExpectedFrame(Broadcast, 1, Own, {192, 168, 1, 1}, Zero, {192, 168, 1, 1}), FSystem.Sent[0]);
  // A VLAN device this kernel cannot make: known to the resolver, no handle.
  FResolver.AddInterface("eth0.5");
  EXPECT_FALSE(FResolver.SendRequest("eth0.5", IPv4Of("10.5.0.1")));
  EXPECT_FALSE(FResolver.SendRequest("eth9", IPv4Of("10.5.0.1")));
  EXPECT_EQ(1u, FSystem.Sent.size());
}

TEST_F(ARPResolverTest, UnknownInterfaceAndInterfaceWithoutAddress)
{
  TCaptureLog log;
  FResolver.SendGratuitousARP("eth9", IPv4Of("10.0.0.1"));
  // Only the interface that was never added is logged. One that was added but has no handle stays
  // silent, which the empty log further down proves.
  EXPECT_TRUE(log.Contains("Raw ARP Handle does not exist for interface: eth9"));
  TMACAddress mac{};
  EXPECT_FALSE(FResolver.Resolve("eth9", IPv4Of("10.0.0.1"), mac));

  log.Clear();
  FResolver.AddInterface("eth1"); // no IPv4 address: no handle
  FResolver.SendGratuitousARP("eth1", IPv4Of("10.0.0.1"));
  EXPECT_FALSE(FResolver.Resolve("eth1", IPv4Of("10.0.0.2"), mac));
  EXPECT_TRUE(FSystem.Sent.empty());
  EXPECT_TRUE(log.Messages().empty());

  FResolver.RemoveInterface("eth0");
  EXPECT_FALSE(FResolver.HasInterface("eth0"));
  FResolver.RemoveInterface("eth0"); // unknown: nothing
}

// A request tagged into VLAN 5 from Own and SenderIP, padded to 64 bytes.
std::vector<uint8_t> ExpectedTaggedRequest(const std::vector<uint8_t>& SenderIP,
                                           const std::vector<uint8_t>& TargetMAC,
                                           const std::vector<uint8_t>& TargetIP)
{
  std::vector<uint8_t> plain = ExpectedFrame(Broadcast, 1, Own, SenderIP, TargetMAC, TargetIP);
  // The tag goes in after the two MAC addresses, at offset 12, and pushes the ARP type and body
  // back by four bytes. That makes 46 bytes, so 18 zeros follow up to 64.
  std::vector<uint8_t> f(plain.begin(), plain.begin() + 12);
  f.insert(f.end(), {0x81, 0x00, 0x00, 0x05});
  f.insert(f.end(), plain.begin() + 12, plain.end());
  f.resize(TaggedARPFrameLength, 0);
  return f;
}

TEST(ARPResolverVLAN, AVLANWithoutItsDeviceAsksTaggedOnTheParentAndKeepsTheAnswersItAskedFor)
{
  TFakeARPSystem system;
  std::atomic<uint32_t> tick{1000};
  TARPResolver resolver{system, &tick};
  TCaptureLog log;
  // The fake has no device eth0.5, and eth0 itself is not added to the resolver until the end of
  // this test. The tagged path therefore needs only the parent in the system, and takes the sender
  // IP from the address given here.
  resolver.AddInterface("eth0.5", IPv4Of("10.5.0.254"));
  EXPECT_EQ(5, resolver.TaggedVLAN("eth0.5"));
  EXPECT_TRUE(log.Contains("No device eth0.5: ARP requests into VLAN 5 go out tagged on eth0"));

  TMACAddress mac{};
  EXPECT_FALSE(resolver.Resolve("eth0.5", IPv4Of("10.5.0.7"), mac));
  ASSERT_EQ(1u, system.Sent.size());
  EXPECT_EQ(ExpectedTaggedRequest({10, 5, 0, 254}, Zero, {10, 5, 0, 7}), system.Sent[0]);
  EXPECT_TRUE(system.Asked.empty()) << "no kernel table behind a missing device";

  // Only answers for addresses it asked for are kept, and never in the kernel.
  EXPECT_FALSE(resolver.SetKernelEntry("eth0.5", IPv4Of("10.5.0.9"), MACOf(9)));
  EXPECT_FALSE(resolver.LearnTaggedAnswer("eth0.5", IPv4Of("10.5.0.9"), MACOf(9)));
  // This must come after the refused answer for the same address, because resolving it counts as
  // asking, and from then on an answer would be accepted.
  EXPECT_FALSE(resolver.Resolve("eth0.5", IPv4Of("10.5.0.9"), mac));
  EXPECT_TRUE(resolver.LearnTaggedAnswer("eth0.5", IPv4Of("10.5.0.7"), MACOf(7)));
  EXPECT_TRUE(system.Written.empty());
  system.Sent.clear();
  ASSERT_TRUE(resolver.Resolve("eth0.5", IPv4Of("10.5.0.7"), mac));
  EXPECT_EQ(MACOf(7), mac);
  const TMACAddress answered = MACOf(7);
  // Once the answer is learned, the next request carries it as target MAC, just as it does for an
  // address the kernel knows.
  const std::vector<uint8_t> known(answered.Bytes, answered.Bytes + 6);
  ASSERT_EQ(1u, system.Sent.size());
  EXPECT_EQ(ExpectedTaggedRequest({10, 5, 0, 254}, known, {10, 5, 0, 7}), system.Sent[0]);

  // Unconfirmed for 60 s: no longer given, until the next answer.
  tick += TARPResolver::TaggedAnswerTicks - 1;
  // This lookup succeeds and sends a request, but does not extend the answer's life: one tick
  // later it has reached its limit and is refused. Only an answer renews it.
  EXPECT_TRUE(resolver.Resolve("eth0.5", IPv4Of("10.5.0.7"), mac));
  tick += 1;
  EXPECT_FALSE(resolver.Resolve("eth0.5", IPv4Of("10.5.0.7"), mac));
  // For a tagged VLAN this call stores the answer in the resolver's own table. It is accepted
  // because the lookups above asked for the address.
  EXPECT_TRUE(resolver.SetKernelEntry("eth0.5", IPv4Of("10.5.0.7"), MACOf(8)));
  ASSERT_TRUE(resolver.Resolve("eth0.5", IPv4Of("10.5.0.7"), mac));
  EXPECT_EQ(MACOf(8), mac);

  // Announcements go out tagged as well, and the untagged port is the kernel's.
  system.Sent.clear();
  resolver.SendGratuitousARP("eth0.5", IPv4Of("10.5.0.254"));
  ASSERT_EQ(4u, system.Sent.size());
  for (const auto& frame : system.Sent)
    EXPECT_EQ((std::vector<uint8_t>{0x81, 0x00, 0x00, 0x05, 0x08, 0x06}),
              std::vector<uint8_t>(frame.begin() + 12, frame.begin() + 18));
  resolver.AddInterface("eth0");
  EXPECT_FALSE(resolver.LearnTaggedAnswer("eth0", IPv4Of("192.168.1.7"), MACOf(7)));
  ASSERT_TRUE(resolver.SendRequest("eth0", IPv4Of("192.168.1.7")));
  EXPECT_TRUE(resolver.SetKernelEntry("eth0", IPv4Of("192.168.1.7"), MACOf(7)));
  // One write in the whole test: the accepted answers for eth0.5 never reached the kernel, while
  // this one for the untagged port did.
  EXPECT_EQ(1u, system.Written.size());
}

// An ARP answer reaches the kernel's table only for an address the resolver
// asked for and the kernel did not know, within 5 s of the request: a LAN
// host answering what nobody asked cannot steer the router's traffic.
TEST(ARPResolverKernelTable, OnlyAnswersToTheResolversOwnRequestsAreWritten)
{
  TFakeARPSystem system;
  std::atomic<uint32_t> tick{1000};
  TARPResolver resolver{system, &tick};
  resolver.AddInterface("eth0");
  // The kernel knows this address, so resolving it does not open the door for an answer, although
  // .30 and .40 do get one.
  system.Kernel[IPv4Of("192.168.1.20")] = MACOf(0x20);
  TMACAddress mac{};
  ASSERT_FALSE(resolver.Resolve("eth0", IPv4Of("192.168.1.30"), mac));
  ASSERT_TRUE(resolver.Resolve("eth0", IPv4Of("192.168.1.20"), mac));
  ASSERT_TRUE(resolver.SendRequest("eth0", IPv4Of("192.168.1.40")));
  // The requests were made at tick 1000, so the table below runs on the last tick on which their
  // answers are still accepted.
  tick += TARPResolver::AskedAnswerTicks - 1;
  struct TCase
  {
    const char* Name;
    const char* Interface;
    const char* Address;
    bool Written;
  };
  const TCase cases[] = {
      {"nobody asked", "eth0", "192.168.1.99", false},
      {"asked, the kernel did not know it", "eth0", "192.168.1.30", true},
      {"asked by a plain request", "eth0", "192.168.1.40", true},
      {"the kernel knew it and follows the answers itself", "eth0", "192.168.1.20", false},
      {"an interface the resolver does not have", "eth1", "192.168.1.30", false},
  };
  for (const auto& c : cases)
  {
    const size_t before = system.Written.size();
    EXPECT_EQ(c.Written, resolver.SetKernelEntry(c.Interface, IPv4Of(c.Address), MACOf(0x77))) << c.Name;
    // The return value and the kernel write must agree: a refused answer leaves the number of
    // writes as it was.
    EXPECT_EQ(before + (c.Written ? 1 : 0), system.Written.size()) << c.Name;
  }
  tick += 1;
  EXPECT_FALSE(resolver.SetKernelEntry("eth0", IPv4Of("192.168.1.30"), MACOf(0x78)))
      << "5 s after the request its answer is late";

  // Bounded: the requests beyond the limit replace the oldest.
  ASSERT_TRUE(resolver.SendRequest("eth0", IPv4Of("10.0.0.1")));
  tick += 1;
  for (uint32_t i = 0; i < TARPResolver::MaxAskedAddresses; ++i)
    resolver.SendRequest("eth0", htonl(0x0B000000u + i));
  EXPECT_FALSE(resolver.SetKernelEntry("eth0", IPv4Of("10.0.0.1"), MACOf(1))) << "forgotten when full";
  EXPECT_TRUE(resolver.SetKernelEntry("eth0", htonl(0x0B000000u + 3), MACOf(3)));
}

TEST(ARPResolverVLAN, TheTaggedTableIsBoundedAndTheLeastRecentlyUsedGoes)
{
  TFakeARPSystem system;
  std::atomic<uint32_t> tick{1000};
  TARPResolver resolver{system, &tick};
  resolver.AddInterface("eth0.5", IPv4Of("10.5.0.254"));
  TMACAddress mac{};
  const uint32_t first = IPv4Of("10.5.0.0");
  // Both values are in network byte order. The last two bytes of the first address are zero, so
  // adding an index below 65536 cannot carry: index 258 gives 10.5.1.2.
  auto address = [&](uint32_t I) { return first + htonl(I); };
  // The loop runs to the limit inclusive and so asks for one address too many. The tick moves
  // after each, which gives every address its own time of use and makes index 0 the oldest.
  // Unanswered addresses take up room too.
  for (uint32_t i = 0; i <= TARPResolver::MaxTaggedAnswers; ++i)
  {
    resolver.Resolve("eth0.5", address(i), mac);
    ++tick;
  }
  EXPECT_FALSE(resolver.LearnTaggedAnswer("eth0.5", address(0), MACOf(1))) << "made room";
  EXPECT_TRUE(resolver.LearnTaggedAnswer("eth0.5", address(1), MACOf(1)));
  EXPECT_TRUE(resolver.LearnTaggedAnswer("eth0.5", address(TARPResolver::MaxTaggedAnswers), MACOf(1)));
}

TEST(ARPResolverVLAN, OnlyAMissingVLANDeviceWithAnAddressIsTagged)
{
  TFakeARPSystem system;
  system.InterfaceIPv4["eth0.6"] = IPv4Of("10.6.0.254");
  TARPResolver resolver{system};
  struct TCase
  {
    const char* Name;
    uint32_t OwnAddress;
    // 0 means the interface is not served by tagging. The cases show the accepted range to be 1 to
    // 4094, with both neighbours refused.
    uint16_t VLAN;
  } Cases[] = {
      {"eth0.5", IPv4Of("10.5.0.254"), 5},
      {"eth0.4094", IPv4Of("10.7.0.254"), 4094},
      {"eth0.6", IPv4Of("10.6.0.254"), 0}, // the kernel's device
      {"eth0.8", 0, 0},                    // no address of the router there
      {"eth0.4095", IPv4Of("10.9.0.254"), 0},
      {"eth0.0", IPv4Of("10.9.0.254"), 0},
      {"eth0.x1", IPv4Of("10.9.0.254"), 0},
      {"eth9", IPv4Of("10.9.0.254"), 0},
      {"eth9.5", IPv4Of("10.9.0.254"), 0}, // no parent either
  };
  for (const TCase& Case : Cases)
  {
    resolver.AddInterface(Case.Name, Case.OwnAddress);
    EXPECT_EQ(Case.VLAN, resolver.TaggedVLAN(Case.Name)) << Case.Name;
  }
  // Gone and back with its device: the kernel's again.
  resolver.RemoveInterface("eth0.5");
  system.InterfaceIPv4["eth0.5"] = IPv4Of("10.5.0.254");
  resolver.AddInterface("eth0.5", IPv4Of("10.5.0.254"));
  EXPECT_EQ(0, resolver.TaggedVLAN("eth0.5"));
  // This VLAN is tagged, but nobody asked for the address, so its answer is refused like any
  // other.
  EXPECT_FALSE(resolver.LearnTaggedAnswer("eth0.4094", IPv4Of("10.7.0.1"), MACOf(1)));
}

} // namespace
} // namespace corvalin::test
