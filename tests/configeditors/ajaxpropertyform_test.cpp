/*
 * Checks the property form and the status view by parsing their replies back into a literal tree
 * and reading single keys from it. The form tests share one fixture: a test changes the sample
 * object, asks for a form as a logged-in user, then picks a fieldset by title and its editors by
 * name. Several tests ask for one object as writer and as reader, so the differences show what the
 * rights change. Two further tests call the literal helpers directly, for the width rule and the
 * escaping.
 */
#include "configeditors/ajaxpropertyform.h"
#include "configeditors/configliteral.h"
#include "tests/configeditors/formfixture.h"
#include "tests/configeditors/literalreader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

using test::TLiteral;
using test::TLiteralReader;

// The result refers into Form, so a temporary form must be used up within the same full
// expression; callers copy what they keep. Of two fieldsets with one title the first is returned.
const TLiteral& Fieldset(const TLiteral& Form, const std::string& Title)
{
  // Static, because the reference handed out for an unknown title must outlive the call. Its kind
  // is lkNone, which is how a test tells an absent fieldset from an empty one.
  static const TLiteral None;
  for (const TLiteral& Set : Form["data"].Items)
    if (Set["title"].Text == Title)
      return Set;
  return None;
}

std::vector<std::string> Titles(const TLiteral& Form)
{
  std::vector<std::string> Out;
  for (const TLiteral& Set : Form["data"].Items)
    Out.push_back(Set["title"].Text);
  return Out;
}

// The editors of a fieldset by their name (a password's container by the
// name of its text field).
std::map<std::string, TLiteral> ByName(const TLiteral& Set)
{
  // Holds copies, so the map stays usable after the parsed form is gone. Editors come out sorted
  // by name, and a repeated name keeps the last one. An item without a name must have a first
  // child, else at(0) throws and the test fails.
  std::map<std::string, TLiteral> Out;
  for (const TLiteral& Item : Set["items"].Items)
    Out[Item.Has("name") ? Item["name"].Text : Item["items"].Items.at(0)["name"].Text] = Item;
  return Out;
}

class TPropertyFormTest : public ::testing::Test
{
protected:
  // Declared before the session strings, whose initialisers log in through it; members are set up
  // in this order.
  test::TFormFixture F;
  // Session ids, passed to Ask to choose the user. The tests use Alice as a writer of SAMPLE and
  // Bob as its reader.
  std::string Alice = F.Login("alice");
  std::string Bob = F.Login("bob");
  std::string Root = F.Login("root");
};

TEST_F(TPropertyFormTest, FormHasFieldsetsInOrderAndApplyTexts)
{
  const TLiteral Form = test::ExpectLiteral(F.Ask(Alice, "editors", "SAMPLE"));
  EXPECT_EQ(Form["success"].Text, "true");
  EXPECT_EQ(Form["applytext"].Text, "Apply now");
  EXPECT_EQ(Form["applyhint"].Text, "Makes the changes work.");
  EXPECT_EQ(Titles(Form), (std::vector<std::string>{"Properties", "Functions", "Permissions", "Tools"}));
  // A reader keeps the default apply texts.
  const TLiteral Read = test::ExpectLiteral(F.Ask(Bob, "editors", "SAMPLE"));
  EXPECT_EQ(Read["applytext"].Text, "Apply");
  EXPECT_EQ(Read["applyhint"].Text, "Apply changes");
  const TLiteral& Tool = Fieldset(Form, "Tools")["items"].Items.at(0);
  EXPECT_EQ(Tool["vtoolname"].Text, "ping");
  EXPECT_EQ(Tool["vtoolpath"].Text, "SAMPLE");
  EXPECT_EQ(Tool["text"].Text, "Ping tool");
}

