#include "foundation/basictcpsocket.h"
#include "monitoring/tunnelstatsmessage.h"
#include "monitoring/tunnelstatswriter.h"
#include "tests/monitoring/tunnelstatswriter_transcript.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// The client's end of a socket pair whose other end the writer owns.
class TStatsClient
{
public:
  explicit TStatsClient(int32_t ReceiveBuffer = 0)
  {
    int Pair[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Pair), 0);
    if (ReceiveBuffer > 0)
      setsockopt(Pair[1], SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof(ReceiveBuffer));
    FServerEnd = std::make_unique<TBasicTCPSocket>(Pair[0]);
    FFd = Pair[1];
  }
  ~TStatsClient() { Close(); }
  void Close()
  {
    if (FFd >= 0)
      close(FFd);
    FFd = -1;
  }
  std::unique_ptr<TBasicTCPSocket> TakeServerEnd() { return std::move(FServerEnd); }

  // The next Count lines (without CR LF); fewer when they do not come within 3 s.
  std::vector<std::string> Lines(size_t Count)
  {
    std::vector<std::string> Result;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (Result.size() < Count && std::chrono::steady_clock::now() < Deadline)
    {
      const size_t End = FBuffer.find("\r\n");
      if (End != std::string::npos)
      {
        Result.push_back(FBuffer.substr(0, End));
        FBuffer.erase(0, End + 2);
        continue;
      }
      pollfd Poll{FFd, POLLIN, 0};
      if (poll(&Poll, 1, 50) <= 0)
        continue;
      char Chunk[4096];
      const ssize_t N = read(FFd, Chunk, sizeof(Chunk));
      if (N <= 0)
        break;
      FBuffer.append(Chunk, size_t(N));
    }
    return Result;
  }
  // Nothing more arrives within a short while.
  bool Quiet()
  {
    pollfd Poll{FFd, POLLIN, 0};
    return FBuffer.empty() && poll(&Poll, 1, 200) == 0;
  }

private:
  std::unique_ptr<TBasicTCPSocket> FServerEnd;
  int FFd = -1;
  std::string FBuffer;
};

using TLines = std::vector<std::string>;

void Attach(TTunnelStatsOutputV2Writer& Writer, TStatsClient& Client, const std::string& Object,
            int32_t Level, TStatsMonitorSession Session = {})
{
  Writer.AddMonitorConnection("admin", Object, Client.TakeServerEnd(), Level, "peer", "127.0.0.1",
                              std::move(Session));
}

TEST(TunnelStatsMessage, TextsLongerThanTheirFieldsAreCut)
{
  uint8_t Block[TTunnelStatsMessage::Size];
  const std::string Long(300, 'x');
  TTunnelStatsMessage::Write(Block, skValue, Long, "ch1", Long, Long);
  const TTunnelStatsMessage Message = TTunnelStatsMessage::Read(Block);
  EXPECT_EQ(Message.Kind, skValue);
  EXPECT_EQ(Message.Object.size(), 63u);
  EXPECT_EQ(Message.Item, "ch1");
  EXPECT_EQ(Message.Key.size(), 63u);
  EXPECT_EQ(Message.Value.size(), 255u);
  // A length byte beyond the field is read as the field, never past it.
  Block[68] = 200;
  EXPECT_EQ(TTunnelStatsMessage::Read(Block).Item.size(), 63u);

  std::string Name;
  TTunnelStatsMessage::Write(Block, skValue, "tun", "", "Key", "1");
  TTunnelStatsMessage::AppendFullName(Name, TTunnelStatsMessage::Read(Block));
  EXPECT_EQ(Name, "tun.Key");
}

