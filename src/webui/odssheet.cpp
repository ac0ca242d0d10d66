// ODS (OpenDocument spreadsheets): the first table of content.xml is read.
// Written as the format asks: "mimetype" first, stored uncompressed, then
// the manifest and the content, every cell as text.
#include "webui/sheetarchive.h"
#include "webui/sheetformats.h"
#include "webui/sheetxml.h"

#include <algorithm>

namespace corvalin
{

namespace
{

// Used for the archive's type entry and the manifest's root entry, and compared exactly on
// reading.
constexpr const char* MimeType = "application/vnd.oasis.opendocument.spreadsheet";

// The text of a paragraph's children: spans and links are followed, <s/>,
// <tab/> and <line-break/> stand for their characters, notes are left out.
// Stops once Text is over the cell bound.
void ParagraphText(const pugi::xml_node& Node, std::string& Text)
{
  for (pugi::xml_node Child : Node.children())
  {
    // Checked before each child, so Text may end up over the bound. It is not cut back: the excess
    // is how CellText notices that it can stop.
    if (Text.size() > TSheetLimits::MaxCellBytes)
      return;
    if (Child.type() == pugi::node_pcdata || Child.type() == pugi::node_cdata)
      Text += Child.value();
    else if (IsElement(Child, "s"))
      Text.append(static_cast<size_t>(CountAttribute(Child, "c", 1, TSheetLimits::MaxCellBytes)), ' ');
    else if (IsElement(Child, "tab"))
      Text += '\t';
    else if (IsElement(Child, "line-break"))
      Text += '\n';
    else if (Child.type() == pugi::node_element && !IsElement(Child, "annotation") &&
             !IsElement(Child, "note"))
      ParagraphText(Child, Text);
  }
}

// Typed cells give their stored value, not the text shown: a currency cell with value 12.5 that
// displays "12.50 EUR" yields "12.5". Strings, untyped cells and unknown types fall through to the
// paragraphs.
std::string CellText(const pugi::xml_node& Cell)
{
  const std::string_view Type = AttributeOf(Cell, "value-type").value();
  if (Type == "float" || Type == "percentage" || Type == "currency")
    return AttributeOf(Cell, "value").value();
  // Anything but exactly "true", a missing attribute included, reads as "False".
  if (Type == "boolean")
    return std::string_view(AttributeOf(Cell, "boolean-value").value()) == "true" ? "True" : "False";
  if (Type == "date")
    return AttributeOf(Cell, "date-value").value();
  if (Type == "time")
    return AttributeOf(Cell, "time-value").value();
  std::string Text;
  // A flag rather than a test for empty Text, so that an empty first paragraph still counts: an
  // empty one followed by "a" gives a line break and then "a".
  bool First = true;
  for (pugi::xml_node Paragraph : Cell.children())
  {
    if (!IsElement(Paragraph, "p") && !IsElement(Paragraph, "h"))
      continue;
    if (!First)
      Text += '\n';
    First = false;
    ParagraphText(Paragraph, Text);
    if (Text.size() > TSheetLimits::MaxCellBytes)
      break;
  }
  return Text;
}

// Repeats are handed to the builder as counts, so a cell repeated three times has its text read
// once and passed on with 3. False means that the builder holds the error.
bool ReadRow(const pugi::xml_node& Row, TSheetRowsBuilder& Builder)
{
  for (pugi::xml_node Cell : Row.children())
  {
    // Covered cells lie under a merged one but still take up a column; skipping them would shift
    // the cells after them to the left.
    if (!IsElement(Cell, "table-cell") && !IsElement(Cell, "covered-table-cell"))
      continue;
    // One formula fails the whole read, even where the cell also stores a computed value.
    if (AttributeOf(Cell, "formula"))
      return Builder.Fail("Formulas are not accepted" + Builder.RowText());
    if (!Builder.Cell(CellText(Cell),
                      CountAttribute(Cell, "number-columns-repeated", 1, TSheetLimits::MaxColumns)))
      return false;
  }
  return Builder.EndRow(CountAttribute(Row, "number-rows-repeated", 1, TSheetLimits::MaxRows));
}

// Rows may sit in header, group and plain row containers, nested.
bool ReadRows(const pugi::xml_node& Parent, TSheetRowsBuilder& Builder, int32_t Depth)
{
  // The table itself is depth 0, so eight containers inside each other pass and the ninth fails.
  // This bounds the recursion on input that nests without end.
  if (Depth > 8)
    return Builder.Fail("The table's rows are nested too deeply");
  for (pugi::xml_node Child : Parent.children())
  {
    if (IsElement(Child, "table-row"))
    {
      if (!ReadRow(Child, Builder))
        return false;
    }
    else if (IsElement(Child, "table-header-rows") || IsElement(Child, "table-row-group") ||
             IsElement(Child, "table-rows"))
    {
      if (!ReadRows(Child, Builder, Depth + 1))
        return false;
    }
  }
  return true;
}

// Quotes are escaped too because the sheet name goes into an attribute. Each character is looked
// at once, so the ampersand of an entity just written is not escaped again.
std::string XMLText(std::string_view Text)
{
  std::string Out;
  for (char C : Text)
    switch (C)
    {
    case '&':
      Out += "&amp;";
      break;
    case '<':
      Out += "&lt;";
      break;
    case '>':
      Out += "&gt;";
      break;
    case '"':
      Out += "&quot;";
      break;
    default:
      Out += C;
    }
  return Out;
}

// A cell's paragraphs: a line break starts a new paragraph, runs of blanks
// and tabs are spelt out (the format folds white space otherwise).
// Characters XML 1.0 cannot carry are left out.
std::string CellXML(std::string_view Text)
{
  // Starts with an open paragraph, so even empty text gives a complete one. Traced: "a", two
  // blanks, "b", a line break and "c" become a first paragraph with "a", a blank element counting
  // 2 and "b", then a second paragraph with "c".
  std::string Out = "<text:p>";
  size_t I = 0;
  while (I < Text.size())
  {
    const char C = Text[I];
    if (C == ' ')
    {
      size_t Run = 1;
      while (I + Run < Text.size() && Text[I + Run] == ' ')
        ++Run;
      // One blank between words is kept as it is.
      const bool Inside = I > 0 && Text[I - 1] != '\n' && Text[I - 1] != '\t' && I + Run < Text.size() &&
                          Text[I + Run] != '\n' && Text[I + Run] != '\t';
      // A single blank at either end of the text, or beside a tab or line break, is spelt out as
      // well, since a reader could drop it there. In " a b" the first blank becomes an element and
      // the second stays a plain blank.
      if (Run == 1 && Inside)
        Out += ' ';
      else
        Out += "<text:s text:c=\"" + std::to_string(Run) + "\"/>";
      I += Run;
      continue;
    }
    // A carriage return goes out as a character reference, because XML parsers turn a literal one
    // into a line feed. The unsigned cast further down keeps the bytes of UTF-8 sequences, which
    // are negative where char is signed and would be left out as control characters.
    if (C == '\n')
      Out += "</text:p><text:p>";
    else if (C == '\t')
      Out += "<text:tab/>";
    else if (C == '\r')
      Out += "&#13;";
    else if (static_cast<unsigned char>(C) >= 32)
      Out += XMLText(std::string_view(&Text[I], 1));
    ++I;
  }
  return Out + "</text:p>";
}

} // namespace

// Ok carries the first failure through the steps: once it is false the later ones are skipped and
// Error keeps its message.
bool ReadODS(std::string_view File, TSheetRows& Rows, std::string& Error)
{
  Error.clear();
  TSheetRowsBuilder Builder(Rows);
  TSheetArchive Archive;
  std::string Text;
  pugi::xml_document Document;
  bool Ok = Archive.Open(File, Error);
  // An archive without this entry is still tried by its content. Where the entry exists it must
  // match to the byte; even a trailing line break is refused.
  if (Ok && Archive.Has("mimetype"))
  {
    std::string Type;
    Ok = Archive.Read("mimetype", Type, Error);
    if (Ok && Type != MimeType)
    {
      Error = "The file is no OpenDocument spreadsheet";
      Ok = false;
    }
  }
  Ok = Ok && Archive.Read("content.xml", Text, Error) && ParseSheetXML(Text, Document, Error);
  if (Ok)
  {
    const pugi::xml_node Table =
        ChildElement(ChildElement(ChildElement(Document.document_element(), "body"), "spreadsheet"), "table");
    if (!Table)
    {
      Error = "The file holds no table";
      Ok = false;
    }
    else if (!ReadRows(Table, Builder, 0))
    {
      // Row errors are kept in the builder, so they must be copied out here.
      Error = Builder.Error();
      Ok = false;
    }
  }
  // The builder fills Rows while it reads, so a failure halfway would otherwise leave the caller
  // with part of a table.
  if (!Ok)
    Rows.clear();
  return Ok;
}

bool WriteODS(const TSheetRows& Rows, const std::string& SheetName, std::string& File, std::string& Error)
{
  // Starts at 1 so that a sheet without rows still declares one column. Rows of 2, 5 and 3 cells
  // give 5; shorter rows are written as they are, not padded.
  size_t Columns = 1;
  for (const auto& Row : Rows)
    Columns = std::max(Columns, Row.size());
  std::string Content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
      "<office:body><office:spreadsheet><table:table table:name=\"" +
      XMLText(SheetName) + "\"><table:table-column table:number-columns-repeated=\"" +
      std::to_string(Columns) + "\"/>";
  for (const auto& Row : Rows)
  {
    Content += "<table:table-row>";
    // An empty cell keeps its place as an element without type or paragraph, which CellText reads
    // back as empty text. All others are marked as strings, so "007" keeps its zeros.
    for (const std::string& Cell : Row)
      Content += Cell.empty() ? std::string("<table:table-cell/>")
                              : "<table:table-cell office:value-type=\"string\">" + CellXML(Cell) +
                                    "</table:table-cell>";
    Content += "</table:table-row>";
  }
  Content += "</table:table></office:spreadsheet></office:body></office:document-content>\n";
  const std::string Manifest =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
      "manifest:version=\"1.2\">"
      "<manifest:file-entry manifest:full-path=\"/\" manifest:version=\"1.2\" manifest:media-type=\"" +
      std::string(MimeType) +
      "\"/>"
      "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
      "</manifest:manifest>\n";
  TZipWriter Writer;
  // The calls run left to right and stop at the first failure, which fixes the order of the
  // entries. Content is moved into the writer and must not be used afterwards.
  if (!Writer.Add("mimetype", MimeType, true) || !Writer.Add("META-INF/manifest.xml", Manifest, false) ||
      !Writer.Add("content.xml", std::move(Content), false) || !Writer.Finish(File))
  {
    Error = "The spreadsheet could not be made";
    return false;
  }
  return true;
}

} // namespace corvalin
