#include "cli/cliconfig.h"

#include "tests/cli/clifixture.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

const std::string Welcome = "OK 3 lines following; Welcome\r\n"
                            "Welcome to the Corvalin CLI\r\n"
                            "This system requires authentication. Use the user and password commands to\r\n"
                            "log in. Type help to get a list of available commands.\r\n";

std::string Ok0(const std::string& Message)
{
  return "OK 0 lines following; " + Message + "\r\n";
}
std::string Ok1(const std::string& Message, const std::string& Value)
{
  return "OK 1 line following; " + Message + "\r\n" + Value + "\r\n";
}
std::string Lines(const std::string& Message, const std::vector<std::string>& Lines)
{
  std::string Text = "OK " + std::to_string(Lines.size()) + " lines following; " + Message + "\r\n";
  for (const std::string& Line : Lines)
    Text += Line + "\r\n";
  return Text;
}
std::string Error(int32_t Code)
{
  return "ERROR " + std::to_string(Code) + " " + GetCLIResultText(Code) + "\r\n";
}

struct TExchange
{
  std::string Line;
  std::string Reply;
};

class CLIConfigTest : public TSessionFixture, public ::testing::Test
{
protected:
  void Expect(const std::vector<TExchange>& Exchanges)
  {
    for (const TExchange& Exchange : Exchanges)
      EXPECT_EQ(Command(Exchange.Line), Exchange.Reply) << Exchange.Line;
  }
};

TEST_F(CLIConfigTest, SessionWelcomesLogsInAndSaysGoodBye)
{
  for (const char* Line : {"USER root", "PASSWORD root-pw", "EXIT"})
    Session->Script(std::string(Line));
  Session->RunSession();
  EXPECT_EQ(Received(), Welcome + Ok0("User name accepted") + Ok0("Password accepted") + Ok0("Good bye"));
  EXPECT_TRUE(Session->ExitRequested());
  EXPECT_FALSE(Admin().GetUsers()->FindUser("root")->GetLastLogin().empty());
}

TEST_F(CLIConfigTest, LoginStatesAnswerEveryCommandAsTheirTableSays)
{
  Expect({
      {"EXIT", Error(100)},
      {"NOP", Error(100)},
      {"", Error(100)},
      {"LIST", Error(100)},
      {"PASSWORD root-pw", Error(102)},
      {"USER", Error(102)},
      {"USER  root", Error(101)},
      {"user root", Ok0("User name accepted")},
      {"USER nobody", Error(101)},
      {"SHOW VALUES.NAME", Error(100)},
      {"password root-pw", Ok0("Password accepted")},
      {"USER root", Error(104)},
      {"PASSWORD root-pw", Error(104)},
      {"", Ok0("Idle time reset")},
      {"nop", Ok0("Idle time reset")},
      {"FROB", Error(130)},
  });
}

TEST_F(CLIConfigTest, HelpListsSeventeenCommandsInEveryState)
{
  const std::string Reply = Command("help");
  EXPECT_EQ(Reply.rfind("OK 17 lines following; Available commands\r\nUSER <VALUE> - Set username", 0), 0u)
      << Reply;
  EXPECT_NE(Reply.find("\r\nEXIT - Exits the session\r\n"), std::string::npos);
  Login("root");
  EXPECT_EQ(Command("HELP"), Reply);
}

