/*
 * Checks what the configuration object tree answers to different users: which nodes, rows and
 * choices they get, and how refusals read. Apart from the last test, which builds the tree object
 * itself to hand it a filter callback, the tests send an action and an object path through the
 * form fixture under a user's login session. Replies are read with the literal reader, parsed as
 * JSON or compared as raw text. The expected values rest on the fixture's sample data, where alice
 * may write, bob may only read and carol sees nothing. Some tests change that data first and
 * expect the next reply to show it.
 */
#include "configeditors/ajaxobjecttree.h"
#include "tests/configeditors/formfixture.h"
#include "tests/configeditors/literalreader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

using test::TLiteral;
using test::TLiteralReader;

// The node of "list" whose id is Id; a None value when there is none.
TLiteral NodeWithId(const TLiteral& Reply, const std::string& Id)
{
  for (const TLiteral& Node : Reply["data"].Items)
    if (Node["id"].Text == Id)
      return Node;
  return TLiteral();
}

// Keeps the order of the reply, so comparing the result with a vector checks the order of the
// nodes as well as their presence.
std::vector<std::string> NodeIds(const TLiteral& Reply)
{
  std::vector<std::string> Ids;
  for (const TLiteral& Node : Reply["data"].Items)
    Ids.push_back(Node["id"].Text);
  return Ids;
}

class TObjectTreeTest : public ::testing::Test
{
protected:
  // F must stay declared before the sessions: members are initialised in declaration order and
  // each login calls into F. GoogleTest constructs the fixture class anew for each test, so the
  // logins are repeated too.
  test::TFormFixture F;
  std::string Alice = F.Login("alice");
  std::string Bob = F.Login("bob");
  std::string Carol = F.Login("carol");
  std::string Root = F.Login("root");
};

TEST_F(TObjectTreeTest, ListShowsOnlyReadableObjectsWithoutAccessGroups)
{
  struct TCase
  {
    // Points at a session string of the running test's fixture, which outlives the table.
    const std::string* Session;
    std::vector<std::string> Ids;
  };
  // Carol's row expects an empty list together with success "true": having nothing to read is not
  // an error here.
  const TCase Cases[] = {
      {&Alice, {"EXAMPLE", "SAMPLE"}},
      {&Bob, {"EXAMPLE", "SAMPLE"}},
      {&Carol, {}},
  };
  for (const TCase& Case : Cases)
  {
    const TLiteral Reply = test::ExpectLiteral(F.Ask(*Case.Session, "list", "root"));
    EXPECT_EQ(Reply["success"].Text, "true");
    EXPECT_EQ(NodeIds(Reply), Case.Ids);
  }
  // An empty path asks for the top level, just as "root" does above.
  const TLiteral Sample = NodeWithId(test::ExpectLiteral(F.Ask(Alice, "list", "")), "SAMPLE");
  EXPECT_EQ(Sample["text"].Text, "Sample");
  EXPECT_EQ(Sample["leaf"].Text, "false");
  EXPECT_EQ(Sample["cname"].Text, "FormSample");
  // Root sees its own objects too, never the two access-group lists.
  const std::vector<std::string> RootIds = NodeIds(test::ExpectLiteral(F.Ask(Root, "list", "")));
  EXPECT_NE(std::find(RootIds.begin(), RootIds.end(), "ADMINRIGHTS"), RootIds.end());
  // The ids carry their full path, as in SAMPLE.ITEMS, so the name is searched for anywhere in the
  // id instead of being compared whole.
  for (const std::string& Id : NodeIds(test::ExpectLiteral(F.Ask(Root, "list", "SAMPLE"))))
    EXPECT_EQ(Id.find("ADMINGROUPS"), std::string::npos) << Id;
}

