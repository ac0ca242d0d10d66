/*
 * Exercises TZebraControl and TKernelRouteBook with the kernel, the clock and the tunnels replaced
 * by test objects. Routes come in as peer blocks, daemon table changes, LAN records or routing
 * rules; the tests then compare what reached the kernel road, the blocks queued for tunnels, the
 * log and the learnt table. Most tests call the control directly on the test thread, which works
 * because Start has not been called; those that start the thread use posted work and queued
 * packets instead. The fixture owns the shared state, and Control goes first at teardown because
 * its stop still writes to the others.
 */
#include "bonding/tunnelmessageprotocols.h"
#include "dynamicrouting/routedatablock.h"
#include "dynamicrouting/zebrakernelroutes.h"
#include "dynamicrouting/zebraroutecontrol.h"
#include "dynamicrouting/zebraroutetypes.h"
#include "dynamicrouting/zebratablesnapshots.h"
#include "routingcore/flowkey.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/packetpools.h"
#include "tests/dynamicrouting/zebrafakekernel.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// The kernel's routes as a list of "add <text>" and "del <text>" lines.
struct TRecordingKernelRoad : TKernelRouteRoad
{
  // The answer comes from AcceptAdd, and the attempt is recorded either way, so a refused add also
  // shows in Calls and counts in Adds.
  bool AddRoute(const TZebraKernelRoute& Route) override
  {
    // Raised before Calls is written, so a reader that sees 1 here cannot yet rely on Calls being
    // complete. Another thread may poll this counter but must wait for the control thread's end
    // before it reads Calls.
    ++Adds;
    Calls.push_back("add " + Route.Text);
    return AcceptAdd;
  }
  bool DeleteRoute(const TZebraKernelRoute& Route) override
  {
    Calls.push_back("del " + Route.Text);
    return AcceptDelete;
  }
  // A plain vector without a lock: read it or clear it only while no control thread runs.
  std::vector<std::string> Calls;
  std::atomic<int32_t> Adds{0}; // what another thread may read while the control thread runs
  bool AcceptAdd = true;
  bool AcceptDelete = true;
};

// Builds a distributable OSPF route with no gateway, interface or VLAN set; tests fill those in
// when the case needs them. A network text that does not parse is reported as a failure, but the
// route is still returned.
TZebraRoute ControlRoute(const char* Network, uint16_t PrefixLength, uint32_t Metric, int32_t TargetID,
                         uint16_t ViaTunnel = 0)
{
  TZebraRoute Route{};
  EXPECT_TRUE(StrToAddress(Network, Route.Network));
  Route.PrefixLength = PrefixLength;
  Route.Metric = Metric;
  Route.TargetID = TargetID;
  Route.ViaTunnel = ViaTunnel;
  Route.Distributed = ZebraDistributed;
  Route.RouteType = zrOSPF;
  Route.Family = 2;
  return Route;
}

TEST(KernelRouteBook, RemovalMatchesTheWholeNetworkToken)
{
  TRecordingKernelRoad Road;
  TKernelRouteBook Book(Road);
  const auto Ten = MakeZebraKernelRoute(ControlRoute("10.0.0.0", 8, 0, 1).Network, 8, nullptr, 0, "tun0");
  const auto HundredTen =
      MakeZebraKernelRoute(ControlRoute("110.0.0.0", 8, 0, 1).Network, 8, nullptr, 0, "tun0");
  ASSERT_TRUE(Book.Install(Ten));
  ASSERT_TRUE(Book.Install(HundredTen));
  ASSERT_TRUE(Book.Remove(Ten));
  ASSERT_EQ(Book.Entries().size(), 1u);
  EXPECT_EQ(Book.Entries()[0].Text, "110.0.0.0/8 proto zebra dev tun0");
  EXPECT_FALSE(Book.Remove(Ten)) << "nothing left of 10.0.0.0/8";

  // From here the road refuses calls, to show that the book follows the road's answer: an entry
  // leaves after a successful delete and enters after a successful add. Otherwise the book and the
  // kernel would drift apart.
  Road.AcceptDelete = false;
  EXPECT_FALSE(Book.Remove(HundredTen));
  EXPECT_EQ(Book.Entries().size(), 1u) << "a failed delete keeps its entry";
  Road.AcceptAdd = false;
  EXPECT_FALSE(Book.Install(Ten));
  EXPECT_EQ(Book.Entries().size(), 1u) << "a failed add is not booked";
  Road.AcceptDelete = true;
  // Drops the earlier attempts, refused ones included, so the list below holds RemoveAll's calls
  // alone.
  Road.Calls.clear();
  Book.RemoveAll();
  EXPECT_EQ(Road.Calls, (std::vector<std::string>{"del 110.0.0.0/8 proto zebra dev tun0"}));
  EXPECT_TRUE(Book.Entries().empty());
}

// Members are destroyed in reverse order of declaration. Control stands last, so it stops while
// the road, the learnt exchange, the protocols and the fake kernel it points to still exist. A
// member the control uses must be declared above it.
struct ZebraRouteControlTest : ::testing::Test
{
  test::TCaptureLog Log;
  TManualClock Clock{50000};
  test::TFakeZebraKernel Kernel = test::TFakeZebraKernel::Appliance();
  TPacketMemoryCacheManagers Pools{8, 64};
  // Takes the pools by pointer and the clock, so both have to be declared before it.
  TTunnelMessageProtocolManager Protocols{&Pools, Clock};
  TRecordingKernelRoad Road;
  TLearntRouteExchange Learnt; // outlives the control
  std::unique_ptr<TZebraControl> Control;

