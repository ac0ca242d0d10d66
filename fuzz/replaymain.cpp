// Replays a fuzz target's corpus without libFuzzer: every file under the
// folders (or the files) named on the command line goes through
// LLVMFuzzerTestOneInput once. A crash or sanitizer report fails the test;
// an empty corpus fails too, so a lost folder is not a silent pass.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace
{

bool Replay(const std::filesystem::path& File)
{
  std::ifstream In(File, std::ios::binary);
  if (!In)
  {
    std::fprintf(stderr, "cannot read %s\n", File.c_str());
    return false;
  }
  std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so a read past the end is caught by
  // the sanitizer build instead of landing in the vector's spare capacity.
  std::vector<uint8_t> Exact(Bytes.begin(), Bytes.end());
  Exact.shrink_to_fit();
  LLVMFuzzerTestOneInput(Exact.data(), Exact.size());
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  size_t Count = 0;
  for (int i = 1; i < argc; ++i)
  {
    std::filesystem::path Path(argv[i]);
    std::error_code Error;
    if (std::filesystem::is_directory(Path, Error))
    {
      for (const auto& Entry : std::filesystem::recursive_directory_iterator(Path))
      {
        if (Entry.is_regular_file())
        {
          if (!Replay(Entry.path()))
            return 1;
          ++Count;
        }
      }
    }
    else if (std::filesystem::is_regular_file(Path, Error))
    {
      if (!Replay(Path))
        return 1;
      ++Count;
    }
  }
  if (Count == 0)
  {
    std::fprintf(stderr, "no corpus files given\n");
    return 1;
  }
  std::printf("replayed %zu inputs\n", Count);
  return 0;
}
