// Install rate of peer routes: 20,000 routes arrive from a tunnel in route
// data blocks and go through the control thread into the kernel (rtnetlink),
// then leave again when the tunnel goes down; beside "ip -batch" adding and
// deleting the same routes in the same namespace, and BIRD 2 exporting them
// from a static protocol through its kernel protocol.
//
// The program moves itself into a network namespace of its own (unshare) with
// a tun0 of its own before anything runs: it never touches the host's
// routes. It needs root; without it every benchmark is skipped.
#include "dynamicrouting/zebrakernelroutes.h"
#include "dynamicrouting/routedatablock.h"
#include "dynamicrouting/zebraroute.h"
#include "dynamicrouting/zebraroutecontrol.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

constexpr uint32_t BenchRoutes = 20000;

// tun0 up in a namespace of this process alone; false when that cannot be had.
bool EnterOwnNamespace()
{
  static int Result = -1;
  if (Result >= 0)
    return Result == 1;
  Result = 0;
  if (::unshare(CLONE_NEWNET) != 0)
    return false;
  const int Tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (Tun < 0)
    return false;
  ifreq Request{};
  std::strncpy(Request.ifr_name, "tun0", IFNAMSIZ - 1);
  Request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(Tun, TUNSETIFF, &Request) != 0)
    return false;
  const int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Socket < 0 || ::ioctl(Socket, SIOCGIFFLAGS, &Request) != 0)
    return false;
  Request.ifr_flags |= IFF_UP;
  if (::ioctl(Socket, SIOCSIFFLAGS, &Request) != 0)
    return false;
  ::close(Socket);
  // The tun descriptor stays open for the program's life: tun0 lives with it.
  Result = 1;
  return true;
}

uint32_t BenchNetwork(uint32_t I)
{
  return htonl((10u << 24) + (I << 8));
}

// Routes of "proto" Proto in the kernel of this namespace.
int32_t KernelRoutesOf(const char* Proto)
{
  const std::string Command = std::string("ip route show proto ") + Proto + " | wc -l";
  FILE* Pipe = ::popen(Command.c_str(), "r");
  if (Pipe == nullptr)
    return -1;
  int32_t Count = -1;
  if (std::fscanf(Pipe, "%d", &Count) != 1)
    Count = -1;
  ::pclose(Pipe);
  return Count;
}

int32_t KernelZebraRoutes()
{
  return KernelRoutesOf("zebra");
}

std::vector<std::vector<uint8_t>> PeerBlocks()
{
  std::vector<std::vector<uint8_t>> Blocks;
  for (uint32_t First = 0; First < BenchRoutes; First += 2047)
  {
    const uint32_t Count = std::min<uint32_t>(2047, BenchRoutes - First);
    std::vector<uint8_t> Block(8 + Count * 16);
    WriteRouteBlockHead(Block.data(), Count);
    for (uint32_t i = 0; i < Count; ++i)
    {
      TZebraRoute Route{};
      SetZebraIPv4Value(Route.Network, BenchNetwork(First + i));
      Route.PrefixLength = 24;
      Route.Metric = 20;
      WriteRouteBlockEntry(Route, Block.data() + 8 + i * 16);
    }
    Blocks.push_back(std::move(Block));
  }
  return Blocks;
}

void BM_PeerRoutesThroughControl(benchmark::State& State)
{
  if (!EnterOwnNamespace())
  {
    State.SkipWithError("no network namespace of our own (root needed)");
    return;
  }
  const auto Blocks = PeerBlocks();
  TNetlinkKernelRoutes Road;
  TZebraRouteControlSettings Settings;
  Settings.KernelRoutes = &Road;
  Settings.MaxRoutesPerTunnel = BenchRoutes;
  TZebraControl Control(std::move(Settings));
  const bool Withdraw = State.range(0) != 0;
  for (auto _ : State)
  {
    if (Withdraw)
    {
      State.PauseTiming();
      Control.TargetStateChanged(7, TZebraTargetState{true, true, false, true});
      for (const auto& Block : Blocks)
        Control.Exchange().HandleRouteBlock(rbIPv4Add, 7, Block.data(), uint32_t(Block.size()));
      State.ResumeTiming();
      Control.TargetStateChanged(7, TZebraTargetState{true, false, false, true});
    }
    else
    {
      Control.TargetStateChanged(7, TZebraTargetState{true, true, false, true});
      for (const auto& Block : Blocks)
        Control.Exchange().HandleRouteBlock(rbIPv4Add, 7, Block.data(), uint32_t(Block.size()));
      State.PauseTiming();
      if (KernelZebraRoutes() != int32_t(BenchRoutes))
        State.SkipWithError("the kernel does not hold every route");
      Control.TargetStateChanged(7, TZebraTargetState{true, false, false, true});
      State.ResumeTiming();
    }
  }
  if (KernelZebraRoutes() != 0)
    State.SkipWithError("routes left in the kernel");
  State.SetItemsProcessed(State.iterations() * BenchRoutes);
}
BENCHMARK(BM_PeerRoutesThroughControl)
    ->ArgName("withdraw")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IpBatch(benchmark::State& State)
{
  if (!EnterOwnNamespace())
  {
    State.SkipWithError("no network namespace of our own (root needed)");
    return;
  }
  char Path[] = "/tmp/corvalin-ipbatch-XXXXXX";
  const int File = ::mkstemp(Path);
  if (File < 0)
  {
    State.SkipWithError("no temporary file");
    return;
  }
  ::close(File);
  auto Write = [&](const char* Verb)
  {
    FILE* Out = std::fopen(Path, "w");
    for (uint32_t i = 0; i < BenchRoutes; ++i)
    {
      in_addr Address{BenchNetwork(i)};
      std::fprintf(Out, "route %s %s/24 proto zebra metric 25 dev tun0\n", Verb, inet_ntoa(Address));
    }
    std::fclose(Out);
  };
  const bool Withdraw = State.range(0) != 0;
  const std::string Command = std::string("ip -batch ") + Path;
  for (auto _ : State)
  {
    State.PauseTiming();
    Write("add");
    if (Withdraw)
    {
      if (std::system(Command.c_str()) != 0)
        State.SkipWithError("ip -batch add failed");
      Write("del");
    }
    State.ResumeTiming();
    if (std::system(Command.c_str()) != 0)
      State.SkipWithError("ip -batch failed");
    State.PauseTiming();
    if (!Withdraw)
    {
      if (KernelZebraRoutes() != int32_t(BenchRoutes))
        State.SkipWithError("the kernel does not hold every route");
      Write("del");
      [[maybe_unused]] const int Ignored = std::system(Command.c_str());
    }
    State.ResumeTiming();
  }
  ::unlink(Path);
  State.SetItemsProcessed(State.iterations() * BenchRoutes);
}
BENCHMARK(BM_IpBatch)->ArgName("withdraw")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Polls until the kernel holds Count routes of Proto; false after 60 s.
bool WaitForKernelRoutes(const char* Proto, int32_t Count)
{
  for (int i = 0; i < 60000 / 5; ++i)
  {
    if (KernelRoutesOf(Proto) == Count)
      return true;
    ::usleep(5000);
  }
  return false;
}

