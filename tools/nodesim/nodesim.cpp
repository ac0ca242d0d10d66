// corvalin-nodesim: many nodes in one process against one hub, for
// bench/hubscale and the hub's connect-storm test. Every simulated node has
// its own serial, boot id and source address and its tunnel's 1 to 3
// channels; each channel connects with the node's own handshake
// (TTunnelChannel::Connect, the node's handshake thread and TLS socket) and
// then lives in the simulator's data plane (simdataplane.h).
//
//   corvalin-nodesim --hub ADDRESS --password-file FILE [--nodes 10]
//       [--first 1] [--channels 3 | 1-3] [--source 10.77.0.0]
//       [--parallel 64] [--active 0] [--rate 0] [--seconds 10]
//       [--late 0] [--late-after 5 | --late-on-signal] [--connect-timeout 120]
//       [--verbose]
//
// Node i (from --first) is tunnel "n" + i as four digits, serial
// "99-10020-00-" + i, source address --source + i (the namespace routes
// the whole range to itself: ip route add local 10.77.0.0/16 dev lo).
// "--channels 1-3" gives node i 1 + i % 3 channels. --parallel bounds the
// handshakes under way at once (0: unbounded, the storm); a channel pausing
// after a refused attempt gives its place back, and places go round the
// nodes in turn. --active nodes (the first ones) send --rate filler
// commands per second on each channel.
// --late nodes more start all at once (unbounded) --late-after seconds
// after the first ones are all connected (or, with --late-on-signal, at the
// first SIGUSR1 after that, which also ends a run without late nodes); the
// channels the first ones lose meanwhile are counted. After everything is connected, the simulator runs
// --seconds more, then prints key=value lines on stdout.
#include "foundation/log.h"
#include "foundation/logsink.h"
#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"
#include "foundation/vthreadtracker.h"
#include "nodesim/simdataplane.h"
#include "tunnels/channelstatus.h"
#include "tunnels/handshakeenvironment.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelchannel.h"
#include "tunnels/tunnelchannellist.h"
#include "tunnels/tunnelenvironment.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{

using namespace corvalin;
using namespace corvalin::nodesim;

struct TOptions
{
  std::string Hub;
  std::string PasswordFile;
  int32_t Nodes = 10;
  int32_t First = 1;
  int32_t MinChannels = 3;
  int32_t MaxChannels = 3;
  std::string Source = "10.77.0.0";
  int32_t Parallel = 64;
  int32_t Active = 0;
  uint32_t Rate = 0;
  int32_t Seconds = 10;
  int32_t Late = 0;
  int32_t LateAfter = 5;
  int32_t ConnectTimeout = 120;
  bool LateOnSignal = false;
  bool Verbose = false;
};

void Usage()
{
  std::fprintf(stderr, "usage: corvalin-nodesim --hub ADDRESS --password-file FILE [--nodes N] [--first N]\n"
                       "  [--channels N|1-3] [--source A.B.C.D] [--parallel N] [--active N]\n"
                       "  [--rate PPS] [--seconds N] [--late N] [--late-after S | --late-on-signal]\n"
                       "  [--connect-timeout S] [--verbose]\n");
}

bool ReadNumber(const char* Text, int32_t Low, int32_t High, int32_t& Value)
{
  char* End = nullptr;
  const long Parsed = std::strtol(Text, &End, 10);
  if (End == Text || *End != 0 || Parsed < Low || Parsed > High)
    return false;
  Value = int32_t(Parsed);
  return true;
}