TEST(TunnelStatsWriter, NamesAreAnnouncedOnceAndValuesFollowTheirKind)
{
  TTunnelStatsOutputV2Writer Writer;
  Writer.Start();
  TStatsClient Client;
  TStatsClient Other;
  Attach(Writer, Client, "tunA", 3);
  Attach(Writer, Other, "tunB", 3);
  Writer.PostMessage(skValue, "tunA", "ch1", "Current+latency+%28ms%29", "12");
  Writer.PostMessage(skValue, "tunA", "ch1", "Current+latency+%28ms%29", "14");
  Writer.PostMessage(skItemValue, "tunA", "ch1", "Status", "Connected");
  Writer.PostMessage(skDetailValue, "tunA", "", "Connected+Channels", "2");
  Writer.PostMessage(4711, "tunA", "ch1", "Odd", "ignored");
  EXPECT_EQ(Client.Lines(7),
            (TLines{"N 0 tunA.ch1.Current+latency+%28ms%29", "V 0 12", "V 0 14", "N 1 tunA.ch1.Status",
                    "I 1 Connected", "N 2 tunA.Connected+Channels", "V 2 2"}));
  // Two objects never share lines.
  EXPECT_TRUE(Other.Quiet());
  EXPECT_TRUE(Client.Quiet());
}

TEST(TunnelStatsWriter, LateJoinersGetTheStoreByTheirLevel)
{
  TTunnelStatsOutputV2Writer Writer;
  Writer.Start();
  Writer.PostMessage(skValue, "tunA", "ch1", "Packet+loss+%28percent%29", "0");
  Writer.PostMessage(skDetailValue, "tunA", "", "Connected+Channels", "1");
  Writer.PostMessage(skItemValue, "tunA", "ch1", "Status", "Connected");
  Writer.PostMessage(skValue, "tunA", "ch1", "Packet+loss+%28percent%29", "3");
  // Once tunB's watcher has its value, every earlier message is in the store.
  TStatsClient Probe;
  Attach(Writer, Probe, "tunB", 2);
  Writer.PostMessage(skValue, "tunB", "ch1", "Packet+loss+%28percent%29", "9");
  ASSERT_EQ(Probe.Lines(2).size(), 2u);
  TStatsClient Level2;
  TStatsClient Level3;
  Attach(Writer, Level2, "tunA", 2);
  Attach(Writer, Level3, "tunA", 3);
  EXPECT_EQ(Level2.Lines(4), (TLines{"N 0 tunA.ch1.Packet+loss+%28percent%29", "V 0 3", "N 1 tunA.ch1.Status",
                                     "I 1 Connected"}));
  EXPECT_TRUE(Level2.Quiet());
  EXPECT_EQ(Level3.Lines(6),
            (TLines{"N 0 tunA.ch1.Packet+loss+%28percent%29", "V 0 3", "N 1 tunA.Connected+Channels", "V 1 1",
                    "N 2 tunA.ch1.Status", "I 2 Connected"}));
}

TEST(TunnelStatsWriter, DeletesForgetNamesByPrefixAndTheStoreByItem)
{
  TTunnelStatsOutputV2Writer Writer;
  Writer.Start();
  TStatsClient Client;
  Attach(Writer, Client, "tun", 3);
  Writer.PostMessage(skItemValue, "tun", "ch1", "Status", "Connected");
  Writer.PostMessage(skItemValue, "tun", "ch10", "Status", "Connected");
  ASSERT_EQ(Client.Lines(4).size(), 4u);
  Writer.PostMessage(skDeleteItem, "tun", "ch1", "", "");
  Writer.PostMessage(skItemValue, "tun", "ch10", "Status", "Disconnected");
  Writer.PostMessage(skItemValue, "tun", "ch1", "Status", "Connecting");
  // The client forgot ch10 too (its name begins with "tun.ch1"): new ids.
  EXPECT_EQ(Client.Lines(5), (TLines{"D tun.ch1", "N 2 tun.ch10.Status", "I 2 Disconnected",
                                     "N 3 tun.ch1.Status", "I 3 Connecting"}));

  // The store dropped only ch1's old record; a late joiner sees ch10's value
  // and ch1's new one, in the order they first appeared.
  TStatsClient Late;
  Attach(Writer, Late, "tun", 2);
  EXPECT_EQ(Late.Lines(4),
            (TLines{"N 0 tun.ch10.Status", "I 0 Disconnected", "N 1 tun.ch1.Status", "I 1 Connecting"}));
  Writer.PostMessage(skDeleteObject, "tun", "", "", "");
  EXPECT_EQ(Client.Lines(1), (TLines{"D tun"}));
  TStatsClient AfterDelete;
  Attach(Writer, AfterDelete, "tun", 3);
  EXPECT_TRUE(AfterDelete.Quiet());
}

