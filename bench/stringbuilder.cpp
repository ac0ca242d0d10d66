// Assembling a configuration-XML-like text from many small pieces: the string
// builder against appending to a std::string.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/stringbuilder.h"

namespace
{

constexpr std::string_view Open = "<ITEM>";
constexpr std::string_view Close = "</ITEM>\n";
constexpr std::string_view Name = "TunnelName";

void BM_StringBuilder(benchmark::State& State)
{
  const int64_t Items = State.range(0);
  for (auto _ : State)
  {
    corvalin::TStringBuilder Builder(65536);
    // Each item adds 25 characters plus the digits of its index: item 7 gives
    // "<ITEM>TunnelName=7</ITEM>" and a newline, 26 in all.
    for (int64_t I = 0; I < Items; ++I)
      Builder.Append(Open).Append(Name).AppendChar('=').AppendInteger(static_cast<int32_t>(I)).Append(Close);
    std::string Text;
    // Extracting the text is part of the timing, so both contestants end with a finished
    // std::string.
    Builder.GetString(Text);
    benchmark::DoNotOptimize(Text);
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * Items);
}

template <bool Reserve>
void BM_StdString(benchmark::State& State)
{
  const int64_t Items = State.range(0);
  for (auto _ : State)
  {
    std::string Text;
    // The reservation holds the 100-item text (2690 bytes) but not the 10000-item one (288890
    // bytes), so the larger runs still have to grow the string.
    if (Reserve)
      Text.reserve(65536);
    for (int64_t I = 0; I < Items; ++I)
    {
      Text += Open;
      Text += Name;
      Text += '=';
      Text += std::to_string(I);
      Text += Close;
    }
    benchmark::DoNotOptimize(Text);
  }
  // Counting items rather than iterations makes the rates comparable across the three sizes.
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * Items);
}

} // namespace

BENCHMARK(BM_StringBuilder)->Arg(100)->Arg(10000)->Arg(200000);
BENCHMARK(BM_StdString<false>)->Arg(100)->Arg(10000)->Arg(200000);
BENCHMARK(BM_StdString<true>)->Arg(100)->Arg(10000)->Arg(200000);