TEST_F(TObjectTreeTest, NodeFlagsFollowWriteRightsOrderingAndValidity)
{
  struct TCase
  {
    const char* Who;
    const std::string* Session;
    const char* Action;
    const char* Path;
    const char* Id;
    const char* Text;
    const char* Leaf;
    const char* CanAdd;
    const char* CanInsert;
    const char* CanDelete;
    const char* AddMessage;
  };
  // Deleting applies to an item, not to the list holding it, so "writer item" and "writer list"
  // differ only there among the flags. An unordered list allows adding but not inserting. The add
  // message is empty wherever adding is not allowed. "Items (3)" counts all items, even though
  // alice's own listing returns two.
  const TCase Cases[] = {
      {"writer item", &Alice, "list", "SAMPLE.ITEMS", "SAMPLE.ITEMS.OBJECT__0", "first", "true", "true",
       "true", "true", "Name of the new item."},
      {"reader item", &Bob, "list", "SAMPLE.ITEMS", "SAMPLE.ITEMS.OBJECT__0", "first", "true", "false",
       "false", "false", ""},
      {"writer list", &Alice, "list", "SAMPLE", "SAMPLE.ITEMS", "Items (3)", "false", "true", "true", "false",
       "Name of the new item."},
      {"reader list", &Bob, "list", "SAMPLE", "SAMPLE.ITEMS", "Items (3)", "false", "false", "false", "false",
       ""},
      {"writer node", &Alice, "treeitem", "SAMPLE.ITEMS", "SAMPLE.ITEMS", "Items (3)", "false", "true",
       "true", "false", "Name of the new item."},
      {"unordered empty list", &Root, "treeitem", "EXAMPLE.SERVERS", "EXAMPLE.SERVERS", "Log servers (0)",
       "false", "true", "false", "false", "Name of the server to add."},
      {"settings object", &Alice, "treeitem", "SAMPLE", "SAMPLE", "Sample", "false", "false", "false",
       "false", ""},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Who);
    const TLiteral Reply = test::ExpectLiteral(F.Ask(*Case.Session, Case.Action, Case.Path));
    // "list" returns the children of the path, so the node has to be picked out by id; "treeitem"
    // returns the node itself as the whole reply.
    const TLiteral Node = std::string(Case.Action) == "list" ? NodeWithId(Reply, Case.Id) : Reply;
    // Stops the test when the id was not found, since NodeWithId then gives a None value and the
    // field checks below would say nothing useful.
    ASSERT_EQ(Node.Kind, TLiteral::lkObject);
    EXPECT_EQ(Node["id"].Text, Case.Id);
    EXPECT_EQ(Node["text"].Text, Case.Text);
    EXPECT_EQ(Node["leaf"].Text, Case.Leaf);
    EXPECT_EQ(Node["canadd"].Text, Case.CanAdd);
    EXPECT_EQ(Node["caninsert"].Text, Case.CanInsert);
    EXPECT_EQ(Node["candel"].Text, Case.CanDelete);
    EXPECT_EQ(Node["addmsg"].Text, Case.AddMessage);
  }
}

TEST_F(TObjectTreeTest, UnreadableItemsAndPathsAreRefused)
{
  // The third item is root's alone: neither listed nor answered.
  EXPECT_EQ(NodeIds(test::ExpectLiteral(F.Ask(Alice, "list", "SAMPLE.ITEMS"))),
            (std::vector<std::string>{"SAMPLE.ITEMS.OBJECT__0", "SAMPLE.ITEMS.OBJECT__1"}));
  // Root gets three items from the same path, which shows that alice's shorter list comes from her
  // rights and not from a missing item.
  EXPECT_EQ(NodeIds(test::ExpectLiteral(F.Ask(Root, "list", "SAMPLE.ITEMS"))).size(), 3U);
  const std::string NoView =
      "{ \"success\": false, \"errormsg\": \"You do not have the permissions to view the selected object\"}";
  EXPECT_EQ(F.Ask(Alice, "treeitem", "SAMPLE.ITEMS.OBJECT__2"), NoView);
  EXPECT_EQ(F.Ask(Carol, "treeitem", "SAMPLE"), NoView);
  // The refusal of "itemlist" is a bare failure without a message and ends in a line break, unlike
  // that of "treeitem". Both are compared as exact text, spacing included.
  EXPECT_EQ(F.Ask(Carol, "itemlist", "SAMPLE.ITEMS"), "{\"success\": false}\r\n");

  const std::string NoObject = "{ \"success\": false, \"errormsg\": \"This object does not exist\"}";
  std::string Long;
  // Only the first part goes without a dot, giving 10000 parts and 6 + 9999 * 7 = 69999
  // characters.
  for (int I = 0; I < 10000; ++I)
    Long += I ? ".SAMPLE" : "SAMPLE";
  // Six paths times five actions, all with the same answer. SAMPLE.TITLE is refused like an
  // unknown name, and the message prints at most 40 characters of the path to keep the long one
  // readable.
  for (const std::string& Path :
       {std::string("NOPE"), std::string("SAMPLE.TITLE"), std::string("SAMPLE.ITEMS.FOURTH"), Long,
        std::string("SAMPLE\r\n.ITEMS"), std::string("SAMPLE.\x01\x7F")})
    for (const char* Action : {"list", "treeitem", "itemlist", "editors", "status"})
      EXPECT_EQ(F.Ask(Root, Action, Path), NoObject) << Action << " " << Path.substr(0, 40);
}

