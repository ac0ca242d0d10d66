// The idle hub's routing core without the daemon: N tunnel groups of three
// channels each, every channel a loopback TCP connection whose far end is a
// second engine (the nodes, one group per node). Both sides run the routing
// core's passes as its loop runs them: in every millisecond a side is awake
// the sweep, the ready channels' reads (epoll), the send pass, the due
// channels' service; every 100 ms the channel supervision, the group expiry
// and the engine's tick. The loop's clock is a manual one; the engine's
// meters read the real clock, as in the daemon, so how long the groups stay
// awake follows how fast the machine runs the ticks: natively a tick takes
// less than its 100 ms and a side wakes about 5 times per tick at 1,000
// nodes, under callgrind about 34 (the real hub wakes 50-70 times). Two
// builds under callgrind do the same passes and system calls.
//
// One iteration is one tick (100 ms of both sides); 20 of them hold two of
// the idle channels' probe and statistics rounds. Besides the time the
// program counts the instructions of the timed passes (both sides, user
// space and kernel apart) with the CPU's own counter where the machine has
// one. Where it has none (a virtual machine), run it under callgrind, which
// counts only the timed ticks:
//
//   valgrind --tool=callgrind --collect-atstart=no --collect-systime=nsec
//     build/bench/bench_hubtick --benchmark_filter=nodes:1000
//
// A loaded machine moves either count far less than the time: a 5 % change
// of the work is visible there. Callgrind's system call count (and its call
// counts) cover the whole run, the set-up's connections and the warm-up
// included; only its instruction count is the timed ticks'. Both sides run the same code with as many
// groups, so per side is half.
#include "routingcore/channelsupervision.h"
#include "tests/bonding/enginepeers.h"
#include "tests/foundation/tlstestpeer.h"

#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using namespace corvalin;
using namespace corvalin::test;

// This thread's instructions, user space or kernel only; -1 when the counter
// is refused (then no figure is printed).
class TInstructionCounter
{
public:
  explicit TInstructionCounter(bool Kernel)
  {
    perf_event_attr Attr{};
    Attr.type = PERF_TYPE_HARDWARE;
    Attr.size = sizeof Attr;
    Attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    Attr.disabled = 1;
    Attr.exclude_kernel = Kernel ? 0 : 1;
    Attr.exclude_user = Kernel ? 1 : 0;
    Attr.exclude_hv = 1;
    FDescriptor = int(syscall(SYS_perf_event_open, &Attr, 0, -1, -1, 0));
  }
  ~TInstructionCounter()
  {
    if (FDescriptor >= 0)
      close(FDescriptor);
  }
  bool Valid() const { return FDescriptor >= 0; }
  void Start()
  {
    if (FDescriptor < 0)
      return;
    ioctl(FDescriptor, PERF_EVENT_IOC_RESET, 0);
    ioctl(FDescriptor, PERF_EVENT_IOC_ENABLE, 0);
  }
  uint64_t Stop()
  {
    if (FDescriptor < 0)
      return 0;
    ioctl(FDescriptor, PERF_EVENT_IOC_DISABLE, 0);
    uint64_t Count = 0;
    return read(FDescriptor, &Count, sizeof Count) == ssize_t(sizeof Count) ? Count : 0;
  }

private:
  int FDescriptor = -1;
};