TEST_F(TPropertyFormTest, EveryKindGetsItsEditor)
{
  F.Sample().FTitle = "hello";
  F.Sample().FEnabled = true;
  const auto Editors = ByName(Fieldset(test::ExpectLiteral(F.Ask(Alice, "editors", "SAMPLE")), "Properties"));
  struct TCase
  {
    const char* Name;
    const char* XType;
    const char* VType;
    const char* Value;
  };
  const TCase Cases[] = {
      {"TITLE", "textfield", "", "hello"},    {"ADDRESS", "textfield", "ip", ""},
      {"ADDRESS6", "textfield", "ipv6", ""},  {"EITHER", "textfield", "ipv4orv6", ""},
      {"MASK", "textfield", "netmask", ""},   {"HOST", "textfield", "hostname", ""},
      {"PHONE", "textfield", "phone", ""},    {"MAIL", "textfield", "", ""},
      {"SECRET", "fieldcontainer", "", ""},   {"NOTES", "textareafield", "", ""},
      {"PAGE", "htmleditor", "", ""},         {"COUNT", "numberfield", "", "1"},
      {"RATIO", "numberfield", "", "0.5"},    {"ENABLED", "checkboxfield", "", ""},
      {"FACILITY", "combobox", "", "efUser"}, {"ZONE", "combobox", "", ""},
      {"PICKS", "combobox", "", ""},          {"LINES", "textareafield", "", ""},
  };
  std::string Names;
  for (const auto& Editor : Editors)
    Names += Editor.first + " ";
  // Equal counts plus one hit per row below prove that the two sets match: an editor missing from
  // the table would make the sizes differ.
  EXPECT_EQ(Editors.size(), std::size(Cases)) << Names;
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    ASSERT_EQ(Editors.count(Case.Name), 1U);
    const TLiteral& E = Editors.at(Case.Name);
    EXPECT_EQ(E["xtype"].Text, Case.XType);
    EXPECT_EQ(E["vtype"].Text, Case.VType);
    // The value is compared where the editor carries one, so a row with an empty Value also fits
    // an editor without that key.
    if (E.Has("value"))
    {
      EXPECT_EQ(E["value"].Text, Case.Value);
    }
    // A writer's editors have no readOnly key at all, rather than one set to false.
    EXPECT_FALSE(E.Has("readOnly"));
    EXPECT_EQ(E["fieldLabel"].Text.empty(), false);
  }
  EXPECT_FALSE(Editors.count("STATE") || Editors.count("HIDDEN") || Editors.count("ADMINGROUPSREAD"));
  EXPECT_EQ(Editors.at("TITLE")["minLength"].Text, "0");
  EXPECT_EQ(Editors.at("TITLE")["maxLength"].Text, "80");
  EXPECT_EQ(Editors.at("TITLE")["helpText"].Text, "<p>A <b>plain</b> text.</p>");
  EXPECT_EQ(Editors.at("COUNT")["minValue"].Text, "1");
  EXPECT_EQ(Editors.at("COUNT")["maxValue"].Text, "65535");
  EXPECT_EQ(Editors.at("COUNT")["allowDecimals"].Text, "false");
  EXPECT_EQ(Editors.at("RATIO")["allowDecimals"].Text, "true");
  EXPECT_EQ(Editors.at("RATIO")["decimalPrecision"].Text, "10");
  EXPECT_EQ(Editors.at("ENABLED")["checked"].Text, "true");
  EXPECT_EQ(Editors.at("PICKS")["multiSelect"].Text, "true");
  EXPECT_EQ(Editors.at("ZONE")["forceSelection"].Text, "false");
  const TLiteral& Store = Editors.at("FACILITY")["store"];
  ASSERT_EQ(Store["data"].Items.size(), 4U);
  EXPECT_EQ(Store["data"].Items[3]["id"].Text, "efLocal0");
  EXPECT_EQ(Store["data"].Items[3]["name"].Text, "Local0");
}