  void SetUp() override
  {
    TZebraRouteControlSettings Settings;
    Settings.Base.Kernel = &Kernel;
    Settings.Base.Clock = &Clock;
    Settings.Protocols = &Protocols;
    Settings.KernelRoutes = &Road;
    // Small enough for PerTunnelRouteLimitIsLoggedOnce to pass it with one block of 150 entries.
    Settings.MaxRoutesPerTunnel = 100;
    Settings.LANAddress = "192.168.1.1";
    Settings.LearntRoutes = &Learnt;
    Control = std::make_unique<TZebraControl>(std::move(Settings));
    // Closed after the control is built, so that whatever the control registers with Protocols is
    // still accepted.
    Protocols.CloseRegistration();
  }

  // Applies the state at once on the calling thread. With a running control thread use
  // PostTargetState instead, as this call would change the tables from the wrong thread.
  void Tunnel(int32_t ID, bool Up, bool Push, bool Accept)
  {
    Control->TargetStateChanged(ID, TZebraTargetState{true, Up, Push, Accept});
  }

  // A block as a peer sends it, handled as the receive step hands it over.
  void PeerBlock(uint8_t Subtype, int32_t Source, uint32_t Version,
                 const std::vector<std::vector<uint8_t>>& Entries)
  {
    // The head is eight bytes, the entry count at offset 0 and the version at offset 4, both in
    // the host's byte order. The version holds for the whole block, so the entries must be built
    // for the same one: 8 bytes each for version 1, 16 bytes for version 2.
    std::vector<uint8_t> Payload(8);
    const uint32_t Count = uint32_t(Entries.size());
    std::memcpy(Payload.data(), &Count, 4);
    std::memcpy(Payload.data() + 4, &Version, 4);
    for (const auto& E : Entries)
      Payload.insert(Payload.end(), E.begin(), E.end());
    Control->Exchange().HandleRouteBlock(Subtype, Source, Payload.data(), uint32_t(Payload.size()));
  }

  // Lays out one IPv4 entry: four address bytes, then prefix length and VLAN with the low byte
  // first. Prefix 24 on VLAN 3 ends in 24, 0, 3, 0. Metric and Distance are written for version 2
  // alone; a version 1 entry has no room for them and the arguments are ignored.
  static std::vector<uint8_t> V4Entry(uint8_t A, uint8_t B, uint8_t C, uint8_t D, uint16_t PrefixLength,
                                      uint16_t VLAN, uint32_t Version, uint32_t Metric = 0,
                                      uint16_t Distance = 0)
  {
    std::vector<uint8_t> E{
        A, B, C, D, uint8_t(PrefixLength), uint8_t(PrefixLength >> 8), uint8_t(VLAN), uint8_t(VLAN >> 8)};
    if (Version == 2)
    {
      // Grows the entry to 16 bytes before the copies below write into bytes 8 to 13; the last two
      // bytes stay zero.
      E.resize(16, 0);
      std::memcpy(E.data() + 8, &Metric, 4);
      std::memcpy(E.data() + 12, &Distance, 2);
    }
    return E;
  }

  // A block of one added route from tunnel Source, queued as the routing
  // core queues what a peer sent for the control thread's receive step.
  bool ReceiveOneRouteBlock(const TZebraRoute& Route, int32_t Source)
  {
    // Eight bytes of head and one 16-byte entry. Unlike PeerBlock this uses the real writers and
    // the packet path, so nothing is handled until RunPass or the running thread receives it.
    std::vector<uint8_t> Payload(8 + 16, 0);
    WriteRouteBlockHead(Payload.data(), 1);
    WriteRouteBlockEntry(Route, Payload.data() + 8);
    TPacketBuffer* P = Protocols.AllocMessagePacket(uint32_t(Payload.size()));
    if (P == nullptr || !Protocols.PrepareMessagePacket(P, uint32_t(Payload.size()), DynamicRoutingProtocolID,
                                                        rbIPv4Add, Source))
      return false;
    std::memcpy(P->Payload, Payload.data(), Payload.size());
    return Protocols.DispatchMessage(DynamicRoutingProtocolID, P);
  }

  // Targets and network texts of the blocks queued for the tunnels.
  std::vector<std::string> SentBlocks()
  {
    // Blocks gather in a buffer per tunnel until they are due. Moving the clock on by a second
    // makes them due, and Housekeeping then puts them in the outgoing queue. Each call therefore
    // costs a second of test time and returns what was queued since the previous call.
    Clock.Advance(1000);
    Control->Exchange().Housekeeping();
    std::vector<std::string> Out;
    auto& Queue = Protocols.FindProtocol(DynamicRoutingProtocolID)->Outgoing();
    while (auto* P = static_cast<TPacketBuffer*>(Queue.Pop()))
    {
      const TRouteBlockView Block = CheckRouteDataBlock(P->MessageSubtype, P->Payload, P->Size);
      TRouteBlockEntry Entry{};
      for (uint32_t i = 0; i < Block.Count; ++i)
        if (ReadRouteBlockEntry(Block, i, Entry))
          Out.push_back(std::to_string(FlowKeyTargetID(P->Hash)) + (Block.Subtype % 2 == 1 ? " +" : " -") +
                        AddressToStr(Entry.Network) + "/" + std::to_string(Entry.PrefixLength) + " m" +
                        std::to_string(Entry.Metric));
      // The popped packet belongs to the caller and has to go back to the pool, which the fixture
      // makes small.
      Protocols.ReleaseMessagePacket(P);
    }
    return Out;
  }

  // Severity and the whole line must match in the same log entry. Log.Contains, used where a part
  // of the text is enough, does not look at the severity.
  bool Logged(TLogSeverity Severity, const std::string& Line) const
  {
    for (const auto& E : Log.Entries())
      if (E.first == Severity && E.second == Line)
        return true;
    return false;
  }
};