// The feed posts its names in one order at every run; the store finds each
// record whatever the order, also after records left it.
TEST(TunnelStatsWriter, RunsInTheirOrderOrAnyOtherKeepOneRecordPerName)
{
  TTunnelStatsOutputV2Writer Writer;
  Writer.Start();
  const auto Run = [&](const std::vector<std::pair<const char*, const char*>>& Posts)
  {
    for (const auto& [Item, Value] : Posts)
      Writer.PostMessage(skValue, "tun", Item, "Current+latency+%28ms%29", Value);
  };
  Run({{"a", "1"}, {"b", "1"}, {"c", "1"}});
  Run({{"a", "2"}, {"b", "2"}, {"c", "2"}});
  Run({{"c", "3"}, {"a", "3"}, {"b", "3"}});
  Run({{"b", "4"}, {"b", "5"}, {"a", "4"}});
  Writer.PostMessage(skDeleteItem, "tun", "b", "", "");
  Run({{"a", "6"}, {"c", "6"}, {"d", "6"}, {"a", "7"}});
  // Once another object's watcher has its value, every earlier message is in
  // the store.
  TStatsClient Probe;
  Attach(Writer, Probe, "other", 2);
  Writer.PostMessage(skValue, "other", "x", "Key", "1");
  ASSERT_EQ(Probe.Lines(2).size(), 2u);
  TStatsClient Late;
  Attach(Writer, Late, "tun", 3);
  EXPECT_EQ(Late.Lines(6),
            (TLines{"N 0 tun.a.Current+latency+%28ms%29", "V 0 7", "N 1 tun.c.Current+latency+%28ms%29",
                    "V 1 6", "N 2 tun.d.Current+latency+%28ms%29", "V 2 6"}));
  EXPECT_TRUE(Late.Quiet()) << "one record per name";
}

// The runs of a feed that posts only what moved: a few names each, most in
// the order of the store, some not, between deletions of items. Whatever
// record a name is looked for beside, a late joiner reads the last value of
// every name still there and nothing else.
TEST(TunnelStatsWriter, SparseRunsFindEachNamesOwnRecord)
{
  TTunnelStatsOutputV2Writer Writer;
  Writer.Start();
  std::mt19937 Random(40);
  const auto Pick = [&](uint32_t N) { return Random() % N; };
  std::vector<std::array<std::string, 3>> Names;
  for (int32_t O = 0; O < 3; ++O)
    for (int32_t I = 0; I < 8; ++I)
      for (int32_t K = 0; K < 6; ++K)
        Names.push_back({"o" + std::to_string(O), "i" + std::to_string(I), "k" + std::to_string(K)});
  std::map<std::string, std::map<std::string, std::string>> Model; // object -> full name -> value
  int32_t Serial = 0;
  const auto Check = [&](int32_t Run)
  {
    TStatsClient Probe;
    Attach(Writer, Probe, "probe", 3);
    Writer.PostMessage(skValue, "probe", "", "Key", "1");
    ASSERT_EQ(Probe.Lines(2).size(), 2u);
    for (int32_t O = 0; O < 3; ++O)
    {
      const std::string Object = "o" + std::to_string(O);
      TStatsClient Late;
      Attach(Writer, Late, Object, 3);
      const TLines Lines = Late.Lines(2 * Model[Object].size());
      std::map<std::string, std::string> Ids, Read;
      for (const std::string& Line : Lines)
      {
        const size_t Space = Line.find(' ', 2);
        ASSERT_NE(Space, std::string::npos) << Line;
        const std::string Id = Line.substr(2, Space - 2);
        if (Line[0] == 'N')
          Ids[Id] = Line.substr(Space + 1);
        else
          Read[Ids[Id]] = Line.substr(Space + 1);
      }
      EXPECT_EQ(Read, Model[Object]) << "run " << Run;
      EXPECT_TRUE(Late.Quiet()) << "run " << Run << ": one record per name";
    }
  };
  for (int32_t Run = 0; Run < 300; ++Run)
  {
    if (Pick(8) == 0)
    {
      const std::string Object = "o" + std::to_string(Pick(3)), Item = "i" + std::to_string(Pick(8));
      Writer.PostMessage(skDeleteItem, Object, Item, "", "");
      std::erase_if(Model[Object],
                    [&](const auto& Entry) { return Entry.first.rfind(Object + "." + Item + ".", 0) == 0; });
      continue;
    }
    // Sparse and in the store's order mostly, now and then shuffled.
    std::vector<size_t> Posted;
    const uint32_t Density = 1 + Pick(4);
    for (size_t N = 0; N < Names.size(); ++N)
      if (Run == 0 || Pick(16) < Density)
        Posted.push_back(N);
    if (Pick(4) == 0)
      std::shuffle(Posted.begin(), Posted.end(), Random);
    for (size_t N : Posted)
    {
      const auto& [Object, Item, Key] = Names[N];
      const std::string Value = std::to_string(++Serial);
      Writer.PostMessage(skValue, Object, Item, Key, Value);
      Model[Object][Object + "." + Item + "." + Key] = Value;
    }
    if (Run % 60 == 59)
      Check(Run);
  }
  Check(300);
}