bool ParseOptions(int Argc, char** Argv, TOptions& Options)
{
  for (int I = 1; I < Argc; ++I)
  {
    const std::string Name = Argv[I];
    if (Name == "--verbose" || Name == "--late-on-signal")
    {
      (Name == "--verbose" ? Options.Verbose : Options.LateOnSignal) = true;
      continue;
    }
    if (I + 1 >= Argc)
      return false;
    const char* Value = Argv[++I];
    int32_t Rate = 0;
    bool Ok = true;
    if (Name == "--hub")
      Options.Hub = Value;
    else if (Name == "--password-file")
      Options.PasswordFile = Value;
    else if (Name == "--source")
      Options.Source = Value;
    else if (Name == "--nodes")
      Ok = ReadNumber(Value, 1, 60000, Options.Nodes);
    else if (Name == "--first")
      Ok = ReadNumber(Value, 1, 60000, Options.First);
    else if (Name == "--channels" && std::strcmp(Value, "1-3") == 0)
      Options.MinChannels = 1;
    else if (Name == "--channels")
    {
      Ok = ReadNumber(Value, 1, 3, Options.MinChannels);
      Options.MaxChannels = Options.MinChannels;
    }
    else if (Name == "--parallel")
      Ok = ReadNumber(Value, 0, 100000, Options.Parallel);
    else if (Name == "--active")
      Ok = ReadNumber(Value, 0, 60000, Options.Active);
    else if (Name == "--rate")
    {
      Ok = ReadNumber(Value, 0, 1000000, Rate);
      Options.Rate = uint32_t(Rate);
    }
    else if (Name == "--seconds")
      Ok = ReadNumber(Value, 0, 86400, Options.Seconds);
    else if (Name == "--late")
      Ok = ReadNumber(Value, 0, 60000, Options.Late);
    else if (Name == "--late-after")
      Ok = ReadNumber(Value, 0, 3600, Options.LateAfter);
    else if (Name == "--connect-timeout")
      Ok = ReadNumber(Value, 1, 3600, Options.ConnectTimeout);
    else
      Ok = false;
    if (!Ok)
      return false;
  }
  in_addr Parsed{};
  return !Options.Hub.empty() && !Options.PasswordFile.empty() &&
         inet_pton(AF_INET, Options.Source.c_str(), &Parsed) == 1;
}

// The log of every simulated node in one place: lines counted by severity,
// errors (or everything with --verbose) on stderr, at most a few hundred.
class TSimLogSink : public TLogSink
{
public:
  explicit TSimLogSink(bool Verbose) : FVerbose(Verbose) {}
  void Add(TLogSeverity Severity, std::string_view Message) override
  {
    std::lock_guard<std::mutex> Guard(FLock);
    if (Severity <= lsError)
      ++Errors;
    if ((FVerbose || Severity <= lsError) && FPrinted < 500)
    {
      ++FPrinted;
      std::fprintf(stderr, "%8.3f %.*s\n", double(GetMonotonicMilliseconds()) / 1000, int(Message.size()),
                   Message.data());
    }
  }
  int64_t Errors = 0;

private:
  std::mutex FLock;
  bool FVerbose;
  int32_t FPrinted = 0;
};

class TNoRouteTargets : public ITunnelRouteTargets
{
public:
  bool TargetExists(const std::string&) const override { return false; }
  int32_t RegisterTarget(const std::string&, TTunnelTargetKind) override { return FNext++; }
  void RenameTarget(const std::string&, const std::string&) override {}
  void UnregisterTarget(const std::string&) override {}

private:
  int32_t FNext = 10;
};

class TNoStatistics : public ITunnelStatisticsStream
{
public:
  void PostValue(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void DeleteObject(const std::string&) override {}
  void DeleteValue(const std::string&, const std::string&) override {}
};

// A node's clock: the machine's, but it counts the node's channels that
// pause between attempts (a refused or failed handshake waits 1 to 2 s before
// its channel may try again). A pausing channel holds nothing at the hub, so
// it holds no handshake place either.
class TPauseCountingClock : public TClockSource
{
public:
  void Sleep(uint32_t Ms) const override
  {
    Pausing.fetch_add(1, std::memory_order_relaxed);
    TClockSource::Sleep(Ms);
    Pausing.fetch_sub(1, std::memory_order_relaxed);
  }
  mutable std::atomic<int32_t> Pausing{0};
};

struct TSimNode
{
  TTunnel* Tunnel = nullptr;
  std::unique_ptr<TPauseCountingClock> Clock = std::make_unique<TPauseCountingClock>();
  std::unique_ptr<THandshakeEnvironment> Environment;
  std::vector<TTunnelChannel*> Channels;
  bool Late = false;
};

std::string NodeText(int32_t Number)
{
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%04d", Number);
  return Text;
}

int64_t Percentile(std::vector<int64_t> Values, double Share)
{
  if (Values.empty())
    return -1;
  std::sort(Values.begin(), Values.end());
  const size_t At = std::min(Values.size() - 1, size_t(Share * double(Values.size() - 1) + 0.5));
  return Values[At];
}

std::atomic<bool> LateSignalled{false};

void OnLateSignal(int)
{
  LateSignalled.store(true);
}

int64_t OwnRSSKB()
{
  std::ifstream Status("/proc/self/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind("VmRSS:", 0) == 0)
      return std::atoll(Line.c_str() + 6);
  return -1;
}

} // namespace

int main(int Argc, char** Argv)
{
  TOptions Options;
  if (!ParseOptions(Argc, Argv, Options))
  {
    Usage();
    return 2;
  }
  std::string Password;
  {
    std::ifstream File(Options.PasswordFile);
    std::getline(File, Password);
  }
  if (Password.empty())
  {
    std::fprintf(stderr, "nodesim: no password in %s\n", Options.PasswordFile.c_str());
    return 2;
  }
  // One thread per handshake under way, each with its socket.
  rlimit Files{};
  if (getrlimit(RLIMIT_NOFILE, &Files) == 0 && Files.rlim_cur < Files.rlim_max)
  {
    Files.rlim_cur = Files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Files);
  }

