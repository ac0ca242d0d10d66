// The spreadsheet formats of the collection tools: which format a file name
// or an "exporter" value names, and one reader and one writer for them all.
//
// Readers take the whole file from outside and keep the bounds of
// TSheetRowsBuilder; a cell holding a formula is refused. XLSX and ODS are
// zip archives: before anything is unpacked the archive is checked (entry
// count, names, sizes, compression ratio) and unpacking stops at the bound
// whatever the archive claims; XML with a document type declaration is
// refused, so no entity is ever declared or expanded.
//
// On failure a reader leaves Rows empty and says why in Error; nothing half
// read is handed on.
#pragma once

#include "webui/sheetrows.h"

#include <string>
#include <string_view>

namespace corvalin
{

enum TSheetFormat
{
  sfUnknown,
  sfCSV,
  sfXLSX,
  sfODS,
  sfXLS
};

// By the extension of FileName, in any case.
TSheetFormat SheetFormatOfFileName(std::string_view FileName);

bool ReadSheet(TSheetFormat Format, std::string_view File, TSheetRows& Rows, std::string& Error);
// SheetName names the one worksheet (cut to what the formats allow);
// TempDirectory takes the writers' scratch files, removed before returning.
bool WriteSheet(TSheetFormat Format, const TSheetRows& Rows, const std::string& SheetName,
                const std::string& TempDirectory, std::string& File, std::string& Error);

// The single formats.
std::string WriteCSV(const TSheetRows& Rows);
bool ReadCSV(std::string_view Text, TSheetRows& Rows, std::string& Error);
bool ReadXLSX(std::string_view File, TSheetRows& Rows, std::string& Error);
bool WriteXLSX(const TSheetRows& Rows, const std::string& SheetName, const std::string& TempDirectory,
               std::string& File, std::string& Error);
bool ReadODS(std::string_view File, TSheetRows& Rows, std::string& Error);
bool WriteODS(const TSheetRows& Rows, const std::string& SheetName, std::string& File, std::string& Error);

} // namespace corvalin
