/*
 * Checks the route block wire format and the exchange that batches routes for each target. The
 * RouteDataBlock tests build raw bytes, pass them through CheckRouteDataBlock and read entries
 * from the resulting view. The fixture tests queue routes, advance a manual clock, run
 * Housekeeping and pop the packets from the registry's outgoing queue. The receiving direction
 * runs from a registry dispatch through ReceiveRouteBlocks to the handlers. An exchange has to be
 * constructed before registration closes; the last test shows what remains of one that comes too
 * late.
 */
#include "bonding/tunnelmessageprotocols.h"
#include "dynamicrouting/routedatablock.h"
#include "dynamicrouting/zebrainternalmessages.h"
#include "routingcore/flowkey.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/packetpools.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// EntryBytes is independent of Count, so a test can announce three entries and supply bytes for
// two. The head holds the count at offset 0 and the version at offset 4; the bytes behind it start
// as zeros.
std::vector<uint8_t> ExchangeBlock(uint32_t Count, uint32_t Version, uint32_t EntryBytes)
{
  // The zero fill matters to tests that copy only some entry bytes in.
  std::vector<uint8_t> Out(RouteBlockHeadSize + EntryBytes, 0);
  std::memcpy(Out.data(), &Count, 4); // the test machine is little-endian
  std::memcpy(Out.data() + 4, &Version, 4);
  return Out;
}

TZebraRoute ExchangeRoute(const char* Network, uint16_t PrefixLength, uint32_t Metric = 0,
                          uint16_t VLANID = 0)
{
  TZebraRoute Route{};
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. A bad network
  // text fails the test but the route is still returned.
  EXPECT_TRUE(StrToAddress(Network, Route.Network)) << Network;
  Route.PrefixLength = PrefixLength;
  Route.Metric = Metric;
  Route.Distance = 110;
  Route.VLANID = VLANID;
  Route.Distributed = ZebraDistributed;
  return Route;
}

TEST(RouteDataBlock, ChecksOfTheHeadAgainstThePayload)
{
  // Each case pairs an announced count with a number of bytes really present behind the head.
  struct TCase
  {
    const char* Name;
    uint8_t Subtype;
    uint32_t Count, Version, EntryBytes;
    TRouteBlockCheck Expected;
  };
  // Entry sizes follow from family and version: IPv4 takes 16 bytes in version 2 and 8 before it,
  // IPv6 takes 32 in version 2 and 24 in version 1. Three IPv4 version 2 entries need 48 bytes, so
  // 34 are refused; two IPv6 ones need 64, so 63 miss by a single byte.
  const TCase Cases[] = {
      {"ipv4 v2 fits", rbIPv4Add, 3, 2, 48, rcAccepted},
      {"ipv4 v2 short by one entry", rbIPv4Add, 3, 2, 34, rcInvalidSize},
      {"ipv4 v1 eight-byte entries", rbIPv4Delete, 3, 1, 24, rcAccepted},
      {"ipv4 v0 eight-byte entries", rbIPv4Add, 2, 0, 16, rcAccepted},
      {"ipv6 v1 24-byte entries", rbIPv6Add, 2, 1, 48, rcAccepted},
      {"ipv6 v2 short", rbIPv6Delete, 2, 2, 63, rcInvalidSize},
      {"ipv6 v0 refused", rbIPv6Add, 1, 0, 8, rcNoIPv6Entries},
      {"version 3", rbIPv4Add, 0, 3, 0, rcNewerVersion},
      {"version far above", rbIPv4Add, 0, 0xFFFFFFFF, 0, rcNewerVersion},
      {"subtype 0", 0, 0, 2, 0, rcUnknownSubtype},
      {"subtype 7", 7, 0, 2, 0, rcUnknownSubtype},
      // 2^28 x 16 is 2^32: zero in 32 bits, far beyond the payload in 64.
      {"count times size wraps 32 bits", rbIPv4Add, 0x10000000, 2, 16, rcInvalidSize},
      {"count 2^32-1", rbIPv6Add, 0xFFFFFFFF, 2, 32, rcInvalidSize},
      {"empty block", rbIPv4Add, 0, 2, 0, rcAccepted},
  };
  for (const TCase& C : Cases)
  {
    const auto Bytes = ExchangeBlock(C.Count, C.Version, C.EntryBytes);
    const TRouteBlockView Block = CheckRouteDataBlock(C.Subtype, Bytes.data(), uint32_t(Bytes.size()));
    EXPECT_EQ(Block.Check, C.Expected) << C.Name;
    if (Block.Check == rcAccepted)
    {
      // The product is taken in 64 bits so that this bound cannot wrap itself.
      EXPECT_LE(uint64_t{Block.Count} * Block.EntrySize + RouteBlockHeadSize, Bytes.size()) << C.Name;
      TRouteBlockEntry Entry{};
      // Index Count is the first one past the end and must be refused; for the empty block that is
      // index 0.
      EXPECT_FALSE(ReadRouteBlockEntry(Block, Block.Count, Entry)) << C.Name;
    }
  }
  // The buffer holds a complete head each time and only the stated length shrinks, from 7 bytes
  // downwards to 0 in the cases covered, so the refusal must come from the length and not from the
  // content.
  for (uint32_t Length = 0; Length < RouteBlockHeadSize; ++Length)
  {
    const auto Bytes = ExchangeBlock(0, 2, 0);
    EXPECT_EQ(CheckRouteDataBlock(rbIPv4Add, Bytes.data(), Length).Check, rcTooShort) << Length;
  }
}

