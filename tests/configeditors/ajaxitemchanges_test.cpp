/*
 * Exercises the configurator's changing actions on the form fixture: submit, add, insert, move,
 * execute and delete, along with the form for several objects. Requests go through Submit and Ask
 * to the fixture's processor, and the tests then compare the reply, the live objects, the number
 * of saves and the calls on the bus. Auto-save is on, so the save count shows whether a request
 * saved once or not at all. Deletions go on after their reply, on a thread of their own, so a test
 * has to call WaitForDeletions before it looks at the items.
 */
#include "config/configurablecollection.h"
#include "configeditors/ajaxdeleteitemsthread.h"
#include "foundation/logsink.h"
#include "tests/configeditors/formfixture.h"
#include "tests/configeditors/literalreader.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvalin
{
namespace
{

using test::TLiteral;
using TPairs = std::vector<std::pair<std::string, std::string>>;

// The form fixture with saving on, the deletions' sleeps on a clock of
// their own, and one session per person.
class TItemChangesTest : public ::testing::Test
{
protected:
  TItemChangesTest()
  {
    // Saving is switched on and done once here, so the tests measure from a stored state. The
    // logins have run by now, as member initialisers come before this body.
    Config().SetAutoSave(true);
    Config().Save();
    F.Processor.SetDeletionClock(DeletionClock);
  }

  TConfigurator& Config() { return *F.Rights.Config; }
  int32_t Saves() const { return F.Rights.Storage.Saves; }
  // The whole configuration as it would be stored now.
  std::string Stored()
  {
    // This is a real save, so a test that counts saves reads Saves() after calling Stored(), and
    // checks the count before calling it again.
    Config().Save();
    return F.Rights.Storage.GetText();
  }
  std::string Ask(const std::string& Session, const std::string& Action, TPairs Pairs)
  {
    // Goes in front in one step, so the request reads sessionid, action and then the caller's
    // pairs in their order.
    Pairs.insert(Pairs.begin(), {{"sessionid", Session}, {"action", Action}});
    // Named through the base class because TFormFixture has an Ask of its own, taking a path,
    // which hides this one.
    return F.TAjaxConfigFixtureOf::Ask(std::move(Pairs)).Text;
  }
  std::string Submit(const std::string& Session, const std::string& Path, TPairs Values)
  {
    Values.insert(Values.begin(), {"inspect", Path});
    return Ask(Session, "submit", std::move(Values));
  }
  std::vector<std::string> ItemNames()
  {
    std::vector<std::string> Names;
    test::TFormItemList& Items = *F.Sample().GetItems();
    for (int32_t I = 0; I < Items.Count(); ++I)
      Names.push_back(Items.GetItem(I)->GetObjectName());
    return Names;
  }
  // With position 0, rfind can match at the start alone, so this is a prefix test: "changed" finds
  // "changed SAMPLE" but not a post that has the word further on.
  std::vector<std::string> BusCalls(const std::string& Start)
  {
    std::vector<std::string> Out;
    for (const std::string& Call : F.Bus.CallsNow())
      if (Call.rfind(Start, 0) == 0)
        Out.push_back(Call);
    return Out;
  }

  test::TFormFixture F;
  // Destroyed before F, which is declared first, while the processor still has it as its clock;
  // hence a test that starts a deletion waits for it before it ends.
  TManualClock DeletionClock;
  // The logins use F and so have to be declared after it. In this fixture alice may write SAMPLE,
  // bob and carol may not, and root may change the access groups too.
  std::string Alice = F.Login("alice");
  std::string Bob = F.Login("bob");
  std::string Carol = F.Login("carol");
  std::string Root = F.Login("root");
};

TEST_F(TItemChangesTest, SubmitStoresEveryKindOfValueSavesOnceAndApplies)
{
  test::TCaptureLog Log;
  const int32_t Before = Saves();
  // Quotes, a backslash, a closing script tag and a line break have to arrive in the object
  // unchanged; escaping belongs to replies, not to stored values.
  const std::string Hostile = "a \"quoted\" \\ </script>\r\nline";
  const std::string Reply = Submit(Alice, "SAMPLE",
                                   {{"Title", Hostile},
                                    {"Count", "7"},
                                    {"Enabled", "true"},
                                    {"Facility", "efDaemon"},
                                    {"Zone", "south"},
                                    {"Lines", "one\ntwo"},
                                    {"Secret", "**********"}});
  EXPECT_EQ(Reply, "{ \"success\": true, \"errormsg\": \"\"}");
  EXPECT_EQ(F.Sample().FTitle, Hostile);
  EXPECT_EQ(F.Sample().FCount, 7);
  EXPECT_TRUE(F.Sample().FEnabled);
  EXPECT_EQ(F.Sample().FFacility, efDaemon);
  EXPECT_EQ(F.Sample().GetZone()->GetAsText(), "south");
  EXPECT_EQ(F.Sample().GetLines()->ToVector(), (std::vector<std::string>{"one", "two"}));
  // The placeholder keeps the password; ApplySettings ran once.
  EXPECT_EQ(F.Sample().FSecret, "");
  EXPECT_EQ(F.Sample().Resets, 1);
  // Seven values in one submit make one save and one message to the bus, not seven.
  EXPECT_EQ(Saves(), Before + 1);
  EXPECT_EQ(BusCalls("changed"), (std::vector<std::string>{"changed SAMPLE"}));
  EXPECT_TRUE(Log.Contains("[WEBCONFIG] [alice@10.0.0.1] User changed item Sample"));
  EXPECT_TRUE(Log.Contains("[WEBCONFIG] [alice@10.0.0.1] User changes to Sample are applied"));

  // Repeated values select several; a later submit with one leaves that one
  // ("root" always keeps its place).
  const auto Readers = [&] { return F.Sample().GetAdminGroupsRead()->ToVector(); };
  // Sent as root, since alice may not set the access groups. The group root is not among the
  // values sent, yet stays first in the list.
  EXPECT_EQ(Submit(Root, "SAMPLE", {{"AdminGroupsRead", "audit"}, {"AdminGroupsRead", "ops"}}),
            "{ \"success\": true, \"errormsg\": \"\"}");
  EXPECT_EQ(Readers(), (std::vector<std::string>{"root", "audit", "ops"}));
  EXPECT_EQ(Submit(Root, "SAMPLE", {{"AdminGroupsRead", "ops"}}), "{ \"success\": true, \"errormsg\": \"\"}");
  EXPECT_EQ(Readers(), (std::vector<std::string>{"root", "ops"}));
  // A plain property named twice: the last value wins.
  EXPECT_EQ(Submit(Alice, "SAMPLE", {{"Count", "3"}, {"Count", "4"}}),
            "{ \"success\": true, \"errormsg\": \"\"}");
  EXPECT_EQ(F.Sample().FCount, 4);
}

TEST_F(TItemChangesTest, SubmitOfAnItemLogsItsListAndChangesOnlyThatItem)
{
  test::TCaptureLog Log;
  // OBJECT__1 counts from zero, so this is the second item; the log names it by list and name, not
  // by path.
  EXPECT_EQ(Submit(Alice, "SAMPLE.ITEMS.OBJECT__1", {{"Weight", "55"}}),
            "{ \"success\": true, \"errormsg\": \"\"}");
  EXPECT_EQ(F.Sample().GetItems()->GetItem(1)->GetObjectName(), "second");
  EXPECT_EQ(static_cast<test::TFormItem*>(F.Sample().GetItems()->GetItem(1))->FWeight, 55);
  EXPECT_TRUE(Log.Contains("User changed Items item second"));
}

// Every name a user may not set is refused by itself, and the submit that
// carries one changes nothing at all.
TEST_F(TItemChangesTest, SubmitRefusesNamesOutsideTheUsersRightsAndChangesNothing)
{
  struct TCase
  {
    const char* Name;
    const char* Value;
    const char* Reason;
  };
  // The dotted names would lead to other objects if they were followed as paths; they are refused
  // like a name that does not exist. Items is refused the same way, being a list and no single
  // value.
  const TCase Cases[] = {
      {"NoSuchThing", "1", "no such setting"},
      {"Items.First.Address", "10.9.9.9", "no such setting"},
      {"..Example.Port", "1", "no such setting"},
      {"Items", "x", "no such setting"},
      {"State", "stopped", "it is read-only"},
      {"Reset", "true", "it is a function, not a setting"},
      {"AdminGroupsWrite", "ops", "only members of the group root may change the access groups"},
      {"AdminGroupsRead", "audit", "only members of the group root may change the access groups"},
  };
  const std::string Original = Stored();
  const int32_t Before = Saves();
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    // Title is good and is sent first, so an untouched FTitle shows that a later bad name stops
    // the values before it too.
    const TLiteral Reply =
        test::ExpectLiteral(Submit(Alice, "SAMPLE", {{"Title", "changed"}, {Case.Name, Case.Value}}));
    EXPECT_EQ(Reply["success"].Text, "false");
    EXPECT_EQ(Reply["errors"][Case.Name].Text, Case.Reason);
    EXPECT_NE(Reply["errormsg"].Text.find("Nothing was changed."), std::string::npos);
    EXPECT_EQ(F.Sample().FTitle, "");
  }
  EXPECT_EQ(F.Sample().Resets, 0);
  EXPECT_EQ(Saves(), Before);
  EXPECT_EQ(Stored(), Original);
  EXPECT_TRUE(BusCalls("changed").empty());
}

// Address-typed values are checked on the submit road even where the setter
// only stores: a list item's and an object's text that is no address of its
// type is refused, with nothing changed; empty texts and real addresses pass.
TEST_F(TItemChangesTest, SubmitRefusesTextsThatAreNoAddressOfTheirType)
{
  const struct
  {
    const char* Path;
    const char* Name;
    const char* Value;
    // Whether the value is stored. Mail takes "anything goes", so not every text property is
    // checked; Host refuses a text that starts like a command-line option; Address6 refuses an
    // IPv4 address, where Either takes an IPv6 one.
    bool Taken;
  } Cases[] = {
      {"SAMPLE.ITEMS.OBJECT__1", "Address", "not an address", false},
      {"SAMPLE.ITEMS.OBJECT__1", "Address", "10.0.0.300", false},
      {"SAMPLE.ITEMS.OBJECT__1", "Address", "10.0.0.3", true},
      {"SAMPLE.ITEMS.OBJECT__1", "Address", "", true},
      {"SAMPLE", "Address6", "10.0.0.1", false},
      {"SAMPLE", "Address6", "fd00::1", true},
      {"SAMPLE", "Either", "fd00::1", true},
      {"SAMPLE", "Host", "-oProxyCommand=x", false},
      {"SAMPLE", "Host", "host.example", true},
      {"SAMPLE", "Mail", "anything goes", true},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(std::string(Case.Name) + "=" + Case.Value);
    const std::string Path = std::string(Case.Path) + "." + Case.Name;
    const std::string Before = Config().GetValue(Path);
    const TLiteral Reply = test::ExpectLiteral(Submit(Alice, Case.Path, {{Case.Name, Case.Value}}));
    EXPECT_EQ(Reply["success"].Text, Case.Taken ? "true" : "false");
    EXPECT_EQ(Config().GetValue(Path), Case.Taken ? std::string(Case.Value) : Before);
    if (!Case.Taken)
    {
      EXPECT_NE(Reply["errors"][Case.Name].Text.find(" is not a"), std::string::npos)
          << Reply["errors"][Case.Name].Text;
    }
  }
}

TEST_F(TItemChangesTest, ReadersAndOutsidersChangeNothingWithAnySubmit)
{
  const std::string Original = Stored();
  for (const std::string* Session : {&Bob, &Carol})
  {
    EXPECT_EQ(Submit(*Session, "SAMPLE", {{"Title", "changed"}}),
              "{ \"success\": false, \"errormsg\": \"You do not have the required permissions to modify this "
              "object\"}");
    // Several paths: one the user may not write refuses all.
    EXPECT_NE(Ask(*Session, "submit",
                  {{"inspect", "SAMPLE.ITEMS.FIRST"}, {"inspect", "SAMPLE.ITEMS.THIRD"}, {"Weight", "1"}})
                  .find("\"success\": false"),
              std::string::npos);
  }
  // Alice may write the first item but not the third.
  EXPECT_NE(Ask(Alice, "submit",
                {{"inspect", "SAMPLE.ITEMS.FIRST"}, {"inspect", "SAMPLE.ITEMS.THIRD"}, {"Weight", "1"}})
                .find("\"success\": false"),
            std::string::npos);
  EXPECT_EQ(Stored(), Original);
}

// A value the setter refuses puts back every value set before it: no half
// changed object, no apply, no save.
TEST_F(TItemChangesTest, ARefusedValueRestoresTheOthersAndSkipsTheApply)
{
  // Known values to restore, set before the save count is taken because with auto-save on a change
  // may save by itself.
  Config().SetValue("SAMPLE.TITLE", "old title");
  F.Sample().GetLines()->SetText("kept");
  const std::string Original = Stored();
  const int32_t Before = Saves();
  // Each round sends three good values before the bad one. In the Picks round the same property
  // comes twice, red and then purple, and the good red must not stay either.
  for (const auto& [Name, Value] : TPairs{{"Count", "many"},
                                          {"Facility", "efNoSuch"},
                                          {"Zone", "west"},
                                          {"Picks", "purple"},
                                          {"Enabled", "perhaps"}})
  {
    SCOPED_TRACE(Name);
    const TLiteral Reply = test::ExpectLiteral(
        Submit(Alice, "SAMPLE", {{"Title", "new title"}, {"Lines", "new"}, {"Picks", "red"}, {Name, Value}}));
    EXPECT_EQ(Reply["success"].Text, "false");
    EXPECT_TRUE(Reply["errors"].Has(Name));
    EXPECT_EQ(F.Sample().FTitle, "old title");
    // The text comes back with a line break after its line, so "kept" reads as "kept\n".
    EXPECT_EQ(F.Sample().GetLines()->GetText(), "kept\n");
    EXPECT_TRUE(F.Sample().GetPicks()->ToVector().empty());
  }
  EXPECT_EQ(F.Sample().Resets, 0);
  EXPECT_EQ(Saves(), Before);
  EXPECT_EQ(Stored(), Original);
}

// A submit defers its saves without touching the process-wide flag: another
// thread that reads it outside the configurator's lock in the middle of a
// submit (as the HTML configurator does before it saves) still reads it set.
TEST_F(TItemChangesTest, ASubmitLeavesTheAutoSaveFlagAsConfiguredForOtherThreads)
{
  class TMidSubmit : public TLogSink
  {
  public:
    // Takes the place of the log sink for as long as the object lives; the previous one is kept
    // and put back on destruction.
    explicit TMidSubmit(TConfigurator& Config) : FConfig(Config) { FPrevious = SetLogSink(this); }
    ~TMidSubmit() override { SetLogSink(FPrevious); }
    void Add(TLogSeverity, std::string_view Message) override
    {
      // The refusal is logged by the setter, inside the submit's hold.
      if (Message.find("could not be set") == std::string_view::npos)
        return;
      // Another thread has to ask, as the submitting one holds the configurator's lock itself.
      // Joining here makes the answer fall inside the submit, and means that GetAutoSave must not
      // need that lock, or both threads would wait for ever.
      std::thread Other([this] { Seen.push_back(FConfig.GetAutoSave()); });
      Other.join();
    }
    std::vector<bool> Seen;

  private:
    TConfigurator& FConfig;
    TLogSink* FPrevious = nullptr;
  } Watch(Config());
  const int32_t Before = Saves();
  EXPECT_NE(
      Submit(Alice, "SAMPLE", {{"Title", "changed"}, {"Facility", "efNoSuch"}}).find("\"success\": false"),
      std::string::npos);
  // One entry: the refusal of efNoSuch was logged once, and the flag read true at that moment. An
  // empty list would mean that the sink did not see the refusal.
  EXPECT_EQ(Watch.Seen, (std::vector<bool>{true}));
  EXPECT_TRUE(Config().GetAutoSave());
  EXPECT_EQ(Saves(), Before) << "a refused submit saves nothing";
  EXPECT_EQ(Submit(Alice, "SAMPLE", {{"Title", "changed"}, {"Count", "9"}}),
            "{ \"success\": true, \"errormsg\": \"\"}");
  EXPECT_EQ(Saves(), Before + 1);
}

TEST_F(TItemChangesTest, AChangeFromAnotherSitesPageIsRefused)
{
  THTTPParameterList Parameters;
  for (auto& [Name, Value] : TPairs{{"action", "submit"}, {"inspect", "SAMPLE"}, {"Title", "forged"}})
    Parameters.Add(Name, Value);
  TAjaxRequest Request{Parameters, Alice, &F.Sessions, test::AjaxClient("10.0.0.1")};
  // Both flags are set: the session came from the cookie, which a browser adds by itself, and the
  // request from another site. The session and the user's rights are good.
  Request.SessionFromCookie = true;
  Request.ForeignOrigin = true;
  EXPECT_NE(F.Processor.HandleRequest(Request).Text.find("own pages only"), std::string::npos);
  EXPECT_EQ(F.Sample().FTitle, "");
  // The same page's request, or one carrying the session id itself, goes.
  Request.ForeignOrigin = false;
  // The same request object goes again with one flag changed, so the origin alone decided the
  // refusal.
  EXPECT_EQ(F.Processor.HandleRequest(Request).Text, "{ \"success\": true, \"errormsg\": \"\"}");
  EXPECT_EQ(F.Sample().FTitle, "forged");
}

TEST_F(TItemChangesTest, AddAndInsertPlaceTheItemAndAnswerItsPath)
{
  test::TCaptureLog Log;
  // The list starts with three items, so the appended one gets number 3.
  EXPECT_EQ(Ask(Alice, "additem", {{"inspect", "SAMPLE.ITEMS"}, {"item", "fourth"}}),
            "{\"success\": true, \"newitem\": \"SAMPLE.ITEMS.OBJECT__3\", \"data\": [], \"errormsg\": \"\"}");
  EXPECT_TRUE(Log.Contains("[WEBCONFIG] [alice@10.0.0.1] User added Items item fourth"));
  // Inserting at the second item puts the new one before it.
  EXPECT_EQ(Ask(Alice, "insertitem", {{"inspect", "SAMPLE.ITEMS.OBJECT__1"}, {"item", "between"}}),
            "{\"success\": true, \"newitem\": \"SAMPLE.ITEMS.OBJECT__1\", \"data\": [], \"errormsg\": \"\"}");
  // At the first item or the list itself: first.
  EXPECT_EQ(Ask(Alice, "insertitem", {{"inspect", "SAMPLE.ITEMS"}, {"item", "top"}}),
            "{\"success\": true, \"newitem\": \"SAMPLE.ITEMS.OBJECT__0\", \"data\": [], \"errormsg\": \"\"}");
  EXPECT_TRUE(Log.Contains("User inserted into Items item top"));
  // A returned path is a position and holds until an insertion shifts it: between was answered as
  // OBJECT__1 and stands at 2 now that top has been put first.
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"top", "first", "between", "second", "third", "fourth"}));
  EXPECT_EQ(BusCalls("changed").size(), 3u);
}

