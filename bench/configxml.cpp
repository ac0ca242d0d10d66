// The configuration XML of a list of N entries: writing it from the object
// tree view, parsing it, and applying it to a fresh tree.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "config/examplesettings.h"
#include "config/propertyvalues.h"
#include "config/rttimanager.h"
#include "config/xmlstrings.h"

namespace
{

using namespace corvalin;

// Names and addresses come from the index alone, so the same count gives the same tree in each
// benchmark. The caller owns it.
std::unique_ptr<TExampleSettings> SampleTree(int32_t Servers)
{
  auto Settings = std::make_unique<TExampleSettings>();
  for (int32_t I = 0; I < Servers; ++I)
  {
    // The cast is unchecked: it holds only while this list creates TExampleServer items.
    auto* Server =
        static_cast<TExampleServer*>(Settings->GetServers()->AddNewItem("srv" + std::to_string(I), true));
    // Division and remainder by 250 keep the last octet at 0 to 249: entry 999 gets 10.0.3.249.
    // The third octet would pass 255 from entry 64000 on.
    SetPropertyValueText(Server, "Address",
                         "10.0." + std::to_string(I / 250) + "." + std::to_string(I % 250));
  }
  return Settings;
}

std::string SampleText(int32_t Servers)
{
  auto Settings = SampleTree(Servers);
  TRTTIManager View;
  View.SetTagName("CONFIGURATION");
  // The view gets a raw pointer, so the tree must stay alive until ObjectsToXML has run.
  View.SetRTTIObject(Settings.get());
  return View.ObjectsToXML(0);
}

void BM_WriteXML(benchmark::State& State)
{
  auto Settings = SampleTree(static_cast<int32_t>(State.range(0)));
  TRTTIManager View;
  View.SetTagName("CONFIGURATION");
  View.SetRTTIObject(Settings.get());
  size_t Bytes = 0;
  for (auto _ : State)
  {
    std::string Text = View.ObjectsToXML(0);
    // Summed over the iterations, so the total needs no multiplication by the iteration count
    // afterwards.
    Bytes += Text.size();
    benchmark::DoNotOptimize(Text);
  }
  State.SetBytesProcessed(static_cast<int64_t>(Bytes));
}
BENCHMARK(BM_WriteXML)->Arg(10)->Arg(1000);

void BM_ParseXML(benchmark::State& State)
{
  const std::string Text = SampleText(static_cast<int32_t>(State.range(0)));
  for (auto _ : State)
  {
    // A new document per pass, so its construction, text and destruction are timed along with the
    // parse.
    TXML Document;
    Document.SetText(Text);
    Document.Parse();
    benchmark::DoNotOptimize(Document.GetNodeCount());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Text.size()));
}
BENCHMARK(BM_ParseXML)->Arg(10)->Arg(1000);

void BM_ApplyXML(benchmark::State& State)
{
  const std::string Text = SampleText(static_cast<int32_t>(State.range(0)));
  TXML Document;
  Document.SetText(Text);
  Document.Parse();
  // The tag must match the one SampleText gave its view. Node comes from Document, which therefore
  // outlives the loop.
  const TXML* Node = Document.FindNode("CONFIGURATION");
  for (auto _ : State)
  {
    // A new tree per pass keeps the apply from meeting entries of an earlier one.
    TExampleSettings Fresh;
    TRTTIManager View;
    View.SetTagName("CONFIGURATION");
    View.SetRTTIObject(&Fresh);
    View.ApplyXML(*Node);
    benchmark::DoNotOptimize(Fresh.GetServers()->Count());
  }
}
BENCHMARK(BM_ApplyXML)->Arg(10)->Arg(1000);

} // namespace
