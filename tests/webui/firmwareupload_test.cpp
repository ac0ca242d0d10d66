/*
 * Exercises the manual firmware upload from the posted form to the hand-over, through both the
 * HTML and the AJAX tool. Run builds a multipart request, lets a tool registry serve it and
 * collects what was returned or written. Both tools share one TManualFirmwareUpdate, which talks
 * to the fake update system and to the published command runner. Tests set the fake's fields
 * before a run and read its counters and recordings afterwards. A successful upload keeps the
 * engine held, so within a test an installing case must come last or be followed by Finish.
 */
#include "webui/firmwareupload.h"

#include "config/configuratoraccess.h"
#include "foundation/processwide.h"
#include "tests/config/rightsfixture.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/support/tempfolder.h"
#include "tests/webui/multipartrequest.h"
#include "tests/webui/widgetfixture.h"
#include "webui/ajaxtoolregistry.h"
#include "webui/htmltoolregistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// The update system as the tools meet it: the package reader's answer, the
// driver's status and hand-over and the script's result are the test's.
class TFakeUpdateSystem : public IFirmwareUpdateSystem
{
public:
  explicit TFakeUpdateSystem(std::string Base) : FBase(std::move(Base)) {}

  bool ManualUploadAllowed() const override { return Allowed; }
  std::string BasePath() const override { return FBase; }
  void PrepareForUnpack() override { ++Prepared; }
  // Records the whole package and its arguments before deciding anything, so tests can check them
  // for refused and throwing cases too. The order of outcomes matters: Throw wins over the version
  // check, and the version check wins over Result.
  int32_t ReadPackage(TStream& Source, const std::string& Folder,
                      const std::function<bool(int32_t FormatVersion)>& Accept, bool AllowUnsigned) override
  {
    Package.assign(static_cast<size_t>(Source.Size()), '\0');
    Source.ReadBuffer(Package.data(), Source.Size());
    this->Folder = Folder;
    LastAllowUnsigned = AllowUnsigned;
    // Counted here because the upload is gone again once the run has ended; this is the only
    // moment a test can see it on disk.
    UploadFilesWhileReading = UploadFiles();
    if (Throw)
      throw std::runtime_error("broken reader");
    // A refused generation gives 3, the same number as the "refused" case, so both lead to the
    // "not compatible" page whatever Result holds.
    if (!Accept(FormatVersion))
      return 3;
    return Result;
  }
  std::vector<std::string> LocalUpdateCommand() const override { return {"/usr/local/bin//local-update"}; }
  std::string StatusFile() const override { return FBase + "update.status"; }
  std::string ReadStatusFile() const override { return Status; }
  bool BeginManualUpdate() override
  {
    // Counts the attempt even when Begin makes it fail, so zero proves that the hand-over was
    // never reached.
    ++Begun;
    return Begin;
  }
  void StartInstall() override { ++Installs; }

  // Files of the base folder other than the package folder.
  size_t UploadFiles() const
  {
    size_t Count = 0;
    // The bool of the comparison is added as 0 or 1; a folder with "localupdate" and one upload
    // gives 1.
    for (const auto& Entry : std::filesystem::directory_iterator(FBase))
      Count += Entry.path().filename() != "localupdate";
    return Count;
  }

  bool Allowed = true;
  int32_t FormatVersion = 2;
  int32_t Result = 0;
  bool Throw = false;
  std::string Status = "Downloaded";
  bool Begin = true;
  int32_t Prepared = 0;
  int32_t Begun = 0;
  int32_t Installs = 0;
  bool LastAllowUnsigned = false;
  size_t UploadFilesWhileReading = 0;
  std::string Package;
  std::string Folder;

private:
  // Ends with a slash, since StatusFile appends the file name directly.
  std::string FBase;
};

