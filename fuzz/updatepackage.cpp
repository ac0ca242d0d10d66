// Offline update packages are uploaded by administrators and may be anything:
// the reader must stay within its buffers and bounds whatever the header,
// manifest and records claim, and must never leave anything outside the
// target folder, nor a staging folder beside it. The package is read into a
// fresh folder of the run's own; after every input the folder above the
// target may hold nothing but the target itself.
#include "monitoring/updatepackage.h"
#include "foundation/streams.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace
{

// The run's own folder, removed when the process ends.
class TScratch
{
public:
  TScratch()
  {
    std::string Template = (std::filesystem::temp_directory_path() / "fuzz-updatepackage.XXXXXX").string();
    if (!mkdtemp(Template.data()))
      abort();
    FPath = Template;
  }
  ~TScratch()
  {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  const std::filesystem::path& Path() const { return FPath; }

private:
  std::filesystem::path FPath;
};

const std::filesystem::path& Scratch()
{
  static const TScratch Folder;
  return Folder.Path();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  const std::filesystem::path Target = Scratch() / "update";
  TMemoryStream Source(std::string(reinterpret_cast<const char*>(Data), Size));
  TUpdatePackageOptions Options;
  Options.FirmwareVersion = "40301";
  Options.AllowUnsigned = true; // so that unsigned corpus packages reach the unpacking
  Options.MaxUnpackedSize = 64 << 20;
  const TUpdatePackageResult Result = ReadUpdatePackage(
      Source, Target.string() + "/", [](int32_t, const std::string&, double) { return true; }, Options);
  for (const auto& Entry : std::filesystem::directory_iterator(Scratch()))
    if (Entry.path() != Target)
    {
      std::fprintf(stderr, "left outside the target: %s\n", Entry.path().c_str());
      abort();
    }
  if (Result != upAllWritten && std::filesystem::exists(Target))
    abort(); // a refused package never reaches the target
  std::error_code Ignored;
  std::filesystem::remove_all(Target, Ignored);
  return 0;
}