TEST_F(CLIConfigTest, RefusedLoginsAreDelayedBoundedAndNeverLogTheirPassword)
{
  TCaptureLog Log;
  Command("USER alice");
  EXPECT_EQ(Command("PASSWORD wrong-secret"), Error(103));
  EXPECT_EQ(Command("PASSWORD"), Error(103));
  EXPECT_EQ(Session->LoginState(), 1);
  EXPECT_FALSE(Session->ExitRequested());
  EXPECT_EQ(Command("USER mallory"), Error(101));
  EXPECT_EQ(Delays, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(Session->ExitRequested()) << "the third refusal ends the session";
  EXPECT_TRUE(Log.Contains("Wrong password for user alice"));
  for (const std::string& Line : Log.Messages())
    EXPECT_EQ(Line.find("wrong-secret"), std::string::npos) << Line;
}

TEST_F(CLIConfigTest, PasswordIsCheckedAgainstTheNameAcceptedLast)
{
  Expect({{"USER bob", Ok0("User name accepted")},
          {"USER nobody", Error(101)},
          {"PASSWORD alice-pw", Error(103)},
          {"PASSWORD bob-pw", Ok0("Password accepted")}});
  EXPECT_EQ(Session->UserName(), "bob");
}

TEST_F(CLIConfigTest, TheAccountIsNamedAsStoredWhateverTheLetterCase)
{
  Command("USER ALICE");
  EXPECT_EQ(Command("PASSWORD alice-pw"), Ok0("Password accepted"));
  EXPECT_EQ(Session->UserName(), "alice");
  EXPECT_EQ(Command("SET VALUES.NAME beta"), Ok0("Property value set"));
}

TEST_F(CLIConfigTest, ChangesAndPrintsThePathWithReadRights)
{
  Login("root");
  Expect({
      {"PWD", Ok0("Current path is ")},
      {"CD values", Ok0("New path is values")},
      {"PWD", Ok0("Current path is values")},
      {"CD NAME", Error(140)},
      {"CD NOSUCH", Error(140)},
      {"CD ..", Ok0("New path is ")},
      {"CD EXAMPLE.SERVERS", Ok0("New path is EXAMPLE.SERVERS")},
      {"CD ..", Ok0("New path is EXAMPLE")},
      {"CD VALUES", Ok0("New path is VALUES")},
  });
}

TEST_F(CLIConfigTest, UsersWithoutReadRightsSeeNothing)
{
  Login("carol");
  Expect({{"CD VALUES", Error(110)},
          {"LIST VALUES", Error(110)},
          {"SHOW VALUES.NAME", Error(110)},
          {"VALUES VALUES.LEVEL", Error(110)},
          {"MIN VALUES.COUNT", Error(110)},
          {"DESCRIBE VALUES.NAME", Error(110)},
          {"SET VALUES.NAME x", Error(111)},
          {"EXECUTE VALUES.RESET", Error(111)},
          {"TOOL VALUES.PING", Error(110)}});
  EXPECT_EQ(Values().FName, "alpha");
  EXPECT_EQ(Values().ResetCount, 0);
  EXPECT_TRUE(Session->ToolRuns.empty());
}

TEST_F(CLIConfigTest, ReadersReadButCannotChange)
{
  Login("bob");
  Expect({{"SHOW VALUES.NAME", Ok1("Showing value", "alpha")},
          {"SET VALUES.NAME beta", Error(111)},
          {"SETLINES VALUES.LINES 0", Error(111)},
          {"EXECUTE VALUES.RENAME beta", Error(111)}});
  EXPECT_EQ(Values().FName, "alpha");
  EXPECT_EQ(Storage.Saves, 0);
}

TEST_F(CLIConfigTest, ShowsEveryKindOfValueButPasswords)
{
  Values().FLines.Add("one");
  Values().FLines.Add("two");
  Values().FNotes = "first\r\nsecond\n";
  Login("alice");
  Command("CD VALUES");
  Expect({
      {"SHOW NAME", Ok1("Showing value", "alpha")},
      {"SHOW ADDRESS", Ok1("Showing value", "10.0.0.1")},
      {"SHOW COUNT", Ok1("Showing value", "5")},
      {"SHOW RATIO", Ok1("Showing value", "1.5")},
      {"SHOW ENABLED", Ok1("Showing value", "True")},
      {"SHOW LEVEL", Ok1("Showing value", "High")},
      {"SHOW FIXED", Ok1("Showing value", "7")},
      {"SHOW NOTES", Lines("Showing multiline value", {"first", "second"})},
      {"SHOW LINES", Lines("Showing multiline value", {"one", "two"})},
      {"SHOW CHOICE", Ok0("Showing value")},
      {"SHOW SECRET", Error(110)},
      {"SHOW HIDDEN", Error(146)},
      {"SHOW RESET", Error(146)},
      {"SHOW NOSUCH", Error(141)},
      {"SHOW ..", Error(141)},
  });
  Values().FName.clear();
  EXPECT_EQ(Command("SHOW NAME"), Ok0("Showing value"));
}

TEST_F(CLIConfigTest, ShowsAllowedValuesAndLimits)
{
  Login("root");
  Command("CD VALUES");
  Expect({
      {"VALUES LEVEL", Lines("Showing allowed values", {"Low", "High", "Very High"})},
      {"VALUES ENABLED", Lines("Showing allowed values", {"True", "False"})},
      {"VALUES CHOICE", Lines("Showing allowed values", {"first", "second"})},
      {"VALUES NAME", Error(150)},
      {"VALUES NOSUCH", Error(141)},
      {"MIN COUNT", Ok1("Showing minimum value", "1")},
      {"MAX COUNT", Ok1("Showing maximum value", "65535")},
      {"MIN RATIO", Ok1("Showing minimum value", "0.5")},
      {"MAX RATIO", Ok1("Showing maximum value", "2.25")},
      {"MIN ADDRESS", Ok1("Showing minimum value", "0")},
      {"MIN HIDDEN", Error(171)},
      {"MAX HIDDEN", Ok1("Showing maximum value", "0")},
      {"MIN ..", Error(170)},
      {"MAX ..", Error(175)},
      {"MIN NOSUCH", Error(141)},
      {"DESCRIBE NAME", Ok1("Description follows", "The name. Second line.")},
      {"DESCRIBE", Ok1("Description follows", "Values of every kind.")},
  });
}

TEST_F(CLIConfigTest, SetsValuesThroughTheirSettersAndSaves)
{
  Login("alice");
  Command("CD VALUES");
  Expect({
      {"SET NAME beta", Ok0("Property value set")},
      {"SET COUNT 42", Ok0("Property value set")},
      {"SET LEVEL Very_High", Ok0("Property value set")},
      {"SET ENABLED false", Ok0("Property value set")},
      {"SET ADDRESS 10.1.2.3", Ok0("Property value set")},
      {"SET SECRET new-secret", Ok0("Property value set")},
      {"SET FIXED 1", Error(161)},
      {"SET HIDDEN x", Error(161)},
      {"SET NOSUCH x", Error(141)},
  });
  EXPECT_EQ(Values().FName, "beta");
  EXPECT_EQ(Values().FCount, 42);
  EXPECT_EQ(Values().FLevel, clVery_High);
  EXPECT_FALSE(Values().FEnabled);
  EXPECT_EQ(Values().FAddress, "10.1.2.3");
  EXPECT_EQ(Values().FSecret, "new-secret");
  EXPECT_EQ(Values().FFixed, 7);
  EXPECT_EQ(Values().FHidden, "invisible");
  EXPECT_GE(Storage.Saves, 6);
}

TEST_F(CLIConfigTest, RefusesIllegalBooleansAndPasswords)
{
  Login("alice");
  Command("CD VALUES");
  Expect({
      {"SET ENABLED maybe", Error(163)},
      {"SET ENABLED", Error(163)},
      {"SET SECRET", Error(163)},
      {"SET SECRET a<b", Error(163)},
      {"SET ENABLED 0", Ok0("Property value set")},
  });
  EXPECT_FALSE(Values().FEnabled);
  EXPECT_EQ(Values().FSecret, "hush");
}

TEST_F(CLIConfigTest, RefusesTextsThatAreNoAddressOfTheirType)
{
  Login("alice");
  Command("CD VALUES");
  const size_t SavesBefore = size_t(Storage.Saves);
  const std::string Illegal =
      "ERROR 163 " + GetCLIResultText(163) + " The value of VALUES.ADDRESS is not an IPv4 address: ";
  Expect({
      {"SET ADDRESS not an address", Illegal + "not an address\r\n"},
      {"SET ADDRESS 10.0.0.300", Illegal + "10.0.0.300\r\n"},
      {"SET ADDRESS -oProxyCommand=x", Illegal + "-oProxyCommand=x\r\n"},
  });
  EXPECT_EQ(Values().FAddress, "10.0.0.1");
  EXPECT_EQ(size_t(Storage.Saves), SavesBefore);
  Expect({{"SET ADDRESS 10.0.0.9", Ok0("Property value set")}});
  EXPECT_EQ(Values().FAddress, "10.0.0.9");
}

TEST_F(CLIConfigTest, ValuesOfSeveralWordsAreJoinedAgain)
{
  Login("root");
  Command("SET VALUES.NAME two   words");
  EXPECT_EQ(Values().FName, "two words");
  Command("SET VALUES.NAME \"quoted text\"");
  EXPECT_EQ(Values().FName, "\"quoted text\"");
}

TEST_F(CLIConfigTest, ExecutesFunctionsOnly)
{
  Login("alice");
  Expect({
      {"EXECUTE VALUES.RESET", Ok0("Function executed")},
      {"EXECUTE VALUES.RENAME gamma", Ok0("Function executed")},
      {"EXECUTE VALUES.NAME x", Error(142)},
      {"EXECUTE VALUES.NOSUCH", Error(142)},
  });
  EXPECT_EQ(Values().ResetCount, 1) << "an empty value of a Boolean function is True";
  EXPECT_EQ(Values().FName, "gamma");
}

TEST_F(CLIConfigTest, SetLinesReadsTheAnnouncedLines)
{
  Login("alice");
  Command("CD VALUES");
  Send("  one  \r\ntwo\n\n");
  EXPECT_EQ(Command("SETLINES LINES 3"), Ok0("Property value set"));
  EXPECT_EQ(Values().FLines.ToVector(), (std::vector<std::string>{"one", "two", ""}));
  Send("a\nb\n");
  EXPECT_EQ(Command("SETLINES NOTES 2"), Ok0("Property value set"));
  EXPECT_EQ(Values().FNotes, "a\nb\n");
  const int32_t Saves = Storage.Saves;
  Expect({
      {"SETLINES LINES", Ok0("Property value cleared")},
      {"SETLINES NOTES x", Ok0("Property value cleared")},
      {"SETLINES LINES -1", Error(132)},
      {"SETLINES LINES 100000", Error(132)},
      {"SETLINES NAME 1", Error(141)},
  });
  EXPECT_EQ(Values().FLines.GetCount(), 0);
  EXPECT_EQ(Values().FNotes, "");
  EXPECT_GT(Storage.Saves, Saves);
}

// A private key is a password property that spans lines: SETLINES takes it
// and neither the reply nor the log shows it. A password of a password's
// length stays single-line, and the lines announced for it run as no
// commands.
TEST_F(CLIConfigTest, SetLinesTakesAMultiLineSecretWithoutShowingIt)
{
  TCaptureLog Log;
  Login("alice");
  Command("CD VALUES");
  Send("line-one\nSET NAME hacked\n");
  EXPECT_EQ(Command("SETLINES SECRET 2"), Error(141));
  EXPECT_EQ(Values().FSecret, "hush");
  EXPECT_EQ(Values().FName, "alpha");

  Values().MetaData().FindProperty("Secret")->MaxValue = 65536;
  Send("-----BEGIN PRIVATE KEY-----\nMIIEvQ-key-body\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(Command("SETLINES SECRET 3"), Ok0("Property value set"));
  EXPECT_EQ(Values().FSecret, "-----BEGIN PRIVATE KEY-----\nMIIEvQ-key-body\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(Command("SHOW SECRET"), Error(110));
  Send("x\n");
  EXPECT_EQ(Command("SETLINES SECRET 1"), Ok0("Property value set"));
  EXPECT_EQ(Values().FSecret, "x\n");
  for (const std::string& Line : Log.Messages())
  {
    EXPECT_EQ(std::string::npos, Line.find("key-body")) << Line;
    EXPECT_EQ(std::string::npos, Line.find("line-one")) << Line;
  }
}

TEST_F(CLIConfigTest, SetLinesGivesUpAfterTooManyEmptyReads)
{
  Login("alice");
  Session->Script(std::string("only one"));
  for (uint32_t I = 0; I <= TCLIConfigThread::ReadLinesLimit; ++I)
    Session->Script(std::nullopt);
  EXPECT_EQ(Command("SETLINES VALUES.LINES 2"), Error(132));
  EXPECT_EQ(Values().FLines.GetCount(), 0);
  EXPECT_FALSE(Session->Scripted());
}

TEST_F(CLIConfigTest, ListsFunctionsPropertiesObjectsAndTools)
{
  Login("root");
  Command("CD VALUES");
  EXPECT_EQ(Command("LIST"), Lines("Listing", {
                                                  "RESET Function \"Reset counters\"",
                                                  "RENAME Function \"Rename\"",
                                                  "NAME String \"Name\" alpha",
                                                  "ADDRESS IPV4 \"Address\" 10.0.0.1",
                                                  "COUNT Integer \"Count\" 5",
                                                  "RATIO Float \"Ratio\" 1.5",
                                                  "ENABLED Boolean \"Enabled\" True",
                                                  "LEVEL Enumeration \"Level\" High",
                                                  "SECRET Password \"Secret\"",
                                                  "NOTES Stringlist \"Notes\"",
                                                  "LINES Stringlist \"Lines\"",
                                                  "CHOICE Enumeration \"Choice\" ",
                                                  "FIXED Integer \"Fixed\" 7",
                                                  "PING Tool \"Ping tool\"",
                                              }));
  Expect({
      {"LIST NAME", Error(145)},
      {"LIST NOSUCH", Error(140)},
      {"LIST LINES", Lines("Listing", {})},
  });
}

TEST_F(CLIConfigTest, ListsOnlyTheChildrenAUserMayRead)
{
  Login("bob");
  const std::string Listing = Command("LIST");
  EXPECT_NE(Listing.find("\r\nEXAMPLE Object \"Example\"\r\n"), std::string::npos) << Listing;
  EXPECT_NE(Listing.find("\r\nVALUES Object \"Values\"\r\n"), std::string::npos) << Listing;
  EXPECT_EQ(Listing.find("ADMINRIGHTS"), std::string::npos) << Listing;
  EXPECT_EQ(Listing.find("ADMINGROUPS"), std::string::npos) << Listing;
  const std::string Example = Command("LIST EXAMPLE");
  EXPECT_EQ(Example.find("Function"), std::string::npos) << "bob may not write: " << Example;
  EXPECT_EQ(Example.find("SERVERS"), std::string::npos) << "the list keeps its own groups: " << Example;
}

TEST_F(CLIConfigTest, RootListsEveryChild)
{
  Login("root");
  const std::string Example = Command("LIST EXAMPLE");
  EXPECT_NE(Example.find("\r\nAPPLYSETTINGS Function \"Apply\"\r\n"), std::string::npos) << Example;
  EXPECT_NE(Example.find("\r\nSERVERS Object \"Log servers\"\r\n"), std::string::npos) << Example;
  EXPECT_NE(Command("LIST").find("\r\nADMINRIGHTS Object \"Administration\"\r\n"), std::string::npos);
}

TEST_F(CLIConfigTest, PasswordsNeverShowTheirValue)
{
  Login("root");
  EXPECT_EQ(Command("SHOW ADMINRIGHTS.USERS.ALICE.PASSWORD"), Error(110));
  const std::string Listing = Command("LIST ADMINRIGHTS.USERS.ALICE");
  EXPECT_EQ(Listing.find("$"), std::string::npos) << Listing;
  EXPECT_EQ(Command("SHOW VALUES.SECRET"), Error(110));
  EXPECT_EQ(Command("LIST VALUES").find("hush"), std::string::npos);
}

TEST_F(CLIConfigTest, ToolsRunByNameOnTheirObject)
{
  Login("alice");
  Command("CD VALUES");
  const std::string Reply = Command("TOOL ping -c 5 \"some host\"");
  ASSERT_EQ(Session->ToolRuns, (std::vector<std::string>{"ping", "values", "-c 5 \"some host\""}));
  ASSERT_EQ(Reply.size(),
            std::string("STREAM 0123456789AB is delimiter; Running ping\r\noutput\r\n").size() + 14);
  const std::string Delimiter = Reply.substr(7, 12);
  EXPECT_EQ(Reply, "STREAM " + Delimiter + " is delimiter; Running ping\r\noutput\r\n" + Delimiter + "\r\n");
  Expect({{"TOOL traceroute", Error(143)}, {"TOOL EXAMPLE.PING", Error(143)}});
}

TEST_F(CLIConfigTest, AFailingCommandIsLoggedAndAnsweredAndTheSessionGoesOn)
{
  TCaptureLog Log;
  Login("root");
  EXPECT_EQ(Command("TOOL VALUES.PING fail"), Error(133));
  EXPECT_TRUE(Log.Contains("Internal error while CLI executed line TOOL VALUES.PING fail"));
  EXPECT_EQ(Command("PWD"), Ok0("Current path is "));
}

TEST_F(CLIConfigTest, IdleSessionEndsAfterMoreThanThreeHundredEmptyReads)
{
  struct TCase
  {
    uint32_t EmptyReads;
    std::string Ending;
  };
  for (const TCase& Case : {TCase{300, Ok0("Good bye")}, TCase{301, Error(120)}})
  {
    TSessionFixture Fixture;
    Fixture.Session->Script(std::string("USER root"));
    Fixture.Session->Script(std::string("PASSWORD root-pw"));
    for (uint32_t I = 0; I < Case.EmptyReads; ++I)
      Fixture.Session->Script(std::nullopt);
    Fixture.Session->Script(std::string("EXIT"));
    Fixture.Session->RunSession();
    EXPECT_EQ(Fixture.Received(),
              Welcome + Ok0("User name accepted") + Ok0("Password accepted") + Case.Ending)
        << Case.EmptyReads;
  }
}

TEST(CLIValueLines, SplitAtEveryKindOfLineEnd)
{
  EXPECT_EQ(TCLIConfigThread::SplitValueLines("a\r\nb\rc\nd\r\n"),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(TCLIConfigThread::SplitValueLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(TCLIConfigThread::SplitValueLines("").empty());
}

} // namespace
} // namespace corvalin::test

namespace corvalin::test
{
namespace
{

TEST_F(CLIConfigTest, ChangesAreAnsweredWithWhatBecameOfThem)
{
  Login("alice");
  Command("CD CHECKS");
  const std::string Illegal = "ERROR 163 " + GetCLIResultText(163);
  Expect({
      {"SET GATEWAY 10.0.0.1", Ok0("Property value set")},
      {"SET GATEWAY notanip", Illegal + " The gateway must be an IPv4 address.\r\n"},
      {"SET MODE turbo", Illegal + "\r\n"},
      {"SET MODE fast", Ok0("Property value set")},
      // The value it has already is taken again.
      {"SET MODE fast", Ok0("Property value set")},
      {"SET CHANNELS 0", Ok0("Property value set")},
      {"SET CHANNELS 7", Illegal + " The value must lie between 0 and 6.\r\n"},
      {"SET CHANNELS -1", Illegal + " The value must lie between 0 and 6.\r\n"},
      {"SET TAGS green", Ok0("Property value set")},
      {"EXECUTE ADDTAG blue", Ok0("Function executed")},
      {"EXECUTE ADDTAG red", "ERROR 164 " + GetCLIResultText(164) + " A tag named red exists already.\r\n"},
  });
  EXPECT_EQ(Checks().FGateway, "10.0.0.1");
  EXPECT_EQ(Checks().FMode, "fast");
  EXPECT_EQ(Checks().FChannels, 0);
  EXPECT_EQ(Checks().FTags->ToVector(), (std::vector<std::string>{"green"}));
  // Values of the other kinds read back as they were asked for.
  Command("CD VALUES");
  Expect({
      {"SET ENABLED 1", Ok0("Property value set")},
      {"SET COUNT 0012", Ok0("Property value set")},
      {"SET COUNT 0", Illegal + " The value must lie between 1 and 65535.\r\n"},
      {"SET RATIO 3", Illegal + " The value must lie between 0.5 and 2.25.\r\n"},
  });
  EXPECT_EQ(Values().FCount, 12);
}

TEST_F(CLIConfigTest, AnInstructionThatReadsFalseIsDoneUnlessItLogsAnError)
{
  Login("alice");
  Command("CD CHECKS");
  const std::string Illegal = "ERROR 163 " + GetCLIResultText(163);
  Expect({
      {"SET APPLY True", Ok0("Property value set")},
      {"SET APPLY False", Ok0("Property value set")},
      {"SET APPLY maybe", Error(163)},
  });
  EXPECT_EQ(Checks().FApplies, 1);
  Checks().FApplyFails = true;
  EXPECT_EQ(Command("SET APPLY True"), Illegal + " The apply failed.\r\n");
  EXPECT_EQ(Checks().FApplies, 2);
  // A stored switch that stays off has refused, line or not.
  EXPECT_EQ(Command("SET GUARDED True"), Illegal + "\r\n");
}

TEST_F(CLIConfigTest, LinesOfARefusedSetLinesNeverRunAsCommands)
{
  Login("alice");
  // Announced to a property that takes no lines: both lines are taken and
  // dropped with the refusal.
  Session->Script(std::string("SET VALUES.NAME hacked"));
  Session->Script(std::string("EXIT"));
  EXPECT_EQ(Command("SETLINES VALUES.NAME 2"), Error(141));
  EXPECT_FALSE(Session->Scripted());
  EXPECT_FALSE(Session->ExitRequested());
  EXPECT_EQ(Values().FName, "alpha");
  // A string list of references is one LIST shows as "Stringlist": taken.
  Session->Script(std::string("red"));
  EXPECT_EQ(Command("SETLINES CHECKS.TAGS 1"), Ok0("Property value set"));
  EXPECT_EQ(Checks().FTags->ToVector(), (std::vector<std::string>{"red"}));
  // More lines than could be kept apart from the commands behind them: the
  // session ends rather than running them.
  EXPECT_EQ(Command("SETLINES VALUES.LINES 100000"), Error(132));
  EXPECT_TRUE(Session->ExitRequested());
}

} // namespace
} // namespace corvalin::test