TEST(RouteDataBlock, EntriesOfEveryVersionAndTheirPrefixBounds)
{
  // Version 1, IPv4: network, prefix length, VLAN id.
  auto V1 = ExchangeBlock(2, 1, 16);
  // Bytes 4 and 5 are the prefix length, 24, and bytes 6 and 7 the VLAN id, 3, both little-endian.
  const uint8_t First[8] = {192, 168, 10, 0, 24, 0, 3, 0};
  const uint8_t Second[8] = {10, 0, 0, 0, 33, 0, 0, 0};
  std::memcpy(V1.data() + 8, First, 8);
  std::memcpy(V1.data() + 16, Second, 8);
  TRouteBlockView Block = CheckRouteDataBlock(rbIPv4Add, V1.data(), uint32_t(V1.size()));
  // Accepted in spite of the /33 in the second entry: the head check compares sizes only, and
  // prefix bounds are tested when an entry is read.
  ASSERT_EQ(Block.Check, rcAccepted);
  TRouteBlockEntry Entry{};
  ASSERT_TRUE(ReadRouteBlockEntry(Block, 0, Entry));
  EXPECT_EQ(AddressToStr(Entry.Network), "192.168.10.0");
  EXPECT_EQ(Entry.PrefixLength, 24);
  EXPECT_EQ(Entry.VLANID, 3);
  EXPECT_EQ(Entry.Metric, 0u);
  EXPECT_FALSE(ReadRouteBlockEntry(Block, 1, Entry)) << "a /33 is refused";

  // Version 0 carries no VLAN id even where the bytes hold one.
  V1[4] = 0;
  // Byte 4 is the low byte of the version, which is now 0. Entries keep their 8 bytes, so the same
  // payload still fits, but the view has to be made anew to carry the new version.
  Block = CheckRouteDataBlock(rbIPv4Add, V1.data(), uint32_t(V1.size()));
  ASSERT_TRUE(ReadRouteBlockEntry(Block, 0, Entry));
  EXPECT_EQ(Entry.VLANID, 0);

  // Version 2 round trip, both families.
  for (const auto& Route : {ExchangeRoute("10.1.0.0", 16, 20, 7), ExchangeRoute("2001:db8:5::", 48, 9, 2)})
  {
    // 32 bytes leave room for the larger, IPv6 entry. The writer returns what it used, and the
    // resize below cuts the block to exactly one entry.
    auto V2 = ExchangeBlock(1, 2, 32);
    const uint32_t Size = WriteRouteBlockEntry(Route, V2.data() + 8);
    WriteRouteBlockHead(V2.data(), 1);
    V2.resize(8 + Size);
    const bool IPv6 = !IsIPv4ZebraRoute(Route);
    Block = CheckRouteDataBlock(IPv6 ? rbIPv6Add : rbIPv4Add, V2.data(), uint32_t(V2.size()));
    ASSERT_EQ(Block.Check, rcAccepted);
    ASSERT_TRUE(ReadRouteBlockEntry(Block, 0, Entry));
    EXPECT_EQ(Entry.Network, Route.Network);
    EXPECT_EQ(Entry.PrefixLength, Route.PrefixLength);
    EXPECT_EQ(Entry.VLANID, Route.VLANID);
    EXPECT_EQ(Entry.Metric, IPv6 ? 0u : Route.Metric) << "IPv6 metrics are written, not read";
    EXPECT_EQ(Entry.Distance, IPv6 ? 0 : Route.Distance);
    // The view still reads V2's storage, so the changed byte takes effect without another check.
    // Offset 16 in the entry lies right behind the 16 network bytes, and 129 is one more than IPv6
    // allows.
    V2[8 + 16] = 129; // IPv6 prefix length; for IPv4 a metric byte, harmless
    if (IPv6)
    {
      EXPECT_FALSE(ReadRouteBlockEntry(Block, 0, Entry));
    }
  }
}

