/*
 * Drives the link watching from both ends: raw netlink bytes go through the message walker, and a
 * fake port table answers the queries that follow. The tests change a port in the table, trigger a
 * check directly, by a message or by a pass of the loop, and then compare the log lines, the
 * follow-up calls and the number of queries. A manual clock supplies the time, so neither the wait
 * before the speed is read nor the periodic recheck takes real time.
 */
#include "appliance/linkcontrol.h"
#include "appliance/netlinklinkmessages.h"

#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

namespace corvalin
{

namespace
{

// State of one fake port. SetUp fills it by position, so a change in the order of these fields
// must be made there too.
struct TPortState
{
  // False makes QueryLink fail for a port that is in the table, just as for an unknown name.
  bool QueryWorks = true;
  bool Up = false;
  bool SettingsWork = true;
  uint32_t Speed = 1000;
  // 1 is logged as FullDuplex and 0 as HalfDuplex.
  uint8_t Duplex = 1;
  int32_t Index = 0;
};

// Answers link queries from a table that a test may change between two checks.
class TFakeLinkQuery : public TLinkQuery
{
public:
  std::map<std::string, TPortState> Ports;
  // Counts failed queries as well, since it goes up before the lookup.
  int32_t LinkQueries = 0;

  bool QueryLink(const std::string& Name, bool& Up) override
  {
    ++LinkQueries;
    const auto Found = Ports.find(Name);
    if (Found == Ports.end() || !Found->second.QueryWorks)
      return false;
    // Up is written only on success, so after a failure the caller's variable still holds its old
    // value.
    Up = Found->second.Up;
    return true;
  }
  bool QueryLinkSettings(const std::string& Name, uint32_t& Speed, uint8_t& Duplex) override
  {
    // Throws for a name that is not in the table, unlike QueryLink, which returns false.
    const TPortState& Port = Ports.at(Name);
    if (!Port.SettingsWork)
      return false;
    Speed = Port.Speed;
    Duplex = Port.Duplex;
    return true;
  }
  std::string IndexToName(int32_t Index) override
  {
    // Returns the first match in name order, and an empty name for an index no port has.
    for (auto& [Name, Port] : Ports)
      if (Port.Index == Index)
        return Name;
    return {};
  }
};

// One netlink message: header (length, type) and, for a link message, the
// interface header with its index.
std::vector<uint8_t> Message(uint16_t Type, int32_t Index, uint32_t Length = 32)
{
  // The buffer is rounded up to four bytes while the length field keeps the exact value: a Length
  // of 33 gives 36 bytes that say 33.
  std::vector<uint8_t> Bytes((Length + 3) & ~3u, 0);
  std::memcpy(Bytes.data(), &Length, 4);
  std::memcpy(Bytes.data() + 4, &Type, 2);
  // The index sits at offset 20, behind the 16 byte header and the first four bytes of the
  // interface header. A message of 8 or 20 bytes has no room for it.
  if (Bytes.size() >= 24)
    std::memcpy(Bytes.data() + 20, &Index, 4);
  return Bytes;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> Parts)
{
  std::vector<uint8_t> All;
  for (const auto& P : Parts)
    All.insert(All.end(), P.begin(), P.end());
  return All;
}

class LinkControl : public ::testing::Test
{
protected:
  TManualClock Clock;
  TFakeLinkQuery Query;
  test::TCaptureLog Captured;
  // Declared last because it is built with the clock and the query object; it is then destroyed
  // before them.
  TLinkControlThread Thread{Clock, &Query};

