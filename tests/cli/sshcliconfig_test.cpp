// The SSH command line session over a channel without SSH underneath: the
// test delivers keystrokes as the connection's thread would and reads what
// the session wrote into the channel.
#include "cli/sshcliconfig.h"

#include "tests/cli/clifixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{
namespace
{

class TSSHSessionTest : public TCLIFixture, public ::testing::Test
{
public:
  std::unique_ptr<TSSHCLIConfigThread> NewSession(const std::string& Command,
                                                  TSSHCLIColorSchemes Scheme = csPlain,
                                                  const std::string& User = "root")
  {
    Channel = std::make_shared<TSSHChannel>(1, nullptr);
    auto Session =
        std::make_unique<TSSHCLIConfigThread>(*Config, Admin(), Channel, "gw1", "peer", User, Command);
    Session->ApplyColorScheme(Scheme);
    Session->SetPollMs(20);
    return Session;
  }

  // What the session wrote until Expected showed up (or 5 s passed).
  std::string ReadUntil(const std::string& Expected)
  {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Output.find(Expected) == std::string::npos && std::chrono::steady_clock::now() < Deadline)
    {
      std::string Piece;
      if (Channel->TakeOutput(Piece, 1 << 20))
        Output += Piece;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string All;
    All.swap(Output);
    return All;
  }

