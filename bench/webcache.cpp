// What the cached web root costs: FindFile lookups per second over a web
// root of 2,000 files, beside a std::unordered_map<std::string, ...> of the
// same names in the same run; and the start-up caching of a 10 MB front end
// (reading, MD5, charset detection and the gzip-9 copy of every file),
// beside `gzip -9` compressing the same files in one process in the same run.
// The aim: the cache's start-up is no slower than gzip -9 alone.
#include "foundation/randomgenerator.h"
#include "httpserver/cachedfiles.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

// A folder with Count files of about Bytes each that read like a front end
// (script and markup words, so they compress as real ones do), removed when
// the program ends.
class TFrontEnd
{
public:
  TFrontEnd(int Count, size_t Bytes)
  {
    std::string Template = (std::filesystem::temp_directory_path() / "corvalin-webcache.XXXXXX").string();
    if (::mkdtemp(Template.data()) == nullptr)
      std::abort();
    FRoot = Template;
    static const char* const Words[] = {"function", "var",    "return", "this", "document", "<div",
                                        "class=",   "</div>", "if",     "else", "widget",   "config",
                                        "{",        "}",      "(",      ")",    ";",        "\n"};
    uint32_t State = 2463534242u;
    for (int i = 0; i < Count; ++i)
    {
      const std::string Name = "dir" + std::to_string(i % 20) + "/file" + std::to_string(i) +
                               (i % 3 == 0   ? ".js"
                                : i % 3 == 1 ? ".html"
                                             : ".css");
      std::filesystem::create_directories(std::filesystem::path(FRoot + "/" + Name).parent_path());
      std::string Text;
      while (Text.size() < Bytes)
      {
        Text += Words[corvalin::StepRandomInRange(State, 0, std::size(Words))];
        Text += corvalin::StepRandomInRange(State, 0, 2) == 0 ? " " : std::to_string(State % 1000) + " ";
      }
      std::ofstream(FRoot + "/" + Name, std::ios::binary) << Text;
      FNames.push_back("/" + Name);
    }
  }
  ~TFrontEnd()
  {
    std::error_code Ignored;
    std::filesystem::remove_all(FRoot, Ignored);
  }
  const std::string& Root() const { return FRoot; }
  const std::vector<std::string>& Names() const { return FNames; }

private:
  std::string FRoot;
  std::vector<std::string> FNames;
};

TFrontEnd& SmallFiles()
{
  static TFrontEnd Made(2000, 2000);
  return Made;
}

TFrontEnd& TenMegabytes()
{
  static TFrontEnd Made(200, 50000);
  return Made;
}

void BM_FindFile(benchmark::State& State)
{
  corvalin::TStaticCachedHTTPFiles Cache;
  Cache.AddDirectory(SmallFiles().Root(), "");
  Cache.Freeze();
  const std::vector<std::string>& Names = SmallFiles().Names();
  size_t i = 0;
  for (auto _ : State)
  {
    benchmark::DoNotOptimize(Cache.FindFile(Names[i]));
    i = (i + 7) % Names.size();
  }
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_FindFile);

void BM_FindFile_StdUnorderedMap(benchmark::State& State)
{
  std::unordered_map<std::string, int> Map;
  for (const std::string& Name : SmallFiles().Names())
    Map.emplace(Name, 1);
  const std::vector<std::string>& Names = SmallFiles().Names();
  size_t i = 0;
  for (auto _ : State)
  {
    benchmark::DoNotOptimize(Map.find(Names[i]));
    i = (i + 7) % Names.size();
  }
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_FindFile_StdUnorderedMap);

void BM_CacheFrontEnd10MB(benchmark::State& State)
{
  for (auto _ : State)
  {
    corvalin::TStaticCachedHTTPFiles Cache;
    benchmark::DoNotOptimize(Cache.AddDirectory(TenMegabytes().Root(), ""));
  }
  State.SetBytesProcessed(State.iterations() * 200 * 50000);
}
BENCHMARK(BM_CacheFrontEnd10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same files through the gzip program at its strongest level: one
// process, every file one gzip member.
void BM_CacheFrontEnd10MB_Gzip9(benchmark::State& State)
{
  const std::string Command =
      "cd '" + TenMegabytes().Root() + "' && find . -type f -print0 | xargs -0 gzip -9 -c >/dev/null";
  for (auto _ : State)
    if (std::system(Command.c_str()) != 0)
    {
      State.SkipWithError("gzip -9 failed");
      break;
    }
  State.SetBytesProcessed(State.iterations() * 200 * 50000);
}
BENCHMARK(BM_CacheFrontEnd10MB_Gzip9)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
