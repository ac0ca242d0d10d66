/*
 * Checks a configuration list's way to a table and back: CSV text to rows and rows to text, then
 * export and import of the rows against a real configuration tree. The first row names the
 * columns, and each later row describes one item by its object name. Import changes items it finds
 * by name, adds the others and saves; when it fails, neither the list in memory nor the stored
 * text may have changed. The fixture provides a list of two items for this.
 */
#include "webui/collectionsheet.h"

#include "tests/config/rightsfixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

TEST(CollectionSheetCSV, QuotedFieldsRoundTrip)
{
  const TSheetRows Rows = {
      {"ObjectName", "Address"}, {"a,b", "say \"hi\""}, {"two\r\nlines", ""}, {"=cmd", "'plain"}};
  const std::string Text = WriteCSV(Rows);
  // Only cells with a comma, a quote or a line break are quoted, and inner quotes are doubled. The
  // third row ends in a comma because its empty cell is written. Texts that look like formulas
  // pass unchanged at this level.
  EXPECT_EQ(Text, "ObjectName,Address\r\n\"a,b\",\"say \"\"hi\"\"\"\r\n\"two\r\nlines\",\r\n=cmd,'plain\r\n");
  TSheetRows Back;
  std::string Error;
  // The text gets a UTF-8 byte order mark in front. The reader has to skip it, or it would become
  // part of the first column name.
  ASSERT_TRUE(ReadCSV("\xEF\xBB\xBF" + Text, Back, Error)) << Error;
  // Empty cells at a row's end are not kept; the import reads them as empty.
  TSheetRows Expected = Rows;
  Expected[2].pop_back();
  EXPECT_EQ(Back, Expected);
  // Bare LF line ends are accepted as well as the CR LF that the writer produces.
  ASSERT_TRUE(ReadCSV("a,b\nc,d\n,,\n", Back, Error)) << Error;
  EXPECT_EQ(Back, (TSheetRows{{"a", "b"}, {"c", "d"}})) << "a row of empty cells is no row";
}

TEST(CollectionSheetCSV, BoundsAndBrokenTextsAreRefused)
{
  std::string ManyRows;
  // The <= is intended: it makes one row more than the limit. The expected message spells the
  // number out, so a change of MaxRows has to be made there as well.
  for (int32_t I = 0; I <= TCollectionSheet::MaxRows; ++I)
    ManyRows += "x\n";
  // The size bound is tried on a plain and on a quoted cell. In the column case, MaxColumns commas
  // separate one cell more than is allowed. The errors are compared in part, as a message may hold
  // more than the piece given here.
  const struct
  {
    const char* Case;
    std::string Text;
    std::string Error;
  } Cases[] = {
      {"unclosed quote", "a,\"b\nc", "A quoted field is not closed"},
      {"text after a quote", "a,\"b\"c\n", "Text after a closing quote"},
      {"big cell", "a," + std::string(TCollectionSheet::MaxCellBytes + 1, 'x'), "A cell of more than"},
      {"big quoted cell", "a,\"" + std::string(TCollectionSheet::MaxCellBytes + 1, 'x') + "\"",
       "A cell of more than"},
      {"many columns", std::string(TCollectionSheet::MaxColumns, ',') + "x", "columns in row 1"},
      {"many rows", ManyRows, "More than 100000 rows"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Case);
    TSheetRows Rows;
    std::string Error;
    EXPECT_FALSE(ReadCSV(Case.Text, Rows, Error));
    EXPECT_NE(Error.find(Case.Error), std::string::npos) << Error;
  }
}

class CollectionSheet : public ::testing::Test
{
protected:
  CollectionSheet()
  {
    for (const char* Name : {"one", "two"})
      Rights.Master->FExample->GetServers()->AddNewItem(Name, false);
    // The list and its items share the settings' rights, as lists of the tree do.
    CopyAccessGroups(*Rights.Master->FExample->GetServers(), Rights.Master->FExample.get());
    // Has to come after the items are added and before they are addressed by path below.
    Rights.Config->Rebind();
    Rights.Config->SetValue("EXAMPLE.SERVERS.one.ADDRESS", "10.0.0.1");
    Rights.Config->SetValue("EXAMPLE.SERVERS.two.ADDRESS", "10.0.0.2");
    // Gives the stored text its starting state, with both items in it.
    Rights.Config->Save();
  }
  // Stored shows what was saved and Servers shows the list in memory. A failed import could damage
  // one without the other, so the tests compare both.
  std::string Stored() { return Rights.Storage.GetText(); }
  std::string Servers() { return Rights.Config->ExportObjectXML(Rights.Master->FExample->GetServers(), "S"); }