TEST_F(TPropertyFormTest, PasswordAlwaysShowsTenStarsAndChangeButtonOnlyForWriter)
{
  // Lengths 0, 3, 8 and 44 must give the same ten stars, so the field tells neither the length nor
  // whether a password is set.
  for (const char* Stored : {"", "abc", "12345678", "a very long shared secret of many characters"})
  {
    F.Sample().FSecret = Stored;
    // Copied out of the temporary map. If SECRET were missing, the subscript would yield an empty
    // literal and the size check would stop the test.
    const TLiteral Writer =
        ByName(Fieldset(test::ExpectLiteral(F.Ask(Alice, "editors", "SAMPLE")), "Properties"))["SECRET"];
    ASSERT_EQ(Writer["items"].Items.size(), 2U);
    const TLiteral& Field = Writer["items"].Items[0];
    EXPECT_EQ(Field["value"].Text, "**********");
    EXPECT_EQ(Field["inputType"].Text, "password");
    EXPECT_EQ(Field["readOnly"].Text, "true");
    EXPECT_EQ(Writer["items"].Items[1]["passwordbutton"].Text, "true");
    EXPECT_EQ(Writer["items"].Items[1]["passwordfieldname"].Text, "SECRET");

    const TLiteral Reader =
        ByName(Fieldset(test::ExpectLiteral(F.Ask(Bob, "editors", "SAMPLE")), "Properties"))["SECRET"];
    EXPECT_EQ(Reader["xtype"].Text, "textfield");
    EXPECT_EQ(Reader["value"].Text, "**********");
    EXPECT_EQ(Reader["readOnly"].Text, "true");
    EXPECT_FALSE(Reader.Has("items"));
    // An empty text is found at position 0 of any string, so the search for the stored secret
    // makes sense for the other three values alone.
    if (*Stored)
    {
      EXPECT_EQ(F.Ask(Alice, "editors", "SAMPLE").find(Stored), std::string::npos);
    }
  }
}

TEST_F(TPropertyFormTest, ReaderSeesEveryEditorReadOnlyButThePermissionBoxes)
{
  const TLiteral Form = test::ExpectLiteral(F.Ask(Bob, "editors", "SAMPLE"));
  for (const auto& [Name, Editor] : ByName(Fieldset(Form, "Properties")))
  {
    const TLiteral& Field = Editor.Has("items") ? Editor["items"].Items[0] : Editor;
    EXPECT_EQ(Field["readOnly"].Text, "true") << Name;
  }
  const auto Permissions = ByName(Fieldset(Form, "Permissions"));
  ASSERT_EQ(Permissions.size(), 2U);
  for (const auto& [Name, Box] : Permissions)
  {
    EXPECT_FALSE(Box.Has("readOnly")) << Name;
    EXPECT_EQ(Box["multiSelect"].Text, "true");
  }
  std::vector<std::string> Write;
  for (const TLiteral& Value : Permissions.at("ADMINGROUPSWRITE")["value"].Items)
    Write.push_back(Value.Text);
  EXPECT_NE(std::find(Write.begin(), Write.end(), "ops"), Write.end());
}

TEST_F(TPropertyFormTest, FunctionsGetButtonsByType)
{
  // Copies the vector before the parsed form it lies in is destroyed at the end of the statement.
  const auto Buttons =
      Fieldset(test::ExpectLiteral(F.Ask(Alice, "editors", "SAMPLE")), "Functions")["items"].Items;
  std::map<std::string, TLiteral> ByPath;
  for (const TLiteral& Button : Buttons)
    ByPath[Button["vfunctionpath"].Text] = Button;
  // No button for a password function or for the list and apply members.
  ASSERT_EQ(ByPath.size(), 2U);
  EXPECT_EQ(ByPath["SAMPLE.RESET"]["vfunctiontype"].Text, "boolean");
  EXPECT_FALSE(ByPath["SAMPLE.RESET"].Has("vfunctionminvalue"));
  EXPECT_EQ(ByPath["SAMPLE.PING"]["vfunctiontype"].Text, "string");
  EXPECT_EQ(ByPath["SAMPLE.PING"]["vfunctionmaxvalue"].Text, "255");
  EXPECT_EQ(ByPath["SAMPLE.PING"]["text"].Text, "Ping");
}