  if (Options.LateOnSignal)
    std::signal(SIGUSR1, OnLateSignal);
  TSimLogSink Sink(Options.Verbose);
  TLogSink* Previous = SetLogSink(&Sink);

  TNoRouteTargets Targets;
  TNoStatistics Statistics;
  TTunnelEnvironment TunnelEnvironment;
  TunnelEnvironment.RouteTargets = &Targets;
  TunnelEnvironment.Statistics = &Statistics;
  TunnelEnvironment.Sleep = [](int32_t) {};
  auto List = std::make_unique<TTunnelList>(std::move(TunnelEnvironment));
  List->Loaded();

  in_addr Base{};
  inet_pton(AF_INET, Options.Source.c_str(), &Base);
  const int32_t Total = Options.Nodes + Options.Late;
  std::vector<TSimNode> Nodes(static_cast<size_t>(Total));
  std::vector<const TCustomTunnel*> Active;
  std::unordered_map<const TTunnelChannel*, size_t> ChannelIndex;
  std::vector<TTunnelChannel*> AllChannels;
  for (int32_t I = 0; I < Total; ++I)
  {
    const int32_t Number = Options.First + I;
    TSimNode& Node = Nodes[size_t(I)];
    Node.Late = I >= Options.Nodes;
    Node.Tunnel = static_cast<TTunnel*>(List->AddNewItem("n" + NodeText(Number), true));
    if (!Node.Tunnel)
    {
      std::fprintf(stderr, "nodesim: tunnel n%s could not be made\n", NodeText(Number).c_str());
      return 1;
    }
    Node.Tunnel->Setmaster(false);
    Node.Tunnel->Setpassword(Password);
    Node.Tunnel->Sethostname(Options.Hub);
    const int32_t Count = Options.MinChannels + (Options.MaxChannels > Options.MinChannels ? Number % 3 : 0);
    for (int32_t C = 1; C <= std::min(Count, Options.MaxChannels); ++C)
    {
      auto* Channel = static_cast<TTunnelChannel*>(
          Node.Tunnel->GetTunnelChannelList()->AddNewItem("link" + std::to_string(C), true));
      Channel->Setenabled(true);
      Node.Channels.push_back(Channel);
      ChannelIndex[Channel] = AllChannels.size();
      AllChannels.push_back(Channel);
    }
    if (I < Options.Active)
      Active.push_back(Node.Tunnel);
  }

  TSimDataPlane DataPlane(Options.Rate, Active);
  TVThreadTracker Threads;
  std::vector<std::atomic<int64_t>> Started(AllChannels.size());
  std::mutex TimesLock;
  std::vector<int64_t> HandshakeMs;
  HandshakeMs.reserve(AllChannels.size() * 2);
  DataPlane.SetArrivalHook(
      [&](TTunnelChannel& Channel)
      {
        const auto It = ChannelIndex.find(&Channel);
        if (It == ChannelIndex.end())
          return;
        const int64_t Took = GetMonotonicMilliseconds() - Started[It->second].load();
        std::lock_guard<std::mutex> Guard(TimesLock);
        HandshakeMs.push_back(Took);
      });
  DataPlane.Start();