// Checks the text from which a kernel route is built, since the book later finds its entries by
// that text's first word.
TEST_F(ZebraRouteControlTest, KernelRouteTextOfEveryKindOfRoute)
{
  struct TCase
  {
    TZebraRoute Route;
    uint32_t InterfaceIndex;
    const char* Gateway;
    const char* Text;
  };
  // A tunnel route names tun0 and leaves out its gateway, even when one is set as in the first
  // case. Metric 0 is not printed. Interface 2 appears as eth0, while index 77 has no name in the
  // fake kernel and so the dev part is missing. The largest 32-bit metric must come out unsigned.
  const TCase Cases[] = {
      {ControlRoute("10.1.0.0", 16, 25, 7, ZebraViaTunnel), 0, "192.168.1.1",
       "10.1.0.0/16 proto zebra metric 25 dev tun0"},
      {ControlRoute("10.2.0.0", 16, 20, 1), 2, "192.168.1.254",
       "10.2.0.0/16 via 192.168.1.254 proto zebra metric 20 dev eth0"},
      {ControlRoute("10.2.0.0", 16, 0, 1), 2, "192.168.1.254",
       "10.2.0.0/16 via 192.168.1.254 proto zebra dev eth0"},
      {ControlRoute("10.3.0.0", 16, 4294967295u, 1), 77, "192.168.1.254",
       "10.3.0.0/16 via 192.168.1.254 proto zebra metric 4294967295"},
      {ControlRoute("2001:db8::", 32, 5, 7, ZebraViaTunnel), 0, "",
       "2001:db8::/32 proto zebra metric 5 dev tun0"},
  };
  for (TCase C : Cases)
  {
    C.Route.InterfaceIndex = C.InterfaceIndex;
    // An empty text leaves the gateway as the zero address.
    if (*C.Gateway != 0)
      StrToAddress(C.Gateway, C.Route.Gateway);
    const TZebraKernelRoute Kernel = Control->FormatKernelRoute(C.Route);
    EXPECT_EQ(Kernel.Text, C.Text);
    EXPECT_EQ(Kernel.Key, Kernel.Text.substr(0, Kernel.Text.find(' ')));
  }
}

// Follows peer routes from block to kernel and back out. The control adds 5 to a peer's metric: a
// version 1 entry carries none and ends at 5 with distance 1, while a version 2 entry with metric
// 20 ends at 25 and keeps its distance of 110.
TEST_F(ZebraRouteControlTest, PeerRoutesFollowTheirVersionRulesIntoTheKernel)
{
  Tunnel(7, true, false, true);
  PeerBlock(rbIPv4Add, 7, 1, {V4Entry(192, 168, 10, 0, 24, 3, 1)});
  PeerBlock(rbIPv4Add, 7, 2, {V4Entry(10, 1, 0, 0, 16, 0, 2, 20, 110)});
  // One block with two entries that must both be dropped: a default route, and a prefix of 33 bits
  // that is longer than an IPv4 address. The kernel calls below still show the two earlier
  // networks alone.
  PeerBlock(rbIPv4Add, 7, 2, {V4Entry(0, 0, 0, 0, 0, 0, 2), V4Entry(10, 9, 0, 0, 33, 0, 2)});
  EXPECT_EQ(Road.Calls, (std::vector<std::string>{"add 192.168.10.0/24 proto zebra metric 5 dev tun0",
                                                  "add 10.1.0.0/16 proto zebra metric 25 dev tun0"}));
  EXPECT_TRUE(Logged(lsInformational, "[VPN] [7] Remote side reported network: 192.168.10.0/24 VLAN 3"));
  EXPECT_TRUE(Logged(lsInformational, "[VPN] [7] Remote side reported network: 10.1.0.0/16"));
  EXPECT_TRUE(Logged(lsInformational, "[VPN] [7] Dropped default route from remote side!"));
  EXPECT_TRUE(Log.Contains("Dropped route entries with a prefix longer than the address"));
  EXPECT_EQ(Control->ExchangeTable().RouteCount(), 2);
  EXPECT_EQ(Control->PeerRouteCount(7), 2);

  std::vector<TZebraRoute*> Best;
  // Hands out copies from the control's pool, which the caller has to free.
  Control->ExchangeTable().CopyBestRoutes(Best, nullptr, Control->RoutePool());
  ASSERT_EQ(Best.size(), 2u);
  EXPECT_EQ(Best[0]->Metric, 5u);
  EXPECT_EQ(Best[0]->Distance, 1);
  EXPECT_EQ(Best[0]->VLANID, 3);
  EXPECT_EQ(Best[0]->ViaTunnel, ZebraViaTunnel);
  EXPECT_EQ(Best[1]->Metric, 25u);
  EXPECT_EQ(Best[1]->Distance, 110);
  for (auto* Route : Best)
    Control->RoutePool().FreeRoute(Route);

  Road.Calls.clear();
  // The peer names its own metric, 20, yet the kernel line to delete must be the installed one
  // with metric 25, or the kernel route would stay behind.
  PeerBlock(rbIPv4Delete, 7, 2, {V4Entry(10, 1, 0, 0, 16, 0, 2, 20, 110)});
  EXPECT_EQ(Road.Calls, (std::vector<std::string>{"del 10.1.0.0/16 proto zebra metric 25 dev tun0"}));
  EXPECT_TRUE(Logged(lsInformational, "[VPN] [7] Remote side reported to delete network: 10.1.0.0/16"));
  EXPECT_EQ(Control->PeerRouteCount(7), 1);

  // The tunnel goes down: what it taught leaves the table and the kernel.
  Road.Calls.clear();
  Tunnel(7, false, false, true);
  EXPECT_EQ(Road.Calls, (std::vector<std::string>{"del 192.168.10.0/24 proto zebra metric 5 dev tun0"}));
  EXPECT_EQ(Control->ExchangeTable().RouteCount(), 0);
  EXPECT_TRUE(Control->KernelRoutes().Entries().empty());
}

