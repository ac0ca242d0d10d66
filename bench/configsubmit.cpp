// Changes from the browser: a submit of 20 values to one settings object
// (checked, set, saved once, applied) beside the same 20 values set one by
// one with a save each, as the command line's SET does; and the deletion of
// 1 000 and 10 000 items of a list in the background (one save) beside the
// same single deletions with a save each (1 000 only: one by one, 10 000
// would take most of an hour). The configuration is saved to the fixture's
// storage, which keeps the text in memory: the figures are the configurator's
// cost (the XML written once per save), not the disk's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/configeditors/formfixture.h"

namespace
{

using TPairs = std::vector<std::pair<std::string, std::string>>;

corvalin::test::TFormFixture& Fixture()
{
  static auto* F = []
  {
    auto* Made = new corvalin::test::TFormFixture();
    Made->Rights.Config->SetAutoSave(true);
    static corvalin::TManualClock DeletionClock;
    Made->Processor.SetDeletionClock(DeletionClock);
    static const std::string Directory = Made->Rights.Directory;
    std::atexit(
        []
        {
          std::error_code Ignored;
          std::filesystem::remove_all(Directory, Ignored);
        });
    return Made;
  }();
  return *F;
}

// Twenty values, two of them alternating so every round changes something.
TPairs Values(int64_t Round)
{
  const std::string N = std::to_string(Round % 2);
  return {{"Title", "title " + N},
          {"Address", "10.0.0." + N},
          {"Address6", "2001:db8::" + N},
          {"Either", "10.1.1." + N},
          {"Mask", "255.255.255.0"},
          {"Host", "host" + N},
          {"Phone", "+4930123" + N},
          {"Mail", "a" + N + "@b.de"},
          {"Notes", "notes\n" + N},
          {"Page", "<p>" + N + "</p>"},
          {"Count", "1" + N},
          {"Ratio", "0." + N},
          {"Enabled", Round % 2 ? "true" : "false"},
          {"Facility", Round % 2 ? "efDaemon" : "efUser"},
          {"Zone", Round % 2 ? "south" : "north"},
          {"Picks", "red"},
          {"Picks", "blue"},
          {"Lines", "a\nb" + N},
          {"Title", "title " + N + "!"},
          {"Count", "2" + N}};
}

void Submit20(benchmark::State& State)
{
  auto& F = Fixture();
  static const std::string Alice = F.Login("alice");
  int64_t Round = 0;
  for (auto _ : State)
  {
    TPairs Pairs{{"sessionid", Alice}, {"action", "submit"}, {"inspect", "SAMPLE"}};
    for (auto& Pair : Values(++Round))
      Pairs.push_back(std::move(Pair));
    const std::string Reply = F.TAjaxConfigFixtureOf::Ask(std::move(Pairs)).Text;
    if (Reply.find("\"success\": true") == std::string::npos)
      State.SkipWithError(Reply.c_str());
  }
}
BENCHMARK(Submit20)->Unit(benchmark::kMillisecond);

// Baseline: the same values one by one, each saved, as SET does.
void SetEachBaseline(benchmark::State& State)
{
  auto& F = Fixture();
  corvalin::TConfigurator& Config = *F.Rights.Config;
  int64_t Round = 0;
  for (auto _ : State)
    for (const auto& [Name, Value] : Values(++Round))
      Config.SetValue("SAMPLE." + Name, Value);
}
BENCHMARK(SetEachBaseline)->Unit(benchmark::kMillisecond);

void FillItems(corvalin::test::TFormFixture& F, int32_t DeletedItems)
{
  corvalin::TConfigurator& Config = *F.Rights.Config;
  Config.SetAutoSave(false);
  {
    // Bound once at the end, not once per item.
    corvalin::TConfiguratorBatch Batch(Config, true);
    for (int32_t I = F.Sample().GetItems()->Count(); I < DeletedItems; ++I)
      Config.SetValue("SAMPLE.ITEMS.ADDITEM", "item" + std::to_string(I));
  }
  Config.SetAutoSave(true);
}

void DeleteItems(benchmark::State& State)
{
  auto& F = Fixture();
  const auto DeletedItems = static_cast<int32_t>(State.range(0));
  for (auto _ : State)
  {
    State.PauseTiming();
    FillItems(F, DeletedItems);
    std::vector<std::string> Paths;
    for (int32_t I = 0; I < DeletedItems; ++I)
      Paths.push_back("SAMPLE.ITEMS.OBJECT__" + std::to_string(I));
    const int32_t Saves = F.Rights.Storage.Saves;
    State.ResumeTiming();
    // The handler itself: a request carries at most 4 096 parameters, so
    // 10 000 paths never come in one from a browser.
    const std::string Reply = F.Processor.DeleteItems("root", "[WEBCONFIG] [root@bench] ", Paths, true, true);
    F.Processor.WaitForDeletions();
    State.PauseTiming();
    if (F.Sample().GetItems()->Count() != 0 || F.Rights.Storage.Saves != Saves + 1)
    {
      const std::string Error = "the items were not deleted with one save: " + Reply.substr(0, 200) + ", " +
                                std::to_string(F.Sample().GetItems()->Count()) + " left";
      State.SkipWithError(Error.c_str());
      break;
    }
    State.ResumeTiming();
  }
}
BENCHMARK(DeleteItems)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: the same deletions one by one, each saved.
void DeleteEachBaseline(benchmark::State& State)
{
  auto& F = Fixture();
  corvalin::TConfigurator& Config = *F.Rights.Config;
  for (auto _ : State)
  {
    State.PauseTiming();
    FillItems(F, static_cast<int32_t>(State.range(0)));
    State.ResumeTiming();
    auto* Items = F.Sample().GetItems();
    while (Items->Count() > 0)
      Config.SetValue("SAMPLE.ITEMS.DELETEITEM", Items->GetItem(Items->Count() - 1)->GetObjectName());
  }
}
BENCHMARK(DeleteEachBaseline)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
