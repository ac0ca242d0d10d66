/*
 * Round-trips sheets through the CSV, XLSX and ODS writers and readers, and feeds the readers
 * small archives built in memory. The helpers wrap XML fragments into a zip and return its bytes,
 * so a test case states only the rows it is about. Those bytes go to ReadSheet, or straight to
 * ReadXLSX and ReadODS, and the returned rows or error text are compared with what the case
 * expects. One awkward table serves all the writer tests. Several refusal cases sit just past a
 * limit, so changing a limit means checking the numbers here as well.
 */
#include "webui/sheetformats.h"

#include "tests/support/tempfolder.h"
#include "webui/sheetarchive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// A minimal workbook around a sheet's <sheetData> and optional shared strings.
std::string Workbook(const std::string& SheetData, const std::string& SharedStrings = {},
                     const std::string& Prologue = "<?xml version=\"1.0\"?>")
{
  // The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a function
  // returning a string cannot do. Prologue goes in front of the root element, the one place where
  // a document type declaration may stand.
  TZipWriter Zip;
  const std::string Ns = " xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  EXPECT_TRUE(Zip.Add("xl/worksheets/sheet1.xml",
                      Prologue + "<worksheet" + Ns + "><sheetData>" + SheetData + "</sheetData></worksheet>",
                      false));
  // Without shared strings the part is left out altogether, so a plain workbook also shows that
  // the reader does not insist on it.
  if (!SharedStrings.empty())
  {
    EXPECT_TRUE(Zip.Add("xl/sharedStrings.xml", "<sst" + Ns + ">" + SharedStrings + "</sst>", false));
  }
  std::string File;
  EXPECT_TRUE(Zip.Finish(File));
  return File;
}

// A minimal ODS around a table's rows.
std::string Spreadsheet(const std::string& Rows, const std::string& Prologue = "<?xml version=\"1.0\"?>")
{
  TZipWriter Zip;
  // The mimetype entry goes in first, as an OpenDocument package wants it.
  EXPECT_TRUE(Zip.Add("mimetype", "application/vnd.oasis.opendocument.spreadsheet", true));
  EXPECT_TRUE(Zip.Add("content.xml",
                      Prologue +
                          "<office:document-content "
                          "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                          "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
                          "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body>"
                          "<office:spreadsheet><table:table table:name=\"T\">" +
                          Rows +
                          "</table:table></office:spreadsheet></office:body></office:document-content>",
                      false));
  std::string File;
  EXPECT_TRUE(Zip.Finish(File));
  return File;
}

// Adds the entries as given and in the given order, with no part supplied, so a case can have bad
// names, too many entries or no sheet at all.
std::string Archive(const std::vector<std::pair<std::string, std::string>>& Entries)
{
  TZipWriter Zip;
  for (const auto& [Name, Data] : Entries)
    EXPECT_TRUE(Zip.Add(Name, Data, false));
  std::string File;
  EXPECT_TRUE(Zip.Finish(File));
  return File;
}

// Letters that do not pack well, so a big cell is no bomb to the archive checks.
std::string Unpackable(size_t Size)
{
  std::string Text;
  // The fixed start value gives the same text in each run.
  uint32_t State = 12345;
  for (size_t I = 0; I < Size; ++I)
  {
    // Unsigned arithmetic wraps at 32 bits, which the generator needs. The letter comes from the
    // upper half because the low bits of such a generator repeat after a short period. The first
    // step gives 3554416254, whose upper half is 54236; that is 0 modulo 26, so the text starts
    // with 'a'.
    State = State * 1103515245 + 12345;
    Text += static_cast<char>('a' + (State >> 16) % 26);
  }
  return Text;
}

// Each row holds text that some format could change: separators, quotes and line breaks for CSV;
// leading, double and trailing blanks that XML readers may fold; markup and UTF-8; numbers that
// must keep their zeros; and a carriage return, which XML parsing would turn into a line feed.
// "_x0041_" is the XLSX escape for "A", so it survives only if the writer escapes it in turn. The
// one empty cell stands inside its row, where it cannot be taken for trailing padding.
const TSheetRows Awkward = {
    {"ObjectName", "Address", "Note"},
    {"a,b", "say \"hi\"", "two\nlines"},
    {"  lead", "x  y", "tab\there \t "},
    {"<&>", "", "\xC3\xBCn\xC3\xAF"},
    {"007", "1.10", "'=cmd"},
    {"cr\r\nlf", "end ", "_x0041_ stays"},
};