// Member order matters: the registry is built on the pools and the exchange on the registry, so
// each is constructed after what it uses and destroyed before it. The clock starts at 100000 ms
// and moves only when a test advances it.
struct RouteExchangeTest : ::testing::Test
{
  test::TCaptureLog Log;
  TManualClock Clock{100000};
  TPacketMemoryCacheManagers Pools{8, 64};
  TTunnelMessageProtocolManager Registry{&Pools, Clock};
  TZebraInternalMessages Exchange{&Registry, Clock};

  // The routing core keeps the reserves filled; here the test does.
  void SetUp() override
  {
    Pools.FillSpareQueue(RouteTargetBlockBytes, 8);
    // The burst test lets 1000 packets of 8 bytes pile up between two drains; 1100 spares cover
    // them.
    Pools.FillSpareQueue(8, 1100);
  }
  // Room for a full block together with its head.
  static constexpr uint32_t RouteTargetBlockBytes = TRouteMessagesBuffer::BlockCapacity + RouteBlockHeadSize;

  // Owns a copy of the payload, because the packet goes back to the pool before the test looks at
  // it.
  struct TSentBlock
  {
    uint8_t Subtype;
    int32_t Target;
    uint32_t Count;
    std::vector<uint8_t> Payload;
  };

  // Empties the outgoing queue in order. Every packet on the way must pass the receiver's own
  // check, carry the current version and end exactly with its last entry, so the tests that call
  // this need not repeat it.
  std::vector<TSentBlock> TakeSent()
  {
    std::vector<TSentBlock> Out;
    auto& Queue = Registry.FindProtocol(DynamicRoutingProtocolID)->Outgoing();
    while (auto* P = static_cast<TPacketBuffer*>(Queue.Pop()))
    {
      // The target travels in the packet's hash. Count stays 0 until the check below has read it
      // from the head.
      TSentBlock Block{P->MessageSubtype, FlowKeyTargetID(P->Hash), 0, {P->Payload, P->Payload + P->Size}};
      const TRouteBlockView View = CheckRouteDataBlock(P->MessageSubtype, P->Payload, P->Size);
      EXPECT_EQ(View.Check, rcAccepted);
      EXPECT_EQ(View.Version, RouteBlockVersion);
      EXPECT_EQ(uint64_t{View.Count} * View.EntrySize + 8, P->Size) << "no bytes behind the entries";
      Block.Count = View.Count;
      EXPECT_EQ(P->MessageProtocol, DynamicRoutingProtocolID);
      // The packet must not be touched after this; all that is needed has been copied into Block.
      Registry.ReleaseMessagePacket(P);
      Out.push_back(std::move(Block));
    }
    return Out;
  }

