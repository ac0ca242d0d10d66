// The spreadsheet formats' writers and readers on a 5 000-row list (four
// columns, DNS-record-like), as the collection tools run them. The yardstick
// (openpyxl on the same rows) runs in bench/spreadsheet.sh.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "webui/sheetformats.h"

namespace
{

constexpr int32_t Rows = 5000;

// The static list is built by the lambda on the first call and returned by reference afterwards,
// so each format and direction works on the same rows. The header is row 0, which makes 5001 rows
// in all.
const corvalin::TSheetRows& Sheet()
{
  static const corvalin::TSheetRows Made = []
  {
    corvalin::TSheetRows R = {{"ObjectName", "Hostname", "IPAddress", "Comment"}};
    for (int32_t I = 0; I < Rows; ++I)
      R.push_back({"host" + std::to_string(I), "host" + std::to_string(I) + ".lan",
                   "10.9." + std::to_string(I / 256) + "." + std::to_string(I % 256),
                   "printer on floor " + std::to_string(I % 7)});
    return R;
  }();
  return Made;
}

void Write(benchmark::State& State, corvalin::TSheetFormat Format)
{
  std::string File, Error;
  for (auto _ : State)
  {
    if (!corvalin::WriteSheet(Format, Sheet(), "TDNSRecordCollection", "/tmp", File, Error))
      State.SkipWithError(Error.c_str());
    benchmark::DoNotOptimize(File);
  }
  // Size of the file from the last iteration, to set the formats' output sizes beside their times.
  State.counters["bytes"] = static_cast<double>(File.size());
}

void Read(benchmark::State& State, corvalin::TSheetFormat Format)
{
  std::string File, Error;
  // Written once before the timed loop, so the figure covers reading alone.
  corvalin::WriteSheet(Format, Sheet(), "TDNSRecordCollection", "/tmp", File, Error);
  corvalin::TSheetRows Back;
  for (auto _ : State)
  {
    if (!corvalin::ReadSheet(Format, File, Back, Error))
      State.SkipWithError(Error.c_str());
    benchmark::DoNotOptimize(Back);
  }
}

// The second macro argument only names the run; the third is the format passed to the function.
BENCHMARK_CAPTURE(Write, xlsx, corvalin::sfXLSX)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Read, xlsx, corvalin::sfXLSX)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Write, ods, corvalin::sfODS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Read, ods, corvalin::sfODS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Write, csv, corvalin::sfCSV)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Read, csv, corvalin::sfCSV)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