// BIRD 2 (Debian's bird2) with a static protocol of the same routes on tun0,
// exported by its kernel protocol with the same metric: timed from the
// protocol's enabling until the kernel holds them all, and from its
// disabling until they are gone. BIRD runs in this process's namespace, with
// its configuration and control socket in a folder of its own under /tmp.
void BM_Bird2(benchmark::State& State)
{
  if (!EnterOwnNamespace())
  {
    State.SkipWithError("no network namespace of our own (root needed)");
    return;
  }
  if (std::system("command -v bird >/dev/null 2>&1 && command -v birdc >/dev/null 2>&1") != 0)
  {
    State.SkipWithError("bird2 is not installed (scripts/setup installs it)");
    return;
  }
  char Folder[] = "/tmp/corvalin-bird-XXXXXX";
  if (::mkdtemp(Folder) == nullptr)
  {
    State.SkipWithError("no temporary folder");
    return;
  }
  const std::string Dir = Folder;
  const std::string Config = Dir + "/bird.conf";
  const std::string Socket = Dir + "/bird.ctl";
  {
    FILE* Out = std::fopen(Config.c_str(), "w");
    std::fprintf(Out, "router id 10.255.255.1;\n"
                      "protocol device {}\n"
                      "protocol kernel {\n  metric 25;\n  learn off;\n  scan time 3600;\n"
                      "  ipv4 { import none; export all; };\n}\n"
                      "protocol static benchroutes {\n  disabled;\n  ipv4;\n");
    for (uint32_t i = 0; i < BenchRoutes; ++i)
    {
      in_addr Address{BenchNetwork(i)};
      std::fprintf(Out, "  route %s/24 via \"tun0\";\n", inet_ntoa(Address));
    }
    std::fprintf(Out, "}\n");
    std::fclose(Out);
  }
  const std::string Birdc = "birdc -s " + Socket + " ";
  auto Control = [&](const char* Command)
  { return std::system((Birdc + Command + " >/dev/null 2>&1").c_str()) == 0; };
  bool Started =
      std::system(("bird -c " + Config + " -s " + Socket + " -P " + Dir + "/bird.pid").c_str()) == 0;
  // The daemon answers once its configuration is read.
  for (int i = 0; Started && i < 600 && !Control("show status"); ++i)
    ::usleep(10000);
  const bool Withdraw = State.range(0) != 0;
  for (auto _ : State)
  {
    if (!Started)
      break;
    if (Withdraw)
    {
      State.PauseTiming();
      Control("enable benchroutes");
      if (!WaitForKernelRoutes("bird", int32_t(BenchRoutes)))
        State.SkipWithError("bird did not install every route");
      State.ResumeTiming();
      Control("disable benchroutes");
      if (!WaitForKernelRoutes("bird", 0))
        State.SkipWithError("bird did not remove every route");
    }
    else
    {
      Control("enable benchroutes");
      if (!WaitForKernelRoutes("bird", int32_t(BenchRoutes)))
        State.SkipWithError("bird did not install every route");
      State.PauseTiming();
      Control("disable benchroutes");
      WaitForKernelRoutes("bird", 0);
      State.ResumeTiming();
    }
  }
  if (Started)
    Control("down");
  else
    State.SkipWithError("bird did not start");
  [[maybe_unused]] const int Removed = std::system(("rm -rf " + Dir).c_str());
  State.SetItemsProcessed(State.iterations() * BenchRoutes);
}
BENCHMARK(BM_Bird2)->ArgName("withdraw")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace corvalin

BENCHMARK_MAIN();
