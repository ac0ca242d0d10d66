// A logged-in administrator's command lines reach the command interpreter
// from any client of the socket or SSH command line: every input is a
// session's lines (one per LF, SETLINES taking the following ones) that the
// session must answer without crashing, however the paths, names, values
// and counts look. The tree is a small one: the administration and an
// example settings object; the session's user is root.
#include "cli/cliconfig.h"
#include "config/adminsettings.h"
#include "config/configurationstorage.h"
#include "config/configurator.h"
#include "config/examplesettings.h"
#include "config/passwordhash.h"
#include "foundation/processwide.h"
#include "foundation/programpaths.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace corvalin;

class TRoot : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TRoot;
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableObject>("TFuzzRoot")
                                            .Add("Adminrights", &C::FAdmin)
                                            .Add("Example", &C::FExample)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TRoot(TAdminRightsGroupCollection& Groups) : FAdmin(std::make_unique<TAdminSettings>(Groups))
  {
    SetObjectName("master");
    SetStoredInFile(true);
    for (const char* Name : {"Adminrights", "Example"})
      MetaData().AddProperty(Name, Name, "", true, uaReadWrite);
  }

  std::unique_ptr<TAdminSettings> FAdmin;
  std::unique_ptr<TExampleSettings> FExample = std::make_unique<TExampleSettings>();
};

class TMemoryStorage : public TConfigurationStorage
{
public:
  TMemoryStorage() : TConfigurationStorage("", "") {}
  void Load() override {}
  bool Save() override { return true; }
};

// Replies are taken and dropped; reads come from the input's next lines.
class TSession : public TCLIConfigThread
{
public:
  TSession(TConfigurator& Configurator, TAdminSettings& Admin, std::vector<std::string> Lines)
      : TCLIConfigThread("TFuzzCLISession", Configurator, Admin), FLines(std::move(Lines))
  {
    SetLoginDelay([](uint32_t) {});
  }

  void Run()
  {
    SetLoggedInUser("root");
    while (FNext < FLines.size() && !ExitRequested())
      ExecuteLine(FLines[FNext++]);
  }

protected:
  // Never started: Run drives the session on the fuzzer's thread.
  void Execute() override {}
  bool ReadLine(std::string& Line) override
  {
    if (FNext >= FLines.size())
      return false;
    Line = FLines[FNext++];
    return true;
  }
  void SendError(int32_t Code) override { FSum += uint64_t(Code); }
  void SendLines(const std::string& Message, const std::vector<std::string>& Lines) override
  {
    FSum += Message.size();
    for (const std::string& Line : Lines)
      FSum += Line.size();
  }
  void SendResult(const std::string& Message, const std::string& Value) override
  {
    FSum += Message.size() + Value.size();
  }
  void SendStreamStart(const std::string& Message) override { FSum += Message.size(); }
  void SendRaw(const std::string& Text) override { FSum += Text.size(); }
  void SendStreamEnd() override {}
  // No tool runs here: they start programs.
  bool RunTool(const std::string&, const std::string&, const std::string&) override { return false; }

private:
  std::vector<std::string> FLines;
  size_t FNext = 0;
  uint64_t FSum = 0;
};

struct TWorld
{
  TWorld()
  {
    char Template[] = "/tmp/corvalin-fuzz-cli.XXXXXX";
    const char* Made = ::mkdtemp(Template);
    if (Made == nullptr)
      std::abort();
    Directory = Made;
    // Nothing the tree writes leaves the folder.
    SetProgramPaths(
        ComputeProgramPaths(Directory + "/bin/corvalind", Directory + "/", Directory + "/", Directory + "/"));
    SetPasswordHashIterations(2);
    Published.Publish(ProcessAdminGroups(), &Groups);
  }
  ~TWorld()
  {
    std::error_code Ignored;
    std::filesystem::remove_all(Directory, Ignored);
  }
  std::string Directory;
  TAdminRightsGroupCollection Groups;
  TPublishGuard<TConfigurableCollection> Published;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  static TWorld World;
  // At most 256 lines of at most 4096 bytes: enough for every command.
  std::vector<std::string> Lines;
  std::string Line;
  for (size_t I = 0; I < Size && Lines.size() < 256; ++I)
  {
    const char C = char(Data[I]);
    if (C == '\n')
    {
      Lines.push_back(Line);
      Line.clear();
    }
    else if (C != '\r' && Line.size() < 4096)
      Line += C;
  }
  if (!Line.empty())
    Lines.push_back(Line);

  TMemoryStorage Storage;
  auto Root = std::make_unique<TRoot>(World.Groups);
  Root->FAdmin->GetUsers()->SetInitialPasswordFile(World.Directory + "/rootpassword");
  {
    TConfigurator Config(Root.get());
    Config.SetRightsGroups(&World.Groups);
    Config.SetStorage(&Storage);
    Config.Rebind();
    Config.Load(true);
    Config.Rebind();
    TSession Session(Config, *Root->FAdmin, std::move(Lines));
    Session.Run();
  }
  return 0;
}