TEST_F(TPropertyFormTest, CollectionFormShowsGridWithMoveUrlsOnlyWhenOrdered)
{
  const TLiteral Form = test::ExpectLiteral(F.Ask(Alice, "editors", "SAMPLE.ITEMS"));
  ASSERT_FALSE(Form["data"].Items.empty());
  const TLiteral& Objects = Form["data"].Items[0];
  EXPECT_EQ(Objects["title"].Text, "Items (3) ");
  const TLiteral& Grid = Objects["items"].Items.at(0);
  EXPECT_EQ(Grid["xtype"].Text, "dynamicGrid");
  EXPECT_EQ(Grid["maymove"].Text, "true");
  EXPECT_EQ(Grid["moveupurl"].Text,
            "/exec?module=ajaxconfig&sessionid=" + Alice + "&action=moveitemup&inspect=SAMPLE.ITEMS&item=");
  EXPECT_EQ(Grid["url"].Text,
            "/exec?module=ajaxconfig&sessionid=" + Alice + "&action=itemlist&inspect=SAMPLE.ITEMS");

  // Unordered and empty: no grid at all.
  const TLiteral Servers = test::ExpectLiteral(F.Ask(Root, "editors", "EXAMPLE.SERVERS"));
  EXPECT_EQ(Fieldset(Servers, "Log servers (0) ").Kind, TLiteral::lkNone);
  // Writing to ADDITEM creates the item "one", so the title searched for next counts 1 instead of
  // 0.
  F.Rights.Config->SetValue("EXAMPLE.SERVERS.ADDITEM", "one");
  const TLiteral One = test::ExpectLiteral(F.Ask(Root, "editors", "EXAMPLE.SERVERS"));
  const TLiteral& Grid1 = Fieldset(One, "Log servers (1) ")["items"].Items.at(0);
  EXPECT_FALSE(Grid1.Has("maymove"));
  EXPECT_FALSE(Grid1.Has("moveupurl"));
}

TEST_F(TPropertyFormTest, PermissionsAloneStartTheDataWithoutSeparator)
{
  // An item of the test list has editable properties; the access lists of
  // the rights groups object have none of their own beside permissions.
  const std::string Text = F.Ask(Root, "editors", "LOGGING.SERVERS");
  const TLiteral Form = test::ExpectLiteral(Text);
  ASSERT_FALSE(Form["data"].Items.empty());
  EXPECT_EQ(Form["data"].Items[0]["title"].Text, "Permissions");
  // Looks at the raw text, as a parsed tree does not show where separators stood: the first object
  // must follow the bracket directly.
  EXPECT_NE(Text.find("\"data\": [{"), std::string::npos);
}

TEST_F(TPropertyFormTest, StatusViewListsReadOnlyValues)
{
  const TLiteral View = test::ExpectLiteral(F.Ask(Bob, "status", "SAMPLE"));
  const auto Fields = ByName(Fieldset(View, "Properties"));
  ASSERT_EQ(Fields.size(), 3U);
  EXPECT_EQ(Fields.at("STATE")["value"].Text, "running");
  EXPECT_EQ(Fields.at("UPTIME")["xtype"].Text, "numberfield");
  EXPECT_EQ(Fields.at("UPTIME")["value"].Text, "42");
  EXPECT_EQ(Fields.at("ONLINE")["value"].Text, "Yes");
  EXPECT_EQ(Fields.at("ONLINE")["fieldCls"].Text, "v-readonly-checkbox-true");
  for (const auto& [Name, Field] : Fields)
  {
    EXPECT_EQ(Field["readOnly"].Text, "true") << Name;
    EXPECT_FALSE(Field.Has("dirtyCls")) << Name;
  }
  EXPECT_EQ(F.Ask(Alice, "status", "SAMPLE.ITEMS.FIRST"), "{\"success\": true, \"nostatus\": true}\r\n");
}

TEST_F(TPropertyFormTest, HostileValuesReadBackByteExact)
{
  // Quotes, a backslash, a closing script tag, line ends, control bytes and bytes that are not
  // valid UTF-8. The blank before "end" is needed: a hex escape takes in every hex digit that
  // follows, so the e would join \xC3.
  const std::string Hostile = "'});alert(1);// \"q\" \\ </script><img onerror=x>\r\n\x01\x7F \xFF\xC3 end";
  F.Sample().FTitle = Hostile;
  F.Sample().FNotes = Hostile;
  F.Sample().FState = Hostile;
  F.Sample().GetLines()->SetText("one\r\n" + Hostile);
  const std::string Text = F.Ask(Alice, "editors", "SAMPLE");
  // Checked on the raw reply, since the parsed value does hold the tag again.
  EXPECT_EQ(Text.find("</script>"), std::string::npos);
  const auto Editors = ByName(Fieldset(test::ExpectLiteral(Text), "Properties"));
  EXPECT_EQ(Editors.at("TITLE")["value"].Text, Hostile);
  EXPECT_EQ(Editors.at("NOTES")["value"].Text, Hostile);
  // Compared with the list's own text, so the check does not depend on how SetText stores the line
  // ends.
  EXPECT_EQ(Editors.at("LINES")["value"].Text, F.Sample().GetLines()->GetText());
  EXPECT_EQ(ByName(Fieldset(test::ExpectLiteral(F.Ask(Alice, "status", "SAMPLE")), "Properties"))
                .at("STATE")["value"]
                .Text,
            Hostile);
}

