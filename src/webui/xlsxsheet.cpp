// XLSX (Office Open XML spreadsheets): the first worksheet of the workbook
// is read; written with libxlsxwriter, every cell as text so that values
// such as "007" or "1.10" come back as they went.
#include "foundation/hextext.h"
#include "webui/sheetarchive.h"
#include "webui/sheetformats.h"
#include "webui/sheetxml.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace corvalin
{

namespace
{

// The largest text a cell of the format holds (characters, counted here in
// bytes, which is stricter).
constexpr size_t XLSXMaxCellText = 32767;

// The 0-based column of a cell reference ("AB12" is 27), -1 when it is none.
int64_t ReferenceColumn(std::string_view Reference)
{
  // Letters are digits of base 26 that run from 1 to 26, without a zero. Hence "Z" gives 26 and
  // "AA" 27, and the final minus one makes them columns 25 and 26.
  int64_t Column = 0;
  size_t I = 0;
  for (; I < Reference.size() && Reference[I] >= 'A' && Reference[I] <= 'Z'; ++I)
  {
    // A fourth letter is refused, which caps the result at 18277 ("ZZZ") and keeps a long run of
    // letters from overflowing.
    if (I == 3)
      return -1;
    Column = Column * 26 + (Reference[I] - 'A' + 1);
  }
  return I == 0 ? -1 : Column - 1;
}

// Reads plain decimal digits only; a sign or a space is refused. Ten digits at most fit easily
// into 64 bits, so the sum cannot overflow. Whether the index exists is for the caller to check.
bool SharedIndex(std::string_view Digits, uint64_t& Number)
{
  Number = 0;
  if (Digits.empty() || Digits.size() > 10)
    return false;
  for (char C : Digits)
  {
    if (C < '0' || C > '9')
      return false;
    Number = Number * 10 + static_cast<uint64_t>(C - '0');
  }
  return true;
}

// Encodes in one to three bytes, which is enough for the four hex digits of an escape (at most
// 0xFFFF). For example 0xE9 becomes C3 A9.
void AppendUTF8(uint32_t Code, std::string& Out)
{
  if (Code < 0x80)
    Out += static_cast<char>(Code);
  else if (Code < 0x800)
  {
    Out += static_cast<char>(0xC0 | (Code >> 6));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
  else
  {
    Out += static_cast<char>(0xE0 | (Code >> 12));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

bool AtEscape(std::string_view Text, size_t I)
{
  if (Text[I] != '_' || I + 6 >= Text.size() || Text[I + 1] != 'x' || Text[I + 6] != '_')
    return false;
  for (size_t J = I + 2; J < I + 6; ++J)
    if (HexDigitValue(Text[J]) < 0)
      return false;
  return true;
}

// A literal text that reads as an escape keeps its "_" as _x005F_.
std::string Escaped(std::string_view Text)
{
  // Each "_" is judged by itself, so overlapping forms work too: "_x0041_x0042_" becomes
  // "_x005F_x0041_x005F_x0042_", which Unescaped turns back into the first text.
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I)
    Out += AtEscape(Text, I) ? std::string("_x005F_") : std::string(1, Text[I]);
  return Out;
}

// The format spells characters XML cannot carry as _xHHHH_ (and a literal
// "_x" that would read as such with its "_" as _x005F_).
std::string Unescaped(std::string_view Text)
{
  std::string Out;
  size_t I = 0;
  while (I < Text.size())
  {
    if (AtEscape(Text, I))
    {
      uint32_t Code = 0;
      for (size_t J = I + 2; J < I + 6; ++J)
        Code = Code * 16 + static_cast<uint32_t>(HexDigitValue(Text[J]));
      AppendUTF8(Code, Out);
      // Steps over the whole escape, so its result is not read again as the start of another:
      // "_x005F_x0041_" gives "_x0041_" and not "A".
      I += 7;
      continue;
    }
    Out += Text[I++];
  }
  return Out;
}

// The text of a shared or inline string: its t element, or the t elements of
// its runs (phonetic hints left out).
bool StringItemText(const pugi::xml_node& Item, std::string& Text)
{
  Text.clear();
  for (pugi::xml_node Child : Item.children())
  {
    if (IsElement(Child, "t"))
      Text += Unescaped(Child.text().get());
    else if (IsElement(Child, "r"))
      Text += Unescaped(ChildElement(Child, "t").text().get());
    // Checked after each child, so a text split into many runs is stopped soon after it passes the
    // limit.
    if (Text.size() > TSheetLimits::MaxCellBytes)
      return false;
  }
  return true;
}

// Fills Strings in document order, because cells of type "s" refer to an entry by its position.
bool ReadSharedStrings(TSheetArchive& Archive, std::vector<std::string>& Strings, std::string& Error)
{
  const std::string Name = "xl/sharedStrings.xml";
  // The part is optional. Without it Strings stays empty, and a cell that refers to a shared
  // string is refused later as out of range.
  if (!Archive.Has(Name))
    return true;
  std::string Text;
  pugi::xml_document Document;
  if (!Archive.Read(Name, Text, Error) || !ParseSheetXML(Text, Document, Error))
    return false;
  size_t Bytes = 0;
  for (pugi::xml_node Item : Document.document_element().children())
  {
    if (!IsElement(Item, "si"))
      continue;
    std::string Value;
    if (!StringItemText(Item, Value))
    {
      Error = "A shared string of more than " + std::to_string(TSheetLimits::MaxCellBytes) + " bytes";
      return false;
    }
    // The overhead is counted for empty strings as well, so a huge number of them also reaches the
    // limit.
    Bytes += Value.size() + TSheetLimits::CellOverhead;
    if (Bytes > TSheetLimits::MaxSheetBytes)
    {
      Error =
          "The shared strings take more than " + std::to_string(TSheetLimits::MaxSheetBytes >> 20) + " MiB";
      return false;
    }
    Strings.push_back(std::move(Value));
  }
  return true;
}

// The archive name of the workbook's first worksheet.
std::string FirstSheetName(TSheetArchive& Archive)
{
  // Used whenever the workbook or its relations cannot be read or followed. The local Error is
  // dropped on purpose: if this name does not exist either, the caller's own Read reports it.
  const std::string Fallback = "xl/worksheets/sheet1.xml";
  std::string WorkbookText, RelationsText, Error;
  pugi::xml_document Workbook, Relations;
  if (!Archive.Read("xl/workbook.xml", WorkbookText, Error) ||
      !ParseSheetXML(WorkbookText, Workbook, Error) ||
      !Archive.Read("xl/_rels/workbook.xml.rels", RelationsText, Error) ||
      !ParseSheetXML(RelationsText, Relations, Error))
    return Fallback;
  const pugi::xml_node Sheet = ChildElement(ChildElement(Workbook.document_element(), "sheets"), "sheet");
  // The sheet names its file only indirectly: this id is looked up among the relationships, whose
  // Target is the path. An absent id reads as empty and must not match a relationship that has
  // none.
  const std::string Id = AttributeOf(Sheet, "id").value();
  for (pugi::xml_node Relation : Relations.document_element().children())
    if (IsElement(Relation, "Relationship") && !Id.empty() && Id == Relation.attribute("Id").value())
    {
      const std::string Target = Relation.attribute("Target").value();
      if (Target.empty())
        return Fallback;
      // A target with a leading slash counts from the root of the archive, any other from xl/:
      // "/xl/worksheets/sheet2.xml" and "worksheets/sheet2.xml" give the same name.
      return Target.front() == '/' ? Target.substr(1) : "xl/" + Target;
    }
  return Fallback;
}

// Hands the cells to Builder in document order. On false the reason is in Builder, from where
// ReadXLSX fetches it.
bool ReadSheetRows(const pugi::xml_node& SheetData, const std::vector<std::string>& Strings,
                   TSheetRowsBuilder& Builder)
{
  for (pugi::xml_node Row : SheetData.children())
  {
    if (!IsElement(Row, "row"))
      continue;
    // Row and cell references are optional in the format. Where one is given, the builder is moved
    // there first, so that left-out rows and cells keep their place.
    if (AttributeOf(Row, "r") && !Builder.MoveToRow(CountAttribute(Row, "r", 1, int64_t{1} << 40)))
      return false;
    for (pugi::xml_node Cell : Row.children())
    {
      if (!IsElement(Cell, "c"))
        continue;
      if (const pugi::xml_attribute Reference = AttributeOf(Cell, "r"))
      {
        const int64_t Column = ReferenceColumn(Reference.value());
        if (Column < 0)
          return Builder.Fail("A broken cell reference" + Builder.RowText());
        if (!Builder.MoveToColumn(Column))
          return false;
      }
      // Refused before the value is looked at, even if the file carries a stored result for the
      // formula.
      if (ChildElement(Cell, "f"))
        return Builder.Fail("Formulas are not accepted" + Builder.RowText());
      const std::string_view Type = AttributeOf(Cell, "t").value();
      const char* Value = ChildElement(Cell, "v").text().get();
      std::string Text;
      if (Type == "s")
      {
        uint64_t Number = 0;
        // Strings is indexed with a number taken from the file, so the range test has to come
        // first. An absent v element reads as "" and is refused here too.
        if (!SharedIndex(Value, Number) || Number >= Strings.size())
          return Builder.Fail("A shared string index out of range" + Builder.RowText());
        Text = Strings[Number];
      }
      else if (Type == "inlineStr")
      {
        if (!StringItemText(ChildElement(Cell, "is"), Text))
          return Builder.Fail("A cell of more than " + std::to_string(TSheetLimits::MaxCellBytes) + " bytes" +
                              Builder.RowText());
      }
      else if (Type == "b")
        Text = std::string_view(Value) == "1" ? "True" : std::string_view(Value) == "0" ? "False" : Value;
      else
        Text = Value;
      // Types without a branch of their own, numbers among them, arrive here with the text of v as
      // it stands, without conversion.
      if (!Builder.Cell(std::move(Text)))
        return false;
    }
    if (!Builder.EndRow())
      return false;
  }
  return true;
}

// Sheet names of the format: at most 31 characters, none of []:*?/\ .
std::string XLSXSheetName(const std::string& Name)
{
  // Unwanted characters are dropped, not replaced, and only kept ones count towards the 31:
  // "Q1/Q2" becomes "Q1Q2". Bytes outside printable ASCII go as well, so no UTF-8 sequence can be
  // cut in half.
  std::string Clean;
  for (char C : Name)
  {
    if (Clean.size() == 31)
      break;
    if (std::string_view("[]:*?/\\").find(C) == std::string_view::npos &&
        static_cast<unsigned char>(C) >= 32 && static_cast<unsigned char>(C) < 127)
      Clean += C;
  }
  return Clean.empty() ? "Sheet1" : Clean;
}

// A scratch file removed whatever way the writer ends.
class TScratchFile
{
public:
  explicit TScratchFile(const std::string& Directory)
  {
    std::string Pattern = Directory + (Directory.ends_with('/') ? "" : "/") + "sheet-XXXXXX";
    // mkstemp creates the file under a name not yet in use and writes that name over the X's in
    // Pattern. The descriptor is not needed, since the library opens the file by name.
    const int Descriptor = ::mkstemp(Pattern.data());
    if (Descriptor >= 0)
    {
      ::close(Descriptor);
      // Set only on success. An empty name tells the caller of the failure and the destructor that
      // there is nothing to remove.
      FName = Pattern;
    }
  }
  ~TScratchFile()
  {
    if (!FName.empty())
      ::unlink(FName.c_str());
  }
  const std::string& Name() const { return FName; }

private:
  std::string FName;
};

} // namespace

bool ReadXLSX(std::string_view File, TSheetRows& Rows, std::string& Error)
{
  Error.clear();
  TSheetRowsBuilder Builder(Rows);
  TSheetArchive Archive;
  std::vector<std::string> Strings;
  std::string Text;
  pugi::xml_document Document;
  // The order matters: the archive must be open before anything is read, and the first failing
  // step leaves its message in Error and stops the rest.
  bool Ok = Archive.Open(File, Error) && ReadSharedStrings(Archive, Strings, Error) &&
            Archive.Read(FirstSheetName(Archive), Text, Error) && ParseSheetXML(Text, Document, Error);
  if (Ok)
  {
    const pugi::xml_node SheetData = ChildElement(Document.document_element(), "sheetData");
    if (!SheetData)
    {
      Error = "The workbook's first sheet holds no cells";
      Ok = false;
    }
    else if (!ReadSheetRows(SheetData, Strings, Builder))
    {
      Error = Builder.Error();
      Ok = false;
    }
  }
  // The builder may have filled in rows before the failure; the caller gets all of the sheet or
  // nothing.
  if (!Ok)
    Rows.clear();
  return Ok;
}

// Checks the sizes first, then lets the library write a scratch file and reads that back into
// File. File is empty whenever the result is false.
bool WriteXLSX(const TSheetRows& Rows, const std::string& SheetName, const std::string& TempDirectory,
               std::string& File, std::string& Error)
{
  File.clear();
  for (const auto& Row : Rows)
    for (const std::string& Cell : Row)
      if (Cell.size() > XLSXMaxCellText)
      {
        Error = "A value is longer than an XLSX cell holds (32767 characters); please use ODS or CSV";
        return false;
      }
  TScratchFile Scratch(TempDirectory);
  if (Scratch.Name().empty())
  {
    Error = "No scratch file for the spreadsheet";
    return false;
  }
  // Options holds only a pointer to the directory's name, so this copy has to live as long as the
  // workbook is in use.
  std::string Directory = TempDirectory;
  lxw_workbook_options Options{};
  Options.tmpdir = Directory.data();
  lxw_workbook* Workbook = workbook_new_opt(Scratch.Name().c_str(), &Options);
  if (!Workbook)
  {
    Error = "The spreadsheet could not be made";
    return false;
  }
  const std::string Name = XLSXSheetName(SheetName);
  lxw_worksheet* Sheet = workbook_add_worksheet(Workbook, Name.c_str());
  bool Ok = Sheet != nullptr;
  // Empty cells are not written. Row and column are passed for each cell, so its neighbours keep
  // their place. The first error ends both loops through Ok.
  for (size_t Row = 0; Ok && Row < Rows.size(); ++Row)
    for (size_t Column = 0; Ok && Column < Rows[Row].size(); ++Column)
      if (!Rows[Row][Column].empty())
        Ok = worksheet_write_string(Sheet, static_cast<lxw_row_t>(Row), static_cast<lxw_col_t>(Column),
                                    Escaped(Rows[Row][Column]).c_str(), nullptr) == LXW_NO_ERROR;
  // Closing frees the workbook whatever happened.
  Ok = workbook_close(Workbook) == LXW_NO_ERROR && Ok;
  // Closing is what writes the file, so it can be read only now.
  if (Ok)
  {
    std::ifstream In(Scratch.Name(), std::ios::binary);
    File.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    // A stream that could not be opened is neither good nor at its end, which turns Ok false.
    Ok = In.good() || In.eof();
  }
  if (!Ok || File.empty())
  {
    File.clear();
    Error = "The spreadsheet could not be made";
    return false;
  }
  return true;
}

} // namespace corvalin