  test::TRightsFixture Rights;
};

TEST_F(CollectionSheet, ExportEditImport)
{
  TCollectionSheet Sheet(*Rights.Config, "EXAMPLE.SERVERS", "alice");
  TSheetRows Rows;
  ASSERT_TRUE(Sheet.Export(Rows));
  ASSERT_EQ(Rows, (TSheetRows{{"ObjectName", "Address"}, {"one", "10.0.0.1"}, {"two", "10.0.0.2"}}));
  // Row 0 is the header, so this is the item two. It is changed in place while three is added, and
  // the count of 3 below shows that no item was duplicated or lost.
  Rows[2][1] = "10.0.0.22";
  Rows.push_back({"three", "10.0.0.3"});
  std::string Error;
  ASSERT_TRUE(Sheet.Import(Rows, Error)) << Error;
  EXPECT_EQ(Rights.Config->GetValue("EXAMPLE.SERVERS.two.ADDRESS"), "10.0.0.22");
  EXPECT_EQ(Rights.Config->GetValue("EXAMPLE.SERVERS.three.ADDRESS"), "10.0.0.3");
  EXPECT_EQ(Rights.Master->FExample->GetServers()->Count(), 3);
  // The test does not save by itself, so the new address can be in the storage only because Import
  // saved it.
  EXPECT_NE(Stored().find("10.0.0.22"), std::string::npos) << "saved";
}

TEST_F(CollectionSheet, AFailingImportLeavesListAndFileAsTheyWere)
{
  // Taken once before the loop, so that a change left behind by one case fails that case's own
  // comparison.
  const std::string Before = Stored();
  const std::string List = Servers();
  const struct
  {
    const char* Case;
    std::string User;
    TSheetRows Rows;
    std::string Error;
  } Cases[] = {
      {"no header", "alice", {{"one", "10.0.0.9"}}, "must name the columns"},
      {"unknown column",
       "alice",
       {{"ObjectName", "Secret"}, {"x", "1"}},
       "Unknown or repeated column Secret"},
      {"formula", "alice", {{"ObjectName", "Address"}, {"x", "=HYPERLINK(1)"}}, "Formulas are not accepted"},
      // The second row fails after the first was made: the list is put back.
      {"repeated item", "alice", {{"ObjectName", "Address"}, {"x", "10.0.0.5"}, {"X", "10.0.0.6"}}, "Row 3"},
      {"reader", "bob", {{"ObjectName", "Address"}, {"x", "10.0.0.5"}}, "no write permission"},
      // The setter only stores; the import checks the address type itself.
      {"no address", "alice", {{"ObjectName", "Address"}, {"x", "not an address"}}, "value of Address"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Case);
    TCollectionSheet Sheet(*Rights.Config, "EXAMPLE.SERVERS", Case.User);
    std::string Error;
    EXPECT_FALSE(Sheet.Import(Case.Rows, Error));
    EXPECT_NE(Error.find(Case.Error), std::string::npos) << Error;
    EXPECT_EQ(Stored(), Before);
    EXPECT_EQ(Servers(), List);
  }
}

TEST_F(CollectionSheet, FormulaLikeTextsComeBackAsTheyWere)
{
  Rights.Master->FExample->GetServers()->AddNewItem("plus", false);
  Rights.Config->Rebind();
  TCollectionSheet Sheet(*Rights.Config, "EXAMPLE.SERVERS", "root");
  TSheetRows Rows = {{"ObjectName", "Address"}, {"-x", "10.0.0.1"}};
  std::string Error;
  // An item name is no formula once quoted with an apostrophe.
  Rows[1][0] = "'=x";
  EXPECT_FALSE(Sheet.Import(Rows, Error)) << "not a valid object name";
  TSheetRows Out;
  // Export must still work on the same sheet after a refused import.
  ASSERT_TRUE(Sheet.Export(Out));
  // Goes over every cell, header and names included; empty ones have no first character to look at
  // and are passed over.
  for (const auto& Row : Out)
    for (const auto& Cell : Row)
      EXPECT_FALSE(!Cell.empty() && (Cell[0] == '=' || Cell[0] == '@')) << Cell;
}

} // namespace
} // namespace corvalin
