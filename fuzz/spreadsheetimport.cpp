// An uploaded spreadsheet (CSV, XLSX or ODS) is read with its bounds and
// imported into a list of the configuration. Whatever the bytes, the reader
// stays inside its input and bounds, and an import that fails leaves the
// list and the stored file as they were.
//
// Input: one byte choosing the user (bit 0: alice, who may write the list;
// else bob, who may only read it) and the format (bits 1-2: CSV, XLSX, ODS,
// CSV), then the file's bytes.
#include "config/configurablecollection.h"
#include "fuzz/removeatexit.h"
#include "tests/config/rightsfixture.h"
#include "webui/collectionsheet.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

corvalin::test::TRightsFixture& Fixture()
{
  // Kept for the whole run (the engine may end the process from anywhere).
  static auto& F = corvalin::test::KeptFixture(
      []
      {
        auto* New = new corvalin::test::TRightsFixture();
        corvalin::CopyAccessGroups(*New->Master->FExample->GetServers(), New->Master->FExample.get());
        New->Config->Rebind();
        return New;
      }(),
      [](auto& X) { return X.Directory; });
  return F;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size < 1)
    return 0;
  using namespace corvalin;
  test::TRightsFixture& F = Fixture();
  TSheetRows Rows;
  std::string Error;
  const TSheetFormat Formats[] = {sfCSV, sfXLSX, sfODS, sfCSV};
  if (!ReadSheet(Formats[(Data[0] >> 1) & 3],
                 std::string_view(reinterpret_cast<const char*>(Data) + 1, Size - 1), Rows, Error))
  {
    if (Error.empty() || !Rows.empty())
      std::abort();
    return 0;
  }
  if (Rows.size() > static_cast<size_t>(TCollectionSheet::MaxRows))
    std::abort();
  for (const auto& Row : Rows)
  {
    if (Row.size() > static_cast<size_t>(TCollectionSheet::MaxColumns))
      std::abort();
    for (const auto& Cell : Row)
      if (Cell.size() > TCollectionSheet::MaxCellBytes)
        std::abort();
  }
  auto* List = F.Master->FExample->GetServers();
  F.Config->Save();
  const std::string Stored = F.Storage.GetText();
  const std::string Before = F.Config->ExportObjectXML(List, "S");
  TCollectionSheet Sheet(*F.Config, "EXAMPLE.SERVERS", (Data[0] & 1) ? "alice" : "bob");
  if (!Sheet.Import(Rows, Error))
  {
    if (F.Storage.GetText() != Stored || F.Config->ExportObjectXML(List, "S") != Before)
      std::abort();
    return 0;
  }
  if (!(Data[0] & 1))
    std::abort(); // the reader imported
  // The next input starts from an empty list.
  List->Clear();
  F.Config->Rebind();
  F.Config->Save();
  return 0;
}