  for (int32_t I = 0; I < Total; ++I)
  {
    const int32_t Number = Options.First + I;
    TSimNode& Node = Nodes[size_t(I)];
    in_addr Own{};
    Own.s_addr = htonl(ntohl(Base.s_addr) + uint32_t(Number));
    char AddressText[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &Own, AddressText, sizeof(AddressText));
    auto& Environment = Node.Environment = std::make_unique<THandshakeEnvironment>();
    Environment->OwnSerial = "99-10020-00-" + NodeText(Number);
    Environment->OwnBootID = "20261215000000@" + Environment->OwnSerial;
    Environment->FirmwareVersion = "7.1";
    Environment->BuildDate = "2026-12-15";
    Environment->LANAddress = [] { return std::string("192.168.1.1"); };
    Environment->Tunnels = List.get();
    Environment->SaveConfiguration = [] {};
    Environment->SourceInterface = [Address = std::string(AddressText)](TSourceInterface& Interface)
    {
      Interface.Name = "sim";
      Interface.State = 2;
      Interface.Address = Address;
      return true;
    };
    Environment->DataPlane.store(&DataPlane);
    Environment->NodeThreads = &Threads;
    Environment->Clock = Node.Clock.get();
    Node.Tunnel->SetBootID(Environment->OwnBootID);
  }

