// CSV as spreadsheet programs write it: comma separated, RFC 4180 quoting,
// CR LF or LF line ends, an optional UTF-8 byte order mark.
#include "webui/sheetformats.h"

namespace corvalin
{

namespace
{

// Quotes a cell only when it holds a comma, a quote or a line break, and doubles inner quotes: a"b
// becomes "a""b".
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

bool ReadCSVRows(std::string_view Text, TSheetRowsBuilder& Builder)
{
  // Left in place, the mark would join the first cell and keep an opening quote there from being
  // recognised.
  if (Text.starts_with("\xEF\xBB\xBF"))
    Text.remove_prefix(3);
  std::string Cell;
  bool Pending = false; // a cell was begun on this line
  size_t I = 0;
  auto TooBig = [&]
  {
    return Builder.Fail("A cell of more than " + std::to_string(TSheetLimits::MaxCellBytes) + " bytes" +
                        Builder.RowText());
  };
  while (I < Text.size())
  {
    const char C = Text[I];
    // A quote opens a field only at the start of a cell; in 5"x it is an ordinary character.
    if (C == '"' && Cell.empty())
    {
      // A quoted field: to its closing quote, "" for a quote inside.
      Pending = true;
      ++I;
      for (;;)
      {
        if (I >= Text.size())
          return Builder.Fail("A quoted field is not closed" + Builder.RowText());
        if (Text[I] == '"')
        {
          if (I + 1 < Text.size() && Text[I + 1] == '"')
          {
            Cell += '"';
            I += 2;
          }
          else
          {
            ++I;
            break;
          }
        }
        else
          Cell += Text[I++];
        // Checked inside the loop, since an unclosed quote would otherwise gather the whole rest
        // of the text.
        if (Cell.size() > TSheetLimits::MaxCellBytes)
          return TooBig();
      }
      if (I < Text.size() && Text[I] != ',' && Text[I] != '\r' && Text[I] != '\n')
        return Builder.Fail("Text after a closing quote" + Builder.RowText());
    }
    else if (C == ',')
    {
      if (!Builder.Cell(std::move(Cell)))
        return false;
      // A moved-from string has unspecified content, so it is cleared. Pending stays true because
      // a comma promises another cell: "a," at the end of the text gives two.
      Cell.clear();
      Pending = true;
      ++I;
    }
    else if (C == '\r' || C == '\n')
    {
      if (!Builder.Cell(std::move(Cell)) || !Builder.EndRow())
        return false;
      Cell.clear();
      Pending = false;
      // CR LF counts as one line end, and a lone CR or LF also ends the row.
      I += C == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n' ? 2 : 1;
    }
    else
    {
      Cell += C;
      Pending = true;
      ++I;
      if (Cell.size() > TSheetLimits::MaxCellBytes)
        return TooBig();
    }
  }
  // The last line may lack a line end; after a final line end Pending is false and no extra row
  // appears.
  if (Pending)
    return Builder.Cell(std::move(Cell)) && Builder.EndRow();
  return true;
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

bool ReadCSV(std::string_view Text, TSheetRows& Rows, std::string& Error)
{
  Error.clear();
  TSheetRowsBuilder Builder(Rows);
  if (ReadCSVRows(Text, Builder))
    return true;
  Error = Builder.Error();
  // Rows read before the error are dropped, so a failed read leaves none behind.
  Rows.clear();
  return false;
}

} // namespace corvalin
