/*
 * Collects a sheet's cells into rows while keeping count of columns, rows and bytes. Cell and
 * MoveToColumn build up FCurrent, and EndRow moves it into the caller's rows. The first error
 * sticks: Cell, EndRow and MoveToRow then refuse to go on.
 */
#include "webui/sheetrows.h"

#include <algorithm>

namespace corvalin
{

TSheetRowsBuilder::TSheetRowsBuilder(TSheetRows& Rows) : FRows(Rows)
{
  FRows.clear();
}

bool TSheetRowsBuilder::Fail(std::string Text)
{
  if (FError.empty())
    FError = std::move(Text);
  return false;
}

bool TSheetRowsBuilder::Account(size_t Bytes)
{
  // FBytes never exceeds MaxSheetBytes, so the subtraction cannot wrap, while adding Bytes first
  // could.
  if (Bytes > TSheetLimits::MaxSheetBytes - FBytes)
    return Fail("The sheet holds more than " + std::to_string(TSheetLimits::MaxSheetBytes >> 20) +
                " MiB of cells");
  FBytes += Bytes;
  return true;
}

bool TSheetRowsBuilder::Cell(std::string Text, int64_t Repeat)
{
  if (!FError.empty())
    return false;
  if (Text.size() > TSheetLimits::MaxCellBytes)
    return Fail("A cell of more than " + std::to_string(TSheetLimits::MaxCellBytes) + " bytes" + RowText());
  if (Repeat < 1)
    return true;
  // One more than the limit is enough to break the bound, and it keeps the sums below small
  // whatever count the file gives.
  if (Repeat > TSheetLimits::MaxColumns + 1)
    Repeat = TSheetLimits::MaxColumns + 1;
  if (Text.empty())
  {
    // Kept only when something follows; the count stays bounded by the
    // column check when it does.
    FColumn = std::min<int64_t>(FColumn + Repeat, TSheetLimits::MaxColumns + 1);
    return true;
  }
  if (FColumn + Repeat > TSheetLimits::MaxColumns)
    return Fail("More than " + std::to_string(TSheetLimits::MaxColumns) + " columns" + RowText());
  // Skipped empty cells are paid for once text follows. After "A" and two empty cells, FColumn is
  // 3 and FCurrent holds 1, so "B" costs 3 - 1 + 1 = 3 overheads plus its 1 byte.
  if (!Account((static_cast<size_t>(FColumn) - FCurrent.size() + static_cast<size_t>(Repeat)) *
                   TSheetLimits::CellOverhead +
               Text.size() * static_cast<size_t>(Repeat)))
    return false;
  FCurrent.resize(static_cast<size_t>(FColumn));
  for (int64_t I = 1; I < Repeat; ++I)
    FCurrent.push_back(Text);
  FCurrent.push_back(std::move(Text));
  FColumn += Repeat;
  return true;
}

bool TSheetRowsBuilder::MoveToColumn(int64_t Column)
{
  if (Column < FColumn)
    return Fail("Cells out of order" + RowText());
  // Column 256 itself passes, as empty cells may reach the edge; text placed there is refused by
  // Cell.
  if (Column > TSheetLimits::MaxColumns)
    return Fail("More than " + std::to_string(TSheetLimits::MaxColumns) + " columns" + RowText());
  FColumn = Column;
  return true;
}

bool TSheetRowsBuilder::EndRow(int64_t Repeat)
{
  if (!FError.empty())
    return false;
  Repeat = std::clamp<int64_t>(Repeat, 1, TSheetLimits::MaxRows + 1);
  if (!FCurrent.empty())
  {
    // Counts kept rows, so dropped empty ones use up nothing of MaxRows.
    if (static_cast<int64_t>(FRows.size()) + Repeat > TSheetLimits::MaxRows)
      return Fail("More than " + std::to_string(TSheetLimits::MaxRows) + " rows");
    size_t Bytes = sizeof(FCurrent);
    for (const std::string& Text : FCurrent)
      Bytes += TSheetLimits::CellOverhead + Text.size();
    // The first copy was counted cell by cell.
    if (Repeat > 1 && !Account(Bytes * static_cast<size_t>(Repeat - 1)))
      return false;
    for (int64_t I = 1; I < Repeat; ++I)
      FRows.push_back(FCurrent);
    FRows.push_back(std::move(FCurrent));
  }
  FCurrent.clear();
  FColumn = 0;
  // Empty rows advance the number too, which keeps it in step with the sheet for messages.
  FRow += Repeat;
  return true;
}

bool TSheetRowsBuilder::MoveToRow(int64_t Row)
{
  if (!FError.empty())
    return false;
  if (Row < FRow)
    return Fail("Rows out of order in row " + std::to_string(Row));
  // Keeps FRow far from overflow when EndRow adds to it.
  if (Row > (int64_t{1} << 40))
    return Fail("A row number out of range");
  FRow = Row;
  return true;
}

} // namespace corvalin