// Two different refusals: tunnel 8 is known and may not teach routes, so its block is dropped at
// once with one line for both entries. Tunnel 99 is unknown, so its block is held first.
TEST_F(ZebraRouteControlTest, TunnelWithoutAcceptRoutesIsRefused)
{
  Tunnel(8, true, true, false);
  PeerBlock(rbIPv4Add, 8, 2, {V4Entry(10, 1, 0, 0, 16, 0, 2), V4Entry(10, 2, 0, 0, 16, 0, 2)});
  PeerBlock(rbIPv4Add, 99, 2, {V4Entry(10, 1, 0, 0, 16, 0, 2)});
  EXPECT_TRUE(Logged(lsWarning,
                     "[VPN] [8] Dropped 2 route(s), we are not allowed to accept routes from this tunnel!"));
  // A tunnel nobody told this thread about yet: its block waits for its state
  // record and is refused only when none came in time.
  EXPECT_EQ(Control->HeldRouteBlocks(), 1u);
  // Tests both sides of the limit: one millisecond before the hold time the block is still kept,
  // and exactly at the hold time it expires.
  Clock.Advance(TZebraControl::UnknownTargetHoldMs - 1);
  Control->ExpireHeldRouteBlocks();
  EXPECT_EQ(Control->HeldRouteBlocks(), 1u);
  Clock.Advance(1);
  Control->ExpireHeldRouteBlocks();
  EXPECT_EQ(Control->HeldRouteBlocks(), 0u);
  EXPECT_TRUE(Logged(lsWarning,
                     "[VPN] [99] Dropped 1 route(s), we are not allowed to accept routes from this tunnel!"));
  EXPECT_EQ(Control->ExchangeTable().RouteCount(), 0);
  EXPECT_TRUE(Road.Calls.empty());
}

TEST_F(ZebraRouteControlTest, RoutesThatComeBeforeTheirTunnelsStateWaitForIt)
{
  // The peer's routes overtake this side's record of the tunnel: they are
  // kept and taken (or refused) when the record comes, in their order.
  PeerBlock(rbIPv4Add, 7, 2, {V4Entry(192, 168, 10, 0, 24, 0, 2, 5, 1), V4Entry(10, 1, 0, 0, 16, 0, 2)});
  PeerBlock(rbIPv4Delete, 7, 2, {V4Entry(10, 1, 0, 0, 16, 0, 2)});
  PeerBlock(rbIPv4Add, 8, 2, {V4Entry(10, 2, 0, 0, 16, 0, 2)});
  EXPECT_EQ(Control->HeldRouteBlocks(), 3u);
  EXPECT_EQ(Control->ExchangeTable().RouteCount(), 0);

  Tunnel(7, true, true, true);
  // The record for tunnel 7 releases its two blocks and must not touch the one held for tunnel 8.
  EXPECT_EQ(Control->HeldRouteBlocks(), 1u);
  EXPECT_EQ(Control->PeerRouteCount(7), 1);
  EXPECT_EQ(Control->ExchangeTable().RouteCount(), 1);
  Tunnel(8, true, true, false);
  EXPECT_EQ(Control->HeldRouteBlocks(), 0u);
  EXPECT_TRUE(Logged(lsWarning,
                     "[VPN] [8] Dropped 1 route(s), we are not allowed to accept routes from this tunnel!"));
  EXPECT_EQ(Control->ExchangeTable().RouteCount(), 1);

  // Bounded: a peer cannot make this side keep more than the hold's blocks.
  for (size_t I = 0; I < TZebraControl::UnknownTargetHoldBlocks + 5; ++I)
    PeerBlock(rbIPv4Add, 42, 2, {V4Entry(10, 3, 0, 0, 16, 0, 2)});
  EXPECT_EQ(Control->HeldRouteBlocks(), TZebraControl::UnknownTargetHoldBlocks);
  EXPECT_TRUE(Logged(lsWarning,
                     "[VPN] [42] Dropped 1 route(s), we are not allowed to accept routes from this tunnel!"));
}

// Tunnel 7 teaches the route and must not hear it again, and tunnel 9 does not push, so tunnel 8
// alone is told. The metric sent on is the stored one: 1 from the peer plus 5 gives m6.
TEST_F(ZebraRouteControlTest, RoutesPassToOtherPushingTunnelsButNeverBack)
{
  Tunnel(7, true, true, true);
  Tunnel(8, true, true, true);
  Tunnel(9, true, false, true); // no PushRoutes
  PeerBlock(rbIPv4Add, 7, 2, {V4Entry(10, 7, 0, 0, 16, 0, 2, 1, 0)});
  EXPECT_EQ(SentBlocks(), (std::vector<std::string>{"8 +10.7.0.0/16 m6"}));

  // A tunnel coming up with PushRoutes gets every distributable route.
  Tunnel(10, true, true, false);
  EXPECT_EQ(SentBlocks(), (std::vector<std::string>{"10 +10.7.0.0/16 m6"}));

  PeerBlock(rbIPv4Delete, 7, 2, {V4Entry(10, 7, 0, 0, 16, 0, 2, 1, 0)});
  // The withdrawal goes to both tunnels that were told of the route, with the same metric as the
  // announcement.
  EXPECT_EQ(SentBlocks(), (std::vector<std::string>{"8 -10.7.0.0/16 m6", "10 -10.7.0.0/16 m6"}));
}

