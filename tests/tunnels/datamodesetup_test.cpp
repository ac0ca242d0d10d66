// The switch of a channel into data mode: the record mode and congestion
// control on the socket, the probing state, the autotuning object kept or
// replaced by its algorithm, and the hand-over to the data plane.
#include "tests/support/capturelog.h"
#include "tests/tunnels/handshaketesting.h"
#include "tunnels/channelautotuning.h"
#include "tunnels/congestioncontrolchoice.h"
#include "tunnels/tunnelchannel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace corvalin::test
{

namespace
{

// Does no tuning; it counts its resets and reports the algorithm it was made for, which lets a
// test tell a kept object from a new one.
class TFakeAutotuning : public TCustomChannelAutotuning
{
public:
  TFakeAutotuning(TTunnelChannel& Channel, int32_t Algorithm)
      : TCustomChannelAutotuning(Channel), FAlgorithm(Algorithm)
  {
  }
  void Process(TChannelConnection&) override {}
  void Reset() override { ++Resets; }
  int32_t Algorithm() const override { return FAlgorithm; }
  int Resets = 0;

private:
  int32_t FAlgorithm;
};

class DataModeSetupTest : public ::testing::Test, protected THandshakeFixture
{
protected:
  DataModeSetupTest()
  {
    // Each creation is noted in Created, so the tests see when SetupDataMode asks for a new
    // object.
    Environment.CreateAutotuning = [this](int32_t Algorithm, TTunnelChannel& Channel)
    {
      Created.push_back(Algorithm);
      return std::make_unique<TFakeAutotuning>(Channel, Algorithm);
    };
  }

  TTunnelChannel& Wan1() { return Channel(Hq(), "wan1"); }

  // Switches wan1 with the hub's end of a fresh TLS pair.
  void Switch()
  {
    // Only the hub's socket outlives this call, moved into the hand-off; the node's end goes with
    // Pair.
    TOpenTLSPair Pair;
    ASSERT_TRUE(Pair.Opened);
    auto Connection = std::make_unique<TChannelHandOff>();
    Connection->Socket = std::move(Pair.Hub);
    Connection->Channel = &Wan1();
    Connection->Tunnel = &Hq();
    // Starts at 0 so that the 20 found after the switch must have been put there by SetupDataMode.
    Connection->PendingCommand = 0;
    Wan1().SetupDataMode(std::move(Connection), Environment);
  }
  // The cast holds because the factory above makes nothing else; it gives null while the channel
  // has no autotuning.
  TFakeAutotuning* Autotuning() { return static_cast<TFakeAutotuning*>(Wan1().GetAutotuning()); }

  TCaptureLog Capture;
  std::vector<int32_t> Created;
};

TEST_F(DataModeSetupTest, SocketAndProbingAreReadyForTheDataPlane)
{
  Clock.Advance(12345);
  Wan1().SetRecordMode(rmUnencrypted);
  // Both test flags are set beforehand, so finding them false later shows that the switch cleared
  // them.
  Wan1().SetRemotePingTestRunning(true);
  Wan1().SetSpeedTestRunning(true);
  Wan1().GetFinetuning()->SetCongestionControl(tcCubic);
  Switch();
  auto Connection = DataPlane.Take();
  ASSERT_NE(Connection, nullptr);
  EXPECT_EQ(Connection->Socket->Mode(), rmUnencrypted);
  EXPECT_EQ(Connection->PendingCommand, 20);
  char Name[32] = {};
  socklen_t Length = sizeof Name;
  ASSERT_EQ(getsockopt(Connection->Socket->Handle(), IPPROTO_TCP, TCP_CONGESTION, Name, &Length), 0);
  EXPECT_STREQ(Name, "cubic");
  EXPECT_FALSE(Wan1().GetRemotePingTestRunning());
  EXPECT_FALSE(Wan1().GetSpeedTestRunning());
  // 12345 ms on the clock at 100 ms a unit is 123, with the remaining 45 ms dropped.
  EXPECT_EQ(Wan1().GetLastProbeTime(), 123u);
  EXPECT_EQ(Wan1().GetProbeInterval(), 50u);
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] TCP Congestion control chosen for this channel: cubic"));
  EXPECT_EQ(DataPlane.Prepared, 0);
}

// An algorithm this kernel lacks gets the kernel's default, said once per
// process rather than by every channel.
TEST_F(DataModeSetupTest, MissingCongestionControlFallsBackToOneTheKernelHas)
{
  // The expectation is worked out from the running kernel's own list and default, so it follows
  // whichever algorithms the machine has. An unreadable file leaves its string empty.
  std::ifstream File("/proc/sys/net/ipv4/tcp_available_congestion_control");
  std::string Available;
  std::getline(File, Available);
  std::ifstream DefaultFile("/proc/sys/net/ipv4/tcp_congestion_control");
  std::string Default;
  std::getline(DefaultFile, Default);
  for (auto Control : {tcBIC, tcHybla, tcBBR})
  {
    Capture.Clear();
    Wan1().GetFinetuning()->SetCongestionControl(Control);
    Switch();
    auto Connection = DataPlane.Take();
    ASSERT_NE(Connection, nullptr);
    char Name[32] = {};
    socklen_t Length = sizeof Name;
    // Asks the kernel what the socket really uses, which the log line alone would not prove.
    getsockopt(Connection->Socket->Handle(), IPPROTO_TCP, TCP_CONGESTION, Name, &Length);
    const char* Wanted = Control == tcBIC ? "bic" : Control == tcHybla ? "hybla" : "bbr";
    const std::string Chosen = ChooseCongestionControl(Wanted, Available, Default);
    EXPECT_EQ(std::string(Name), Chosen) << Wanted << " in " << Available;
    EXPECT_TRUE(
        Capture.Contains("[VPN] [hq] [wan1] TCP Congestion control chosen for this channel: " + Chosen));
    EXPECT_FALSE(Capture.Contains("the system default stays in use")) << Wanted;
  }
}

TEST_F(DataModeSetupTest, AutotuningIsKeptWhileItsAlgorithmStays)
{
  struct TStep
  {
    int32_t Configured;
    bool NewObject;
    int32_t Algorithm;
    const char* LogName;
  };
  // The steps share one channel, so order counts: the second finds the first one's Hybrid object
  // and keeps it, while each later one changes the algorithm and gets a new object.
  const TStep Steps[] = {
      {atHybrid, true, atHybrid, "Hybrid"},    {atHybrid, false, atHybrid, nullptr},
      {atPassive, true, atPassive, "Passive"}, {atClassic, true, atClassic, "Classic"},
      {atRapid, true, atRapid, "Rapid"},
  };
  for (const TStep& S : Steps)
  {
    SCOPED_TRACE(S.Configured);
    Capture.Clear();
    Created.clear();
    Wan1().GetFinetuning()->SetAutotuningAlgorithm(static_cast<TAutotuningAlgorithm>(S.Configured));
    TFakeAutotuning* Before = Autotuning();
    Switch();
    DataPlane.Take();
    ASSERT_NE(Autotuning(), nullptr);
    EXPECT_EQ(Autotuning()->Algorithm(), S.Algorithm);
    EXPECT_EQ(Created.size(), S.NewObject ? 1u : 0u);
    if (!S.NewObject)
    {
      // Pointers are compared only for a kept object; a new one could by chance get the address of
      // one just freed, so Created decides there.
      EXPECT_EQ(Autotuning(), Before);
    }
    // Every switch resets the object once: a new one stands at 1, and the one kept in the second
    // step at 1 + 1 = 2.
    EXPECT_EQ(Autotuning()->Resets, S.NewObject ? 1 : 2);
    if (S.LogName)
    {
      EXPECT_TRUE(Capture.Contains(std::string("] Autotuning algorithm has been set to ") + S.LogName));
    }
    else
      EXPECT_FALSE(Capture.Contains("Autotuning algorithm has been set"));
  }
}

TEST(AutotuningNameTest, ValuesOutsideTheAlgorithmsAreUnknown)
{
  EXPECT_EQ(AutotuningLogName(atHeuristic), "Heuristic");
  EXPECT_EQ(AutotuningLogName(5), "Unknown");
  EXPECT_EQ(AutotuningLogName(-1), "Unknown");
}

TEST_F(DataModeSetupTest, FirstChannelBeforeTheDataPlaneRunsPreparesIt)
{
  DataPlane.Ready = false;
  Switch();
  // The channel is queued even though the plane is not ready, and preparing is asked for once.
  EXPECT_EQ(DataPlane.Count(), 1u);
  EXPECT_EQ(DataPlane.Prepared, 1);
}

TEST_F(DataModeSetupTest, WithoutADataPlaneTheChannelIsDisconnected)
{
  // Undoes the store made by the fixture, leaving SetupDataMode a null pointer; the connected
  // status set next makes the later csDisconnected its doing.
  Environment.DataPlane.store(nullptr);
  Wan1().SetStatus(csConnectedPingTest);
  Switch();
  EXPECT_EQ(Wan1().GetStatus(), csDisconnected);
  EXPECT_TRUE(Capture.Contains("No data plane takes the channel"));
}

} // namespace

} // namespace corvalin::test
