// Firmware updates: unpacking an offline update package of a 64 MB image, beside
// `openssl enc -d -aes-256-ecb` piped into a zlib inflater on the same payload; and
// rebuilding a 64 MB image from an IMGDIFF, beside bspatch (Debian bsdiff) rebuilding
// the same pair from its own patch. Both sides read and write files in the same
// temporary folder ($TMPDIR or /tmp); the reader also hashes the payload (SHA-1 and
// SHA-256) and syncs what it wrote, the pipeline does neither. The patches are made
// once per run (bsdiff on 64 MB takes a minute and about 1 GB).
#include "foundation/streams.h"
#include "monitoring/imagediff.h"
#include "monitoring/updatepackage.h"
#include "tests/monitoring/updatepackagebuilder.h"
#include "tools/imgdiff/imgdiffencoder.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace
{

using namespace corvalin;

constexpr size_t ImageSize = size_t(64) << 20;

struct TFixture
{
  std::filesystem::path Folder;
  std::string Key = std::string(32, '\x5A');
  int64_t PackageSize = 0;
  int64_t DiffSize = 0;
  int64_t PatchSize = 0;
  bool HaveBspatch = false;

  TFixture()
  {
    std::string Template = (std::filesystem::temp_directory_path() / "bench-updates.XXXXXX").string();
    if (!mkdtemp(Template.data()))
      abort();
    Folder = Template;
    std::mt19937_64 Random(42);
    // Three quarters random bytes, one quarter text: a firmware image compresses little.
    std::string Image(ImageSize, '\0');
    for (size_t I = 0; I < ImageSize * 3 / 4; I += 8)
    {
      const uint64_t V = Random();
      std::memcpy(Image.data() + I, &V, 8);
    }
    for (size_t I = ImageSize * 3 / 4; I < ImageSize; ++I)
      Image[I] = "firmware module table entry "[I % 28];
    WriteFile("image.bin", Image);

    test::TPackageBuilder Builder;
    Builder.Files[0].Content = Image;
    const std::string Plain = Builder.Plain();
    const std::string Payload = test::EncryptECB(Key, Plain);
    const std::string Package =
        test::TPackageBuilder::Assemble(Builder.Magic, test::Deflate(Builder.ManifestText(Payload)), Payload);
    WriteFile("package.bin", Package);
    WriteFile("payload.bin", Payload);
    PackageSize = int64_t(Package.size());

    // The new image: scattered byte changes, inserted blocks and a moved region.
    std::string New = Image;
    for (int I = 0; I < 2000; ++I)
      New[Random() % New.size()] ^= char(1 + Random() % 255);
    for (int I = 0; I < 4; ++I)
      New.insert(Random() % New.size(), std::string(65536, char('A' + I)));
    New = New.substr(0, 10 << 20) + New.substr(30 << 20, 1 << 20) + New.substr(10 << 20);
    New.resize(ImageSize);
    WriteFile("new.bin", New);
    const std::string Diff = imgdiff::EncodeImageDiff(Image, New);
    WriteFile("image.diff", Diff);
    DiffSize = int64_t(Diff.size());

    HaveBspatch = std::system(("bsdiff " + Path("image.bin") + " " + Path("new.bin") + " " +
                               Path("image.patch") + " 2>/dev/null")
                                  .c_str()) == 0;
    if (HaveBspatch)
      PatchSize = int64_t(std::filesystem::file_size(Path("image.patch")));
  }
  ~TFixture()
  {
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }

  std::string Path(const std::string& Name) const { return (Folder / Name).string(); }
  void WriteFile(const std::string& Name, const std::string& Bytes) const
  {
    std::ofstream(Path(Name), std::ios::binary) << Bytes;
  }
};

TFixture& Fixture()
{
  static TFixture F;
  return F;
}

void BM_ReadUpdatePackage(benchmark::State& State)
{
  TFixture& F = Fixture();
  TUpdatePackageOptions Options;
  Options.FirmwareVersion = "40301";
  Options.AllowUnsigned = true;
  for (auto _ : State)
  {
    TFileStream Package = TFileStream::OpenRead(F.Path("package.bin"));
    if (ReadUpdatePackage(Package, F.Path("unpacked") + "/", nullptr, Options) != upAllWritten)
      State.SkipWithError("the package was refused");
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * F.PackageSize);
  State.counters["package_MB"] = double(F.PackageSize) / (1 << 20);
}

// The baseline: openssl decrypts the payload into a pipe; this process follows the
// records and inflates every block into the output files.
void BM_OpensslPipeIntoInflater(benchmark::State& State)
{
  TFixture& F = Fixture();
  const std::string Command =
      "openssl enc -d -aes-256-ecb -nopad -K " + StringToHex(F.Key) + " -in " + F.Path("payload.bin");
  std::string Block(65536, '\0');
  std::string Inflated(524288, '\0');
  for (auto _ : State)
  {
    FILE* Pipe = popen(Command.c_str(), "r");
    if (!Pipe)
    {
      State.SkipWithError("openssl did not start");
      break;
    }
    for (int File = 0; File < 2; ++File)
    {
      FILE* Out = std::fopen(F.Path("baseline-" + std::to_string(File)).c_str(), "wb");
      int32_t Record = 0;
      if (std::fread(&Record, 4, 1, Pipe) != 1)
        State.SkipWithError("short record");
      while (Record > 0)
      {
        int32_t Length = 0;
        if (std::fread(&Length, 4, 1, Pipe) != 1 || Length <= 0 || Length > 65536 ||
            std::fread(Block.data(), 1, size_t(Length), Pipe) != size_t(Length))
        {
          State.SkipWithError("short block");
          break;
        }
        uLongf Size = uLongf(Inflated.size());
        uncompress(reinterpret_cast<Bytef*>(Inflated.data()), &Size,
                   reinterpret_cast<const Bytef*>(Block.data()), uLong(Length));
        std::fwrite(Inflated.data(), 1, Size, Out);
        Record -= 4 + Length;
      }
      std::fclose(Out);
    }
    while (std::fread(Block.data(), 1, Block.size(), Pipe) > 0)
    {
    }
    pclose(Pipe);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * F.PackageSize);
}

void BM_RebuildFromImageDiff(benchmark::State& State)
{
  TFixture& F = Fixture();
  std::string Buffer(1 << 20, '\0');
  for (auto _ : State)
  {
    TFileStream Base = TFileStream::OpenRead(F.Path("image.bin"));
    TFileStream Diff = TFileStream::OpenRead(F.Path("image.diff"));
    TFileStream Out = TFileStream::Create(F.Path("rebuilt.bin"));
    TFileDiffStream Image(Base, Diff);
    for (;;)
    {
      const int64_t N = Image.Read(Buffer.data(), int64_t(Buffer.size()));
      if (N <= 0)
        break;
      Out.WriteBuffer(Buffer.data(), N);
    }
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(ImageSize));
  State.counters["diff_KB"] = double(F.DiffSize) / 1024;
}

void BM_Bspatch(benchmark::State& State)
{
  TFixture& F = Fixture();
  if (!F.HaveBspatch)
  {
    State.SkipWithError("bsdiff/bspatch not installed (Debian package bsdiff)");
    return;
  }
  const std::string Command =
      "bspatch " + F.Path("image.bin") + " " + F.Path("bspatched.bin") + " " + F.Path("image.patch");
  for (auto _ : State)
    if (std::system(Command.c_str()) != 0)
      State.SkipWithError("bspatch failed");
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(ImageSize));
  State.counters["patch_KB"] = double(F.PatchSize) / 1024;
}

BENCHMARK(BM_ReadUpdatePackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OpensslPipeIntoInflater)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RebuildFromImageDiff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Bspatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