  // A received message as the routing core hands it over.
  void Receive(uint8_t Subtype, int32_t Source, const std::vector<uint8_t>& Payload)
  {
    // A failing ASSERT leaves only this helper, and the calling test goes on.
    TPacketBuffer* P = Registry.AllocMessagePacket(uint32_t(Payload.size()));
    ASSERT_NE(P, nullptr);
    ASSERT_TRUE(Registry.PrepareMessagePacket(P, uint32_t(Payload.size()), DynamicRoutingProtocolID, Subtype,
                                              Source));
    std::memcpy(P->Payload, Payload.data(), Payload.size());
    // The fixture's constructor has already registered the exchange, so registration can close
    // here, ahead of the dispatch. Later calls simply close it again.
    Registry.CloseRegistration();
    ASSERT_TRUE(Registry.DispatchMessage(DynamicRoutingProtocolID, P));
  }
};

TEST_F(RouteExchangeTest, BurstFillsOneFullBlockAndTheRestLeavesASecondLater)
{
  for (uint32_t i = 0; i < 3000; ++i)
  {
    TZebraRoute Route = ExchangeRoute("10.0.0.0", 24);
    SetZebraIPv4Value(Route.Network, htonl(0x0A000000u + (i << 8)));
    Exchange.QueueRouteAdd(Route, 7);
  }
  Exchange.Housekeeping();
  auto Sent = TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  // Of the 3000 routes 2047 fill one block of 8 + 2047 x 16 = 32760 bytes; the other 953 wait for
  // time to pass.
  EXPECT_EQ(Sent[0].Count, 2047u);
  EXPECT_EQ(Sent[0].Subtype, rbIPv4Add);
  EXPECT_EQ(Sent[0].Target, 7);
  EXPECT_EQ(Sent[0].Payload.size(), 8u + 2047 * 16);

  // One millisecond short of the second nothing may leave; the next millisecond makes the rest
  // due.
  Clock.Advance(999);
  Exchange.Housekeeping();
  EXPECT_TRUE(TakeSent().empty());
  Clock.Advance(1);
  Exchange.Housekeeping();
  Sent = TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Count, 953u);
  // The last entry is the 3000th route: order kept across the blocks.
  const uint8_t* Last = Sent[0].Payload.data() + 8 + 952 * 16;
  // Entry 952 counted from 0 is the last of 953. 2999 is 0x0BB7, so the second byte is 11 and the
  // third 183.
  EXPECT_EQ(Last[1], (2999 >> 8) & 0xFF);
  EXPECT_EQ(Last[2], 2999 & 0xFF);
}

// Adds and deletes travel in separate blocks, so a delete must push out the adds queued before it,
// and the other way round. Otherwise the receiver could end up without a route that was added
// last. The other family is independent and may wait.
TEST_F(RouteExchangeTest, AddsAndDeletesOfOneFamilyKeepTheirOrder)
{
  const TZebraRoute A = ExchangeRoute("10.1.0.0", 16, 20);
  const TZebraRoute V6 = ExchangeRoute("2001:db8::", 32, 5);
  Exchange.QueueRouteAdd(A, 3);
  Exchange.QueueRouteAdd(V6, 3);
  Exchange.QueueRouteDelete(A, 3);
  Exchange.QueueRouteAdd(A, 3);
  // A full second makes the buffers still holding routes due.
  Clock.Advance(1000);
  Exchange.Housekeeping();
  const auto Sent = TakeSent();
  std::vector<uint8_t> Subtypes;
  for (const auto& B : Sent)
  {
    Subtypes.push_back(B.Subtype);
    EXPECT_EQ(B.Count, 1u);
    EXPECT_EQ(B.Target, 3);
  }
  // The first add leaves with the delete; the IPv6 add and the last IPv4
  // add leave with the housekeeping, IPv4 adds first.
  EXPECT_EQ(Subtypes, (std::vector<uint8_t>{rbIPv4Add, rbIPv4Delete, rbIPv4Add, rbIPv6Add}));
}