  void SetUp() override
  {
    // In order: query works, up, settings work, speed, duplex, index. eth0 starts without link and
    // is the one port watched in each test; eth2 is up but never watched.
    Query.Ports["eth0"] = {true, false, true, 1000, 1, 2};
    Query.Ports["eth1"] = {true, false, true, 100, 1, 3};
    Query.Ports["eth2"] = {true, true, true, 10, 1, 4};
    Thread.WatchInterface("eth0", "[LAN] Port");
  }
};

} // namespace

TEST(NetlinkLinkMessages, WalkTable)
{
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Bytes;
    TNetlinkWalkResult Result;
    std::vector<int32_t> Indexes;
  };
  // Its length field still says 32 although 20 bytes are left, so the walk has to report it as
  // truncated.
  std::vector<uint8_t> Short = Message(16, 7);
  Short.resize(20);
  // The second message claims 200 bytes, but the cut at 64 leaves it 32. Its index 5 is there to
  // read and still must not be reported, while index 2 before it stays reported.
  std::vector<uint8_t> PastTheEnd = Join({Message(16, 2), Message(16, 5, 200)});
  PastTheEnd.resize(64);
  // Type 16 is the link message whose index is passed on, 17 is skipped and 3 ends the walk. A
  // link message of 20 bytes is complete as a message, so it is passed over without an error,
  // whereas a length of 8 is smaller than the header itself and ends the walk as truncated.
  const std::vector<TCase> Cases = {
      {"empty", {}, nwComplete, {}},
      {"two links", Join({Message(16, 2), Message(16, 5)}), nwComplete, {2, 5}},
      {"other types skipped", Join({Message(17, 2), Message(16, 5)}), nwComplete, {5}},
      {"done stops", Join({Message(16, 2), Message(3, 0, 20), Message(16, 5)}), nwDone, {2}},
      {"length past the end", PastTheEnd, nwTruncated, {2}},
      {"length below a header", Message(16, 2, 8), nwTruncated, {}},
      {"header cut", Short, nwTruncated, {}},
      {"link body too short", Message(16, 9, 20), nwComplete, {}},
      {"unaligned last length", Message(16, 4, 33), nwComplete, {4}},
  };
  for (const TCase& C : Cases)
  {
    std::vector<int32_t> Seen;
    const auto Result =
        WalkLinkMessages(C.Bytes.data(), C.Bytes.size(), [&](int32_t I) { Seen.push_back(I); });
    EXPECT_EQ(C.Result, Result) << C.Name;
    EXPECT_EQ(C.Indexes, Seen) << C.Name;
  }
}

TEST_F(LinkControl, FlappingPortLogsEachChangeOnce)
{
  Thread.CheckAllLinks();
  EXPECT_TRUE(Captured.Messages().empty()) << "a port without link starts down and logs nothing";
  Query.Ports["eth0"].Up = true;
  Thread.CheckAllLinks();
  // The same state a second time must add no line.
  Thread.CheckAllLinks();
  Query.Ports["eth0"].Up = false;
  Thread.CheckAllLinks();
  Query.Ports["eth0"].Up = true;
  Query.Ports["eth0"].Speed = 100;
  Thread.CheckAllLinks();
  const std::vector<std::string> Expected = {
      "[LAN] Port now has ethernet link, speed 1000 MBit/s, FullDuplex",
      "[LAN] Port has lost ethernet link",
      "[LAN] Port now has ethernet link, speed 100 MBit/s, FullDuplex",
  };
  EXPECT_EQ(Expected, Captured.Messages());
  // Two changes to up give two waits; the change to down in between needs no speed and does not
  // wait.
  EXPECT_EQ((std::vector<uint32_t>{100, 100}), Clock.Sleeps) << "the speed is read after 100 ms";
}

TEST_F(LinkControl, HalfDuplexAddsAnAlert)
{
  Query.Ports["eth0"].Up = true;
  Query.Ports["eth0"].Duplex = 0;
  Thread.CheckAllLinks();
  // The alert follows the ordinary link line as a second entry with its own severity.
  const auto Entries = Captured.Entries();
  ASSERT_EQ(2u, Entries.size());
  EXPECT_EQ(lsInformational, Entries[0].first);
  EXPECT_EQ("[LAN] Port now has ethernet link, speed 1000 MBit/s, HalfDuplex", Entries[0].second);
  EXPECT_EQ(lsAlert, Entries[1].first);
  EXPECT_EQ(
      "[LAN] Port auto-negotiation has resulted in a HalfDuplex connection, which very unlikely is what "
      "you want. Check if you have an Ethernet cable or auto-negotiation problem!",
      Entries[1].second);
}

TEST_F(LinkControl, UnreadableSpeedIsZeroAndFailingQueryChangesNothing)
{
  Query.Ports["eth0"].Up = true;
  Query.Ports["eth0"].SettingsWork = false;
  // While the query fails the port keeps its old state, down, although the table says it is up.
  // Once the query works again, the change is noticed and the unreadable settings count as speed 0
  // and half duplex.
  Query.Ports["eth0"].QueryWorks = false;
  Thread.CheckAllLinks();
  EXPECT_TRUE(Captured.Messages().empty());
  Query.Ports["eth0"].QueryWorks = true;
  Thread.CheckAllLinks();
  TLinkInfo Info;
  ASSERT_TRUE(Thread.GetLinkInfo("eth0", Info));
  EXPECT_TRUE(Info.LinkUp);
  EXPECT_EQ(0u, Info.Speed);
  // Compares the first line alone, so the result does not depend on an alert following it.
  EXPECT_EQ((std::vector<std::string>{"[LAN] Port now has ethernet link, speed 0 MBit/s, HalfDuplex"}),
            std::vector<std::string>{Captured.Messages().front()});
}