TEST(SheetFormats, EveryFormatRoundTripsTextAsItIs)
{
  // The folder is this test's own, so anything found in it after the loop was left by a writer.
  TTempFolder Temp;
  for (TSheetFormat Format : {sfCSV, sfXLSX, sfODS})
  {
    SCOPED_TRACE(Format);
    // Declared inside the loop so that no format is compared with the output of the one before.
    std::string File, Error;
    ASSERT_TRUE(WriteSheet(Format, Awkward, "TExampleServerList", Temp.Path().string(), File, Error))
        << Error;
    TSheetRows Back;
    ASSERT_TRUE(ReadSheet(Format, File, Back, Error)) << Error;
    EXPECT_EQ(Back, Awkward);
  }
  EXPECT_TRUE(std::filesystem::is_empty(Temp.Path())) << "no scratch file left";
}

TEST(SheetFormats, ODSStartsWithItsStoredMimeType)
{
  // A zip local header has 30 fixed bytes, then the name, then an optional extra field, then the
  // data. Programs that detect the type by fixed offsets need this entry first and unpacked.
  std::string File, Error;
  ASSERT_TRUE(WriteSheet(sfODS, Awkward, "T", "/tmp", File, Error)) << Error;
  // The local header of the first entry: name at 30, stored data right after.
  ASSERT_GT(File.size(), 38u + 46u);
  EXPECT_EQ(File.substr(0, 4), "PK\x03\x04");
  // Offset 8 holds the low byte of the compression method, and 0 means stored.
  EXPECT_EQ(File[8], 0) << "stored, not deflated";
  EXPECT_EQ(File.substr(30, 8), "mimetype");
  // Offset 28 holds the low byte of the extra field's length. With none, the data starts at 30 + 8
  // = 38. The cast keeps a length above 127 from turning negative.
  EXPECT_EQ(File.substr(38 + static_cast<unsigned char>(File[28]), 46),
            "application/vnd.oasis.opendocument.spreadsheet");
}

TEST(SheetFormats, NamesAndValuesFromSpreadsheetProgramsAreRead)
{
  // In the XLSX case the missing B1 becomes an empty cell, while the missing row 2 yields no row,
  // so rows 1 and 3 come out next to each other. The second shared string joins its runs "ri" and
  // "ch" to "rich" and leaves out the phonetic text "x".
  const struct
  {
    const char* Case;
    std::string File;
    bool Ods;
    // In the ODS case the two paragraphs of a cell are joined by a line feed, and the value 7 wins
    // over the displayed 7.00. The blank runs of 1020 columns and 1048570 rows exceed the limits
    // of 256 and 100000, yet must be dropped as padding and not refused.
    TSheetRows Rows;
  } Cases[] = {
      {"shared, inline, rich, boolean, number; gaps",
       Workbook("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" "
                "t=\"inlineStr\"><is><t>in</t></is></c></row>"
                "<row r=\"3\"><c r=\"B3\" t=\"b\"><v>1</v></c><c r=\"C3\"><v>42.5</v></c>"
                "<c r=\"D3\" t=\"s\"><v>1</v></c></row>",
                "<si><t>first</t></si><si><r><t>ri</t></r><rPh><t>x</t></rPh><r><t>ch</t></r></si>"),
       false,
       {{"first", "", "in"}, {"", "True", "42.5", "rich"}}},
      {"repeats, spaces, typed values, trailing padding",
       Spreadsheet("<table:table-row><table:table-cell office:value-type=\"string\"><text:p>a<text:s "
                   "text:c=\"2\"/>b<text:span>c</text:span></text:p><text:p>d</text:p></table:table-cell>"
                   "<table:table-cell table:number-columns-repeated=\"2\" office:value-type=\"float\" "
                   "office:value=\"7\"><text:p>7.00</text:p></table:table-cell>"
                   "<table:table-cell table:number-columns-repeated=\"1020\"/></table:table-row>"
                   "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell "
                   "office:value-type=\"boolean\" office:boolean-value=\"false\"/></table:table-row>"
                   "<table:table-row table:number-rows-repeated=\"1048570\"><table:table-cell "
                   "table:number-columns-repeated=\"1024\"/></table:table-row>"),
       true,
       {{"a  bc\nd", "7", "7"}, {"False"}, {"False"}}},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Case);
    TSheetRows Rows;
    std::string Error;
    ASSERT_TRUE(Case.Ods ? ReadODS(Case.File, Rows, Error) : ReadXLSX(Case.File, Rows, Error)) << Error;
    EXPECT_EQ(Rows, Case.Rows);
  }
  // Another producer's prefixes and its own sheet name through the relations.
  TZipWriter Zip;
  // The sheet is found through rId7 and not by a usual file name. The target starts with a slash,
  // but the entry name does not, so the reader has to match the two.
  ASSERT_TRUE(
      Zip.Add("xl/workbook.xml",
              "<x:workbook xmlns:x=\"m\" xmlns:r=\"rel\"><x:sheets><x:sheet name=\"S\" r:id=\"rId7\"/>"
              "</x:sheets></x:workbook>",
              false));
  ASSERT_TRUE(
      Zip.Add("xl/_rels/workbook.xml.rels",
              "<Relationships><Relationship Id=\"rId7\" Target=\"/xl/worksheets/mine.xml\"/></Relationships>",
              false));
  // Neither row nor cell has an "r" attribute, so their positions follow from their order. The
  // prefix is bound to a made-up namespace, so elements must be matched by local name.
  ASSERT_TRUE(Zip.Add("xl/worksheets/mine.xml",
                      "<x:worksheet xmlns:x=\"m\"><x:sheetData><x:row><x:c t=\"inlineStr\"><x:is><x:t>p</x:t>"
                      "</x:is></x:c></x:row></x:sheetData></x:worksheet>",
                      false));
  std::string File, Error;
  ASSERT_TRUE(Zip.Finish(File));
  TSheetRows Rows;
  ASSERT_TRUE(ReadXLSX(File, Rows, Error)) << Error;
  EXPECT_EQ(Rows, (TSheetRows{{"p"}}));
}