TEST_F(RouteExchangeTest, LoneEntryAfterAQuietSecondLeavesAtOnce)
{
  Exchange.QueueRouteAdd(ExchangeRoute("10.1.0.0", 16), 3);
  EXPECT_TRUE(TakeSent().empty()) << "a fresh buffer waits for more";
  Clock.Advance(1000);
  Exchange.Housekeeping();
  EXPECT_EQ(TakeSent().size(), 1u);
  Clock.Advance(1500);
  // 1500 ms have passed since the last block left, so queueing sends the entry itself; no
  // Housekeeping call follows.
  Exchange.QueueRouteAdd(ExchangeRoute("10.2.0.0", 16), 3);
  EXPECT_EQ(TakeSent().size(), 1u);
}

TEST_F(RouteExchangeTest, IdleTargetLosesItsBuffersAfterThirtySeconds)
{
  Exchange.QueueRouteAdd(ExchangeRoute("10.1.0.0", 16), 3);
  Clock.Advance(10000);
  Exchange.QueueRouteAdd(ExchangeRoute("10.2.0.0", 16), 4);
  EXPECT_EQ(Exchange.TargetBufferCount(), 2);
  // Target 3 was last used at 100000 and target 4 at 110000. The clock now reads 129999, which
  // leaves target 3 one millisecond short of its thirty seconds.
  Clock.Advance(19999);
  Exchange.Housekeeping();
  EXPECT_EQ(Exchange.TargetBufferCount(), 2);
  // At 130000 target 3 goes and target 4, idle for 20 seconds, stays. The Housekeeping a
  // millisecond earlier did not renew target 3: idle time runs from the last queued route.
  Clock.Advance(1);
  Exchange.Housekeeping();
  EXPECT_EQ(Exchange.TargetBufferCount(), 1);
  Exchange.QueueRouteAdd(ExchangeRoute("10.3.0.0", 16), 3);
  EXPECT_EQ(Exchange.TargetBufferCount(), 2);
}

TEST_F(RouteExchangeTest, ReceivedBlocksReachTheirHandlerOrAreRefusedWithTheirLine)
{
  std::vector<std::string> Seen;
  // The handlers capture Seen by reference and run inside ReceiveRouteBlocks, while Seen is still
  // alive.
  Exchange.OnIPv4RoutesReceived =
      [&](uint8_t Subtype, int32_t Source, uint16_t Version, const TRouteBlockView& B)
  {
    TRouteBlockEntry Entry{};
    for (uint32_t i = 0; i < B.Count; ++i)
      if (ReadRouteBlockEntry(B, i, Entry))
        Seen.push_back(std::to_string(Subtype) + " " + std::to_string(Source) + " v" +
                       std::to_string(Version) + " " + AddressToStr(Entry.Network) + "/" +
                       std::to_string(Entry.PrefixLength));
  };
  Exchange.OnIPv6RoutesReceived = [&](uint8_t, int32_t, uint16_t, const TRouteBlockView&)
  { Seen.push_back("ipv6"); };

  auto Good = ExchangeBlock(1, 2, 16);
  WriteRouteBlockEntry(ExchangeRoute("10.9.0.0", 16), Good.data() + 8);
  Receive(rbIPv4Delete, 12, Good);
  Receive(rbIPv4Add, 12, ExchangeBlock(3, 2, 42));    // 50 bytes, 56 needed
  Receive(rbIPv4Add, 12, ExchangeBlock(0, 3, 0));     // newer version
  Receive(7, 12, ExchangeBlock(0, 2, 0));             // unknown subtype
  Receive(rbIPv6Add, 12, ExchangeBlock(1, 0, 8));     // version-0 IPv6
  Receive(rbIPv4Add, 12, std::vector<uint8_t>(5, 0)); // shorter than the head
  // Refused blocks count as well: one delivered and five dropped make six.
  EXPECT_EQ(Exchange.ReceiveRouteBlocks(0), 6);
  EXPECT_EQ(Seen, (std::vector<std::string>{"2 12 v2 10.9.0.0/16"}));

  const auto Entries = Log.Entries();
  // Compares severity and whole line, so changed wording fails too.
  auto Has = [&](TLogSeverity Severity, const std::string& Line)
  {
    for (const auto& E : Entries)
      if (E.first == Severity && E.second == Line)
        return true;
    return false;
  };
  // The two numbers are the payload size, 8 + 42 = 50, and the announced count, 3.
  EXPECT_TRUE(Has(lsCritical, "Dropped invalid RouteDataBlock due to invalid size 50 3"));
  EXPECT_TRUE(Has(lsWarning, "The remote device is using an newer Version of dynamic routing which is not "
                             "compatible! Please update this router!"));
  // Refused blocks have to leave the queue as well, or they would come up again in the next pass.
  EXPECT_EQ(Registry.FindProtocol(DynamicRoutingProtocolID)->Incoming().GetCount(), 0);
}

