#include "config/configtool.h"
#include "config/configtoollist.h"
#include "config/stringlist.h"
#include "foundation/basictcpsocket.h"
#include "support/capturelog.h"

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

// Records what is sent; after SendLimit sends it behaves like a closed peer.
class TFakeSocket : public TBasicTCPSocket
{
public:
  TFakeSocket() : TBasicTCPSocket(0) {}
  int32_t Send(const void* Buffer, int32_t Length) override
  {
    if (Sends++ >= SendLimit)
    {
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

TEST_F(ConfigTool, SourceObjectChecks)
{
  EXPECT_EQ(Make("", "reader")->CheckSourceObject(), "ERROR: Illegal source object");
  EXPECT_EQ(Make("wan", "reader")->CheckSourceObject(), "ERROR: Illegal source object");
  EXPECT_EQ(Make("lan", "guest")->CheckSourceObject(), "ERROR: No permission to access this object");
  auto Tool = Make("lan", "reader");
  EXPECT_EQ(Tool->CheckSourceObject(), "");
  EXPECT_EQ(Tool->GetSessionID(), "abc");
  EXPECT_EQ(Tool->GetSourceObjectPath(), "lan");
  // Changing the object needs write access.
  EXPECT_EQ(Tool->CheckSourceObject(true), "ERROR: No permission to access this object");
  EXPECT_EQ(Make("lan", "writer")->CheckSourceObject(true), "");
}

TEST_F(ConfigTool, LookupFailureIsLoggedNotRaised)
{
  auto Tool = Make("broken", "reader");
  EXPECT_EQ(Tool->GetSourceObject(), nullptr);
  EXPECT_TRUE(Log.Contains("Internal error in config tool"));
}

TEST_F(ConfigTool, LongLinesArriveInPiecesAndFilterChangesLines)
{
  auto Tool = Make("lan", "reader");
  Tool->RunCommand("head -c 5000 /dev/zero | tr '\\0' a; echo; echo skip; echo keep");
  std::string Expected = std::string(4095, 'a') + "\r\n" + std::string(905, 'a') + "\r\nskip\r\nkeep\r\n";
  EXPECT_EQ(Socket.Sent, Expected);

  Socket.Sent.clear();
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
  Socket.SendLimit = 1;
  Tool->RunCommand("echo one; echo two; echo three");
  EXPECT_EQ(Socket.Sent, "one\r\n");
  EXPECT_EQ(Socket.Sends, 2);
  EXPECT_TRUE(Log.Contains("Aborted"));
  EXPECT_FALSE(Tool->IsConnected());
}

} // namespace
} // namespace corvalin