TEST(TunnelStatsWriter, ClientsThatLeaveOrNeverReadAreDroppedAndOthersGoOn)
{
  test::TCaptureLog Capture;
  TTunnelStatsOutputV2Writer Writer;
  Writer.Start();
  std::atomic<int32_t> Deleted{0};
  TStatsClient Gone;
  TStatsClient Stuck(4096);
  TStatsClient Reader;
  Attach(Writer, Gone, "tun", 3, {nullptr, [&] { ++Deleted; }});
  Attach(Writer, Stuck, "tun", 3, {nullptr, [&] { ++Deleted; }});
  Attach(Writer, Reader, "tun", 3);
  Gone.Close();
  const std::string Value(200, 'v');
  // Far more than a socket buffer and the pending limit: the stuck client
  // falls behind and is dropped; the reader gets every line, untorn.
  constexpr int32_t Count = 20000;
  std::vector<std::string> Received;
  for (int32_t I = 0; I < Count; ++I)
  {
    ASSERT_TRUE(Writer.PostMessage(skValue, "tun", "ch1", "Key" + std::to_string(I % 50), Value));
    if (I % 100 == 99)
      for (const std::string& Line : Reader.Lines(I == 99 ? 150 : 100))
        Received.push_back(Line);
  }
  for (const std::string& Line : Received)
    ASSERT_TRUE(Line.rfind("N ", 0) == 0 ||
                Line == "V " + Line.substr(2, Line.find(' ', 2) - 2) + " " + Value)
        << Line;
  EXPECT_EQ(Received.size(), size_t(Count + 50));
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (Deleted.load() < 2 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Deleted.load(), 2);
  EXPECT_EQ(Writer.DroppedConnections(), 2u);
  EXPECT_TRUE(Capture.Contains("Got Monitor connection for object tun from peer (127.0.0.1), user admin"));
}

TEST(TunnelStatsWriter, APostWaitsForAFreeBlockOnlyUpToItsLimit)
{
  // Not started: nothing frees the blocks.
  TTunnelStatsOutputV2Writer Writer(TClockSource::Real(), TRandomSource::Real(), 100);
  for (int32_t I = 0; I < TTunnelStatsOutputV2Writer::FreeBuffers; ++I)
    ASSERT_TRUE(Writer.PostMessage(skValue, "tun", "", "Key", "1"));
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Writer.PostMessage(skValue, "tun", "", "Key", "2"));
  EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(90));
  EXPECT_EQ(Writer.LostMessages(), 1u);
}

