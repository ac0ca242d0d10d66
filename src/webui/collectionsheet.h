// A configuration list as a spreadsheet: one row of column names (the item's
// name, then every simple property the user may read), one row per item.
// This file holds the export and import through the configurator with the
// user's rights; the file formats are in sheetformats.h.
//
// Everything read comes from outside and is bounded before anything
// changes: at most MaxRows rows, MaxColumns columns and MaxCellBytes per
// cell; a cell holding a formula is refused. Exported texts a spreadsheet
// program would take for a formula (starting with =, +, -, @) get a leading
// apostrophe, which the import takes off again.
//
// An import replaces the list's items: the rows are read and checked first;
// then, under the configurator's lock, the list is emptied and filled through
// the properties' setters (only those the user may write). When a row or a
// value is refused, the list's previous content is put back and nothing is
// saved; only a complete import is saved.
#pragma once

#include "webui/sheetformats.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TConfigurator;

class TCollectionSheet
{
public:
  static constexpr int32_t MaxRows = TSheetLimits::MaxRows;
  static constexpr int32_t MaxColumns = TSheetLimits::MaxColumns;
  static constexpr size_t MaxCellBytes = TSheetLimits::MaxCellBytes;
  static constexpr const char* NameColumn = "ObjectName";

  TCollectionSheet(TConfigurator& Configurator, std::string CollectionPath, std::string User);

  // False when Path names no list.
  bool Export(TSheetRows& Rows);
  // False with the reason in Error; the list and the stored file are then
  // as before.
  bool Import(const TSheetRows& Rows, std::string& Error);

private:
  // The columns after the name: simple properties of the list's items the
  // user may read (Writable: and write).
  std::vector<std::string> Columns(const std::string& ItemPath, bool Writable);

  TConfigurator& FConfigurator;
  std::string FPath;
  std::string FUser;
};

} // namespace corvalin