// The rights fixture's people (root writes the root; alice writes EXAMPLE
// only; bob reads it) with "localupdate" on LOGGING in both configurators.
class FirmwareUpload : public ::testing::Test
{
protected:
  FirmwareUpload()
  {
    Rights.Master->FLogging->HTMLTools().AddTool("localupdate", "Firmware", "", true, false);
    Rights.Master->FLogging->AJAXTools().AddTool("localupdate", "Firmware", "", true, false);
    // EXAMPLE offers the tool as well, so alice, who may write there, is turned away by the rights
    // check and not because the tool is missing.
    Rights.Master->FExample->HTMLTools().AddTool("localupdate", "Firmware", "", true, false);
    // The tools were added to the master's objects; the rebind comes after them so that the
    // configurator used by the registries is brought up to date.
    Rights.Config->Rebind();
    HTML.Configurator = &Access;
    HTML.FirmwareUpdate = &Update;
    F.Environment.Configurator = &Access;
    F.Environment.FirmwareUpdate = &Update;
  }

  struct TAnswer
  {
    bool Found = false;
    std::string Page;
    std::string Sent;
    std::string Body() const
    {
      // A returned page wins. Otherwise the body is what follows the blank line after the HTTP
      // head, or empty when no complete head was written.
      if (!Page.empty())
        return Page;
      const size_t End = Sent.find("\r\n\r\n");
      return End == std::string::npos ? std::string() : Sent.substr(End + 4);
    }
  };

  // The tool of one configurator (Ajax) with File uploaded (none when
  // WithFile is false).
  TAnswer Run(const std::string& User, const std::string& File, bool WithFile = true,
              const std::string& Object = "LOGGING", bool Unsigned = false, bool Ajax = false)
  {
    std::vector<std::pair<std::string, std::string>> Fields;
    if (Unsigned)
      Fields.emplace_back("allowunsigned", "1");
    // A null optional leaves the file part out altogether, while an empty File still sends a part
    // of zero bytes; the form test covers both.
    test::TMultipartRequest Request("sessionid=S1&tool=localupdate&sourceobject=" + Object, Fields,
                                    WithFile ? std::optional<std::string>(File) : std::nullopt, "fw.bin");
    TStringByteStream& Stream = Request.Stream;
    THTTPConnection& Connection = Request.Connection;
    TAnswer Answer;
    // The two registries have separate environments, but both point to the same Access and Update,
    // so an upload through one tool affects the other.
    if (Ajax)
    {
      TAjaxToolRegistry Registry(F.Environment);
      Answer.Found = Registry.RunTool("localupdate", User, Connection, Answer.Page);
    }
    else
    {
      THTMLToolRegistry Registry(HTML);
      Answer.Found = Registry.RunTool("localupdate", User, Connection, Answer.Page);
    }
    Answer.Sent = Stream.Output();
    return Answer;
  }

  test::TRightsFixture Rights;
  TTempFolder Base;
  // Members are built in this order: the folder must exist before System takes its path, and
  // System before Update refers to it.
  TFakeUpdateSystem System{Base.Path().string() + "/"};
  TManualFirmwareUpdate Update{System};
  TConfiguratorAccessOf<TConfigurator> Access{*Rights.Config};
  THTMLToolEnvironment HTML;
  test::TWidgetFixture F;
  test::TFakeCommandRunner Runner;
  // Declared after Runner, so it is destroyed first and the published pointer does not outlive the
  // runner.
  TPublishGuard<TSystemCommandRunner> Published{ProcessCommandRunner(), &Runner};
};