// A queue wait that returns at once with the time it would have waited
// passed, and is counted.
class TCountingWaitClock : public TManualClock
{
public:
  mutable int32_t Waits = 0;
  bool WaitForData(TCustomLockedThreadPointerQueue&, uint32_t Ms) const override
  {
    ++Waits;
    Advance(Ms);
    return false;
  }
};

TEST(TunnelStatsWriter, BatchesArriveInOrderBesideSinglePosts)
{
  TTunnelStatsOutputV2Writer Writer;
  Writer.Start();
  TStatsClient Client;
  Attach(Writer, Client, "tun", 3);
  // Three full batches and a part, then a single post, then a part again.
  constexpr int32_t Count = 3 * TTunnelStatsOutputV2Writer::BatchMessages + 5;
  TLines Expected;
  {
    // The last part needs a fifth batch, which only the writer's thread frees:
    // on a loaded machine it may not run within the feed's 20 ms, and the
    // order, not the starved run, is what this case checks.
    TTunnelStatsOutputV2Writer::TBatch Batch(Writer, 10'000);
    for (int32_t I = 0; I < Count; ++I)
    {
      Batch.Post(skValue, "tun", "ch1", "Key" + std::to_string(I % 3), std::to_string(I));
      if (I < 3)
        Expected.push_back("N " + std::to_string(I) + " tun.ch1.Key" + std::to_string(I));
      Expected.push_back("V " + std::to_string(I % 3) + " " + std::to_string(I));
    }
    Batch.Flush();
    Writer.PostMessage(skItemValue, "tun", "ch1", "Status", "Connected");
    Expected.push_back("N 3 tun.ch1.Status");
    Expected.push_back("I 3 Connected");
    Batch.Post(skValue, "tun", "ch1", "Key0", "last");
    Expected.push_back("V 0 last");
  }
  EXPECT_EQ(Client.Lines(Expected.size()), Expected);
  EXPECT_TRUE(Client.Quiet());
  EXPECT_EQ(Writer.LostMessages(), 0u);
}

TEST(TunnelStatsWriter, WatchedFollowsTheClientsAndForgettingTheDeletions)
{
  TTunnelStatsOutputV2Writer Writer;
  Writer.Start();
  EXPECT_FALSE(Writer.Watched("tun"));
  const uint64_t Forgetting = Writer.Forgetting();
  {
    TStatsClient Client;
    Attach(Writer, Client, "tun", 3);
    Writer.PostMessage(skValue, "tun", "", "Key", "1");
    ASSERT_EQ(Client.Lines(2).size(), 2u);
    EXPECT_TRUE(Writer.Watched("tun"));
    EXPECT_FALSE(Writer.Watched("other"));
    EXPECT_EQ(Writer.Forgetting(), Forgetting) << "values alone forget nothing";
    Writer.DeleteValue("tun", "ch1");
    EXPECT_EQ(Writer.Forgetting(), Forgetting + 1);
    TTunnelStatsOutputV2Writer::TBatch Batch(Writer);
    Batch.Post(skDeleteObject, "tun", "", "", "");
    EXPECT_EQ(Writer.Forgetting(), Forgetting + 2) << "a batch's deletion counts once queued";
    EXPECT_EQ(Client.Lines(2), (TLines{"D tun.ch1", "D tun"}));
  }
  // The client's end closed: the writer finds out when it writes to it.
  TStatsClient Probe;
  Attach(Writer, Probe, "probe", 3);
  for (int32_t I = 0; I < 1000 && Writer.Watched("tun"); ++I)
  {
    Writer.PostMessage(skValue, "tun", "", "Key", std::to_string(I));
    Writer.PostMessage(skValue, "probe", "", "Key", std::to_string(I));
    Probe.Lines(I == 0 ? 2 : 1);
  }
  EXPECT_FALSE(Writer.Watched("tun"));
  EXPECT_TRUE(Writer.Watched("probe"));
}

// A client's id table is as long as its own object's records, whatever other
// objects hold; the tables together stay within the writer's limit, and the
// client that would pass it is the one closed, with a line saying why.
TEST(TunnelStatsWriter, IdTablesFollowTheWatchedObjectAndTheirSumIsBounded)
{
  test::TCaptureLog Capture;
  TTunnelStatsOutputV2Writer Writer(TClockSource::Real(), TRandomSource::Real(),
                                    TTunnelStatsOutputV2Writer::DefaultPostWaitMs, 100);
  Writer.Start();
  for (int32_t I = 0; I < 1000; ++I)
    ASSERT_TRUE(Writer.PostMessage(skValue, "big", "", "Key" + std::to_string(I), "1"));
  TStatsClient Small;
  Attach(Writer, Small, "small", 3);
  Writer.PostMessage(skValue, "small", "", "A", "1");
  Writer.PostMessage(skValue, "small", "", "B", "2");
  ASSERT_EQ(Small.Lines(4), (TLines{"N 0 small.A", "V 0 1", "N 1 small.B", "V 1 2"}));
  EXPECT_EQ(Writer.IdTableEntries(), 2u) << "the 1000 records of another object cost this client nothing";

  TStatsClient First;
  Attach(Writer, First, "mid", 3);
  for (int32_t I = 0; I < 60; ++I)
    Writer.PostMessage(skValue, "mid", "", "Key" + std::to_string(I), "1");
  ASSERT_EQ(First.Lines(120).size(), 120u);
  // A second watcher of the same object needs 60 more entries, 34 fit.
  TStatsClient Second;
  Attach(Writer, Second, "mid", 3);
  const std::string Closed = "Closed Monitor connection for object mid, user admin: the id tables of all "
                             "monitor connections would pass their limit of 100 entries";
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!Capture.Contains(Closed) && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Capture.Contains(Closed));
  EXPECT_EQ(Writer.DroppedConnections(), 1u);
  int32_t CloseLines = 0;
  for (const std::string& Line : Capture.Messages())
    CloseLines += Line.find("Closed Monitor connection") != std::string::npos;
  EXPECT_EQ(CloseLines, 1);
  // The others go on.
  Writer.PostMessage(skValue, "mid", "", "Key7", "2");
  Writer.PostMessage(skValue, "small", "", "A", "3");
  EXPECT_EQ(First.Lines(1), (TLines{"V 7 2"}));
  EXPECT_EQ(Small.Lines(1), (TLines{"V 0 3"}));
  EXPECT_LE(Writer.IdTableEntries(), 100u);
  EXPECT_GE(Writer.IdTableEntries(), 62u);
}