TEST_F(RouteExchangeTest, BurstOfBadBlocksIsBoundedInWorkAndLog)
{
  Registry.CloseRegistration();
  int32_t Dispatched = 0;
  for (int32_t i = 0; i < 100000; ++i)
  {
    TPacketBuffer* P = Registry.AllocMessagePacket(8);
    ASSERT_NE(P, nullptr);
    Registry.PrepareMessagePacket(P, 8, DynamicRoutingProtocolID, rbIPv4Add, 5);
    // Announces 1000 version 2 entries, 16000 bytes, with nothing behind the head, so the size
    // check refuses each block.
    const uint32_t Head[2] = {1000, 2};
    std::memcpy(P->Payload, Head, 8);
    if (Registry.DispatchMessage(DynamicRoutingProtocolID, P))
      ++Dispatched;
    else
      Registry.ReleaseMessagePacket(P);
    // Drains after every 1000th packet, repeating passes until one finds nothing, since a single
    // pass is limited in the blocks it takes.
    if (i % 1000 == 999)
      while (Exchange.ReceiveRouteBlocks(0) > 0)
        ;
  }
  // No dispatch was turned away, so the queue held 1000 waiting packets each time.
  EXPECT_EQ(Dispatched, 100000);
  EXPECT_LE(Exchange.ReceiveRouteBlocks(0), TZebraInternalMessages::MaxBlocksPerPass);
  EXPECT_LT(Log.Entries().size(), 100u) << "the refusals are rate-limited";
}

TEST(RouteExchange, RefusedRegistrationLeavesADeadExchange)
{
  test::TCaptureLog Log;
  TManualClock Clock;
  TPacketMemoryCacheManagers Pools{8, 16};
  TTunnelMessageProtocolManager Registry{&Pools, Clock};
  // Closed before the exchange is constructed, which is what makes its registration fail.
  Registry.CloseRegistration();
  TZebraInternalMessages Exchange{&Registry, Clock};
  EXPECT_FALSE(Exchange.Registered());
  EXPECT_TRUE(Log.Contains("Failed to register Dynamic routing protocol"));
  // Each call on the unregistered exchange must return quietly, even with a route queued and two
  // seconds gone by.
  Exchange.QueueRouteAdd(ExchangeRoute("10.1.0.0", 16), 3);
  Clock.Advance(2000);
  Exchange.Housekeeping();
  EXPECT_EQ(Exchange.ReceiveRouteBlocks(0), 0);
}

} // namespace
} // namespace corvalin
