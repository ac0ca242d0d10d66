/*
 * Writes a configuration list out as rows of text and rebuilds the list from such rows. Export and
 * Import both hold the configurator for their whole run and take the permitted columns from
 * Columns, so a sheet's header is checked against the same set that export offers. Import
 * validates the header and all cells, snapshots the list as XML, then clears and refills it item
 * by item. A refusal or exception after the snapshot goes through PutBack, and Save is reached
 * only when the last row is in.
 */
#include "webui/collectionsheet.h"

#include "config/configurablecollection.h"
#include "config/configurator.h"
#include "config/propertytable.h"
#include "foundation/log.h"

#include <exception>
#include <set>

namespace corvalin
{

namespace
{

bool IsSimpleKind(TTypeKind Kind)
{
  return Kind != tkUnknown && Kind != tkClass && Kind != tkVariant;
}

// What a spreadsheet program would run as a formula.
bool StartsLikeFormula(std::string_view Cell)
{
  return !Cell.empty() && (Cell[0] == '=' || Cell[0] == '+' || Cell[0] == '-' || Cell[0] == '@');
}

// The cell must not be empty; ExportCell guarantees that by testing StartsLikeFormula first.
// "-12.5" passes, while "-" has no digit and "-1+2" has a sign inside, so both fail. Dots are not
// counted, so "1.2.3" passes too.
bool IsPlainNumber(std::string_view Cell)
{
  size_t I = Cell[0] == '-' || Cell[0] == '+' ? 1 : 0;
  bool Digits = false;
  for (; I < Cell.size(); ++I)
  {
    if (Cell[I] >= '0' && Cell[I] <= '9')
      Digits = true;
    else if (Cell[I] != '.')
      return false;
  }
  return Digits;
}

// "=A1" becomes "'=A1" and "-x" becomes "'-x", while "-5" stays as it is and remains a number in
// the sheet.
std::string ExportCell(const std::string& Value)
{
  return StartsLikeFormula(Value) && !IsPlainNumber(Value) ? "'" + Value : Value;
}

// The value of an imported cell; false for a formula.
bool ImportCell(const std::string& Cell, std::string& Value)
{
  // Reverses ExportCell: "'=A1" gives "=A1". An apostrophe before anything else belongs to the
  // value, so "'abc" is kept whole.
  if (Cell.size() > 1 && Cell[0] == '\'' && StartsLikeFormula(std::string_view(Cell).substr(1)))
  {
    Value = Cell.substr(1);
    return true;
  }
  // Only a leading = counts as a formula here; cells such as "-5" or "+x" are taken literally.
  if (!Cell.empty() && Cell[0] == '=')
    return false;
  Value = Cell;
  return true;
}

} // namespace

TCollectionSheet::TCollectionSheet(TConfigurator& Configurator, std::string CollectionPath, std::string User)
    : FConfigurator(Configurator), FPath(std::move(CollectionPath)), FUser(std::move(User))
{
}

// ItemPath matters only when Writable is set, since write permission is asked per item path.
// Without it the result depends on the item class alone.
std::vector<std::string> TCollectionSheet::Columns(const std::string& ItemPath, bool Writable)
{
  std::vector<std::string> Names;
  auto* List = dynamic_cast<TConfigurableCollection*>(FConfigurator.FindObject(FPath));
  if (!List || !List->ItemClass().Table)
    return Names;
  for (const TPropertyInfo& Property : List->ItemClass().Table())
  {
    // Secret and hidden properties drop out here for both directions: export never shows them, and
    // import rejects them as unknown columns.
    if (!IsSimpleKind(Property.Kind()) || Property.IsSecret() || Property.IsHidden() || !Property.HasGetter())
      continue;
    if (Writable &&
        (!Property.HasSetter() || !FConfigurator.IsPropertyWritable(ItemPath + "." + Property.Name())))
      continue;
    Names.push_back(Property.Name());
  }
  return Names;
}

bool TCollectionSheet::Export(TSheetRows& Rows)
{
  Rows.clear();
  TConfiguratorHold Hold(FConfigurator);
  auto* List = dynamic_cast<TConfigurableCollection*>(FConfigurator.FindObject(FPath));
  if (!List)
    return false;
  const std::vector<std::string> Names = Columns(FPath, false);
  Rows.push_back({NameColumn});
  Rows.back().insert(Rows.back().end(), Names.begin(), Names.end());
  for (int32_t Index = 0; Index < List->Count(); ++Index)
  {
    std::string Name;
    if (!List->GetItemName(List->GetItem(Index), Name))
      continue;
    const std::string ItemPath = FPath + "." + Name;
    if (!FConfigurator.HasReadAccess(ItemPath, FUser))
      continue;
    std::vector<std::string> Row{ExportCell(Name)};
    for (const std::string& Column : Names)
    {
      std::string Value;
      // The cell is added whatever this call returns, which keeps the row aligned with the header.
      FConfigurator.GetValueChecked(ItemPath + "." + Column, FUser, Value);
      Row.push_back(ExportCell(Value));
    }
    Rows.push_back(std::move(Row));
  }
  return true;
}

bool TCollectionSheet::Import(const TSheetRows& Rows, std::string& Error)
{
  if (Rows.empty() || Rows[0].empty() || Rows[0][0] != NameColumn)
  {
    Error = std::string("The first row must name the columns, starting with ") + NameColumn;
    return false;
  }
  TConfiguratorHold Hold(FConfigurator);
  auto* List = dynamic_cast<TConfigurableCollection*>(FConfigurator.FindObject(FPath));
  if (!List || !FConfigurator.HasWriteAccess(FPath, FUser))
  {
    Error = "You have no write permission for this object";
    return false;
  }
  // Checked before anything changes: known columns, no formula.
  const std::vector<std::string> Known = Columns(FPath, false);
  const std::set<std::string> KnownSet(Known.begin(), Known.end());
  std::set<std::string> Seen;
  // insert reports false for a name already seen, so one pass catches unknown and repeated columns
  // alike.
  for (size_t Column = 1; Column < Rows[0].size(); ++Column)
    if (!KnownSet.count(Rows[0][Column]) || !Seen.insert(Rows[0][Column]).second)
    {
      Error = "Unknown or repeated column " + Rows[0][Column];
      return false;
    }
  // Covers every cell before the list is touched, which is why the later ImportCell calls can
  // ignore their result. Row + 1 counts as a spreadsheet does: index 1, the first item, is
  // reported as row 2.
  for (size_t Row = 1; Row < Rows.size(); ++Row)
  {
    std::string Value;
    for (size_t Column = 0; Column < Rows[Row].size(); ++Column)
      if (!ImportCell(Rows[Row][Column], Value))
      {
        Error = "Formulas are not accepted (row " + std::to_string(Row + 1) + ")";
        return false;
      }
  }
  const std::string Previous = FConfigurator.ExportObjectXML(List, "LIST");
  // Needs Previous, so the snapshot must be taken before the first Clear. It clears again because
  // the failed import may already have created some items.
  auto PutBack = [&]
  {
    List->Clear();
    FConfigurator.Rebind();
    FConfigurator.ImportObjectXML(Previous, List, "LIST", false);
    FConfigurator.Rebind();
  };
  try
  {
    List->Clear();
    for (size_t Row = 1; Row < Rows.size(); ++Row)
    {
      const std::vector<std::string>& Cells = Rows[Row];
      std::string Name;
      ImportCell(Cells[0], Name);
      std::string Refusal;
      if (!List->CreateItem(Name, -1, Refusal))
      {
        PutBack();
        Error =
            "Row " + std::to_string(Row + 1) + ": " + (Refusal.empty() ? "the item was refused" : Refusal);
        return false;
      }
      // Runs before the new item's path is used below to find its writable columns and set its
      // values.
      FConfigurator.Rebind();
      const std::string ItemPath = FPath + "." + Name;
      const std::vector<std::string> Writable = Columns(ItemPath, true);
      const std::set<std::string> WritableSet(Writable.begin(), Writable.end());
      // A cell missing at a row's end is an empty one: readers keep no
      // trailing empty cells, and XLSX leaves empty cells out.
      for (size_t Column = 1; Column < Rows[0].size(); ++Column)
      {
        const std::string& Property = Rows[0][Column];
        // A known column the user may not write is skipped silently; the new item keeps its own
        // value there.
        if (!WritableSet.count(Property))
          continue;
        std::string Value;
        if (Column < Cells.size())
          ImportCell(Cells[Column], Value);
        const std::string Path = ItemPath + "." + Property;
        // Equal values skip the setter. A missing cell leaves Value empty, so a new item's
        // non-empty default is overwritten with an empty text.
        if (FConfigurator.GetValue(Path) == Value)
          continue;
        // The read-back turns an adjusted value into a refusal: if "500" were stored as "255", the
        // whole import would be undone.
        if (!FConfigurator.SetValueChecked(Path, Value, FUser) || FConfigurator.GetValue(Path) != Value)
        {
          PutBack();
          Error = "Row " + std::to_string(Row + 1) + ": the value of " + Property + " was refused";
          return false;
        }
      }
    }
  }
  catch (const std::exception& E)
  {
    LogInternalException("C3A8F0157D2E96B4", E);
    PutBack();
    Error = "Failed loading data from spreadsheet";
    return false;
  }
  FConfigurator.Rebind();
  FConfigurator.Save();
  return true;
}

} // namespace corvalin