TEST_F(TObjectTreeTest, UnnamedItemIsListedWithPlaceholderAndKeepsEmptyText)
{
  F.Sample().GetItems()->GetItem(0)->SetVisibleName("");
  const TLiteral Node =
      NodeWithId(test::ExpectLiteral(F.Ask(Alice, "list", "SAMPLE.ITEMS")), "SAMPLE.ITEMS.OBJECT__0");
  // The same item gives two texts: the listing puts a placeholder where the name is empty, while
  // "treeitem" returns the empty name as it is stored.
  EXPECT_EQ(Node["text"].Text, "(Unnamed item)");
  EXPECT_EQ(test::ExpectLiteral(F.Ask(Alice, "treeitem", "SAMPLE.ITEMS.OBJECT__0"))["text"].Text, "");
}

TEST_F(TObjectTreeTest, ItemListIsJsonWithTypedColumnsWidthsAndReadableRows)
{
  // The item list has to be strict JSON, so a real parser reads it; malformed text throws and
  // fails the test.
  const nlohmann::json Reply = nlohmann::json::parse(F.Ask(Alice, "itemlist", "SAMPLE.ITEMS"));
  EXPECT_EQ(Reply["success"], true);
  EXPECT_EQ(Reply["metaData"]["root"], "rows");
  // The total counts every item, including the one alice may not read, so it is 3 while she gets
  // two rows.
  EXPECT_EQ(Reply["totalCount"], 3);
  // The fields are the id plus the three columns; the id has no column of its own, hence 4 here
  // and 3 below.
  const nlohmann::json Fields = Reply["metaData"]["fields"];
  ASSERT_EQ(Fields.size(), 4U);
  EXPECT_EQ(Fields[0], (nlohmann::json{{"name", "id"}, {"type", "string"}}));
  EXPECT_EQ(Fields[1], (nlohmann::json{{"name", "Address"}, {"type", "string"}}));
  EXPECT_EQ(Fields[2], (nlohmann::json{{"name", "Weight"}, {"type", "integer"}}));
  EXPECT_EQ(Fields[3], (nlohmann::json{{"name", "Facility"}, {"type", "string"}}));
  const nlohmann::json Columns = Reply["metaData"]["columns"];
  ASSERT_EQ(Columns.size(), 3U);
  // 8 times the longest of the values of every item, the header and 5.
  EXPECT_EQ(Columns[0], (nlohmann::json{{"text", "Address"}, {"dataIndex", "Address"}, {"width", 64}}));
  EXPECT_EQ(Columns[1], (nlohmann::json{{"text", "Weight"}, {"dataIndex", "Weight"}, {"width", 48}}));
  EXPECT_EQ(Columns[2], (nlohmann::json{{"text", "Facility"}, {"dataIndex", "Facility"}, {"width", 64}}));
  const nlohmann::json Rows = Reply["rows"];
  ASSERT_EQ(Rows.size(), 2U);
  // Cells are strings even where the field type is "integer", as with the weight "0".
  EXPECT_EQ(Rows[0],
            (nlohmann::json{
                {"id", "OBJECT__0"}, {"Address", "10.0.0.1"}, {"Weight", "0"}, {"Facility", "Kernel"}}));
  EXPECT_EQ(Rows[1], (nlohmann::json{
                         {"id", "OBJECT__1"}, {"Address", ""}, {"Weight", "12345"}, {"Facility", "Local0"}}));
  EXPECT_EQ(nlohmann::json::parse(F.Ask(Root, "itemlist", "SAMPLE.ITEMS"))["rows"].size(), 3U);
}

TEST_F(TObjectTreeTest, ItemListColumnsMatchInAnyCaseAndUnknownOnesStayEmpty)
{
  // Columns are looked up once per item class; a name in another letter case
  // finds its property as before, and one naming nothing gives empty cells.
  TStringList& Columns = F.Sample().GetItems()->ItemColumns();
  // Columns is a reference to the list's own columns, so clearing and refilling it changes what
  // the next request returns.
  Columns.Clear();
  for (const char* Column : {"weight", "FACILITY", "nothing", "address"})
    Columns.Add(Column);
  const nlohmann::json Rows = nlohmann::json::parse(F.Ask(Root, "itemlist", "SAMPLE.ITEMS"))["rows"];
  ASSERT_EQ(Rows.size(), 3U);
  // The keys keep the spelling of the requested column, not that of the property, and an unknown
  // column still gets its key with an empty value.
  EXPECT_EQ(Rows[0], (nlohmann::json{{"id", "OBJECT__0"},
                                     {"weight", "0"},
                                     {"FACILITY", "Kernel"},
                                     {"nothing", ""},
                                     {"address", "10.0.0.1"}}));
  EXPECT_EQ(Rows[1]["weight"], "12345");
  EXPECT_EQ(Rows[1]["FACILITY"], "Local0");
}