TEST_F(LinkControl, MessagesCheckOnlyWatchedPorts)
{
  Query.Ports["eth0"].Up = true;
  Query.Ports["eth2"].Up = true;
  // Index 4 belongs to a port that is not watched, 99 to no port and 2 to eth0. The single query
  // counted below shows that the first two are dropped before anything is asked.
  const auto Bytes = Join({Message(16, 4), Message(16, 99), Message(16, 2)});
  Thread.HandleMessages(Bytes.data(), Bytes.size());
  EXPECT_EQ((std::vector<std::string>{"[LAN] Port now has ethernet link, speed 1000 MBit/s, FullDuplex"}),
            Captured.Messages());
  EXPECT_EQ(1, Query.LinkQueries);
}

TEST_F(LinkControl, FollowUpSeesChangesWithSpeed)
{
  std::vector<std::pair<bool, uint32_t>> Calls;
  Thread.WatchInterface("eth1", "[WAN] Port",
                        [&](bool Up, uint32_t Speed) { Calls.emplace_back(Up, Speed); });
  Query.Ports["eth1"].Up = true;
  Thread.CheckAllLinks();
  Query.Ports["eth1"].Up = false;
  Thread.CheckAllLinks();
  // A lost link is passed on with speed 0, not with the last known 100.
  EXPECT_EQ((std::vector<std::pair<bool, uint32_t>>{{true, 100}, {false, 0}}), Calls);
}

TEST_F(LinkControl, LoopRechecksAfterRegistrationAndEveryTenSeconds)
{
  int Pair[2];
  // Datagram sockets keep message boundaries, so one write arrives as one read, as on a netlink
  // socket.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, Pair));
  Query.Ports["eth0"].Up = true;
  // Registration asks for a check in the next pass, messages or not.
  EXPECT_TRUE(Thread.RunOnce(Pair[0], 0));
  EXPECT_EQ(1u, Captured.Messages().size());

  // A change netlink never reported is seen once more than 10 s passed.
  Query.Ports["eth0"].Up = false;
  Clock.Advance(9000);
  EXPECT_TRUE(Thread.RunOnce(Pair[0], 0));
  EXPECT_EQ(1u, Captured.Messages().size());
  // The two advances add up to 10001 ms, just past the ten seconds.
  Clock.Advance(1001);
  EXPECT_TRUE(Thread.RunOnce(Pair[0], 0));
  EXPECT_EQ("[LAN] Port has lost ethernet link", Captured.Messages().back());

  // A message is acted on at once.
  Query.Ports["eth0"].Up = true;
  // The periodic check has just run and the clock stands still, so it is this message for index 2,
  // eth0, that brings the third line.
  const auto Bytes = Message(16, 2);
  ASSERT_EQ(ssize_t(Bytes.size()), write(Pair[1], Bytes.data(), Bytes.size()));
  EXPECT_TRUE(Thread.RunOnce(Pair[0], 0));
  EXPECT_EQ(3u, Captured.Messages().size());

  // A peer that went away ends the loop with the read error.
  close(Pair[1]);
  shutdown(Pair[0], SHUT_RDWR);
  EXPECT_FALSE(Thread.RunOnce(Pair[0], 0));
  EXPECT_TRUE(Captured.Contains("LinkControlThread"));
  close(Pair[0]);
}

TEST_F(LinkControl, SecondRegistrationKeepsOneRecordAndItsState)
{
  Query.Ports["eth0"].Up = true;
  Thread.CheckAllLinks();
  Thread.WatchInterface("eth0", "[LAN] Port");
  Thread.CheckAllLinks();
  EXPECT_EQ(1u, Captured.Messages().size()) << "the link state survives a second registration";
  // Two checks of one record make two queries. A second record for eth0 would have made it three.
  EXPECT_EQ(2, Query.LinkQueries);
}

} // namespace corvalin