// Routes of the daemon table keep their own metric: 20 goes to the kernel and to tunnel 8
// unchanged, without the 5 that is added to a peer's route.
TEST_F(ZebraRouteControlTest, DaemonRoutesGoToTheKernelUnlessThePeersHaveThePrefix)
{
  Tunnel(8, true, true, true);
  std::vector<std::string> Published;
  Control->OnDaemonGatewayRoute = [&](const TZebraRoute& Route, bool Added)
  { Published.push_back((Added ? "+" : "-") + ZebraNetworkText(Route)); };

  // Taken from the control's pool, so the table owns the record once AddRoute accepts it and the
  // test must not free it.
  TZebraRoute* Route = Control->RoutePool().NewRoute();
  *Route = ControlRoute("10.2.0.0", 16, 20, Control->LANTargetID());
  Route->InterfaceIndex = 2;
  StrToAddress("192.168.1.254", Route->Gateway);
  ASSERT_TRUE(Control->DaemonTable().AddRoute(Route));
  EXPECT_EQ(Road.Calls,
            (std::vector<std::string>{"add 10.2.0.0/16 via 192.168.1.254 proto zebra metric 20 dev eth0"}));
  EXPECT_EQ(SentBlocks(), (std::vector<std::string>{"8 +10.2.0.0/16 m20"}));
  EXPECT_EQ(Published, (std::vector<std::string>{"+10.2.0.0/16"}));

  // A kernel that refuses the route: it is not announced either.
  Road.AcceptAdd = false;
  TZebraRoute* Refused = Control->RoutePool().NewRoute();
  *Refused = ControlRoute("10.3.0.0", 16, 20, Control->LANTargetID());
  Refused->InterfaceIndex = 2;
  // The table itself accepts the route, hence true. The kernel's refusal shows in the missing
  // announcement: a peer told of it would send traffic this side has no kernel route for.
  ASSERT_TRUE(Control->DaemonTable().AddRoute(Refused));
  EXPECT_TRUE(SentBlocks().empty());
  Road.AcceptAdd = true;

  // The table owns Route and gives the record up on deletion, so the delete works from a copy and
  // not from the record being removed.
  const TZebraRoute Copy = *Route;
  Road.Calls.clear();
  ASSERT_TRUE(Control->DaemonTable().DeleteRoute(Copy));
  EXPECT_EQ(Road.Calls,
            (std::vector<std::string>{"del 10.2.0.0/16 via 192.168.1.254 proto zebra metric 20 dev eth0"}));
  EXPECT_EQ(SentBlocks(), (std::vector<std::string>{"8 -10.2.0.0/16 m20"}));
}

// A prefix both tables hold takes effect through the table that had it
// first; when that table's last route of it goes, the other table's route
// takes over instead of leaving the prefix without a route.
TEST_F(ZebraRouteControlTest, PrefixHeldByBothTablesIsHandedOver)
{
  enum TTable
  {
    Daemon,
    Exchange
  };
  struct TStep
  {
    TTable Table;
    bool Add;
    uint32_t Metric;
    // The exact kernel calls and tunnel texts of this one step, in order; empty lists demand that
    // the step has no outside effect.
    std::vector<std::string> Kernel;
    std::vector<std::string> Sent;
  };
  const std::string DaemonText = "10.2.0.0/16 via 192.168.1.254 proto zebra metric 20 dev eth0";
  const std::string BetterText = "10.2.0.0/16 via 192.168.1.254 proto zebra metric 10 dev eth0";
  struct TScenario
  {
    const char* Name;
    std::vector<TStep> Steps;
  };
  // Exchange routes here are LAN routes, so they cause tunnel texts but no kernel calls. In the
  // third scenario the daemon's metric 10 replaces its own 20: the old kernel line goes before the
  // better one is added. Deleting 20 is then silent, as it is not the best. Deleting 10 ends the
  // daemon's hold, so the tunnels see -m10 and +m0. When the daemon's 20 returns it waits silently
  // behind the exchange until that route is deleted.
  const TScenario Scenarios[] = {
      {"daemon first; the LAN route comes and goes in its shadow",
       {{Daemon, true, 20, {"add " + DaemonText}, {"8 +10.2.0.0/16 m20"}},
        {Exchange, true, 0, {}, {}},
        {Exchange, false, 0, {}, {}},
        {Daemon, false, 20, {"del " + DaemonText}, {"8 -10.2.0.0/16 m20"}}}},
      {"exchange first; its route goes and the daemon's takes over",
       {{Exchange, true, 0, {}, {"8 +10.2.0.0/16 m0"}},
        {Daemon, true, 20, {}, {}},
        {Exchange, false, 0, {"add " + DaemonText}, {"8 -10.2.0.0/16 m0", "8 +10.2.0.0/16 m20"}},
        {Daemon, false, 20, {"del " + DaemonText}, {"8 -10.2.0.0/16 m20"}}}},
      {"daemon first; a better daemon route, then the daemon goes and the exchange takes over",
       {{Daemon, true, 20, {"add " + DaemonText}, {"8 +10.2.0.0/16 m20"}},
        {Exchange, true, 0, {}, {}},
        {Daemon,
         true,
         10,
         {"del " + DaemonText, "add " + BetterText},
         {"8 -10.2.0.0/16 m20", "8 +10.2.0.0/16 m10"}},
        {Daemon, false, 20, {}, {}},
        {Daemon, false, 10, {"del " + BetterText}, {"8 -10.2.0.0/16 m10", "8 +10.2.0.0/16 m0"}},
        {Daemon, true, 20, {}, {}},
        {Exchange, false, 0, {"add " + DaemonText}, {"8 -10.2.0.0/16 m0", "8 +10.2.0.0/16 m20"}},
        {Daemon, false, 20, {"del " + DaemonText}, {"8 -10.2.0.0/16 m20"}}}},
  };
  // Set up once for all scenarios, so each scenario has to end with both tables and the kernel
  // book empty; the checks after the steps hold it to that.
  Tunnel(8, true, true, true);
  for (const TScenario& Scenario : Scenarios)
  {
    SCOPED_TRACE(Scenario.Name);
    for (size_t i = 0; i < Scenario.Steps.size(); ++i)
    {
      const TStep& Step = Scenario.Steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      TZebraRoute Route = ControlRoute("10.2.0.0", 16, Step.Metric, Control->LANTargetID());
      Route.InterfaceIndex = 2;
      // Gives the two tables distinguishable routes: the daemon's has a gateway, which appears in
      // the kernel text, and the exchange's has none and takes the type zrCorvalin.
      if (Step.Table == Daemon)
        StrToAddress("192.168.1.254", Route.Gateway);
      else
        Route.RouteType = zrCorvalin;
      TZebraRouting& Table = Step.Table == Daemon ? Control->DaemonTable() : Control->ExchangeTable();
      Road.Calls.clear();
      if (Step.Add)
        ASSERT_TRUE(Table.AddRoute(Control->RoutePool().CopyRoute(Route)));
      else
        ASSERT_TRUE(Table.DeleteRoute(Route));
      EXPECT_EQ(Road.Calls, Step.Kernel);
      EXPECT_EQ(SentBlocks(), Step.Sent);
    }
    EXPECT_TRUE(Control->KernelRoutes().Entries().empty());
    EXPECT_EQ(Control->DaemonTable().RouteCount() + Control->ExchangeTable().RouteCount(), 0);
  }
}