  bool WaitClosed()
  {
    int32_t Status = -1;
    for (int I = 0; I < 2500; ++I)
    {
      std::string Piece;
      if (Channel->TakeOutput(Piece, 1 << 20))
        Output += Piece;
      if (Channel->PendingOutput() == 0 && Channel->CloseRequested(Status))
        return Status == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::shared_ptr<TSSHChannel> Channel;
  std::string Output;
};

TEST_F(TSSHSessionTest, ExecRunsItsLinesWithoutPromptAndClosesTheChannel)
{
  auto Session = NewSession("pwd\r\nUSER root\nshow VALUES.NAME");
  EXPECT_FALSE(Session->Interactive());
  Session->Start();
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(Output, "OK 0 lines following; Current path is \r\n"
                    "ERROR 104 You are already logged in\r\n"
                    "OK 1 line following; Showing value\r\nalpha\r\n");
}

TEST_F(TSSHSessionTest, PlainRepliesAreThoseOfTheSocketTransportAndThePromptFollows)
{
  auto Session = NewSession("");
  Session->Start();
  EXPECT_EQ(ReadUntil("]# "), "[root@gw1]# ");
  Channel->Deliver("cd VALUES\r");
  EXPECT_EQ(ReadUntil("VALUES]# "),
            "cd VALUES\r\nOK 0 lines following; New path is VALUES\r\n[root@gw1 VALUES]# ");
  Channel->Deliver("show lines\r");
  EXPECT_EQ(ReadUntil("]# "),
            "show lines\r\nOK 0 lines following; Showing multiline value\r\n[root@gw1 VALUES]# ");
  Channel->Deliver("exit\r");
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(Output, "exit\r\nOK 0 lines following; Good bye\r\n");
}

// A private key pasted in one piece behind its SETLINES: the session shows
// the command and a line end for each of the key's lines, never the key.
TEST_F(TSSHSessionTest, ASecretsLinesAreNotEchoed)
{
  Values().MetaData().FindProperty("Secret")->MaxValue = 65536;
  auto Session = NewSession("");
  Session->Start();
  EXPECT_EQ(ReadUntil("]# "), "[root@gw1]# ");
  Channel->Deliver("setlines values.secret 3\r-----BEGIN PRIVATE KEY-----\rMIIEvQ-key-body\r"
                   "-----END PRIVATE KEY-----\rshow values.name\r");
  const std::string Shown = ReadUntil("alpha\r\n[root@gw1]# ");
  EXPECT_EQ(Shown, "setlines values.secret 3\r\n\r\n\r\n\r\nOK 0 lines following; Property value set\r\n"
                   "[root@gw1]# show values.name\r\nOK 1 line following; Showing value\r\nalpha\r\n"
                   "[root@gw1]# ");
  Channel->Deliver("exit\r");
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(Values().FSecret, "-----BEGIN PRIVATE KEY-----\nMIIEvQ-key-body\n-----END PRIVATE KEY-----\n");
}

TEST_F(TSSHSessionTest, ColourSchemesFrameTheReplies)
{
  struct TCase
  {
    TSSHCLIColorSchemes Scheme;
    std::string Prompt;
    std::string Error;
    std::string Value;
  };
  const TCase Cases[] = {
      {csBright, "[\x1b[1mroot@gw1\x1b[0m]# ", "ERROR 130 \x1b[1m\x1b[31mThis command is unknown\x1b[0m\r\n",
       "OK 1 line following; \x1b[1m\x1b[32mShowing value\x1b[0m\r\n\x1b[1malpha\x1b[0m\r\n"},
      {csDefault, "[\x1b[1mroot@gw1\x1b[0m]# ", "ERROR 130 \x1b[1m\x1b[31mThis command is unknown\x1b[0m\r\n",
       "OK 1 line following; \x1b[1m\x1b[32mShowing value\x1b[0m\r\n\x1b[1malpha\x1b[0m\r\n"},
      {csMono, "[\x1b[1mroot@gw1\x1b[0m]# ", "ERROR 130 \x1b[1mThis command is unknown\x1b[0m\r\n",
       "OK 1 line following; \x1b[1mShowing value\x1b[0m\r\n\x1b[1malpha\x1b[0m\r\n"},
      {csDark, "[\x1b[1mroot@gw1\x1b[0m]# ", "ERROR 130 \x1b[31mThis command is unknown\x1b[0m\r\n",
       "OK 1 line following; \x1b[32mShowing value\x1b[0m\r\n\x1b[1malpha\x1b[0m\r\n"},
  };
  for (const TCase& Case : Cases)
  {
    auto Session = NewSession("", Case.Scheme);
    Session->Start();
    EXPECT_EQ(ReadUntil("]# "), Case.Prompt) << Case.Scheme;
    Channel->Deliver("bogus\r");
    EXPECT_EQ(ReadUntil("]# "), "bogus\r\n" + Case.Error + Case.Prompt) << Case.Scheme;
    Channel->Deliver("show values.name\r");
    EXPECT_EQ(ReadUntil("]# "), "show values.name\r\n" + Case.Value + Case.Prompt) << Case.Scheme;
    Channel->MarkClosed();
    Session.reset();
  }
}

TEST_F(TSSHSessionTest, SeveralLinesOfAValueAreSentAsLines)
{
  Values().FLines.Add("one");
  Values().FLines.Add("two");
  auto Session = NewSession("show values.lines", csBright);
  Session->Start();
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(Output,
            "OK 2 lines following; \x1b[1m\x1b[32mShowing multiline value\x1b[0m\r\n\x1b[0mone\r\ntwo\r\n"
            "\x1b[1m");
}

TEST_F(TSSHSessionTest, IdleSessionEndsWithError120AndKeystrokesAreNoActivity)
{
  auto Session = NewSession("");
  Session->SetPollMs(1);
  Session->Start();
  ReadUntil("]# ");
  Channel->Deliver("typing without enter");
  ASSERT_TRUE(WaitClosed());
  EXPECT_NE(Output.find("ERROR 120 Timeout after inactivity\r\n"), std::string::npos) << Output;
}

TEST_F(TSSHSessionTest, ClosedChannelEndsTheSession)
{
  auto Session = NewSession("");
  Session->SetPollMs(1000);
  Session->Start();
  ReadUntil("]# ");
  const auto Started = std::chrono::steady_clock::now();
  Channel->MarkClosed();
  while (!Session->Finished() && std::chrono::steady_clock::now() - Started < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(Session->Finished());
}

TEST_F(TSSHSessionTest, CtrlCIsSeenByIsInterrupted)
{
  auto Session = NewSession("");
  Channel->Deliver("abc\x03");
  EXPECT_TRUE(Session->IsInterrupted());
  EXPECT_FALSE(Session->IsInterrupted());
  auto Exec = NewSession("pwd");
  Channel->Deliver("\x03");
  EXPECT_TRUE(Exec->IsInterrupted());
}

// Tab presses on a line: each step's line and cursor.
struct TTabCase
{
  std::string Line;
  int32_t Cursor;
  std::vector<std::string> Keys; // "tab" or "back"
  std::vector<std::string> Lines;
  int32_t FinalCursor;
};

TEST_F(TSSHSessionTest, CompletionCyclesCommandWordsAndArguments)
{
  auto Session = NewSession("");
  std::vector<std::string> Listing;
  {
    TStringList Dump;
    Config->DumpObject("", dkActions | dkProperties | dkChildren, "", "root", true, &Dump);
    Listing = Dump.ToVector();
  }
  ASSERT_FALSE(Listing.empty());
  const TTabCase Cases[] = {
      {"li", 3, {"tab", "tab"}, {"LIST", "LIST"}, 5},
      {"LI", 3, {"tab"}, {"LIST"}, 5},
      {"s", 2, {"tab", "tab", "tab", "tab"}, {"SET", "SETLINES", "SHOW", "SET"}, 4},
      {"s", 2, {"tab", "back"}, {"SET", "SHOW"}, 5},
      {"cd", 3, {"tab"}, {"DESCRIBE"}, 9},
      {"", 1, {"tab", "tab"}, {"CD", "DESCRIBE"}, 9},
      {"user", 5, {"tab"}, {"user"}, 5},
      // Captions in quotes sort before names.
      {"show ex x", 8, {"tab", "tab"}, {"show \"Example\" x", "show EXAMPLE x"}, 13},
      {"pwd ", 5, {"tab"}, {"pwd "}, 5},
      {"cd \"a", 6, {"tab"}, {"cd \"a"}, 6},
  };
  for (const TTabCase& Case : Cases)
  {
    std::string Line = Case.Line;
    std::string Prefix;
    int32_t Cursor = Case.Cursor;
    bool Continuing = false;
    for (size_t I = 0; I < Case.Keys.size(); ++I)
    {
      Session->Complete(Line, Prefix, Cursor, Continuing, Case.Keys[I] == "back");
      Continuing = true;
      EXPECT_EQ(Line, Case.Lines[I]) << Case.Line << " step " << I;
    }
    EXPECT_EQ(Cursor, Case.FinalCursor) << Case.Line;
  }
  // cd and a blank takes the first entry of the current object.
  std::string Line = "cd ";
  std::string Prefix;
  int32_t Cursor = 4;
  Session->Complete(Line, Prefix, Cursor, false, false);
  std::vector<std::string> Sorted = Session->CompletionCandidates();
  ASSERT_FALSE(Sorted.empty());
  EXPECT_EQ(Line, "cd " + Sorted[0]);
}

TEST_F(TSSHSessionTest, TabCompletesWhatIsTypedOnTheChannel)
{
  auto Session = NewSession("");
  Session->Start();
  ReadUntil("]# ");
  Channel->Deliver("li\t");
  EXPECT_EQ(ReadUntil("LIST"), "li\x1b[2D\x1b[2PLIST");
  Channel->Deliver("\x1b[A");
  Channel->Deliver("\r");
  EXPECT_NE(ReadUntil("]# ").find("OK "), std::string::npos);
}

} // namespace
} // namespace corvalin::test