TEST(SheetFormats, HostileFilesAreRefusedWithAReason)
{
  // One byte over the size limit. Such a run also packs far beyond 100 to 1, so the expected
  // message shows that the size is reported before the ratio.
  const std::string Zeros(TSheetArchive::MaxUnpackedBytes + 1, '0');
  std::vector<std::pair<std::string, std::string>> ManyEntries;
  // The loop includes the bound and so makes one entry more than allowed, 1001 for a limit of
  // 1000.
  for (int32_t I = 0; I <= TSheetArchive::MaxEntries; ++I)
    ManyEntries.emplace_back("e" + std::to_string(I), "x");
  std::string SharedBomb;
  // Each cell points to the same string of 65536 bytes, which is allowed on its own. 2048 such
  // cells make exactly 128 MiB, so 2100 go over the total while the archive itself stays small.
  for (int32_t I = 0; I < 2100; ++I)
    SharedBomb += "<row r=\"" + std::to_string(I + 1) + "\"><c r=\"A" + std::to_string(I + 1) +
                  "\" t=\"s\"><v>0</v></c></row>";
  // Expanding b would give only 100 letters, so the refusal must come from the declaration itself
  // and not from the size of the result.
  const std::string Entity = "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
                             "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>";
  const std::string BigText = Unpackable(TSheetLimits::MaxCellBytes + 1);
  // Columns count in base 26: IW is 9 * 26 + 23 = 257, the first one past the limit. The blank run
  // and the repeated rows are a few bytes of XML, so the limits must hold for the expanded
  // content.
  const struct
  {
    const char* Case;
    TSheetFormat Format;
    std::string File;
    // A part of the message is enough, so a case may leave out the row number.
    std::string Error;
  } Cases[] = {
      {"no zip", sfXLSX, "PK\x03\x04 not really", "no readable zip archive"},
      {"bomb over the size", sfXLSX, Archive({{"xl/worksheets/sheet1.xml", Zeros}}),
       "unpacks to more than 64 MiB"},
      {"bomb over the ratio", sfODS, Archive({{"content.xml", std::string(1 << 20, ' ')}}),
       "packed more than 100 to 1"},
      {"many entries", sfXLSX, Archive(ManyEntries), "more than 1000 entries"},
      {"dot-dot name", sfODS, Archive({{"a/../content.xml", "x"}}), "unsafe name"},
      {"absolute name", sfODS, Archive({{"/content.xml", "x"}}), "unsafe name"},
      {"entities", sfXLSX, Workbook("<row><c t=\"inlineStr\"><is><t>&b;</t></is></c></row>", {}, Entity),
       "document type declaration"},
      {"entities in ODS", sfODS, Spreadsheet("<table:table-row/>", Entity), "document type declaration"},
      {"external entity", sfXLSX,
       Workbook("<row><c t=\"inlineStr\"><is><t>&e;</t></is></c></row>", {},
                "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"),
       "document type declaration"},
      {"index past the strings", sfXLSX, Workbook("<row><c t=\"s\"><v>1</v></c></row>", "<si><t>a</t></si>"),
       "shared string index out of range in row 1"},
      {"no index", sfXLSX, Workbook("<row><c t=\"s\"><v>-1</v></c></row>", "<si><t>a</t></si>"),
       "shared string index out of range"},
      {"formula", sfXLSX, Workbook("<row r=\"2\"><c r=\"A2\"><f>1+1</f><v>2</v></c></row>"),
       "Formulas are not accepted in row 2"},
      {"ODS formula", sfODS,
       Spreadsheet("<table:table-row><table:table-cell table:formula=\"of:=1+1\"/></table:table-row>"),
       "Formulas are not accepted in row 1"},
      {"big inline cell", sfXLSX,
       Workbook("<row><c t=\"inlineStr\"><is><t>" + BigText + "</t></is></c></row>"),
       "A cell of more than 65536 bytes"},
      {"big blank run", sfODS,
       Spreadsheet("<table:table-row><table:table-cell><text:p><text:s text:c=\"70000\"/></text:p>"
                   "</table:table-cell></table:table-row>"),
       "A cell of more than 65536 bytes"},
      {"column past the bound", sfXLSX,
       Workbook("<row><c r=\"IW1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"),
       "More than 256 columns in row 1"},
      {"repeated columns", sfODS,
       Spreadsheet("<table:table-row><table:table-cell table:number-columns-repeated=\"300\" "
                   "office:value-type=\"string\"><text:p>x</text:p></table:table-cell></table:table-row>"),
       "More than 256 columns"},
      {"a million rows", sfODS,
       Spreadsheet("<table:table-row table:number-rows-repeated=\"1000000\"><table:table-cell "
                   "office:value-type=\"string\"><text:p>x</text:p></table:table-cell></table:table-row>"),
       "More than 100000 rows"},
      {"cells out of order", sfXLSX, Workbook("<row><c r=\"B1\"><v>1</v></c><c r=\"A1\"><v>1</v></c></row>"),
       "Cells out of order in row 1"},
      {"one big string many times", sfXLSX,
       Workbook(SharedBomb, "<si><t>" + Unpackable(TSheetLimits::MaxCellBytes) + "</t></si>"),
       "more than 128 MiB of cells"},
      {"other document", sfODS, Archive({{"mimetype", "application/vnd.oasis.opendocument.text"}}),
       "no OpenDocument spreadsheet"},
      {"XLS", sfXLS, "\xD0\xCF\x11\xE0", "XLS files (Excel 97-2003) cannot be read"},
      {"unknown", sfUnknown, "x", "Unknown file type"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Case);
    // Starts filled to prove that a failed read clears the caller's rows, also when it fails after
    // some cells were already taken.
    TSheetRows Rows = {{"left over"}};
    std::string Error;
    EXPECT_FALSE(ReadSheet(Case.Format, Case.File, Rows, Error));
    EXPECT_NE(Error.find(Case.Error), std::string::npos) << Error;
    EXPECT_TRUE(Rows.empty());
  }
}

// Of the three writes only the last may succeed. Its sheet name has 47 characters, among them
// brackets, a colon and slashes, while XLSX allows 31 and none of those.
TEST(SheetFormats, WritersRefuseWhatTheFormatCannotHold)
{
  std::string File, Error;
  EXPECT_FALSE(WriteSheet(sfXLS, Awkward, "T", "/tmp", File, Error));
  EXPECT_NE(Error.find("XLS files (Excel 97-2003) cannot be made"), std::string::npos) << Error;
  // 40000 characters are within the readers' 65536 bytes but above the 32767 an Excel cell can
  // hold, so the message names the formats that can take them.
  EXPECT_FALSE(WriteSheet(sfXLSX, {{std::string(40000, 'x')}}, "T", "/tmp", File, Error));
  EXPECT_NE(Error.find("please use ODS or CSV"), std::string::npos) << Error;
  // A sheet name the format refuses is cleaned rather than failing.
  EXPECT_TRUE(
      WriteSheet(sfXLSX, Awkward, "[bad]:name/with*too?many\\characters_for_a_sheet", "/tmp", File, Error))
      << Error;
}

} // namespace
} // namespace corvalin
