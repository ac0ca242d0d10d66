// An uploaded backup file goes through the decoder and, when it decodes,
// into the restore of the whole configuration or of one object. Whatever the
// bytes, a file that is refused changes neither the stored configuration nor
// the object, and nothing restarts.
//
// Input: one byte of mode (bit 0: an object backup of EXAMPLE instead of the
// whole configuration; bit 1: the rest is a text, made into a valid file
// first, so the restore behind the decoder is reached), then the bytes.
#include "config/backupblob.h"
#include "fuzz/removeatexit.h"
#include "tests/config/rightsfixture.h"
#include "webui/configbackup.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

struct TFixture
{
  corvalin::test::TRightsFixture Rights;
  int32_t Restarts = 0;
  corvalin::TConfigBackup Backup{*Rights.Config, [this](int32_t) { ++Restarts; }};
};

TFixture& Fixture()
{
  // Kept for the whole run (the engine may end the process from anywhere).
  static auto& F = corvalin::test::KeptFixture(new TFixture(), [](auto& X) { return X.Rights.Directory; });
  return F;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size < 1)
    return 0;
  using namespace corvalin;
  TFixture& F = Fixture();
  const bool ObjectBackup = (Data[0] & 1) != 0;
  const TBackupKind Kind = ObjectBackup ? bkObject : bkConfiguration;
  TPersistent* Object = ObjectBackup ? F.Rights.Config->FindObject("EXAMPLE") : nullptr;
  std::string Upload(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  if (Data[0] & 2)
    Upload = F.Backup.Encode(Upload, "", F.Backup.ContentId(Kind, Object));
  F.Rights.Config->Save();
  F.Rights.Storage.SetReadOnly(false);
  const std::string Stored = F.Rights.Storage.GetText();
  const std::string Example = F.Rights.Config->ExportObjectXML(F.Rights.Config->FindObject("EXAMPLE"), "E");
  const int32_t Restarts = F.Restarts;
  std::string Text;
  const int32_t Code = F.Backup.Decode(Kind, Upload, "", Object, Text);
  if (Code != bbOK && !Text.empty())
    std::abort();
  const TRestoreResult Result = Code == bbOK ? F.Backup.Restore(Kind, Object, Text) : rrInvalidContent;
  if (Result != rrRestored)
  {
    if (F.Rights.Storage.GetText() != Stored || F.Restarts != Restarts ||
        F.Rights.Config->ExportObjectXML(F.Rights.Config->FindObject("EXAMPLE"), "E") != Example)
      std::abort();
  }
  else if (!ObjectBackup && (F.Restarts != Restarts + 1 || F.Rights.Storage.GetText() != Text))
    std::abort();
  // The next input starts from the same configuration.
  F.Rights.Storage.SetReadOnly(false);
  F.Rights.Storage.SetText(Stored);
  F.Rights.Config->ImportObjectXML(Example, F.Rights.Config->FindObject("EXAMPLE"), "E", false);
  return 0;
}