TEST_F(FirmwareUpload, FormOrRefusalByTheDriversStatus)
{
  const TAnswer Form = Run("root", "", false);
  ASSERT_TRUE(Form.Found);
  for (const char* Piece :
       {"<title>Manual Firmware Upload</title>", "<h1>Manual Firmware Upload</h1>",
        "<form action=\"/exec\" method=\"post\" enctype=\"multipart/form-data\">",
        "name=\"tool\" value=\"localupdate\"", "<input type=checkbox name=\"allowunsigned\" value=\"1\">",
        "Choose Firmware: <input type=\"file\" name=\"file\" value=\"\"><br>",
        "<input type=submit value=\"Upload\">"})
    EXPECT_NE(Form.Body().find(Piece), std::string::npos) << Piece << "\n" << Form.Body();
  // An uploaded file without content is treated like no file: the form comes back instead of an
  // error.
  EXPECT_NE(Run("root", "", true).Body().find("Choose Firmware:"), std::string::npos) << "zero bytes";
  const TAnswer AjaxForm = Run("root", "", false, "LOGGING", false, true);
  EXPECT_NE(AjaxForm.Page.find("\"vtoolsubmitmethod\": \"fileupload\""), std::string::npos) << AjaxForm.Page;

  // With uploads disallowed, even a request that carries a file gets the refusal. Prepared and the
  // file count below show that it stops before the folder is prepared or anything is stored.
  System.Allowed = false;
  const TAnswer Busy = Run("root", "package", true);
  EXPECT_NE(Busy.Body().find("<p><b>You can only upload a firmware manually when Update Status is idle.</b> "
                             "Please disable automatic firmware updates and reboot the router.</p>"),
            std::string::npos)
      << Busy.Body();
  EXPECT_EQ(Busy.Body().find("type=\"file\""), std::string::npos);
  EXPECT_NE(Run("root", "package", true, "LOGGING", false, true).Page.find("when Update Status is idle"),
            std::string::npos);
  EXPECT_EQ(System.Prepared, 0);
  EXPECT_EQ(System.UploadFiles(), 0u);
}

TEST_F(FirmwareUpload, OnlyWritersOfTheRootUpload)
{
  const struct
  {
    const char* User;
    const char* Object;
    const char* Expected;
  } Cases[] = {
      {"alice", "EXAMPLE", "No permission to access this object"},
      {"alice", "LOGGING", "No permission to access this object"},
      {"bob", "LOGGING", "No permission to access this object"},
      {"carol", "LOGGING", "No permission to access this object"},
      {"root", "LOGGING", "The firmware was successfully verified"},
  };
  // Root comes last because its upload installs and holds the engine; an earlier place would turn
  // later answers into a different refusal.
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(std::string(Case.User) + " " + Case.Object);
    const TAnswer Answer = Run(Case.User, "package", true, Case.Object);
    ASSERT_TRUE(Answer.Found);
    EXPECT_NE(Answer.Body().find(Case.Expected), std::string::npos) << Answer.Body();
  }
  // One install for five uploads: the four refused ones never got as far as StartInstall.
  EXPECT_EQ(System.Installs, 1);
}

TEST_F(FirmwareUpload, ReaderResultsGiveTheirPagesAndRemoveTheUpload)
{
  // Version is 2 wherever Result or Throw should decide. The last two rows keep Result at 0, so
  // only the generation check can refuse them: version 1 makes Accept return false, the fake
  // returns 3, and the page reads "not compatible".
  const struct
  {
    const char* Case;
    int32_t Version;
    int32_t Result;
    bool Throw;
    const char* Page;
  } Cases[] = {
      {"corrupt", 2, 1, false, "Update file is corrupt."},
      {"checksum", 2, 2, false, "Update file has invalid checksum"},
      {"refused", 2, 3, false, "Update file is not compatible with this router"},
      {"too new", 2, 4, false, "Update file is too new for this router"},
      {"unsigned", 2, 5, false,
       "Update file is not signed. Tick the box to install a package without a signature."},
      {"exception", 2, 0, true, "Invalid Update-File"},
      {"classic package", 1, 0, false, "Update file is not compatible with this router"},
      {"future generation", 3, 0, false, "Update file is not compatible with this router"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Case);
    System.FormatVersion = Case.Version;
    System.Result = Case.Result;
    System.Throw = Case.Throw;
    const TAnswer Answer = Run("root", "package <bytes>", true);
    // Compares the complete returned page, so these errors are handed back to the registry and not
    // written on the connection.
    EXPECT_EQ(Answer.Page, THTMLConfigTool::FormatError(Case.Page));
    EXPECT_EQ(System.Package, "package <bytes>");
    EXPECT_EQ(System.Folder, Base.Path().string() + "/localupdate/");
    EXPECT_EQ(System.UploadFilesWhileReading, 1u) << "the upload is a file, never memory";
    EXPECT_EQ(System.UploadFiles(), 0u);
    EXPECT_FALSE(System.LastAllowUnsigned);
  }
  // No script command and no hand-over after eight refusals: the reader's result is checked before
  // either step.
  EXPECT_EQ(Runner.TerminalCommands().size(), 0u);
  EXPECT_EQ(System.Begun, 0);
  // A refusal ends the run: the next upload installs.
  System.FormatVersion = 0;
  // Together with version 0 above, which counts as acceptable, this lets the next upload through;
  // the engine was released by each refusal before it.
  System.Result = 0;
  System.Throw = false;
  EXPECT_NE(Run("root", "package", true, "LOGGING", true).Body().find("successfully verified"),
            std::string::npos);
  EXPECT_TRUE(System.LastAllowUnsigned);
}