TEST_F(TPropertyFormTest, LongChoicesOrLinesDropTheWidthLimit)
{
  // Asks for a new form on each call, so it sees changes made to the sample in between.
  auto HasWidth = [&](const char* Name)
  {
    return ByName(Fieldset(test::ExpectLiteral(F.Ask(Alice, "editors", "SAMPLE")), "Properties"))
        .at(Name)
        .Has("maxWidth");
  };
  EXPECT_TRUE(HasWidth("ZONE"));
  F.Sample().FZoneChoices.Add(std::string(40, 'z'));
  EXPECT_FALSE(HasWidth("ZONE"));
  EXPECT_TRUE(HasWidth("NOTES"));
  // The second line alone reaches 30 characters: one long line is enough, however short the others
  // are.
  F.Sample().FNotes = "short\n" + std::string(30, 'n');
  EXPECT_FALSE(HasWidth("NOTES"));
}

TEST(ConfigLiteral, WideTextTable)
{
  const std::string Long(30, 'x');
  struct TCase
  {
    std::string Text;
    bool Wide;
  };
  // The limit is 30 characters, counted per line: 29 are not wide, 30 are. For choice lines in
  // braces the name alone counts, so an id of 30 with the name "short" is not wide, and neither is
  // a name of 29 although the whole line is longer.
  const TCase Cases[] = {
      {std::string(29, 'x'), false},
      {Long, true},
      {"short\r\n" + Long, true},
      {"{ id: '" + Long + "', name: 'short'}\r\n{ id: 'b', name: 'also short'}", false},
      {"{ id: 'a', name: '" + Long + "'}", true},
      {"{ id: 'a', name: '" + std::string(29, 'y') + "'}\r\n", false},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(IsWideText(Case.Text), Case.Wide) << Case.Text;
}

TEST(ConfigLiteral, EscapedTextHasNoRawDelimitersAndReadsBack)
{
  std::string Every;
  // An int counter, as a char could not reach 256 and the loop would not end. The string then
  // holds each byte value once, the zero byte included.
  for (int C = 0; C < 256; ++C)
    Every += static_cast<char>(C);
  for (const std::string& Text : {std::string(), std::string("plain"), Every, std::string("</script>'\"\\")})
  {
    const std::string Escaped = EscapeLiteral(Text);
    for (const char C : Escaped)
    {
      // Plain char may be signed; bytes from 0x80 up would then be negative and wrongly count as
      // below 0x20.
      const unsigned char U = static_cast<unsigned char>(C);
      EXPECT_FALSE(U < 0x20 || U == 0x7F || C == '\'' || C == '<' || C == '>') << int(U);
    }
    // A double quote only ever behind the backslash that escapes it.
    for (size_t At = Escaped.find('"'); At != std::string::npos; At = Escaped.find('"', At + 1))
      EXPECT_TRUE(At > 0 && Escaped[At - 1] == '\\');
    std::string Back;
    ASSERT_TRUE(UnescapeLiteral(Escaped, Back));
    EXPECT_EQ(Back, Text);
    // Large replies are sized by the length alone and written by appending.
    EXPECT_EQ(EscapedLiteralLength(Text), Escaped.size());
    std::string Appended = "head";
    AppendEscapedLiteral(Appended, Text);
    EXPECT_EQ(Appended, "head" + Escaped);
  }
  std::string Out;
  // A lone backslash, an unknown letter, too few digits, a code above one byte (0x0100 is 256) and
  // digits that are not hexadecimal.
  for (const char* Bad : {"\\", "\\q", "\\u12", "\\u0100", "\\uZZZZ"})
    EXPECT_FALSE(UnescapeLiteral(Bad, Out)) << Bad;
  EXPECT_EQ(QuotedValueList({"a", "b'c"}), "'a','b\\u0027c'");
}

} // namespace
} // namespace corvalin
