#include "monitoring/statisticsfeedjob.h"

#include "foundation/basictcpsocket.h"
#include "monitoring/tunnelstatswriter.h"
#include "tests/support/capturelog.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelchannel.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

// A monitor client: the writer owns one end of a socket pair.
class TClient
{
public:
  TClient(TTunnelStatsOutputV2Writer& Writer, const std::string& Object)
  {
    int Pair[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Pair), 0);
    FFd = Pair[1];
    Writer.AddMonitorConnection("admin", Object, std::make_unique<TBasicTCPSocket>(Pair[0]), 3, "peer",
                                "127.0.0.1", {});
  }
  ~TClient() { close(FFd); }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  // Lines up to the value line ending in " Mark" (left out); all of them
  // when it does not come within 5 s.
  std::vector<std::string> LinesUntil(const std::string& Mark)
  {
    std::vector<std::string> Lines;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < Deadline)
    {
      const size_t End = FBuffer.find("\r\n");
      if (End != std::string::npos)
      {
        std::string Line = FBuffer.substr(0, End);
        FBuffer.erase(0, End + 2);
        if (Line.size() > Mark.size() && Line.compare(Line.size() - Mark.size(), Mark.size(), Mark) == 0 &&
            Line[Line.size() - Mark.size() - 1] == ' ' && Line[0] == 'V')
          return Lines;
        Lines.push_back(std::move(Line));
        continue;
      }
      pollfd Poll{FFd, POLLIN, 0};
      if (poll(&Poll, 1, 50) <= 0)
        continue;
      char Chunk[8192];
      const ssize_t N = read(FFd, Chunk, sizeof(Chunk));
      if (N <= 0)
        break;
      FBuffer.append(Chunk, size_t(N));
    }
    ADD_FAILURE() << "no mark " << Mark;
    return Lines;
  }

private:
  int FFd = -1;
  std::string FBuffer;
};

// The value lines among Lines as name -> "letter value", the marks left out.
std::map<std::string, std::string> Values(const std::vector<std::string>& Lines)
{
  std::map<std::string, std::string> Names;
  std::map<std::string, std::string> Result;
  for (const std::string& Line : Lines)
  {
    const size_t Space = Line.find(' ', 2);
    if (Space == std::string::npos)
      continue;
    const std::string Id = Line.substr(2, Space - 2);
    if (Line[0] == 'N')
      Names[Id] = Line.substr(Space + 1);
    else if ((Line[0] == 'V' || Line[0] == 'I') && Names[Id].find(".Mark") == std::string::npos)
      Result[Names[Id]] = Line.substr(0, 1) + " " + Line.substr(Space + 1);
  }
  return Result;
}

// Both ends of the tunnels' own posts (status, deletions) go to each writer.
class TFanOut : public ITunnelStatisticsStream
{
public:
  explicit TFanOut(std::vector<TTunnelStatsOutputV2Writer*> Writers) : FWriters(std::move(Writers)) {}
  void PostValue(const std::string& Object, const std::string& Item, const std::string& Key,
                 const std::string& Value) override
  {
    for (auto* Writer : FWriters)
      Writer->PostValue(Object, Item, Key, Value);
  }
  void DeleteObject(const std::string& Object) override
  {
    for (auto* Writer : FWriters)
      Writer->DeleteObject(Object);
  }
  void DeleteValue(const std::string& Object, const std::string& Item) override
  {
    for (auto* Writer : FWriters)
      Writer->DeleteValue(Object, Item);
  }

private:
  std::vector<TTunnelStatsOutputV2Writer*> FWriters;
};

// One writer fed as before (every value of every run, one block each), one
// by the job; a client joining either after any run reads the same figures.
struct TTwoFeeds
{
  TTunnelStatsOutputV2Writer Full;
  TTunnelStatsOutputV2Writer Changes;
  TFanOut Fan{{&Full, &Changes}};
  TTunnelList List{[this]
                   {
                     TTunnelEnvironment Environment;
                     Environment.Statistics = &Fan;
                     Environment.Sleep = [](int32_t) {};
                     return Environment;
                   }()};
  TStatisticsFeedJob Job{Changes, List};
  int32_t Serial = 0;

