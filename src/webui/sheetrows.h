// The rows of an uploaded spreadsheet and the bounds every reader keeps.
// CSV, XLSX and ODS readers hand their cells to one TSheetRowsBuilder, so a
// sheet is refused for the same reasons whatever its format: more than
// MaxRows rows, a non-empty cell beyond MaxColumns, a cell over
// MaxCellBytes, or more than MaxSheetBytes of cells in all (a few cells
// repeated by a format's repeat counts or shared strings could otherwise
// grow without bound).
//
// Empty cells are kept only where a non-empty one follows in the row, and
// rows without any text are dropped: spreadsheet programs pad sheets with
// such cells and rows (ODS repeats them by the thousand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

using TSheetRows = std::vector<std::vector<std::string>>;

struct TSheetLimits
{
  static constexpr int32_t MaxRows = 100000;
  static constexpr int32_t MaxColumns = 256;
  static constexpr size_t MaxCellBytes = 65536;
  // Each kept cell counts its text and its own bookkeeping.
  static constexpr size_t MaxSheetBytes = 128u << 20;
  static constexpr size_t CellOverhead = sizeof(std::string);
};

class TSheetRowsBuilder
{
public:
  // Rows is emptied; it holds the kept rows as they end.
  explicit TSheetRowsBuilder(TSheetRows& Rows);

  // The next Repeat cells of the current row hold Text. False (and Error
  // set) when a bound is broken.
  bool Cell(std::string Text, int64_t Repeat = 1);
  // Empty cells up to the 0-based Column; false when the row is already
  // past it.
  bool MoveToColumn(int64_t Column);
  // Ends the current row and repeats it Repeat times in all.
  bool EndRow(int64_t Repeat = 1);
  // Empty rows up to the 1-based sheet row Row; false when already past it.
  bool MoveToRow(int64_t Row);
  // Refuses the sheet with Text (ending " in row N" is the caller's).
  bool Fail(std::string Text);

  // The 1-based sheet row being read, for messages.
  int64_t Row() const { return FRow; }
  std::string RowText() const { return " in row " + std::to_string(FRow); }
  const std::string& Error() const { return FError; }

private:
  bool Account(size_t Bytes);

  TSheetRows& FRows;
  std::vector<std::string> FCurrent;
  int64_t FColumn = 0;
  int64_t FRow = 1;
  size_t FBytes = 0;
  std::string FError;
};

} // namespace corvalin
