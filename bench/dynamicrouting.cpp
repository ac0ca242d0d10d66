// Applying a BGP configuration of 1,000 neighbours: the settings build and
// write bgpd.conf (0600, renamed into place) and watchquagga.conf, check the
// firewall rules and run the init script through a recording runner. The
// yardstick is FRR's own dry run of the same file (bgpd -C), which parses
// and validates it: what the daemon then does with the file anyway.
//
// Run it inside the sandbox (the dry run is FRR's bgpd; nothing else leaves
// the temporary folder):
//   scripts/sandbox -- build/bench/bench_dynamicrouting
#include "dynamicrouting/dynamicroutingsettings.h"
#include "foundation/log.h"
#include "foundation/logsink.h"
#include "tests/dynamicrouting/quaggarunner.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvalin
{
namespace
{

constexpr int Neighbours = 1000;

std::string BenchFolder()
{
  static const std::string Folder = []
  {
    std::string Template = (std::filesystem::temp_directory_path() / "corvalin-bench-dr.XXXXXX").string();
    if (mkdtemp(Template.data()) == nullptr)
      std::abort();
    return Template;
  }();
  return Folder;
}

class TQuietLog : public TLogSink
{
public:
  TQuietLog() { FPrevious = SetLogSink(this); }
  ~TQuietLog() override { SetLogSink(FPrevious); }
  void Add(TLogSeverity, std::string_view) override {}

private:
  TLogSink* FPrevious = nullptr;
};

void FillSettings(TDynamicRoutingSettings& Settings)
{
  Settings.SetEnabled(true);
  TBGPSettings& BGP = *Settings.GetBGP();
  BGP.SetEnabled(true);
  BGP.SetASNumber(65001);
  TBGPNeighbors& List = *BGP.GetBGPNeighbors();
  for (int I = 0; I < Neighbours; ++I)
  {
    auto* Item = static_cast<TBGPNeighborItem*>(List.AddNewItem("peer" + std::to_string(I), false));
    const bool Six = I % 4 == 3;
    Item->SetIP(Six ? "2001:db8::" + std::to_string(I + 1)
                    : "10." + std::to_string(I / 250) + "." + std::to_string(I % 250) + ".1");
    Item->SetRemoteAS(65100 + static_cast<uint32_t>(I));
    if (I % 2 == 0)
      Item->SetPassword("md5-" + std::to_string(I));
  }
}

// One apply of a running BGP: file, rule checks, restart.
void BM_ApplyBGP1000Neighbours(benchmark::State& State)
{
  TQuietLog Quiet;
  test::TQuaggaRecordingRunner Runner;
  TDynamicRoutingSettings Settings(TRoutingDaemonPaths{BenchFolder() + "/quagga", "rc.quagga"});
  FillSettings(Settings);
  Settings.GetBGP()->SetApplySettings(true); // the start: rules in, running
  for (auto _ : State)
  {
    Runner.ClearCommands();
    Settings.GetBGP()->SetApplySettings(true);
  }
  State.counters["commands"] = static_cast<double>(Runner.Commands().size());
  State.counters["bytes"] =
      static_cast<double>(std::filesystem::file_size(BenchFolder() + "/quagga/bgpd.conf"));
}
BENCHMARK(BM_ApplyBGP1000Neighbours)->Unit(benchmark::kMillisecond);

// The first apply of a stopped BGP: file, rules inserted, start, and
// watchquagga.conf written twice (running flag on), then the stop.
void BM_StartAndStopBGP1000Neighbours(benchmark::State& State)
{
  TQuietLog Quiet;
  test::TQuaggaRecordingRunner Runner;
  TDynamicRoutingSettings Settings(TRoutingDaemonPaths{BenchFolder() + "/quagga-start", "rc.quagga"});
  FillSettings(Settings);
  for (auto _ : State)
  {
    Runner.ClearCommands();
    Settings.GetBGP()->SetEnabled(true);
    Settings.GetBGP()->SetApplySettings(true);
    Settings.GetBGP()->SetEnabled(false);
    Settings.GetBGP()->SetApplySettings(true);
  }
}
BENCHMARK(BM_StartAndStopBGP1000Neighbours)->Unit(benchmark::kMillisecond);

// The yardstick: FRR's bgpd parsing and checking the same file.
void BM_FRRDryRunOfTheSameFile(benchmark::State& State)
{
  const std::string File = BenchFolder() + "/quagga/bgpd.conf";
  const char* Program = "/usr/lib/frr/bgpd";
  if (access(Program, X_OK) != 0 || !std::filesystem::exists(File))
  {
    State.SkipWithError("FRR's bgpd or the file of the apply benchmark is missing");
    return;
  }
  for (auto _ : State)
  {
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
    char* Argv[] = {const_cast<char*>(Program), const_cast<char*>("-C"),         const_cast<char*>("-S"),
                    const_cast<char*>("-f"),    const_cast<char*>(File.c_str()), nullptr};
    pid_t Pid = 0;
    if (posix_spawn(&Pid, Program, &Actions, nullptr, Argv, environ) != 0)
    {
      State.SkipWithError("bgpd could not be started");
      break;
    }
    int Status = 0;
    waitpid(Pid, &Status, 0);
    posix_spawn_file_actions_destroy(&Actions);
  }
}
BENCHMARK(BM_FRRDryRunOfTheSameFile)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace corvalin

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(corvalin::BenchFolder());
  return 0;
}
