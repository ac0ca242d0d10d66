/*
 * Checks the small XML reader by giving a TXML node a text, parsing it and looking up its
 * children. SetText only supplies the text; the tests call Parse before they look for nodes, and
 * parsing again replaces the earlier children. A node is found by the full content of its start
 * tag, attributes included, with dots between levels. Elements are closed by nesting depth alone,
 * which explains most of the results for malformed text. The last test covers the stricter
 * question of whether a text is acceptable as a configuration.
 */
#include "config/stringlist.h"
#include "config/xmlstrings.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin
{
namespace
{

TEST(XMLStrings, NestedElementsAreFoundByTheirStartTagChain)
{
  TXML Document;
  Document.SetText("<A>\r\n  <B>one</B>\r\n  <C><D>two</D></C>\r\n</A>\r\n");
  Document.Parse();
  // Only direct children count, so B, C and D do not add to the number.
  ASSERT_EQ(Document.GetNodeCount(), 1);
  TXML* A = Document.FindNode("A");
  ASSERT_NE(A, nullptr);
  // The text of an element is everything between its tags, unchanged: line breaks, indentation and
  // the tags of its children included.
  EXPECT_EQ(A->GetText(), "\r\n  <B>one</B>\r\n  <C><D>two</D></C>\r\n");
  EXPECT_EQ(A->GetTagName(), "A");
  ASSERT_NE(Document.FindNode("A.B"), nullptr);
  EXPECT_EQ(Document.FindNode("A.B")->GetText(), "one");
  EXPECT_EQ(Document.FindNode("A.C.D")->GetText(), "two");
  EXPECT_EQ(Document.FindNode("A.X"), nullptr);
  EXPECT_EQ(Document.FindNode("a"), nullptr) << "tags are matched with letter case";
}

TEST(XMLStrings, AttributesArePartOfTheKey)
{
  TXML Document;
  Document.SetText("<L><LINE INDEX=\"1\">b</LINE><LINE INDEX=\"0\">a</LINE></L>");
  Document.Parse();
  TXML* List = Document.FindNode("L");
  ASSERT_NE(List, nullptr);
  // The key has to repeat the attribute exactly as written, quotes included; the bare tag name
  // finds nothing.
  EXPECT_EQ(List->FindNode("LINE INDEX=\"0\"")->GetText(), "a");
  EXPECT_EQ(List->FindNode("LINE"), nullptr);
}

TEST(XMLStrings, FirstOfDuplicateElementsWinsAndOuterTextIsIgnored)
{
  TXML Document;
  Document.SetText("junk<A>1</A> more <A>2</A><B></B>tail");
  Document.Parse();
  // The second A adds no node, and the loose text around the elements adds none either.
  ASSERT_EQ(Document.GetNodeCount(), 2);
  EXPECT_EQ(Document.FindNode("A")->GetText(), "1");
  EXPECT_EQ(Document.FindNode("B")->GetText(), "");
}

TEST(XMLStrings, MalformedTextKeepsTheElementsCompletedBeforeIt)
{
  TXML Document;
  // The end tag of C lacks its closing bracket, so C is never completed, while A and B remain
  // usable.
  Document.SetText("<A>1</A><B>2</B><C>3</C");
  Document.Parse();
  EXPECT_NE(Document.FindNode("A"), nullptr);
  EXPECT_NE(Document.FindNode("B"), nullptr);
  EXPECT_EQ(Document.FindNode("C"), nullptr);

  Document.SetText("<A>1</A><B");
  Document.Parse();
  EXPECT_NE(Document.FindNode("A"), nullptr);
  EXPECT_EQ(Document.GetNodeCount(), 1);
}

TEST(XMLStrings, OnlyNestingDepthCounts)
{
  // The end tag's name is not compared with the start tag.
  TXML Document;
  // Here </Z> closes B and </Y> closes A, as each end tag ends the innermost open element. The
  // text of A therefore keeps "</Z>" as it was written.
  Document.SetText("<A><B>x</Z></Y><C>y</C>");
  Document.Parse();
  ASSERT_NE(Document.FindNode("A"), nullptr);
  EXPECT_EQ(Document.FindNode("A")->GetText(), "<B>x</Z>");
  EXPECT_EQ(Document.FindNode("C")->GetText(), "y");
}

TEST(XMLStrings, CountItemsStopsAtTheFirstGap)
{
  TXML Document;
  // Counting starts at number 0 and goes up by one: 0 and 1 are present and 2 is missing, so the
  // result is 2 and number 3 is not reached. Without a number 0 the result is 0.
  Document.SetText("<OBJECT__0></OBJECT__0><OBJECT__1></OBJECT__1><OBJECT__3></OBJECT__3>");
  Document.Parse();
  EXPECT_EQ(Document.CountItems(), 2);
  Document.SetText("<OBJECT__1></OBJECT__1>");
  Document.Parse();
  EXPECT_EQ(Document.CountItems(), 0);
}

TEST(XMLStrings, ChildTextsInDocumentOrder)
{
  TXML Document;
  Document.SetText("<Z>last</Z><A>first</A>");
  Document.Parse();
  TStringList List;
  EXPECT_TRUE(Document.GetChildTexts(List));
  EXPECT_EQ(List.ToVector(), (std::vector<std::string>{"last", "first"}));
  TXML Empty;
  // False tells the caller that the node has no children.
  EXPECT_FALSE(Empty.GetChildTexts(List));
}

TEST(XMLStrings, ParsingAgainReplacesTheChildren)
{
  TXML Document;
  Document.SetText("<A>1</A>");
  Document.Parse();
  Document.SetText("<B>2</B>");
  Document.Parse();
  EXPECT_EQ(Document.FindNode("A"), nullptr);
  EXPECT_EQ(Document.FindNode("B")->GetText(), "2");
  Document.Clear();
  EXPECT_EQ(Document.GetNodeCount(), 0);
}

TEST(XMLStrings, VeryDeepNestingStaysText)
{
  std::string Text;
  for (int I = 0; I < 5000; ++I)
    Text += "<A>";
  Text += "x";
  for (int I = 0; I < 5000; ++I)
    Text += "</A>";
  TXML Document;
  Document.SetText(Text);
  Document.Parse();
  std::string Path = "A";
  // Together with the first "A" this makes a path of 256 levels. The node there has no children
  // although the text nests 5000 deep; the rest stays in it as plain text, so the depth of the
  // node tree is bounded.
  for (int I = 1; I < 256; ++I)
    Path += ".A";
  TXML* Deepest = Document.FindNode(Path);
  ASSERT_NE(Deepest, nullptr);
  EXPECT_EQ(Deepest->GetNodeCount(), 0);
  EXPECT_EQ(Deepest->GetText().substr(0, 6), "<A><A>");
}

TEST(XMLStrings, ParseSaysWhetherEveryElementWasClosed)
{
  // In "<A><B>1</A>" the end tag closes B, which leaves A open. An end tag too many also makes the
  // result false, while an empty text or loose text around the elements does not.
  const std::pair<const char*, bool> Cases[] = {
      {"<A><B>1</B></A>", true}, {"junk<A>1</A>tail", true}, {"", true},         {"<A><B>1</B>", false},
      {"<A><B>1</A>", false},    {"<A>1</A></B>", false},    {"<A>1</A", false}, {"<A>1</A><B", false},
  };
  for (auto& [Text, Complete] : Cases)
  {
    TXML Document;
    Document.SetText(Text);
    EXPECT_EQ(Document.Parse(), Complete) << Text;
  }
}

TEST(XMLStrings, AnEmptyElementInOneTagHasNoText)
{
  TXML Document;
  // A tag that closes itself must not open a level, or D would become a child of B. The space
  // before the slash is not part of the key of C.
  Document.SetText("<A><B/><C x=\"1\" /><D>4</D></A><E/>");
  EXPECT_TRUE(Document.Parse());
  ASSERT_NE(Document.FindNode("A.B"), nullptr);
  EXPECT_EQ(Document.FindNode("A.B")->GetText(), "");
  EXPECT_NE(Document.FindNode("A.C x=\"1\""), nullptr);
  EXPECT_EQ(Document.FindNode("A.D")->GetText(), "4") << "the elements after it keep their place";
  EXPECT_NE(Document.FindNode("E"), nullptr);
}

TEST(XMLStrings, AConfigurationTextIsWholeAndHoldsItsRootElement)
{
  EXPECT_TRUE(ParsesAsConfiguration("<CONFIGURATION>\n  <A>1</A>\n</CONFIGURATION>\n"));
  EXPECT_TRUE(ParsesAsConfiguration(" \r\n")) << "no configuration at all";
  // The element A is never closed: the last tag ends A by depth and leaves the root open.
  EXPECT_FALSE(ParsesAsConfiguration("<CONFIGURATION>\n  <A>1\n</CONFIGURATION>\n"));
  // Well formed, but the root element is another one.
  EXPECT_FALSE(ParsesAsConfiguration("<OTHER>1</OTHER>"));
  // Differs from the blank text above: there is content, but no root element in it.
  EXPECT_FALSE(ParsesAsConfiguration("not xml at all"));
}

} // namespace
} // namespace corvalin