TEST_F(ZebraRouteControlTest, LANNetworksEnterTheExchangeTableAndReachThePushingTunnels)
{
  auto Record = [](TLANRecordKind Kind, const char* Network, const char* Mask, const char* Gateway,
                   bool Distribute, uint16_t VLAN = 0)
  {
    TLANRecord R{};
    R.Kind = Kind;
    StrToAddress(Network, R.Network);
    StrToAddress(Mask, R.Mask);
    if (*Gateway != 0)
      StrToAddress(Gateway, R.Gateway);
    R.DynamicRouting = Distribute ? 1 : 0;
    R.VLANId = VLAN;
    return R;
  };
  struct TCase
  {
    TLANRecord Record;
    const char* Table; // the exchange table's line for the route; empty: none
    std::vector<std::string> Sent;
  };
  // A main address and an alias are sent with metric 0, a route behind a gateway with metric 1.
  // The alias that is not distributed still enters the table but is not sent. The zeroconf address
  // and a record kind outside the known ones produce no route at all.
  const TCase Cases[] = {
      {Record(lrMainAddress, "192.168.1.0", "255.255.255.0", "", true),
       "192.168.1.0/24",
       {"8 +192.168.1.0/24 m0"}},
      {Record(lrIPv4Route, "10.20.0.0", "255.255.0.0", "192.168.1.254", true),
       "10.20.0.0/16",
       {"8 +10.20.0.0/16 m1"}},
      {Record(lrIPv4Alias, "172.16.5.0", "255.255.255.0", "", false), "172.16.5.0/24", {}},
      {Record(lrIPv6Alias, "fd00:5::", "ffff:ffff:ffff:ffff::", "", true),
       "fd00:5::/64",
       {"8 +fd00:5::/64 m0"}},
      {Record(lrZeroconfAddress, "169.254.0.0", "255.255.0.0", "", true), "", {}},
      {Record(TLANRecordKind(9), "10.9.0.0", "255.255.0.0", "", true), "", {}},
  };
  Tunnel(8, true, true, true);
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(AddressToStr(C.Record.Network));
    Control->LANNetworkAdded(C.Record);
    std::vector<TZebraRoute*> Best;
    Control->ExchangeTable().CopyBestRoutes(Best, nullptr, Control->RoutePool());
    ASSERT_EQ(Best.size(), *C.Table != 0 ? 1u : 0u);
    if (!Best.empty())
    {
      EXPECT_EQ(ZebraNetworkText(*Best[0]), C.Table);
      EXPECT_EQ(Best[0]->ViaTunnel, 0);
      EXPECT_EQ(Best[0]->TargetID, Control->LANTargetID());
      Control->RoutePool().FreeRoute(Best[0]);
    }
    EXPECT_EQ(SentBlocks(), C.Sent);
    Control->LANNetworkRemoved(C.Record);
    EXPECT_EQ(Control->ExchangeTable().RouteCount(), 0);
    // Throws away the withdrawal that the removal queued, which would otherwise appear among the
    // next case's texts.
    SentBlocks();
  }
  EXPECT_TRUE(Road.Calls.empty()) << "the appliance's own networks never enter the kernel";
}

TEST_F(ZebraRouteControlTest, DestinationRoutingRulesAreRoutesOfTheirTarget)
{
  auto Rule = [](int32_t Target, uint8_t Kind, const char* Network, const char* Mask, bool Distribute)
  {
    TRuleMatchRecord R{};
    R.ResultID = Target;
    R.IPAddressKind = Kind;
    StrToAddress(Network, R.NetworkAddress);
    StrToAddress(Mask, R.NetworkMask);
    // The record's flag is an integer in which -1 stands for true.
    R.Distribute = Distribute ? -1 : 0;
    return R;
  };
  Tunnel(7, true, true, true);
  Tunnel(8, true, true, true);
  const TRuleMatchRecord ToSeven = Rule(7, caDestination, "10.70.0.0", "255.255.0.0", true);
  Control->RoutingRuleAdded(ToSeven);
  Control->RoutingRuleAdded(Rule(7, caSource, "10.71.0.0", "255.255.0.0", true));
  Control->RoutingRuleAdded(Rule(7, caDestination, "10.72.0.0", "255.255.0.0", false));
  Control->RoutingRuleAdded(Rule(7, caDestination, "0.0.0.0", "0.0.0.0", true));
  EXPECT_EQ(Control->ExchangeTable().RouteCount(), 2) << "source rules and default ranges are no routes";
  EXPECT_EQ(SentBlocks(), (std::vector<std::string>{"8 +10.70.0.0/16 m0"}))
      << "a distributed rule goes to the other tunnels, never to its own target";
  Control->RoutingRuleRemoved(ToSeven);
  EXPECT_EQ(SentBlocks(), (std::vector<std::string>{"8 -10.70.0.0/16 m0"}));
  EXPECT_EQ(Control->ExchangeTable().RouteCount(), 1);
  EXPECT_TRUE(Road.Calls.empty());
}

