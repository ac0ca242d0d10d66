/*
 * Picks the reader or writer for a spreadsheet format and passes its result through. Formats
 * without a reader are answered here with emptied rows and a message meant for the user. Reading
 * and writing differ for sfUnknown: ReadSheet refuses it, WriteSheet makes an XLSX file.
 */
#include "webui/sheetformats.h"

namespace corvalin
{

TSheetFormat SheetFormatOfFileName(std::string_view FileName)
{
  // The last dot counts: "Report.2024.XLSX" gives "xlsx". A name without a dot, or ending in one,
  // is sfUnknown.
  const size_t Dot = FileName.rfind('.');
  if (Dot == std::string_view::npos)
    return sfUnknown;
  std::string Extension(FileName.substr(Dot + 1));
  for (char& C : Extension)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C + 32);
  if (Extension == "csv")
    return sfCSV;
  if (Extension == "xlsx")
    return sfXLSX;
  if (Extension == "ods")
    return sfODS;
  if (Extension == "xls")
    return sfXLS;
  return sfUnknown;
}

bool ReadSheet(TSheetFormat Format, std::string_view File, TSheetRows& Rows, std::string& Error)
{
  switch (Format)
  {
  case sfCSV:
    return ReadCSV(File, Rows, Error);
  case sfXLSX:
    return ReadXLSX(File, Rows, Error);
  case sfODS:
    return ReadODS(File, Rows, Error);
  case sfXLS:
    Rows.clear();
    Error = "XLS files (Excel 97-2003) cannot be read; please save the sheet as XLSX, ODS or CSV";
    return false;
  case sfUnknown:
    break;
  }
  Rows.clear();
  Error = "Unknown file type: please upload an XLSX, ODS or CSV file";
  return false;
}

bool WriteSheet(TSheetFormat Format, const TSheetRows& Rows, const std::string& SheetName,
                const std::string& TempDirectory, std::string& File, std::string& Error)
{
  switch (Format)
  {
  // CSV has no place for a sheet name and needs no scratch file, so both arguments go unused.
  case sfCSV:
    File = WriteCSV(Rows);
    return true;
  case sfODS:
    return WriteODS(Rows, SheetName, File, Error);
  case sfXLS:
    File.clear();
    Error = "XLS files (Excel 97-2003) cannot be made; please choose XLSX, ODS or CSV";
    return false;
  case sfXLSX:
  // Unknown shares the XLSX path, which makes XLSX the default for writing.
  case sfUnknown:
    break;
  }
  return WriteXLSX(Rows, SheetName, TempDirectory, File, Error);
}

} // namespace corvalin
