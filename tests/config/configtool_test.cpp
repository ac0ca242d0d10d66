/*
 * Tests the base class of the configuration tools and the list that offers them. A fake
 * configurator supplies objects and rights, and a fake socket records the output and can act as a
 * client that has gone away. The fixture builds a tool from parameters and a user name; the tests
 * then check its source object or let it run shell commands whose output goes line by line through
 * an optional filter to the socket. The socket's error state is what ends a command early.
 */
#include "config/configtool.h"
#include "config/configtoollist.h"
#include "config/examplesettings.h"
#include "config/stringlist.h"
#include "foundation/basictcpsocket.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <stdexcept>

namespace corvalin
{
namespace
{

TEST(TConfigToolList, NamesCompareWithLetterCase)
{
  TConfigToolList List;
  // The second "backup" is dropped and the first entry keeps its caption, while "Backup" counts as
  // another name. That leaves two tools, so the indexes -1 and 2 lie just outside the range.
  List.AddTool("backup", "Backup", "", true, false);
  List.AddTool("backup", "Second", "x=1", false, true);
  List.AddTool("Backup", "Upper", "", true, false);
  ASSERT_EQ(List.GetCount(), 2);
  EXPECT_EQ(List.FindTool("backup")->Caption, "Backup");
  EXPECT_EQ(List.GetTool(1)->Caption, "Upper");
  EXPECT_EQ(List.GetTool(-1), nullptr);
  EXPECT_EQ(List.GetTool(2), nullptr);
  EXPECT_FALSE(List.HasTool("BACKUP"));
}

TEST(TConfigToolList, SettingsListsOfferTheFourAJAXTools)
{
  TExampleServerList List;
  const TConfigToolList& Tools = List.AJAXTools();
  // The order is part of the expectation, since the loop compares by position.
  const std::pair<std::string, std::string> Expected[] = {{"objectbackup", "Backup"},
                                                          {"objectrestore", "Restore"},
                                                          {"collectionexport", "Export to Spreadsheet"},
                                                          {"collectionimport", "Import from Spreadsheet"}};
  ASSERT_EQ(Tools.GetCount(), 4);
  for (int32_t I = 0; I < 4; ++I)
  {
    const TConfigToolInfo& Tool = *Tools.GetTool(I);
    EXPECT_EQ(std::make_pair(Tool.Name, Tool.Caption), Expected[I]);
    EXPECT_EQ(Tool.ToolParameters, "");
    EXPECT_TRUE(Tool.OpensInWindow);
    EXPECT_FALSE(Tool.ScriptOnly);
  }
  EXPECT_EQ(List.HTMLTools().GetCount(), 0);
  EXPECT_EQ(List.CLITools().GetCount(), 0);
}

// Records what is sent; after SendLimit sends it behaves like a closed peer.
class TFakeSocket : public TBasicTCPSocket
{
public:
  TFakeSocket() : TBasicTCPSocket(0) {}
  // The counter goes up on failing calls too. With SendLimit 1 the first call is recorded, the
  // second fails, and Sends is then 2.
  int32_t Send(const void* Buffer, int32_t Length) override
  {
    if (Sends++ >= SendLimit)
    {
      // Nothing in this class resets the error, so HasError stays true after the first failure
      // even if a test changes SendLimit later.
      FLastError = EPIPE;
      return -1;
    }
    Sent.append(static_cast<const char*>(Buffer), static_cast<size_t>(Length));
    return Length;
  }
  bool HasError() const override { return FLastError != 0; }

  std::string Sent;
  int Sends = 0;
  int SendLimit = 1 << 30;
};

// Rights are stored as "path/user" strings, so "lan/reader" in Readers lets reader read lan. A
// known path yields the same Object, and the path "broken" throws, to test how a tool deals with a
// failing lookup.
class TFakeConfigurator : public TConfiguratorAccess
{
public:
  TPersistent* FindObject(std::string_view Path) override
  {
    if (Path == "broken")
      throw std::runtime_error("lookup failed");
    return Objects.count(std::string(Path)) ? &Object : nullptr;
  }
  int32_t GetPropertyTypeKind(std::string_view) override { return 0; }
  bool HasReadAccess(std::string_view Path, const std::string& User) override
  {
    return Readers.count(std::string(Path) + "/" + User) > 0;
  }
  bool HasWriteAccess(std::string_view Path, const std::string& User) override
  {
    return Writers.count(std::string(Path) + "/" + User) > 0;
  }

  TStringList Object;
  std::set<std::string> Objects{"lan"};
  std::set<std::string> Readers{"lan/reader", "lan/writer"};
  std::set<std::string> Writers{"lan/writer"};
};

// The prefix shows in the results that an error text went through FormatError. Run does nothing
// because the tests call the single steps themselves.
class TTestTool : public TConfigTool
{
public:
  using TConfigTool::TConfigTool;
  std::string FormatError(const std::string& Text) override { return "ERROR: " + Text; }
  void Run() override {}
};

class ConfigTool : public ::testing::Test
{
protected:
  // Params is shared by the tools of a test and refilled here, so a new tool does not see the
  // source of the one before. An empty Source leaves the parameter out instead of adding it
  // without a value.
  std::unique_ptr<TTestTool> Make(const std::string& Source, const std::string& User)
  {
    Params.Clear();
    if (!Source.empty())
      Params.Add("SourceObject=" + Source);
    Params.Add("sessionid=abc");
    return std::make_unique<TTestTool>(Configurator, Params, Socket, nullptr, User);
  }