TEST_F(ZebraRouteControlTest, PerTunnelRouteLimitIsLoggedOnce)
{
  Tunnel(7, true, false, true);
  std::vector<std::vector<uint8_t>> Entries;
  for (int i = 0; i < 150; ++i)
    Entries.push_back(V4Entry(10, uint8_t(i), 0, 0, 16, 0, 2));
  PeerBlock(rbIPv4Add, 7, 2, Entries);
  PeerBlock(rbIPv4Add, 7, 2, Entries);
  EXPECT_EQ(Control->PeerRouteCount(7), 100);
  EXPECT_EQ(Control->ExchangeTable().RouteCount(), 100);
  int32_t LimitLines = 0;
  for (const auto& Line : Log.Messages())
    LimitLines += Line.find("Route limit of 100 routes reached") != std::string::npos;
  EXPECT_EQ(LimitLines, 1);
}

TEST_F(ZebraRouteControlTest, DefaultRouteSettingIsPostedAndNeverInstalled)
{
  Tunnel(8, true, true, true);
  // The setting is made on another thread and joined before the check, so the zero count proves
  // that the call merely posts the change. RunPosted applies it.
  std::thread Settings([&] { Control->SetAdvertiseDefaultRoute(true); });
  Settings.join();
  EXPECT_EQ(Control->ExchangeTable().RouteCount(), 0) << "nothing changes off the control thread";
  Control->RunPosted();
  EXPECT_EQ(Control->ExchangeTable().RouteCount(), 1);
  EXPECT_TRUE(Road.Calls.empty());
  EXPECT_TRUE(SentBlocks().empty()) << "a default route is never queued for a tunnel";
  // A call from the thread that runs the posted work is posted as well, so it too needs RunPosted.
  Control->SetAdvertiseDefaultRoute(false);
  Control->RunPosted();
  EXPECT_EQ(Control->ExchangeTable().RouteCount(), 0);
}

TEST_F(ZebraRouteControlTest, LearntNetworksReachTheRoutingCoreOncePerPass)
{
  Tunnel(7, true, false, true);
  Tunnel(8, true, false, true);
  PeerBlock(rbIPv4Add, 7, 1, {V4Entry(10, 1, 0, 0, 16, 0, 1), V4Entry(192, 168, 10, 0, 24, 3, 1)});
  PeerBlock(rbIPv4Add, 8, 2, {V4Entry(10, 1, 0, 0, 16, 0, 2), V4Entry(10, 8, 0, 0, 16, 0, 2)});
  std::unique_ptr<TLearntRouteTable> Table;
  EXPECT_FALSE(Learnt.Take(Table)) << "handed over by the pass, not per route";

  // Asks whichever table was taken last, as Table is captured by reference; call it after a
  // successful Take. The IPv4 address lies in the last four of the 16 address bytes, hence the
  // offset of 12. The result is -1 when no learnt network matches.
  auto TargetOf = [&](const char* Address, uint16_t VLAN)
  {
    TIPv4orV6Address A{};
    StrToAddress(Address, A);
    int32_t Length = 0;
    return Table->Lookup(false, A.Bytes + 12, VLAN, Length);
  };
  struct TCase
  {
    const char* Address;
    uint16_t VLAN;
    int32_t Target;
  };
  auto Expect = [&](const std::vector<TCase>& Cases, const char* When)
  {
    for (const TCase& C : Cases)
      EXPECT_EQ(C.Target, TargetOf(C.Address, C.VLAN)) << When << ": " << C.Address << " VLAN " << C.VLAN;
  };

  Control->RunPass(0);
  ASSERT_TRUE(Learnt.Take(Table));
  EXPECT_EQ(Learnt.Publications(), 1u);
  EXPECT_EQ(Control->LearntRoutes()->Size(), 4u);
  Expect({{"10.1.5.5", 0, 7},
          {"10.8.1.1", 0, 8},
          {"192.168.10.9", 3, 7},
          {"192.168.10.9", 0, -1},
          {"10.2.0.1", 0, -1}},
         "both tunnels up");
  Control->RunPass(0);
  EXPECT_EQ(Learnt.Publications(), 1u) << "nothing changed";

  // Tunnel 7 goes: its networks go with it, and tunnel 8's route for the
  // network both taught takes over.
  Tunnel(7, false, false, true);
  Control->RunPass(0);
  ASSERT_TRUE(Learnt.Take(Table));
  Expect({{"10.1.5.5", 0, 8}, {"10.8.1.1", 0, 8}, {"192.168.10.9", 3, -1}}, "tunnel 7 down");

  // The stop leaves the routing core nothing learnt.
  Control.reset();
  // The control's end publishes an empty table, which can still be fetched because Learnt outlives
  // the control.
  ASSERT_TRUE(Learnt.Take(Table));
  EXPECT_EQ(Table->Size(), 0u);
}

// A kernel route left behind would keep steering traffic into a tunnel device nobody serves, so
// the stop has to delete what was installed.
TEST_F(ZebraRouteControlTest, StopRemovesEveryInstalledRoute)
{
  Tunnel(7, true, false, true);
  PeerBlock(rbIPv4Add, 7, 2, {V4Entry(10, 1, 0, 0, 16, 0, 2), V4Entry(10, 2, 0, 0, 16, 0, 2)});
  Road.Calls.clear();
  Control.reset();
  EXPECT_EQ(Road.Calls, (std::vector<std::string>{"del 10.1.0.0/16 proto zebra metric 5 dev tun0",
                                                  "del 10.2.0.0/16 proto zebra metric 5 dev tun0"}));
}