TEST_F(TObjectTreeTest, ItemListRefusesEmptyListsAndNonLists)
{
  // An empty list is refused in the same words as an object that is no list at all, so the reply
  // does not tell the two apart.
  EXPECT_EQ(F.Ask(Root, "itemlist", "EXAMPLE.SERVERS"), "{\"success\": false}\r\n");
  EXPECT_EQ(F.Ask(Root, "itemlist", "SAMPLE"), "{\"success\": false}\r\n");
}

TEST_F(TObjectTreeTest, HostileValuesStayOneStringInJsonAndLiterals)
{
  // Mixes characters that could end a string or a script block early: both kinds of quotes, a
  // backslash, a closing script tag, line breaks and a control character.
  const std::string Hostile = "'});alert(1);// \"q\" \\ </script><img onerror=x> \r\n\x01\t end";
  F.Sample().GetItems()->Items(0)->FAddress = Hostile;
  F.Sample().GetItems()->GetItem(0)->SetVisibleName(Hostile);
  const std::string Text = F.Ask(Alice, "itemlist", "SAMPLE.ITEMS");
  // The raw text is searched before parsing, because parsing undoes the escaping. The comparison
  // after it shows that the value still comes back unchanged.
  EXPECT_EQ(Text.find("</script>"), std::string::npos);
  const nlohmann::json Reply = nlohmann::json::parse(Text);
  EXPECT_EQ(Reply["rows"][0]["Address"], Hostile);
  // The width follows the length of the stored value, not of its escaped form, and is not capped
  // at this length.
  EXPECT_EQ(Reply["metaData"]["columns"][0]["width"], 8 * Hostile.size());

  const std::string List = F.Ask(Alice, "list", "SAMPLE.ITEMS");
  EXPECT_EQ(List.find("</script>"), std::string::npos);
  EXPECT_EQ(NodeWithId(test::ExpectLiteral(List), "SAMPLE.ITEMS.OBJECT__0")["text"].Text, Hostile);
  EXPECT_EQ(test::ExpectLiteral(F.Ask(Alice, "treeitem", "SAMPLE.ITEMS.OBJECT__0"))["text"].Text, Hostile);
}

TEST_F(TObjectTreeTest, EnumListGivesChoicesByKind)
{
  struct TCase
  {
    const char* Path;
    std::vector<std::pair<std::string, std::string>> Choices;
  };
  // Only the enumeration has ids that differ from the names shown; the other kinds use one text
  // for both. The order of the choices is compared too.
  const TCase Cases[] = {
      {"SAMPLE.FACILITY",
       {{"efKernel", "Kernel"}, {"efUser", "User"}, {"efDaemon", "Daemon"}, {"efLocal0", "Local0"}}},
      {"SAMPLE.ZONE", {{"north", "north"}, {"south", "south"}}},
      {"SAMPLE.PICKS", {{"red", "red"}, {"green", "green"}, {"blue", "blue"}}},
      {"SAMPLE.ITEMS.DELETEITEM", {{"first", "first"}, {"second", "second"}, {"third", "third"}}},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Path);
    const TLiteral Reply = test::ExpectLiteral(F.Ask(Alice, "enumlist", Case.Path));
    EXPECT_EQ(Reply["success"].Text, "true");
    std::vector<std::pair<std::string, std::string>> Choices;
    for (const TLiteral& Entry : Reply["data"].Items)
      Choices.emplace_back(Entry["id"].Text, Entry["name"].Text);
    EXPECT_EQ(Choices, Case.Choices);
  }
  for (const char* Path : {"SAMPLE.ENABLED", "SAMPLE.TITLE", "SAMPLE.COUNT", "SAMPLE.LINES"})
    EXPECT_EQ(F.Ask(Alice, "enumlist", Path), "{\"success\": false}\r\n") << Path;
}

TEST_F(TObjectTreeTest, EnumListPassesThroughTheFilterHook)
{
  TAjaxObjectTree Tree(*F.Rights.Config);
  std::string SeenType;
  // The callback gets the values by reference before the reply is built, so erasing the first one
  // removes efKernel from the answer and leaves efUser.
  const std::string Reply =
      Tree.EnumList("SAMPLE.FACILITY",
                    [&](const std::string& Type, const std::string&, std::vector<std::string>& Values)
                    {
                      SeenType = Type;
                      Values.erase(Values.begin());
                    });
  // The type name reaches the callback in lower case, so a filter comparing names has to use that
  // spelling.
  EXPECT_EQ(SeenType, "texamplefacility");
  EXPECT_EQ(Reply.find("efKernel"), std::string::npos);
  EXPECT_NE(Reply.find("efUser"), std::string::npos);
}

} // namespace
} // namespace corvalin