  TFakeConfigurator Configurator;
  TStringList Params;
  TFakeSocket Socket;
  test::TCaptureLog Log;
};

// A tool must say whether it changes its object: the reader's check cannot
// be had by leaving the argument out.
template <typename TTool>
concept ChecksWithoutSayingWhy = requires(TTool& Tool)
{
  Tool.CheckSourceObject();
};
// If CheckSourceObject gets a default argument, the call without one compiles, the concept holds
// and the build stops here.
static_assert(!ChecksWithoutSayingWhy<TConfigTool>);

TEST_F(ConfigTool, SourceObjectChecks)
{
  const std::string Illegal = "ERROR: Illegal source object";
  const std::string Refused = "ERROR: No permission to access this object";
  struct TCase
  {
    std::string Source;
    std::string User;
    bool ForWriting;
    std::string Expected;
  };
  // A missing or unknown object is reported before rights are looked at: writer has no right on
  // "wan" either, yet gets the text for an illegal object. An empty user name is refused like any
  // user without rights.
  const TCase Cases[] = {
      {"", "writer", false, Illegal},   {"", "writer", true, Illegal}, {"wan", "writer", true, Illegal},
      {"lan", "guest", false, Refused}, {"lan", "reader", false, ""},  {"lan", "reader", true, Refused},
      {"lan", "writer", false, ""},     {"lan", "writer", true, ""},   {"lan", "", false, Refused},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Source + " " + Case.User + (Case.ForWriting ? " writing" : " reading"));
    EXPECT_EQ(Make(Case.Source, Case.User)->CheckSourceObject(Case.ForWriting), Case.Expected);
  }
  auto Tool = Make("lan", "reader");
  EXPECT_EQ(Tool->GetSessionID(), "abc");
  EXPECT_EQ(Tool->GetSourceObjectPath(), "lan");
  EXPECT_EQ(Tool->GetUserName(), "reader");
}

TEST_F(ConfigTool, LookupFailureIsLoggedNotRaised)
{
  auto Tool = Make("broken", "reader");
  // The fake throws for this path; the tool must turn the exception into a null result and a log
  // line.
  EXPECT_EQ(Tool->GetSourceObject(), nullptr);
  EXPECT_TRUE(Log.Contains("Internal error in config tool"));
}

TEST_F(ConfigTool, LongLinesArriveInPiecesAndFilterChangesLines)
{
  auto Tool = Make("lan", "reader");
  // The 5000 characters form one line, which is sent as 4095 and 905 characters, each piece with
  // its own line end. The first echo only ends that long line, so no empty line appears in the
  // output.
  Tool->RunCommand("head -c 5000 /dev/zero | tr '\\0' a; echo; echo skip; echo keep");
  std::string Expected = std::string(4095, 'a') + "\r\n" + std::string(905, 'a') + "\r\nskip\r\nkeep\r\n";
  EXPECT_EQ(Socket.Sent, Expected);

  Socket.Sent.clear();
  // The filter may change the line in place, and returning false drops it. It compares after
  // adding the brackets, hence "<skip>" and not "skip".
  Tool->RunCommand("echo skip; echo keep",
                   [](std::string& Line)
                   {
                     Line = "<" + Line + ">";
                     return Line != "<skip>";
                   });
  EXPECT_EQ(Socket.Sent, "<keep>\r\n");
}

TEST_F(ConfigTool, GoneClientAbortsAfterTheCurrentLine)
{
  auto Tool = Make("lan", "reader");
  // The first line goes out, the second send fails and the third is not tried, which makes two
  // sends in all.
  Socket.SendLimit = 1;
  Tool->RunCommand("echo one; echo two; echo three");
  EXPECT_EQ(Socket.Sent, "one\r\n");
  EXPECT_EQ(Socket.Sends, 2);
  EXPECT_TRUE(Log.Contains("Aborted"));
  EXPECT_FALSE(Tool->IsConnected());
}

TEST_F(ConfigTool, CommandThatNeverEndsIsLeftWhenTheClientGoes)
{
  // Like a ping without a count: the tool must not wait for its end.
  auto Tool = Make("lan", "reader");
  Socket.SendLimit = 2;
  // The loop has no end of its own, so the test returns only if the tool stops reading after the
  // failed third send.
  Tool->RunCommand("while :; do echo tick; done");
  EXPECT_EQ(Socket.Sent, "tick\r\ntick\r\n");
  EXPECT_EQ(Socket.Sends, 3);

  // A filter that drops every line still notices the client is gone.
  Socket.Sends = 0;
  // The probe is the one send that counts here. The filter keeps the command from sending
  // anything, so the tool has to find the error on the socket without a new send, or it would read
  // forever.
  Socket.SendLimit = 0;
  Tool->SendLine("probe");
  Tool->RunCommand("while :; do echo tick; done", [](std::string&) { return false; });
  EXPECT_EQ(Socket.Sends, 1);
}

} // namespace
} // namespace corvalin