  const int64_t Begin = GetMonotonicMilliseconds();
  int64_t FirstConnectedMs = -1;
  int64_t LateBeganMs = -1;
  int64_t AllConnectedMs = -1;
  int64_t LostBeforeLate = 0;
  int64_t LostDuringLate = -1;
  int64_t LastReport = Begin;
  size_t EarlyChannels = 0;
  for (const TSimNode& Node : Nodes)
    if (!Node.Late)
      EarlyChannels += Node.Channels.size();
  int64_t EndAt = -1;
  bool TimedOut = false;
  // Where the next scan for channels to connect begins: after the last node
  // that got a place, so that nodes the hub keeps refusing take their turn
  // behind every other waiting node instead of taking every place freed.
  size_t NextNode = 0;
  for (;;)
  {
    Threads.Update();
    const int64_t Now = GetMonotonicMilliseconds();
    const bool LateStarted = LateBeganMs >= 0;
    // The node's supervision spreads a reconnect after an ended connection
    // (tunnels/reconnectspread.h); the simulated nodes do as it does.
    const uint32_t Tick = uint32_t(Now / 100);
    int32_t Connecting = 0;
    for (TTunnelChannel* Channel : AllChannels)
    {
      const TChannelStatus Status = Channel->GetStatus();
      Connecting += Status == csConnecting ? 1 : 0;
      if (Status >= csConnectedPingTest && Status <= csConnectedStalled)
        Channel->ReconnectSpread().InDataMode(Tick);
    }
    for (const TSimNode& Node : Nodes)
      Connecting -= Node.Clock->Pausing.load(std::memory_order_relaxed);
    const size_t Scan = NextNode;
    for (size_t Step = 0; Step < Nodes.size(); ++Step)
    {
      const size_t At = (Scan + Step) % Nodes.size();
      TSimNode& Node = Nodes[At];
      if (Node.Late && !LateStarted)
        continue;
      for (TTunnelChannel* Channel : Node.Channels)
      {
        if (Channel->GetStatus() != csDisconnected ||
            !Channel->ReconnectSpread().MayConnect(Tick, TRandomSource::Real()))
          continue;
        // The late nodes come all at once; the others at the pace asked for.
        if (!Node.Late && Options.Parallel > 0 && Connecting >= Options.Parallel)
          continue;
        Started[ChannelIndex[Channel]].store(GetMonotonicMilliseconds());
        Channel->Connect(*Node.Environment);
        ++Connecting;
        NextNode = (At + 1) % Nodes.size();
      }
    }
    const int32_t Live = DataPlane.LiveChannels();
    if (FirstConnectedMs < 0 && size_t(Live) >= EarlyChannels)
    {
      FirstConnectedMs = Now - Begin;
      std::fprintf(stderr, "[nodesim] %zu channels of %d nodes connected after %.1f s\n", EarlyChannels,
                   Options.Nodes, double(FirstConnectedMs) / 1000);
      if (Options.Late == 0 && !Options.LateOnSignal)
        AllConnectedMs = FirstConnectedMs;
    }
    if (FirstConnectedMs >= 0 && (Options.Late > 0 || Options.LateOnSignal) && LateBeganMs < 0 &&
        (Options.LateOnSignal ? LateSignalled.load()
                              : Now - Begin >= FirstConnectedMs + int64_t(Options.LateAfter) * 1000))
    {
      LateBeganMs = Now - Begin;
      LostBeforeLate = DataPlane.Figures().Lost;
      std::fprintf(stderr, "[nodesim] %d more nodes connect at once\n", Options.Late);
    }
    if (LateBeganMs >= 0 && AllConnectedMs < 0 && size_t(Live) >= AllChannels.size())
    {
      AllConnectedMs = Now - Begin;
      LostDuringLate = DataPlane.Figures().Lost - LostBeforeLate;
      std::fprintf(stderr, "[nodesim] all %zu channels connected after %.1f s\n", AllChannels.size(),
                   double(AllConnectedMs) / 1000);
    }
    if (AllConnectedMs >= 0 && EndAt < 0)
      EndAt = Now + int64_t(Options.Seconds) * 1000;
    if (EndAt >= 0 && Now >= EndAt)
      break;
    if (AllConnectedMs < 0 && Now - Begin > int64_t(Options.ConnectTimeout) * 1000)
    {
      TimedOut = true;
      break;
    }
    if (Now - LastReport >= 5000)
    {
      LastReport = Now;
      std::fprintf(stderr, "[nodesim] %.0f s: %d of %zu channels in data mode, %d connecting\n",
                   double(Now - Begin) / 1000, Live, AllChannels.size(), Connecting);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const TDataPlaneFigures Figures = DataPlane.Figures();
  const int32_t LiveAtEnd = DataPlane.LiveChannels();
  std::vector<int64_t> Times;
  {
    std::lock_guard<std::mutex> Guard(TimesLock);
    Times = HandshakeMs;
  }
  std::printf("nodes=%d\nchannels=%zu\nfirst_channels=%zu\nconnected_at_end=%d\n", Total, AllChannels.size(),
              EarlyChannels, LiveAtEnd);
  std::printf("first_connected_s=%.2f\nlate_began_s=%.2f\nall_connected_s=%.2f\ntimed_out=%d\n",
              double(FirstConnectedMs) / 1000, double(LateBeganMs) / 1000, double(AllConnectedMs) / 1000,
              TimedOut ? 1 : 0);
  std::printf("handshakes=%zu\nhandshake_ms_min=%lld\nhandshake_ms_p50=%lld\nhandshake_ms_p90=%lld\n"
              "handshake_ms_p99=%lld\nhandshake_ms_max=%lld\n",
              Times.size(), (long long)Percentile(Times, 0), (long long)Percentile(Times, 0.5),
              (long long)Percentile(Times, 0.9), (long long)Percentile(Times, 0.99),
              (long long)Percentile(Times, 1));
  std::printf("lost=%lld\nlost_before_late=%lld\nlost_during_late=%lld\n", (long long)Figures.Lost,
              (long long)LostBeforeLate, (long long)LostDuringLate);
  std::printf("filler_sent=%lld\nbytes_sent=%lld\nbytes_received=%lld\nerror_lines=%lld\nsim_rss_kb=%lld\n",
              (long long)Figures.FillerSent, (long long)Figures.BytesSent, (long long)Figures.BytesReceived,
              (long long)Sink.Errors, (long long)OwnRSSKB());
  std::printf("dataplane_longest_gap_ms=%lld\ndataplane_gaps_over_300ms=%lld\ndataplane_realtime=%d\n",
              (long long)Figures.LongestGapMs, (long long)Figures.GapsOver300Ms,
              DataPlane.RealTime() ? 1 : 0);
  std::fflush(stdout);

  DataPlane.Stop();
  Threads.TerminateAndWaitAll();
  for (TSimNode& Node : Nodes)
    Node.Environment->DataPlane.store(nullptr);
  SetLogSink(Previous);
  return TimedOut ? 1 : 0;
}
