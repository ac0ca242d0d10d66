/*
 * Writes configuration objects as XML, reads such text back and compares the exact characters as
 * well as the resulting values. Write and Read bind a temporary TRTTIManager to the object under a
 * given tag; Write asks it for the text, and Read parses the text and applies the matching
 * element. The fixture first publishes a collection of access groups, because the written trees
 * name the groups root and ops. Further tests feed in partial or faulty documents to show what is
 * skipped, kept or logged.
 */
#include "config/adminrightsgroups.h"
#include "config/xmlstrings.h"
#include "tests/config/xmlfixture.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace corvalin::test
{
namespace
{

// Compared character by character, including the CRLF line ends. Each level adds two blanks, but
// LINE elements stand at the same depth as their list. An object with nothing to store takes two
// lines, and item tags are numbered without gaps.
const std::string FixtureText = "<CONFIGURATION>\r\n"
                                "  <ADMINGROUPSWRITE>\r\n"
                                "  <LINE INDEX=\"0\">root</LINE>\r\n"
                                "  <LINE INDEX=\"1\">ops</LINE>\r\n"
                                "  </ADMINGROUPSWRITE>\r\n"
                                "  <ADMINGROUPSREAD>\r\n"
                                "  <LINE INDEX=\"0\">root</LINE>\r\n"
                                "  <LINE INDEX=\"1\">ops</LINE>\r\n"
                                "  </ADMINGROUPSREAD>\r\n"
                                "  <ENABLED>True</ENABLED>\r\n"
                                "  <COUNT>-5</COUNT>\r\n"
                                "  <TITLE>a&lt;b&gt; &amp; &quot;c&quot;'</TITLE>\r\n"
                                "  <MODE>xmOn</MODE>\r\n"
                                "  <LINES>\r\n"
                                "  <LINE INDEX=\"0\">x&lt;y</LINE>\r\n"
                                "  <LINE INDEX=\"1\">z</LINE>\r\n"
                                "  </LINES>\r\n"
                                "  <CHOICE>second</CHOICE>\r\n"
                                "  <BLANK>\r\n"
                                "  </BLANK>\r\n"
                                "  <ENTRIES>\r\n"
                                "    <OBJECT__0>\r\n"
                                "      <NAME>alpha</NAME>\r\n"
                                "      <VALUE>1</VALUE>\r\n"
                                "    </OBJECT__0>\r\n"
                                "    <OBJECT__1>\r\n"
                                "      <NAME>gamma</NAME>\r\n"
                                "      <VALUE>3</VALUE>\r\n"
                                "    </OBJECT__1>\r\n"
                                "  </ENTRIES>\r\n"
                                "  <FRAGILE>\r\n"
                                "  </FRAGILE>\r\n"
                                "</CONFIGURATION>\r\n";

class ConfigXML : public ::testing::Test
{
protected:
  // The collection is published before it is filled, and Loaded() follows once both groups exist.
  ConfigXML()
  {
    GroupsPublished.Publish(ProcessAdminGroups(), &Groups);
    Groups.AddNewItem("root", true);
    Groups.AddNewItem("ops", true);
    Groups.Loaded();
  }
  // The body of a destructor runs before the members are destroyed, so the publication ends while
  // Groups still exists.
  ~ConfigXML() override { GroupsPublished.Reset(); }

  // The tree of FixtureText; the entry "beta" is not stored.
  static std::unique_ptr<TXmlRoot> FixtureTree()
  {
    auto Root = std::make_unique<TXmlRoot>();
    // As loading leaves them: "root" first.
    Root->GetAdminGroupsWrite()->Add("root");
    Root->GetAdminGroupsWrite()->Add("ops");
    Root->FEnabled = true;
    Root->FCount = -5;
    Root->FTitle = "a<b> & \"c\"'";
    Root->FMode = xmOn;
    Root->FScratch = "not stored";
    Root->FLines.Add("x<y");
    Root->FLines.Add("z");
    Root->FChoice->SetText("second");
    Root->FBlank->FNote = "not stored either";
    // Gives alpha 1, beta 2 and gamma 3. As beta at index 1 is then marked as not stored, gamma is
    // written as OBJECT__1 with the value 3, so written numbers can differ from positions in
    // memory.
    int32_t Value = 1;
    for (const char* Name : {"alpha", "beta", "gamma"})
      static_cast<TXmlEntry*>(Root->FEntries->AddNewItem(Name, true))->FValue = Value++;
    Root->FEntries->Items(1)->SetStoredInFile(false);
    return Root;
  }

  static std::string Write(TPersistent& Object, const std::string& Tag = "CONFIGURATION")
  {
    TRTTIManager View;
    View.SetTagName(Tag);
    View.SetRTTIObject(&Object);
    return View.ObjectsToXML(0);
  }

  // Applies the element without running the post-load hooks afterwards, unlike SetXML. A text
  // without the wanted tag changes nothing. The parsed document must live until ApplyXML returns,
  // since Node points into it.
  static void Read(TPersistent& Object, const std::string& Text, const std::string& Tag = "CONFIGURATION")
  {
    TXML Document;
    Document.SetText(Text);
    Document.Parse();
    TRTTIManager View;
    View.SetTagName(Tag);
    View.SetRTTIObject(&Object);
    if (TXML* Node = Document.FindNode(Tag))
      View.ApplyXML(*Node);
  }

  // A root element holding Content.
  static std::string Document(const std::string& Content)
  {
    return "<CONFIGURATION>\r\n" + Content + "</CONFIGURATION>\r\n";
  }

  TAdminRightsGroupCollection Groups;
  TPublishGuard<TConfigurableCollection> GroupsPublished;
};

TEST_F(ConfigXML, FixtureTreeIsWrittenExactly)
{
  auto Root = FixtureTree();
  EXPECT_EQ(Write(*Root), FixtureText);
}

TEST_F(ConfigXML, FixtureTextReadIntoAFreshTreeWritesTheSameText)
{
  TXmlRoot Fresh;
  Read(Fresh, FixtureText);
  EXPECT_EQ(Write(Fresh), FixtureText);
  // Equal text alone could hide errors that cancel out between writing and reading, so the values
  // are checked too. FScratch stays empty because it never reached the text.
  EXPECT_TRUE(Fresh.FEnabled);
  EXPECT_EQ(Fresh.FCount, -5);
  EXPECT_EQ(Fresh.FTitle, "a<b> & \"c\"'");
  EXPECT_EQ(Fresh.FMode, xmOn);
  EXPECT_EQ(Fresh.FLines.ToVector(), (std::vector<std::string>{"x<y", "z"}));
  EXPECT_EQ(Fresh.FChoice->GetAsText(), "second");
  ASSERT_EQ(Fresh.FEntries->Count(), 2);
  EXPECT_EQ(Fresh.FEntries->Items(1)->GetObjectName(), "gamma");
  EXPECT_EQ(Fresh.FEntries->Items(1)->FValue, 3);
  EXPECT_EQ(Fresh.FScratch, "");
}

TEST_F(ConfigXML, TextValuesAreEscapedAndReadBack)
{
  struct TCase
  {
    std::string Value;
    std::string Written;
  };
  // An ampersand is escaped even where it begins something like an entity: "&lt;" is written as
  // "&amp;lt;", so reading, which undoes one level, returns the original four characters.
  // Apostrophes, bytes beyond ASCII and line breaks pass unchanged.
  const TCase Cases[] = {
      {"plain", "plain"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"&", "&amp;"},
      {"\"", "&quot;"},
      {"'", "'"},
      {"&lt;", "&amp;lt;"},
      {"&amp;gt;", "&amp;amp;gt;"},
      {"&AMP;", "&amp;AMP;"},
      {"</TITLE>", "&lt;/TITLE&gt;"},
      {"\xC3\xA4\xE2\x82\xAC", "\xC3\xA4\xE2\x82\xAC"},
      {"two\r\nlines", "two\r\nlines"},
      {"", ""},
  };
  for (const TCase& Case : Cases)
  {
    TXmlRoot Root;
    Root.FTitle = Case.Value;
    std::string Text = Write(Root);
    EXPECT_NE(Text.find("  <TITLE>" + Case.Written + "</TITLE>\r\n"), std::string::npos) << Case.Value;
    TXmlRoot Fresh;
    // Starts with a value so that the empty case proves something: an empty element must overwrite
    // the text, not leave it.
    Fresh.FTitle = "before";
    Read(Fresh, Text);
    EXPECT_EQ(Fresh.FTitle, Case.Value);
  }
}

TEST_F(ConfigXML, EmptyVirtualStringIsOneLineAndReadsBackEmpty)
{
  TXmlRoot Root;
  std::string Text = Write(Root);
  // Both tags have to share a line here. A line break between them, as in an empty object or list,
  // would not be the same as empty text.
  EXPECT_NE(Text.find("\r\n  <CHOICE></CHOICE>\r\n"), std::string::npos);
  TXmlRoot Fresh;
  Read(Fresh, Text);
  EXPECT_EQ(Fresh.FChoice->GetAsText(), "");
  Read(Fresh, Document("  <CHOICE>first</CHOICE>\r\n"));
  EXPECT_EQ(Fresh.FChoice->GetAsText(), "first");
}

TEST_F(ConfigXML, StringListLinesFollowTheirIndex)
{
  TXmlRoot Root;
  // The lines are ordered by number, not as text, which would put "10" before "2". Gaps close up,
  // so 0, 2 and 10 become positions 0, 1 and 2. Other tags and an INDEX that is not a number are
  // skipped.
  Read(Root, Document("  <LINES>\r\n"
                      "  <LINE INDEX=\"10\">ten</LINE>\r\n"
                      "  <LINE INDEX=\"2\">t&lt;wo</LINE>\r\n"
                      "  <NOTALINE>x</NOTALINE>\r\n"
                      "  <LINE INDEX=\"x\">bad</LINE>\r\n"
                      "  <LINE INDEX=\"0\">zero</LINE>\r\n"
                      "  </LINES>\r\n"));
  EXPECT_EQ(Root.FLines.ToVector(), (std::vector<std::string>{"zero", "t<wo", "ten"}));

  Read(Root, Document("  <LINES>\r\n  </LINES>\r\n"));
  EXPECT_EQ(Root.FLines.GetCount(), 0) << "an element without LINE children empties the list";

  Root.FLines.Add("kept");
  Read(Root, Document("  <COUNT>1</COUNT>\r\n"));
  EXPECT_EQ(Root.FLines.ToVector(), (std::vector<std::string>{"kept"}))
      << "a missing element changes nothing";
}

TEST_F(ConfigXML, ItemsAreCreatedOnlyInAnEmptyCollection)
{
  const std::string Three = Document("  <ENTRIES>\r\n"
                                     "    <OBJECT__0>\r\n      <NAME>a</NAME>\r\n      <VALUE>10</VALUE>\r\n"
                                     "    </OBJECT__0>\r\n"
                                     "    <OBJECT__1>\r\n      <VALUE>11</VALUE>\r\n    </OBJECT__1>\r\n"
                                     "    <OBJECT__2>\r\n      <NAME>c</NAME>\r\n      <VALUE>12</VALUE>\r\n"
                                     "    </OBJECT__2>\r\n"
                                     "  </ENTRIES>\r\n");
  TXmlRoot Empty;
  Read(Empty, Three);
  ASSERT_EQ(Empty.FEntries->Count(), 3);
  EXPECT_EQ(Empty.FEntries->Items(0)->GetObjectName(), "a");
  EXPECT_EQ(Empty.FEntries->Items(2)->FValue, 12);
  EXPECT_EQ(Empty.FEntries->FindItem("c"), Empty.FEntries->Items(2));

  // With items already present, elements are applied by position and none are created. The first
  // renames x to "a", the second has no NAME and leaves "y" while setting 11, and the third finds
  // no item and is dropped.
  TXmlRoot Two;
  Two.FEntries->AddNewItem("x", true);
  Two.FEntries->AddNewItem("y", true);
  Read(Two, Three);
  ASSERT_EQ(Two.FEntries->Count(), 2);
  EXPECT_EQ(Two.FEntries->Items(0)->GetObjectName(), "a");
  EXPECT_EQ(Two.FEntries->Items(0)->FValue, 10);
  EXPECT_EQ(Two.FEntries->Items(1)->GetObjectName(), "y");
  EXPECT_EQ(Two.FEntries->Items(1)->FValue, 11);
}

TEST_F(ConfigXML, RefusedValueIsLoggedAndLoadingGoesOn)
{
  TCaptureLog Log;
  TXmlRoot Root;
  // The refused MODE keeps its initial value and does not stop COUNT after it. Tags must match
  // exactly, unlike the components of a property path, so "Enabled" finds no property.
  Read(Root, Document("  <MODE>xmBogus</MODE>\r\n  <COUNT>7</COUNT>\r\n  <Enabled>True</Enabled>\r\n"));
  EXPECT_EQ(Root.FMode, xmOff);
  EXPECT_EQ(Root.FCount, 7);
  EXPECT_FALSE(Root.FEnabled) << "tags are matched with letter case";
  EXPECT_TRUE(Log.Contains("An invalid enumeration value could not be set: \"Mode\" can not be \"xmBogus\""));
}

TEST_F(ConfigXML, FailingChildIsReportedAndTheNextEntryIsApplied)
{
  TCaptureLog Log;
  TXmlRoot Root;
  // The second line throws inside the child, and the line added before it stays. The view catches
  // this at the child, so APPLYSETTINGS, which follows, still runs.
  Read(Root, Document("  <FRAGILE>\r\n  <LINE INDEX=\"0\">fine</LINE>\r\n  <LINE INDEX=\"1\">boom</LINE>\r\n"
                      "  </FRAGILE>\r\n  <APPLYSETTINGS>True</APPLYSETTINGS>\r\n"));
  EXPECT_TRUE(Log.Contains("Internal Error - Code 23AFE2323D2E95CC; Message: FRAGILE line refused"));
  EXPECT_EQ(Root.FFragile->ToVector(), (std::vector<std::string>{"fine"}));
  EXPECT_EQ(Root.FApplyCount, 1) << "the reader applies elements whatever their stored flag";
}

TEST_F(ConfigXML, FailingElementItselfIsReportedWithItsTag)
{
  TCaptureLog Log;
  TThrowingStringList List;
  // Here the failing list is itself the object being read, not a child of one, so the exception is
  // caught at another place and logged with a different code.
  Read(List, "<FRAGILE>\r\n  <LINE INDEX=\"0\">boom</LINE>\r\n</FRAGILE>\r\n", "FRAGILE");
  EXPECT_TRUE(Log.Contains("Internal Error - Code 9323AA44382D201D; Message: FRAGILE line refused"));
}

TEST_F(ConfigXML, ObjectWithoutStoredPropertiesReadsBackUnchanged)
{
  TXmlBlank Blank;
  // The note is not part of the written text, so reading must leave it alone instead of resetting
  // it.
  Blank.FNote = "kept";
  std::string Text = Write(Blank, "BLANK");
  EXPECT_EQ(Text, "<BLANK>\r\n</BLANK>\r\n");
  Read(Blank, Text, "BLANK");
  EXPECT_EQ(Blank.FNote, "kept");
}

TEST_F(ConfigXML, DeepIndentationGoesPastTheTable)
{
  TStringList List;
  List.Add("a");
  TRTTIManager View;
  View.SetTagName("L");
  View.SetRTTIObject(&List);
  // Two blanks per level make 600 at level 300. The line is indented no deeper than its list, so
  // the same run of blanks stands before all three lines.
  std::string Text = View.ObjectsToXML(300);
  const std::string Blanks(600, ' ');
  EXPECT_EQ(Text, Blanks + "<L>\r\n" + Blanks + "<LINE INDEX=\"0\">a</LINE>\r\n" + Blanks + "</L>\r\n");
}

TEST_F(ConfigXML, XMLPropertyAppliesContentAndRunsThePostLoadPass)
{
  TXmlRoot Root;
  TRTTIManager View;
  View.SetTagName("CONFIGURATION");
  View.SetRTTIObject(&Root);
  // Takes the content without the surrounding root element, whereas GetXML returns the text with
  // it. The hooks run after the values are applied, so they also reach the item just created and
  // objects that the text does not mention, such as FBlank.
  View.SetXML("<COUNT>4</COUNT><ENTRIES><OBJECT__0><NAME>n</NAME></OBJECT__0></ENTRIES>");
  EXPECT_EQ(Root.FCount, 4);
  EXPECT_TRUE(Root.GetIsLoaded());
  EXPECT_TRUE(Root.FEntries->GetIsLoaded());
  ASSERT_EQ(Root.FEntries->Count(), 1);
  EXPECT_TRUE(Root.FEntries->Items(0)->GetIsLoaded());
  EXPECT_TRUE(Root.FBlank->GetIsLoaded());
  EXPECT_EQ(View.GetXML(), View.ObjectsToXML(0));
  EXPECT_NE(View.GetXML().find("<LINE INDEX=\"0\">root</LINE>"), std::string::npos)
      << "the post-load hooks put root into the access groups";

  // The hooks have already run within SetXML. A second pass must not count as a change, which the
  // unchanged counter shows.
  int32_t Changes = Root.GetChangeCount();
  View.RunLoadedHooks();
  EXPECT_EQ(Root.GetChangeCount(), Changes) << "each hook runs once";
}

} // namespace
} // namespace corvalin::test