TEST_F(TItemChangesTest, InsertIntoAnUnorderedListAppendsWithANotice)
{
  test::TCaptureLog Log;
  // One item has to be there first: with an empty list, inserting and appending would both give
  // OBJECT__0.
  Config().SetValue("EXAMPLE.SERVERS.ADDITEM", "one");
  const std::string Reply = Ask(Root, "insertitem", {{"inspect", "EXAMPLE.SERVERS"}, {"item", "two"}});
  EXPECT_EQ(
      Reply,
      "{\"success\": true, \"newitem\": \"EXAMPLE.SERVERS.OBJECT__1\", \"data\": [], \"errormsg\": \"\"}");
  EXPECT_TRUE(
      Log.Contains("User tried to insert to Log servers at a specific position, but item two instead was "
                   "appended"));
}

TEST_F(TItemChangesTest, AddAndInsertRefusals)
{
  struct TCase
  {
    std::string* Session;
    const char* Action;
    const char* Path;
    const char* Item;
    const char* Error;
  };
  // Item names are compared without regard to case, so FIRST clashes with first. An empty name and
  // one the list will not take have their own errors.
  const TCase Cases[] = {
      {&Alice, "additem", "SAMPLE", "x", "This object does not support adding items"},
      {&Alice, "insertitem", "SAMPLE", "x", "This object does not support inserting items"},
      {&Bob, "additem", "SAMPLE.ITEMS", "x", "You do not have the required permissions to add items"},
      {&Bob, "insertitem", "SAMPLE.ITEMS", "x", "You do not have the required permissions to insert items"},
      {&Alice, "additem", "SAMPLE.ITEMS", "", "No item name given"},
      {&Alice, "additem", "SAMPLE.ITEMS", "FIRST", "An item with this name already exists"},
      {&Alice, "additem", "SAMPLE.ITEMS", "bad name\"",
       "The item could not be created. Check the log file for reasons"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(std::string(Case.Action) + " " + Case.Path + " " + Case.Item);
    EXPECT_EQ(Ask(*Case.Session, Case.Action, {{"inspect", Case.Path}, {"item", Case.Item}}),
              std::string("{\"success\": false, \"data\": [], \"errormsg\": \"") + Case.Error + "\"}");
  }
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(TItemChangesTest, MovesFollowTheListsEndsAndTheWriteRight)
{
  struct TCase
  {
    std::string* Session;
    const char* Action;
    const char* Item;
    bool Done;
    std::vector<std::string> After;
  };
  // The cases share one list, so their order counts. The first six are refused and leave it alone;
  // the last four build on each other: down gives second, first, third, up undoes it, to the
  // bottom gives second, third, first, and to the top restores the start.
  const TCase Cases[] = {
      {&Alice, "moveitemup", "first", false, {"first", "second", "third"}},
      {&Alice, "moveitemdown", "third", false, {"first", "second", "third"}},
      {&Alice, "moveitemtotop", "first", false, {"first", "second", "third"}},
      {&Alice, "moveitemtobottom", "third", false, {"first", "second", "third"}},
      {&Alice, "moveitemup", "nosuch", false, {"first", "second", "third"}},
      {&Bob, "moveitemdown", "first", false, {"first", "second", "third"}},
      {&Alice, "moveitemdown", "first", true, {"second", "first", "third"}},
      {&Alice, "moveitemup", "first", true, {"first", "second", "third"}},
      {&Alice, "moveitemtobottom", "FIRST", true, {"second", "third", "first"}},
      {&Alice, "moveitemtotop", "first", true, {"first", "second", "third"}},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(std::string(Case.Action) + " " + Case.Item);
    EXPECT_EQ(Ask(*Case.Session, Case.Action, {{"inspect", "SAMPLE.ITEMS"}, {"item", Case.Item}}),
              Case.Done ? "{\"success\": true}\r\n" : "{\"success\": false}\r\n");
    EXPECT_EQ(ItemNames(), Case.After);
  }
}

TEST_F(TItemChangesTest, ExecuteCallsOnlyFunctionsTheUserMayWrite)
{
  test::TCaptureLog Log;
  const auto Execute = [&](const std::string& Session, const char* Path) {
    return Ask(Session, "execute", {{"inspect", Path}, {"functionvalue", "true"}});
  };
  EXPECT_EQ(Execute(Alice, "SAMPLE.RESET"), "{\"success\": true, \"data\": [], \"errormsg\": \"\"}");
  EXPECT_EQ(F.Sample().Resets, 1);
  EXPECT_TRUE(Log.Contains("User executed function Reset with parameter true"));
  EXPECT_EQ(BusCalls("changed"), (std::vector<std::string>{"changed SAMPLE"}));
  // Alice may write Title, so this refusal is about its kind and not her rights.
  EXPECT_EQ(Execute(Alice, "SAMPLE.TITLE"),
            "{\"success\": false, \"data\": [], \"errormsg\": \"This object is not a function\"}");
  EXPECT_EQ(Execute(Alice, "SAMPLE.STATE"),
            "{\"success\": false, \"data\": [], \"errormsg\": \"This object is not a function\"}");
  EXPECT_EQ(Execute(Bob, "SAMPLE.RESET"),
            "{\"success\": false, \"data\": [], \"errormsg\": \"You do not have the "
            "required permissions to execute this function\"}");
  EXPECT_EQ(Execute(Alice, "SAMPLE.NOSUCH"),
            "{ \"success\": false, \"errormsg\": \"This object does not exist\"}");
  // Still 1 from the first call: the four refusals ran nothing.
  EXPECT_EQ(F.Sample().Resets, 1);
}

TEST(AjaxDeleteProgress, RoundsHalvesToEven)
{
  // 1 of 8 is 12.5 and goes down to 12, 3 of 8 is 37.5 and goes up to 38: halves go to the even
  // neighbour, the thirds to the nearest number. 0 of 0 counts as done instead of dividing by
  // zero.
  EXPECT_EQ(TAjaxConfigDeleteItemsThread::Progress(1, 3), 33);
  EXPECT_EQ(TAjaxConfigDeleteItemsThread::Progress(2, 3), 67);
  EXPECT_EQ(TAjaxConfigDeleteItemsThread::Progress(1, 8), 12);
  EXPECT_EQ(TAjaxConfigDeleteItemsThread::Progress(3, 8), 38);
  EXPECT_EQ(TAjaxConfigDeleteItemsThread::Progress(5, 5), 100);
  EXPECT_EQ(TAjaxConfigDeleteItemsThread::Progress(0, 0), 100);
}

TEST_F(TItemChangesTest, DeletingAllItemsReportsProgressAndSavesOnce)
{
  test::TCaptureLog Log;
  const int32_t Before = Saves();
  // Root asks, because third is closed to alice and would stay.
  EXPECT_EQ(Ask(Root, "deleteitem",
                {{"inspect", "SAMPLE.ITEMS.OBJECT__0"},
                 {"inspect", "SAMPLE.ITEMS.OBJECT__1"},
                 {"inspect", "SAMPLE.ITEMS.OBJECT__2"}}),
            "{\"success\": true, \"data\": [], \"errormsg\": \"\"}");
  F.Processor.WaitForDeletions();
  EXPECT_TRUE(ItemNames().empty());
  EXPECT_EQ(Saves(), Before + 1);
  // One post at the start, one per item (33, 67, 100 for three) and a closing 100 before the text,
  // so 100 comes twice.
  EXPECT_EQ(BusCalls("post SAMPLE.ITEMS"),
            (std::vector<std::string>{
                "post SAMPLE.ITEMS \"delprogress\": 0", "post SAMPLE.ITEMS \"delprogress\": 33",
                "post SAMPLE.ITEMS \"delprogress\": 67", "post SAMPLE.ITEMS \"delprogress\": 100",
                "post SAMPLE.ITEMS \"delprogress\": 100",
                "post SAMPLE.ITEMS \"delprogressdone\": \"Deleted 3 item(s)\""}));
  EXPECT_EQ(BusCalls("changed"), (std::vector<std::string>{"changed SAMPLE.ITEMS"}));
  EXPECT_TRUE(Log.Contains("[WEBCONFIG] [root@10.0.0.1] User deleted Items item first"));
  EXPECT_EQ(DeletionClock.Sleeps.front(), TAjaxConfigDeleteItemsThread::StartDelayMs);
}

// A batch deletion binds the list again only at its end; meanwhile no path,
// by name, position or index, and no listing reaches a freed item (each
// progress post walks them all from inside the deletion's hold of the lock).
TEST_F(TItemChangesTest, NoPathReachesAFreedItemDuringOrAfterABatchDeletion)
{
  test::TFormItemList& Items = *F.Sample().GetItems();
  // Seventeen more make 20 with the fixture's three, so the request below names 18 paths,
  // OBJECT__1 to OBJECT__18.
  for (int32_t I = 0; I < 17; ++I)
    Config().SetValue("SAMPLE.ITEMS.ADDITEM", "more" + std::to_string(I));
  const int32_t Before = Items.Count();
  // Taken before the deletion and used unchanged throughout, so the walks keep asking for names
  // and positions that have gone.
  std::vector<std::string> Names = ItemNames();
  // "ITEMS[n]" past the items reaches the list's class-typed properties
  // (for one that is not configurable, the list itself).
  std::vector<const TPersistent*> Held{&Items};
  for (const TPropertyInfo& Info : Items.Properties())
    if (Info.Kind() == tkClass)
      Held.push_back(Info.GetObject(Items));
  // Compares addresses and does not read through Object, which might be freed.
  auto IsLive = [&](const TPersistent* Object)
  {
    for (int32_t I = 0; I < Items.Count(); ++I)
      if (Items.GetItem(I) == Object)
        return true;
    return std::find(Held.begin(), Held.end(), Object) != Held.end();
  };
  int32_t Walks = 0;
  // Asks for each old item in three ways, for example more0, OBJECT__3 and ITEMS[3] for the
  // fourth, then goes through both listings. Finding nothing is fine; finding something that is
  // not live is the failure.
  auto Walk = [&]
  {
    ++Walks;
    for (size_t I = 0; I < Names.size(); ++I)
      for (const std::string& Leaf :
           {Names[I], "OBJECT__" + std::to_string(I), "ITEMS[" + std::to_string(I) + "]"})
        if (const TPersistent* Found = Config().FindObject("SAMPLE.ITEMS." + Leaf))
        {
          // ASSERT leaves the walk at once, so the read on the next line is not tried on a freed
          // item.
          ASSERT_TRUE(IsLive(Found)) << "SAMPLE.ITEMS." << Leaf << " reaches a freed item";
          Config().GetValue("SAMPLE.ITEMS." + Leaf + ".WEIGHT");
        }
    Config().ForEachItemView("SAMPLE.ITEMS",
                             [&](int32_t, TRTTIManager& View) { EXPECT_TRUE(IsLive(View.GetRTTIObject())); });
    for (int32_t I = 0, N = Config().GetChildObjectCount("SAMPLE.ITEMS"); I < N; ++I)
      Config().GetVisibleName("SAMPLE.ITEMS." + Config().GetChildObjectName("SAMPLE.ITEMS", I));
  };
  F.Bus.OnPost = [&](const std::string& Fragment)
  {
    // The closing quote in the prefix keeps delprogressdone out, so the final text post causes no
    // walk.
    if (Fragment.rfind("\"delprogress\": ", 0) == 0)
      Walk();
  };
  // All but the first and the last, and one the user may not delete
  // ("third", closed to all but root).
  TPairs Pairs;
  // The bounds leave out index 0 and index 19; third, at 2, is asked for but may not be deleted.
  for (int32_t I = 1; I + 1 < Before; ++I)
    Pairs.emplace_back("inspect", "SAMPLE.ITEMS.OBJECT__" + std::to_string(I));
  const int32_t SavesBefore = Saves();
  EXPECT_EQ(Ask(Alice, "deleteitem", std::move(Pairs)),
            "{\"success\": true, \"data\": [], \"errormsg\": \"\"}");
  F.Processor.WaitForDeletions();
  // Removed once no deletion runs, as the hook refers to locals of this test; Walk is called
  // directly from here on.
  F.Bus.OnPost = nullptr;
  // 18 paths and the two extra posts make 20, so the item that could not be deleted has its
  // progress post as well.
  EXPECT_EQ(Walks, Before - 2 + 2) << "one walk per progress post, 0 and the final 100 included";
  Walk();
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"first", "third", Names.back()}));
  EXPECT_EQ(Saves(), SavesBefore + 1);
  // The list is numbered afresh at the end: third moved from 2 to 1 and is found by both position
  // and name, and with three items left OBJECT__3 finds nothing.
  EXPECT_EQ(Config().FindObject("SAMPLE.ITEMS.OBJECT__1"), Items.GetItem(1));
  EXPECT_EQ(Config().FindObject("SAMPLE.ITEMS.THIRD"), Items.GetItem(1));
  EXPECT_EQ(Config().FindObject("SAMPLE.ITEMS.OBJECT__3"), nullptr);
  EXPECT_EQ(Items.GetItem(2)->GetObjectPath(), "SAMPLE.ITEMS.OBJECT__2");
  EXPECT_EQ(BusCalls("changed"), (std::vector<std::string>{"changed SAMPLE.ITEMS"}));
}