// State and block are both queued before Start, so the thread finds them on its own. The add in
// Calls shows that it took both, as a block without its tunnel's state is held and installs
// nothing.
TEST_F(ZebraRouteControlTest, TheRunningThreadTakesPostedStatesAndReceivedBlocks)
{
  Control->PostTargetState(7, TZebraTargetState{true, true, false, true});
  ASSERT_TRUE(ReceiveOneRouteBlock(ControlRoute("10.44.0.0", 16, 0, 7), 7));
  Control->Start();
  // Bounds the wait, so a thread that installs nothing leads to a failed comparison instead of a
  // hanging test.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Road.Adds.load() == 0 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Ends the thread, which makes Calls readable here, and adds the delete line of the stop.
  Control.reset();
  EXPECT_EQ(Road.Calls, (std::vector<std::string>{"add 10.44.0.0/16 proto zebra metric 5 dev tun0",
                                                  "del 10.44.0.0/16 proto zebra metric 5 dev tun0"}));
}

} // namespace
} // namespace corvalin

namespace corvalin
{
namespace
{

// A listing is requested from another thread but built by work posted to the control thread, so
// Take waits for it up to the given number of milliseconds.
TEST_F(ZebraRouteControlTest, RouteListingsAreTakenOnTheRunningControlThread)
{
  Tunnel(7, true, false, true);
  TZebraRoute Route = ControlRoute("10.44.0.0", 16, 0, 7);
  // Done before Start, while the test thread may still change the tables. The record lies on the
  // stack and stays the test's, as the table stores a copy.
  ASSERT_TRUE(Control->DaemonTable().AddRoute(&Route));
  TZebraTableSnapshots Snapshots;
  TZebraTableListing Listing;
  EXPECT_FALSE(Snapshots.Take(ZebraListAll, ZebraListAll, Listing, 10)) << "nothing linked";
  {
    TZebraControl* Thread = Control.get();
    // The link lasts for this block. It refers to the control's tables and posts through the raw
    // pointer, so it must end before Control is reset.
    TZebraTableSnapshotsLink Link(Snapshots, Control->ExchangeTable(), Control->DaemonTable(),
                                  [Thread](std::function<void()> Work) { Thread->Post(std::move(Work)); });
    // Posted, but no thread runs it yet: the bound ends the wait.
    EXPECT_FALSE(Snapshots.Take(ZebraListAll, ZebraListAll, Listing, 10));
    Control->Start();
    ASSERT_TRUE(Snapshots.Take(ZebraListAll, zrOSPF, Listing, 10000));
    ASSERT_EQ(Listing.Daemon.size(), 1u);
    // A result of 0 from rfind with position 0 means that the line begins with this text.
    EXPECT_EQ(Listing.Daemon[0].rfind("OSPF      10.44.0.0/16", 0), 0u) << Listing.Daemon[0];
    // Listing is used again, so empty lists also show that the OSPF line of the previous call was
    // replaced.
    ASSERT_TRUE(Snapshots.Take(ZebraListNone, zrBGP, Listing, 10000));
    EXPECT_TRUE(Listing.Daemon.empty());
    EXPECT_TRUE(Listing.Exchange.empty());
  }
  EXPECT_FALSE(Snapshots.Linked());
  EXPECT_FALSE(Snapshots.Take(ZebraListAll, ZebraListAll, Listing, 10000)) << "unlinked: no wait";
  Control.reset();
}

} // namespace
} // namespace corvalin

namespace corvalin
{
namespace
{

// An idle control thread waits longer between passes; posted work ends the
// wait at once (a wait without end shows it: the test would hang), and
// whatever waits for time brings the short pace back.
TEST_F(ZebraRouteControlTest, PostedWorkEndsTheIdleWaitAndTimedWorkKeepsThePace)
{
  EXPECT_EQ(Control->NextWaitMs(), TZebraControl::IdleWaitMs);
  Control->PollClients(0);
  bool Ran = false;
  Control->Post([&Ran] { Ran = true; });
  // The work was posted before this wait began, so the wake-up must be remembered. If it were
  // lost, the call would not return.
  Control->PollClients(-1);
  Control->RunPosted();
  EXPECT_TRUE(Ran);

  ASSERT_TRUE(ReceiveOneRouteBlock(ControlRoute("10.44.0.0", 16, 0, 7), 7));
  Control->RunPass(0);
  // Its tunnel's record has not come: the block is held, and the hold's
  // expiry needs the short pace.
  EXPECT_EQ(Control->HeldRouteBlocks(), 1u);
  EXPECT_EQ(Control->NextWaitMs(), TZebraControl::ReceivePaceMs);
  Tunnel(7, true, false, true);
  EXPECT_EQ(Control->HeldRouteBlocks(), 0u);
  EXPECT_EQ(Control->NextWaitMs(), TZebraControl::IdleWaitMs);
  // Routes queued for a pushing tunnel wait in buffers that leave when due.
  Tunnel(8, true, true, false);
  EXPECT_GT(Control->Exchange().TargetBufferCount(), 0);
  EXPECT_EQ(Control->NextWaitMs(), TZebraControl::ReceivePaceMs);
  // Long enough for the buffer to be sent and for the unused target to be dropped by Housekeeping,
  // after which nothing waits for time any more.
  Clock.Advance(TZebraInternalMessages::IdleTargetMs + 1000);
  Control->Exchange().Housekeeping();
  EXPECT_EQ(Control->Exchange().TargetBufferCount(), 0);
  EXPECT_EQ(Control->NextWaitMs(), TZebraControl::IdleWaitMs);
}

} // namespace
} // namespace corvalin