TEST(TunnelStatsWriter, ABatchWithoutAFreeOneLosesTheRestOfItsRunAfterOneWait)
{
  TCountingWaitClock Clock;
  // Not started: nothing frees the batches.
  TTunnelStatsOutputV2Writer Writer(Clock, TRandomSource::Real(), 100);
  TTunnelStatsOutputV2Writer::TBatch Batch(Writer);
  for (int32_t I = 0; I < TTunnelStatsOutputV2Writer::FreeBatches * TTunnelStatsOutputV2Writer::BatchMessages;
       ++I)
    Batch.Post(skValue, "tun", "", "Key", "1");
  EXPECT_EQ(Clock.Waits, 0);
  EXPECT_EQ(Writer.LostMessages(), 0u);
  const uint64_t Forgetting = Writer.Forgetting();
  const int64_t Before = Clock.Milliseconds();
  for (int32_t I = 0; I < 1000; ++I)
    Batch.Post(skValue, "tun", "", "Key", "2");
  EXPECT_EQ(Clock.Waits, 1) << "one wait for the run, not one per value";
  EXPECT_EQ(Clock.Milliseconds() - Before, int64_t(TTunnelStatsOutputV2Writer::DefaultBatchWaitMs))
      << "the batch's own bound, not the single posts' wait";
  EXPECT_EQ(Writer.LostMessages(), 1000u);
  EXPECT_EQ(Writer.Forgetting(), Forgetting + 1000);
  // The next run tries again.
  Batch.Flush();
  Batch.Post(skValue, "tun", "", "Key", "3");
  EXPECT_GE(Clock.Waits, 2);
  EXPECT_EQ(Writer.LostMessages(), 1001u);
}