TEST_F(TItemChangesTest, AnItemTheUserMayNotDeleteIsNamedAndTheOthersGo)
{
  // Out of order, so a deletion by index would take the wrong item.
  EXPECT_EQ(Ask(Alice, "deleteitem",
                {{"inspect", "SAMPLE.ITEMS.OBJECT__2"}, {"inspect", "SAMPLE.ITEMS.OBJECT__0"}}),
            "{\"success\": true, \"data\": [], \"errormsg\": \"\"}");
  F.Processor.WaitForDeletions();
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"second", "third"}));
  // The reply said success because the request was accepted; what could not be deleted is named in
  // this last post instead of the count.
  EXPECT_EQ(
      BusCalls("post SAMPLE.ITEMS \"delprogressdone\"").back(),
      "post SAMPLE.ITEMS \"delprogressdone\": \"You do not have the required permissions to delete the item "
      "third. \"");
}

TEST_F(TItemChangesTest, DeleteRefusals)
{
  {
    // The first deletion is held in its start pause until the second has been
    // refused: a deletion that finished first would let the second through.
    std::promise<void> Release;
    const std::shared_future<void> Released = Release.get_future().share();
    DeletionClock.OnSleep = [Released] { Released.wait(); };
    // The pointer serves as a guard: its deleter releases the deletion when the block ends, also
    // if something throws, so WaitForDeletions below is not left waiting on the hook. It gets the
    // address of Release because a deleter is not called for null.
    const auto ReleaseOnExit = [&Release](void*) { Release.set_value(); };
    const std::unique_ptr<void, decltype(ReleaseOnExit)> Held(&Release, ReleaseOnExit);
    EXPECT_EQ(Ask(Alice, "deleteitem", {{"inspect", "SAMPLE.ITEMS.OBJECT__0"}}).find("\"success\": true"),
              1u);
    // One deletion per list at a time.
    EXPECT_EQ(
        Ask(Alice, "deleteitem", {{"inspect", "SAMPLE.ITEMS.OBJECT__1"}}),
        "{\"success\": false, \"data\": [], \"errormsg\": \"Items of this list are being deleted already; "
        "try again when that has finished\"}");
  }
  F.Processor.WaitForDeletions();
  DeletionClock.OnSleep = nullptr;
  EXPECT_EQ(
      Ask(Bob, "deleteitem", {{"inspect", "SAMPLE.ITEMS.OBJECT__0"}}),
      "{\"success\": false, \"data\": [], \"errormsg\": \"You do not have the required permissions to delete "
      "items here\"}");
  EXPECT_EQ(Ask(Alice, "deleteitem", {{"inspect", "SAMPLE.TITLE"}}),
            "{\"success\": false, \"data\": [], \"errormsg\": \"Internal error\"}");
  // Only the first request deleted anything; the one refused while it ran did not take effect
  // later.
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"second", "third"}));
}