  TTwoFeeds()
  {
    Full.Start();
    Changes.Start();
    List.Loaded();
  }
  // One run of each; what the job posted.
  int32_t Run()
  {
    PostTunnelStatistics(List, [this](int32_t Kind, std::string_view Object, std::string_view Item,
                                      std::string_view Key, std::string_view Value)
                         { Full.PostMessage(Kind, Object, Item, Key, Value); });
    return Job.Run();
  }
  std::map<std::string, std::string> LateJoiner(TTunnelStatsOutputV2Writer& Writer, const std::string& Object)
  {
    TClient Late(Writer, Object);
    const std::string Mark = "m" + std::to_string(++Serial);
    Writer.PostMessage(skValue, Object, "", "Mark", Mark);
    return Values(Late.LinesUntil(Mark));
  }
  // The writer finds a client gone when a line to it fails: marks go to
  // the object until it did.
  void Unwatch(TTunnelStatsOutputV2Writer& Writer, const std::string& Object)
  {
    TClient Probe(Writer, "probe");
    for (int32_t I = 0; I < 100 && Writer.Watched(Object); ++I)
    {
      Writer.PostMessage(skValue, Object, "", "Mark", "gone");
      const std::string Mark = "p" + std::to_string(++Serial);
      Writer.PostMessage(skValue, "probe", "", "Mark", Mark);
      Probe.LinesUntil(Mark);
    }
    EXPECT_FALSE(Writer.Watched(Object));
  }
  void ExpectSameFigures(const std::string& Object, const char* Step)
  {
    const auto Before = LateJoiner(Full, Object);
    EXPECT_FALSE(Before.empty()) << Step;
    EXPECT_EQ(LateJoiner(Changes, Object), Before) << Step;
    Unwatch(Changes, Object);
  }
};

TEST(StatisticsFeedJob, LateJoinersReadTheSameFiguresAsFromTheFullFeed)
{
  TCaptureLog Log;
  TTwoFeeds Feeds;
  auto& Hub = *static_cast<TTunnel*>(Feeds.List.AddNewItem("hub", true));
  Feeds.List.AddNewItem("branch", true);
  TTunnelChannelList& Channels = *Hub.GetTunnelChannelList();
  auto* DSL = static_cast<TTunnelChannel*>(Channels.AddNewItem("dsl", true));
  Channels.AddNewItem("lte", true);

  EXPECT_EQ(Feeds.Run(), 7 + 7 + 2 * 6) << "the first run sends everything";
  Feeds.ExpectSameFigures("hub", "first run");
  EXPECT_EQ(Feeds.Run(), 0) << "nothing changed, nobody watches";
  Feeds.ExpectSameFigures("hub", "unchanged");

  Hub.SetConnectedChannels(2);
  DSL->SetMaxBandwidthToWAN(20000);
  DSL->SetLatency(35);
  EXPECT_GE(Feeds.Run(), 3);
  Feeds.ExpectSameFigures("hub", "changed");
  Feeds.ExpectSameFigures("branch", "changed");

  // A deleted channel made again with the same figures: its values left
  // the store with the deletion and must come back.
  DSL->SetMaxBandwidthToWAN(0);
  Feeds.Run();
  Channels.DeleteItem("dsl", true); // disables
  Channels.DeleteItem("dsl", true);
  ASSERT_EQ(Channels.FindChannel("dsl"), nullptr);
  Feeds.Run();
  Feeds.ExpectSameFigures("hub", "deleted");
  DSL = static_cast<TTunnelChannel*>(Channels.AddNewItem("dsl", true));
  EXPECT_GE(Feeds.Run(), 6);
  Feeds.ExpectSameFigures("hub", "made again");
  EXPECT_EQ(Feeds.Run(), 0);
}

TEST(StatisticsFeedJob, AWatchedTunnelGetsEveryFigureAtEveryRun)
{
  TCaptureLog Log;
  TTwoFeeds Feeds;
  auto& Hub = *static_cast<TTunnel*>(Feeds.List.AddNewItem("hub", true));
  Feeds.List.AddNewItem("branch", true);
  Hub.GetTunnelChannelList()->AddNewItem("dsl", true);
  Feeds.Run();
  ASSERT_EQ(Feeds.Run(), 0);

  TClient FullWatcher(Feeds.Full, "hub");
  TClient Watcher(Feeds.Changes, "hub");
  // Taken on once the mark is through.
  const auto Replay = [&](TClient& Client, TTunnelStatsOutputV2Writer& Writer)
  {
    const std::string Mark = "m" + std::to_string(++Feeds.Serial);
    Writer.PostMessage(skValue, "hub", "", "Mark", Mark);
    return Client.LinesUntil(Mark);
  };
  EXPECT_EQ(Values(Replay(Watcher, Feeds.Changes)), Values(Replay(FullWatcher, Feeds.Full)));
  ASSERT_TRUE(Feeds.Changes.Watched("hub"));
  EXPECT_FALSE(Feeds.Changes.Watched("branch"));

  // Unchanged figures: the watcher still gets a line for each, as from the
  // full feed; the unwatched tunnel sends nothing.
  for (int32_t Run = 0; Run < 3; ++Run)
  {
    EXPECT_EQ(Feeds.Run(), 7 + 6);
    EXPECT_EQ(Replay(Watcher, Feeds.Changes), Replay(FullWatcher, Feeds.Full));
  }
}

} // namespace
} // namespace corvalin::test