TEST_F(FirmwareUpload, TheScriptsResultDecidesTheHandOver)
{
  // The status is compared without regard to case, as the spellings in the first two rows show.
  // The second row is verified but BeginManualUpdate refuses, so nothing is installed; an empty or
  // different status counts as not verified.
  const struct
  {
    const char* Status;
    bool Begin;
    const char* Expected;
    int32_t Installs;
  } Cases[] = {
      {"downloaded", true,
       "<p>The firmware was successfully verified and will be installed now. The router "
       "will reboot shortly.</p>",
       1},
      {"DOWNLOADED", false, "<p>Manual Firmware Update could not be completed gracefully.</p>", 0},
      {"", true, "<p>The uploaded firmware could not be verified.</p>", 0},
      {"Error", true, "<p>The uploaded firmware could not be verified.</p>", 0},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Status);
    System.Status = Case.Status;
    System.Begin = Case.Begin;
    System.Installs = 0;
    const TAnswer Answer = Run("root", "package", true);
    EXPECT_NE(Answer.Body().find("<h1>Manual Firmware Upload</h1>\r\n<pre>\r\n</pre>\r\n"), std::string::npos)
        << Answer.Body();
    EXPECT_NE(Answer.Body().find(Case.Expected), std::string::npos) << Answer.Body();
    EXPECT_EQ(System.Installs, Case.Installs);
    EXPECT_EQ(System.UploadFiles(), 0u);
    ASSERT_FALSE(Runner.TerminalCommands().empty());
    // The runner keeps the commands of earlier cases, so only the last one belongs to this run.
    EXPECT_EQ(Runner.TerminalCommands().back(), std::vector<std::string>{"/usr/local/bin//local-update"});
    if (Case.Installs)
    {
      // An installing package holds the engine until the restart.
      EXPECT_EQ(Run("root", "package", true).Page,
                THTMLConfigTool::FormatError("Another firmware upload is being installed"));
      // Releases the engine by hand; without it the next row would get the "being installed" page
      // instead of its own.
      Update.Finish();
    }
  }
  // The AJAX tool on the same engine.
  System.Status = "Downloaded";
  System.Begin = true;
  System.Installs = 0;
  const TAnswer Ajax = Run("root", "package", true, "LOGGING", false, true);
  EXPECT_NE(Ajax.Page.find("The Offline-Update has been activated. The router will reboot shortly."),
            std::string::npos)
      << Ajax.Page;
  EXPECT_EQ(System.Installs, 1);
}

// Among the values tried, 2 and 0 pass; 1 is too old, and 3 and 7 show that higher numbers are not
// taken as compatible.
TEST(ManualFirmwareUpdate, AcceptsOnlyTheCurrentGeneration)
{
  EXPECT_FALSE(TManualFirmwareUpdate::AcceptGeneration(1));
  EXPECT_TRUE(TManualFirmwareUpdate::AcceptGeneration(2));
  EXPECT_TRUE(TManualFirmwareUpdate::AcceptGeneration(0));
  EXPECT_FALSE(TManualFirmwareUpdate::AcceptGeneration(3));
  EXPECT_FALSE(TManualFirmwareUpdate::AcceptGeneration(7));
}

} // namespace
} // namespace corvalin
