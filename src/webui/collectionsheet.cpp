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

std::string ExportCell(const std::string& Value)
{
  return StartsLikeFormula(Value) && !IsPlainNumber(Value) ? "'" + Value : Value;
}

// The value of an imported cell; false for a formula.
bool ImportCell(const std::string& Cell, std::string& Value)
{
  if (Cell.size() > 1 && Cell[0] == '\'' && StartsLikeFormula(std::string_view(Cell).substr(1)))
  {
    Value = Cell.substr(1);
    return true;
  }
  if (!Cell.empty() && Cell[0] == '=')
    return false;
  Value = Cell;
  return true;
}

std::string CSVField(const std::string& Cell)
{
  if (Cell.find_first_of(",\"\r\n") == std::string::npos)
    return Cell;
  std::string Quoted = "\"";
  for (char C : Cell)
  {
    if (C == '"')
      Quoted += '"';
    Quoted += C;
  }
  return Quoted + "\"";
}

} // namespace

std::string WriteCSV(const TSheetRows& Rows)
{
  std::string Text;
  for (const auto& Row : Rows)
  {
    for (size_t I = 0; I < Row.size(); ++I)
      Text += (I ? "," : "") + CSVField(Row[I]);
    Text += "\r\n";
  }
  return Text;
}

namespace
{

bool ReadCSVRows(std::string_view Text, TSheetRows& Rows, std::string& Error)
{
  if (Text.starts_with("\xEF\xBB\xBF"))
    Text.remove_prefix(3);
  std::vector<std::string> Row;
  std::string Cell;
  size_t I = 0;
  auto EndCell = [&]() -> bool
  {
    if (Row.size() >= static_cast<size_t>(TCollectionSheet::MaxColumns))
    {
      Error = "More than " + std::to_string(TCollectionSheet::MaxColumns) + " columns in row " +
              std::to_string(Rows.size() + 1);
      return false;
    }
    Row.push_back(std::move(Cell));
    Cell.clear();
    return true;
  };
  auto EndRow = [&]() -> bool
  {
    if (!EndCell())
      return false;
    if (Rows.size() >= static_cast<size_t>(TCollectionSheet::MaxRows))
    {
      Error = "More than " + std::to_string(TCollectionSheet::MaxRows) + " rows";
      return false;
    }
    // A line without anything on it (the usual last line) is no row.
    if (!(Row.size() == 1 && Row[0].empty()))
      Rows.push_back(std::move(Row));
    Row.clear();
    return true;
  };
  while (I < Text.size())
  {
    const char C = Text[I];
    if (C == '"' && Cell.empty())
    {
      // A quoted field: to its closing quote, "" for a quote inside.
      ++I;
      for (;;)
      {
        if (I >= Text.size())
        {
          Error = "A quoted field is not closed in row " + std::to_string(Rows.size() + 1);
          return false;
        }
        if (Text[I] == '"')
        {
          if (I + 1 < Text.size() && Text[I + 1] == '"')
          {
            Cell += '"';
            I += 2;
            continue;
          }
          ++I;
          break;
        }
        Cell += Text[I++];
        if (Cell.size() > TCollectionSheet::MaxCellBytes)
          break;
      }
      if (I < Text.size() && Text[I] != ',' && Text[I] != '\r' && Text[I] != '\n' &&
          Cell.size() <= TCollectionSheet::MaxCellBytes)
      {
        Error = "Text after a closing quote in row " + std::to_string(Rows.size() + 1);
        return false;
      }
    }
    else if (C == ',')
    {
      if (!EndCell())
        return false;
      ++I;
    }
    else if (C == '\r' || C == '\n')
    {
      if (!EndRow())
        return false;
      I += C == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n' ? 2 : 1;
    }
    else
    {
      Cell += C;
      ++I;
    }
    if (Cell.size() > TCollectionSheet::MaxCellBytes)
    {
      Error = "A cell of more than " + std::to_string(TCollectionSheet::MaxCellBytes) + " bytes in row " +
              std::to_string(Rows.size() + 1);
      return false;
    }
  }
  if (!Cell.empty() || !Row.empty())
    return EndRow();
  return true;
}

} // namespace

bool ReadCSV(std::string_view Text, TSheetRows& Rows, std::string& Error)
{
  Rows.clear();
  Error.clear();
  if (ReadCSVRows(Text, Rows, Error))
    return true;
  // Nothing half read is handed on.
  Rows.clear();
  return false;
}

TCollectionSheet::TCollectionSheet(TConfigurator& Configurator, std::string CollectionPath, std::string User)
    : FConfigurator(Configurator), FPath(std::move(CollectionPath)), FUser(std::move(User))
{
}

std::vector<std::string> TCollectionSheet::Columns(const std::string& ItemPath, bool Writable)
{
  std::vector<std::string> Names;
  auto* List = dynamic_cast<TConfigurableCollection*>(FConfigurator.FindObject(FPath));
  if (!List || !List->ItemClass().Table)
    return Names;
  for (const TPropertyInfo& Property : List->ItemClass().Table())
  {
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
  for (size_t Column = 1; Column < Rows[0].size(); ++Column)
    if (!KnownSet.count(Rows[0][Column]) || !Seen.insert(Rows[0][Column]).second)
    {
      Error = "Unknown or repeated column " + Rows[0][Column];
      return false;
    }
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
      FConfigurator.Rebind();
      const std::string ItemPath = FPath + "." + Name;
      const std::vector<std::string> Writable = Columns(ItemPath, true);
      const std::set<std::string> WritableSet(Writable.begin(), Writable.end());
      for (size_t Column = 1; Column < Cells.size() && Column < Rows[0].size(); ++Column)
      {
        const std::string& Property = Rows[0][Column];
        if (!WritableSet.count(Property))
          continue;
        std::string Value;
        ImportCell(Cells[Column], Value);
        const std::string Path = ItemPath + "." + Property;
        if (FConfigurator.GetValue(Path) == Value)
          continue;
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