// Every client's lines for one fixed run of posts, as the writer wrote them
// before records had ids of their own: batches and single posts, two levels,
// a prefix deletion that makes a client forget a neighbour, a value deleted
// and made again, a whole object deleted and refilled, and late joiners.
std::string StreamTranscript()
{
  TTunnelStatsOutputV2Writer Writer;
  Writer.Start();
  TStatsClient Early;
  TStatsClient Basic;
  TStatsClient Other;
  Attach(Writer, Early, "tun", 3);
  Attach(Writer, Basic, "tun", 2);
  Attach(Writer, Other, "tun2", 3);
  std::string Text;
  // A sync post on each object; once each client has its line, every
  // earlier post was written.
  TStatsClient Late;
  TStatsClient Later;
  std::vector<std::pair<TStatsClient*, const char*>> Clients{
      {&Early, "early"}, {&Basic, "basic"}, {&Other, "other"}};
  int32_t Syncs = 0;
  const auto Collect = [&](const char* Label)
  {
    const std::string Sync = " " + std::to_string(++Syncs);
    Writer.PostMessage(skItemValue, "tun", "", "Sync", Sync.substr(1));
    Writer.PostMessage(skItemValue, "tun2", "", "Sync", Sync.substr(1));
    for (auto [Client, Name] : Clients)
      for (;;)
      {
        const TLines Got = Client->Lines(1);
        if (Got.empty())
          break;
        const std::string& Line = Got[0];
        Text.append(Label).append(" ").append(Name).append(": ").append(Line).push_back('\n');
        if (Line[0] == 'I' && Line.size() > Sync.size() &&
            Line.compare(Line.size() - Sync.size(), Sync.size(), Sync) == 0)
          break;
      }
  };
  const auto Round = [&](int32_t R)
  {
    TTunnelStatsOutputV2Writer::TBatch Batch(Writer);
    for (const char* Object : {"tun", "tun2"})
      for (const char* Item : {"ch1", "ch10", "ch2"})
      {
        Batch.Post(skValue, Object, Item, "Current+latency+%28ms%29", std::to_string(10 + R));
        Batch.Post(skItemValue, Object, Item, "Status", R % 2 == 0 ? "Connected" : "Connecting");
        Batch.Post(skDetailValue, Object, Item, "Bytes", std::to_string(1000 * R));
      }
    Batch.Post(skDetailValue, "tun", "", "Connected+Channels", std::to_string(R));
  };
  Round(1);
  Round(2);
  Collect("r2");
  Writer.PostMessage(skDeleteItem, "tun", "ch1", "", "");
  Round(3);
  Collect("r3");
  Attach(Writer, Late, "tun", 3);
  Clients.emplace_back(&Late, "late");
  Writer.PostMessage(skDeleteItem, "tun2", "ch2", "", "");
  Writer.PostMessage(skValue, "tun2", "ch2", "Current+latency+%28ms%29", "again");
  Round(4);
  Collect("r4");
  Writer.PostMessage(skDeleteObject, "tun", "", "", "");
  Writer.PostMessage(skValue, "tun", "ch2", "Current+latency+%28ms%29", "refilled");
  Round(5);
  Collect("r5");
  Attach(Writer, Later, "tun", 2);
  Clients.emplace_back(&Later, "later");
  Round(6);
  Collect("r6");
  return Text;
}

TEST(TunnelStatsWriter, LinesStayAsTheyWere)
{
  const std::string Text = StreamTranscript();
  EXPECT_EQ("\n" + Text, GStreamTranscript);
}
} // namespace
} // namespace corvalin