TEST_F(TItemChangesTest, TheMultipleFormMarksDifferingValues)
{
  // Gives second the address that first has, so ADDRESS becomes a property on which both agree.
  Config().SetValue("SAMPLE.ITEMS.SECOND.ADDRESS", "10.0.0.1");
  const TLiteral Form = test::ExpectLiteral(
      Ask(Alice, "multieditors", {{"inspect", "SAMPLE.ITEMS.FIRST"}, {"inspect", "SAMPLE.ITEMS.SECOND"}}));
  ASSERT_EQ(Form["success"].Text, "true");
  ASSERT_EQ(Form["data"].Items.size(), 3u);
  EXPECT_EQ(Form["data"].Items[0]["xtype"].Text, "label");
  EXPECT_EQ(Form["data"].Items[1]["title"].Text, "Properties");
  EXPECT_EQ(Form["data"].Items[2]["title"].Text, "Permissions");
  std::vector<std::string> Mixed;
  for (const TLiteral& Field : Form["data"].Items[1]["items"].Items)
  {
    // A field whose values differ carries this class and an empty value, so that neither object's
    // value looks shared.
    if (Field["cls"].Text == "v-form-mixed")
    {
      Mixed.push_back(Field["name"].Text);
      EXPECT_EQ(Field["value"].Text, "");
    }
    else if (Field["name"].Text == "ADDRESS")
    {
      EXPECT_EQ(Field["value"].Text, "10.0.0.1");
    }
  }
  // The names differ too where an item shows its name.
  EXPECT_NE(std::find(Mixed.begin(), Mixed.end(), "WEIGHT"), Mixed.end());
  EXPECT_NE(std::find(Mixed.begin(), Mixed.end(), "FACILITY"), Mixed.end());
  EXPECT_EQ(std::find(Mixed.begin(), Mixed.end(), "ADDRESS"), Mixed.end());

  // One path: the same shape, nothing mixed.
  const std::string Single = Ask(Alice, "multieditors", {{"inspect", "SAMPLE.ITEMS.FIRST"}});
  EXPECT_EQ(Single.find("v-form-mixed"), std::string::npos);
}