// A connected loopback TCP pair; false when the machine refuses one.
bool TCPPair(TLoopbackListener& Listener, int Pair[2])
{
  Pair[0] = ConnectLoopback(Listener.Port());
  if (Pair[0] < 0)
    return false;
  Pair[1] = Listener.Accept();
  if (Pair[1] < 0)
  {
    close(Pair[0]);
    return false;
  }
  const int One = 1;
  for (int I = 0; I < 2; ++I)
    setsockopt(Pair[I], IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  return true;
}

// One side's routing core: the engine side of the tests and its channel
// supervision, with an epoll set over its channels as the loop has.
struct THubSide
{
  THubSide(TManualClock& Clock, std::atomic<uint32_t>& Tick, TTunnel& First)
      : Side(Clock, Tick, First), Supervision(*Side.Side,
                                              [&]
                                              {
                                                TChannelSupervisionOptions Options;
                                                Options.Clock = &Clock;
                                                return Options;
                                              }()),
        Epoll(epoll_create1(EPOLL_CLOEXEC))
  {
  }
  ~THubSide()
  {
    if (Epoll >= 0)
      close(Epoll);
  }

  // The joined channels into the epoll set (after every join).
  void Watch()
  {
    for (const auto& Each : Side.Side->Channels())
    {
      TChannelConnection* C = Each.get();
      if (C->Socket() == nullptr)
        continue;
      epoll_event Event{};
      Event.events = EPOLLIN;
      Event.data.ptr = C;
      epoll_ctl(Epoll, EPOLL_CTL_ADD, C->Socket()->Handle(), &Event);
    }
  }

  void TickPass(uint32_t Tick)
  {
    Side.Join.AcceptNewChannels(*Side.Side);
    Supervision.SuperviseChannels(Tick, 100);
    Side.Join.ExpireGroups(*Side.Side);
    Side.Engine.Tick(Tick);
    Side.Side->CloseDroppedChannels();
  }

  // One pass of the loop at Now, if it is awake: the sweep with the
  // milliseconds since the last one, the ready channels' reads, the send
  // pass and the due channels' flush, the millisecond step. A side at rest
  // sleeps (as the loop's epoll_wait does) until its next tick, a probe
  // check that falls due or bytes that arrive.
  void Pass(int64_t Now, int64_t NextTickMs)
  {
    std::array<epoll_event, 256> Events;
    const int Ready = epoll_wait(Epoll, Events.data(), int(Events.size()), 0);
    if (Ready <= 0 && Now < WakeMs)
      return;
    if (Now > LastSweepMs)
      Side.Engine.SweepTunnelGroups(Now - LastSweepMs);
    LastSweepMs = Now;
    for (int I = 0; I < Ready; ++I)
    {
      auto* C = static_cast<TChannelConnection*>(Events[size_t(I)].data.ptr);
      if (!Side.Side->ReceiveChannelData(*C))
        Side.Side->DropChannel(*C);
    }
    const bool InputPending = Side.Side->ReceiveBufferedInput();
    Side.Engine.SendPending();
    const TChannelDueList& Due = Side.Side->DueChannels();
    for (size_t I = 0; I < Due.Size(); ++I)
      if (TChannelConnection* C = Due.At(I);
          C != nullptr && (C->PendingLength > 0 || C->CoalescedLength > 0) && !Side.Side->FlushChannel(*C))
        Side.Side->DropChannel(*C);
    if (Now > LastMillisecondMs)
      Supervision.ServiceChannels();
    LastMillisecondMs = Now;
    ++Passes;
    WakeMs = InputPending ? Now : RestingUntil(Now, NextTickMs);
  }

  // As the routing core thread decides its sleep: a listed channel with work
  // keeps it awake, one that only waits for its probe's answer until that
  // probe's check, and so do groups not at rest.
  int64_t RestingUntil(int64_t Now, int64_t NextTickMs)
  {
    int64_t Check = TChannelSide::NoProbeCheck;
    if (!Side.Side->MayRest(Check) || !Side.Engine.Resting())
      return Now + 1;
    return std::min(NextTickMs, Check);
  }

  TEngineSide Side;
  TChannelSupervision Supervision;
  int Epoll;
  int64_t LastSweepMs = 0;
  int64_t LastMillisecondMs = 0;
  int64_t WakeMs = 0;
  uint64_t Passes = 0;
};

// One side's tunnel list: a list holds as many tunnels as a hub may have.
struct TSideTunnels : TEngineVLANList, TTunnelFixture
{
  TSideTunnels() : TTunnelFixture(&VLANs) {}
};

struct THubAndNodes
{
  explicit THubAndNodes(int32_t Nodes)
  {
    Tick.store(1);
    Clock.Advance(1000000);
    for (int32_t I = 0; I < Nodes; ++I)
    {
      HubTunnels.push_back(&HubList.AddTunnel("node" + std::to_string(I), {"wan1", "wan2", "wan3"}));
      NodeTunnels.push_back(&NodeList.AddTunnel("hub" + std::to_string(I), {"wan1", "wan2", "wan3"}));
    }
    Hub = std::make_unique<THubSide>(Clock, Tick, *HubTunnels[0]);
    Node = std::make_unique<THubSide>(Clock, Tick, *NodeTunnels[0]);
    std::optional<TLoopbackListener> Listener;
    try
    {
      Listener.emplace();
    }
    catch (const std::runtime_error&)
    {
      return;
    }
    for (int32_t I = 0; I < Nodes; ++I)
      for (const char* Name : {"wan1", "wan2", "wan3"})
      {
        int Pair[2];
        if (!TCPPair(*Listener, Pair))
          return;
        HandOff(*Hub, *HubTunnels[size_t(I)], Name, Pair[0], true);
        HandOff(*Node, *NodeTunnels[size_t(I)], Name, Pair[1], false);
        // The join's queue is short: it is emptied as the hand-offs come.
        if (++Queued == 12)
          Join();
      }
    Join();
    for (auto* Tunnels : {&HubTunnels, &NodeTunnels})
      for (TTunnel* T : *Tunnels)
        for (const char* Name : {"wan1", "wan2", "wan3"})
        {
          TTunnelChannel& C = TTunnelFixture::Channel(*T, Name);
          C.SetStatus(csConnected);
          C.SetMaxBandwidthToWAN(50000);
        }
    Hub->Watch();
    Node->Watch();
    Ready = true;
  }
  void HandOff(THubSide& S, TTunnel& T, const char* Name, int Descriptor, bool Server)
  {
    uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
    auto Socket = std::make_unique<TStaticKeyVPNSocket>(Descriptor, Keys, Server);
    Socket->SetTunnelMode(rmUnencrypted);
    Socket->SetNonBlocking();
    auto Each = std::make_unique<TChannelHandOff>();
    Each->Socket = std::move(Socket);
    Each->Channel = &TTunnelFixture::Channel(T, Name);
    Each->Tunnel = &T;
    Each->PeerBootID = "boot";
    Each->ProtocolVersion = 6;
    S.Side.NewChannels.Push(Each.release());
  }

  void Join()
  {
    for (THubSide* S : {Hub.get(), Node.get()})
      S->Side.Join.AcceptNewChannels(*S->Side.Side);
    Queued = 0;
  }

  // 100 ms of both sides, then their tick.
  void RunTick()
  {
    const int64_t NextTickMs = Clock.Milliseconds() + 100;
    for (int32_t Ms = 0; Ms < 100; ++Ms)
    {
      Clock.Advance(1);
      for (THubSide* S : {Hub.get(), Node.get()})
        S->Pass(Clock.Milliseconds(), NextTickMs);
    }
    const uint32_t Now = Tick.fetch_add(1) + 1;
    for (THubSide* S : {Hub.get(), Node.get()})
    {
      S->TickPass(Now);
      // What the tick queued goes out in the pass right after it.
      S->WakeMs = 0;
    }
  }

  TSideTunnels HubList;
  TSideTunnels NodeList;
  TManualClock Clock;
  std::atomic<uint32_t> Tick{0};
  std::vector<TTunnel*> HubTunnels;
  std::vector<TTunnel*> NodeTunnels;
  std::unique_ptr<THubSide> Hub;
  std::unique_ptr<THubSide> Node;
  int32_t Queued = 0;
  bool Ready = false;
};

// Ticks before the count: every channel has probed and answered, the
// statistics passes have run and the sweeps have gone quiet.
constexpr int32_t WarmTicks = 40;

void BM_IdleHubTicks(benchmark::State& State)
{
  const auto Nodes = int32_t(State.range(0));
  THubAndNodes Run(Nodes);
  if (!Run.Ready)
  {
    State.SkipWithError("loopback TCP pairs or descriptors refused");
    return;
  }
  for (int32_t I = 0; I < WarmTicks; ++I)
    Run.RunTick();
  const size_t Channels = Run.Hub->Side.Side->Channels().size() + Run.Node->Side.Side->Channels().size();
  const uint64_t PassesBefore = Run.Hub->Passes + Run.Node->Passes;
  TInstructionCounter User(false);
  TInstructionCounter Kernel(true);
  uint64_t UserCount = 0;
  uint64_t KernelCount = 0;
  CALLGRIND_TOGGLE_COLLECT;
  for (auto _ : State)
  {
    User.Start();
    Kernel.Start();
    Run.RunTick();
    KernelCount += Kernel.Stop();
    UserCount += User.Stop();
  }
  CALLGRIND_TOGGLE_COLLECT;
  const auto Ticks = double(State.iterations());
  State.counters["channels"] = double(Channels);
  // Loop passes that were awake, per tick and side (the real hub's wakes).
  State.counters["passes_per_tick"] = double(Run.Hub->Passes + Run.Node->Passes - PassesBefore) / Ticks / 2;
  if (User.Valid())
    State.counters["user_Minstr_per_tick"] = double(UserCount) / Ticks / 1e6;
  if (Kernel.Valid())
    State.counters["kernel_Minstr_per_tick"] = double(KernelCount) / Ticks / 1e6;
  if (User.Valid() && Channels > 0)
    State.counters["user_instr_per_channel_tick"] = double(UserCount) / Ticks / double(Channels);
  // A channel dropped during the run (a fault, not idling) shows here.
  State.counters["channels_left"] =
      double(Run.Hub->Side.Side->Channels().size() + Run.Node->Side.Side->Channels().size());
}
BENCHMARK(BM_IdleHubTicks)
    ->ArgName("nodes")
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

} // namespace