TEST_F(TItemChangesTest, TheMultipleFormNeedsTheRightsOfEveryPath)
{
  const TPairs Both{{"inspect", "SAMPLE.ITEMS.FIRST"}, {"inspect", "SAMPLE.ITEMS.THIRD"}};
  EXPECT_NE(Ask(Alice, "multieditors", Both).find("permissions to edit one or more"), std::string::npos);
  // Bob may read first but not write it, and is told so with another text than alice gets.
  EXPECT_NE(
      Ask(Bob, "multieditors", {{"inspect", "SAMPLE.ITEMS.FIRST"}}).find("permissions to change one or more"),
      std::string::npos);
  // "tool" tests the read right of every path, not only the first one's.
  EXPECT_NE(Ask(Alice, "tool", Both).find("You do not have the permissions to view"), std::string::npos);
  // A reader's form is read-only everywhere but the combo boxes.
  const std::string Form =
      Ask(Bob, "tool", {{"inspect", "SAMPLE.ITEMS.FIRST"}, {"inspect", "SAMPLE.ITEMS.SECOND"}});
  // The tool action gives bob a form where multieditors refused him, as it asks for the read right
  // and marks fields read-only.
  EXPECT_NE(Form.find("readOnly: true,"), std::string::npos);
  EXPECT_NE(Form.find("Multiple objects"), std::string::npos);
}

} // namespace
} // namespace corvalin
