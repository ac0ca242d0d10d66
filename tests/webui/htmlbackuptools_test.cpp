/*
 * Checks the backup and restore windows for the whole configuration and for QoS settings, by
 * sending requests through the tool registry as different users. Ask sends a plain query and
 * Upload a multipart form; both end in Run, which returns the page or the bytes written. Blobs
 * fetched with Download are decrypted to compare their text, or uploaded again to see what a
 * restore does. The shared state is the rights fixture's storage, the upload folder and the list
 * of requested restarts, which tests inspect to prove that a refused upload changed nothing.
 */
#include "webui/htmlbackuptools.h"

#include "config/backupblob.h"
#include "config/configuratoraccess.h"
#include "config/deviceidentity.h"
#include "tests/config/rightsfixture.h"
#include "tests/support/tempfolder.h"
#include "tests/webui/multipartrequest.h"
#include "tests/webui/widgetfixture.h"
#include "webui/htmltoolregistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// What a window answered: the page it returned, or what it wrote on the
// connection (its own page or a download).
struct THTMLAnswer
{
  bool Found = false;
  std::string Page;
  std::string Sent;
  // Prefers the returned page; otherwise cuts the HTTP head off the sent bytes. For a download
  // this leaves exactly the blob, which may then be decrypted or uploaded again.
  std::string Body() const
  {
    if (!Page.empty())
      return Page;
    const size_t End = Sent.find("\r\n\r\n");
    return End == std::string::npos ? std::string() : Sent.substr(End + 4);
  }
};

// The rights fixture's people (root; alice writes EXAMPLE; bob reads it;
// carol nothing): the whole-configuration windows on LOGGING, the QoS
// windows on EXAMPLE.
class HTMLBackupTools : public ::testing::Test
{
protected:
  HTMLBackupTools()
  {
    for (const char* Name : {"backup", "restore"})
      Rights.Master->FLogging->HTMLTools().AddTool(Name, Name, "", true, false);
    for (const char* Name : {"qosbackup", "qosrestore"})
      Rights.Master->FExample->HTMLTools().AddTool(Name, Name, "", true, false);
    Rights.Config->Rebind();
    // Saving after the rebind fills the storage, so that Stored has a text to compare with before
    // any test changes something.
    Rights.Config->Save();
    Environment.Configurator = &Access;
    Environment.Backup = &Backup;
  }

  THTMLAnswer Ask(const std::string& User, const std::string& Tool, const std::string& Query)
  {
    test::TWidgetRequest Request("sessionid=S1&" + Query);
    return Run(User, Tool, Request.Stream, Request.Connection);
  }

  // The query carries the tool and its object, the form fields carry the password. WithFile set to
  // false omits the file part, which differs from an empty File.
  THTMLAnswer Upload(const std::string& User, const std::string& Tool, const std::string& Query,
                     const std::string& File, const std::string& Password = "", bool WithFile = true)
  {
    test::TMultipartRequest Request("module=configtools&sessionid=S1&tool=" + Tool + "&" + Query,
                                    {{"cryptpassword", Password}},
                                    WithFile ? std::optional<std::string>(File) : std::nullopt, "old<b>.bin");
    return Run(User, Tool, Request.Stream, Request.Connection);
  }

  // The caller keeps the request alive, since Stream is read only after the tool has run on
  // Connection. Found is false when the object does not offer the tool.
  THTMLAnswer Run(const std::string& User, const std::string& Tool, TStringByteStream& Stream,
                  THTTPConnection& Connection)
  {
    THTMLAnswer Answer;
    THTMLToolRegistry Registry(Environment);
    Answer.Found = Registry.RunTool(Tool, User, Connection, Answer.Page);
    Answer.Sent = Stream.Output();
    return Answer;
  }

  // Fetches a blob as root. Without a password the request must also tick unprotected, or the tool
  // answers with a page asking for one. The returned page must be empty, because a download goes
  // out on the connection.
  std::string Download(const std::string& Tool, const std::string& Object, const std::string& Password)
  {
    const THTMLAnswer Answer =
        Ask("root", Tool,
            "sourceobject=" + Object + "&download=1&cryptpassword1=" + Password +
                "&cryptpassword2=" + Password + (Password.empty() ? "&unprotected=1" : ""));
    EXPECT_EQ(Answer.Page, "");
    return Answer.Body();
  }

  std::string Stored() { return Rights.Storage.GetText(); }
  // Counts every entry left in the folder given to Backup; zero after a request means that its
  // temporary file was removed.
  size_t UploadFiles() const
  {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(Uploads.Path()), {}));
  }

  test::TRightsFixture Rights;
  TTempFolder Uploads;
  std::vector<int32_t> Restarts;
  // The callback only records the delay, so a restore can ask for a restart without one happening.
  // Restarts and Uploads are declared earlier because this initialiser and its callback use them.
  TConfigBackup Backup{*Rights.Config, [this](int32_t Seconds) { Restarts.push_back(Seconds); },
                       Uploads.Path().string() + "/"};
  TConfiguratorAccessOf<TConfigurator> Access{*Rights.Config};
  THTMLToolEnvironment Environment;
};

TEST_F(HTMLBackupTools, FormsCarryTheirFieldsInTheFrame)
{
  // The first row of each kind spells out the full form; the QoS rows list only the pieces in
  // which the shared form differs, such as the title and the tool value.
  const struct
  {
    const char* Tool;
    const char* Object;
    std::vector<std::string> Pieces;
  } Cases[] = {
      {"backup",
       "LOGGING",
       {"<title>Configuration backup</title>", "<h1>Configuration backup</h1>",
        "<p>Using this tool you may download a backup of this router's configuration file.",
        "encrypt the configuration backup prior", "<h2>Settings</h2>\r\n<form action=\"/exec\" method=get>",
        "name=\"tool\" value=\"backup\"", "<input type=\"hidden\" name=\"download\" value=\"1\">",
        "Optional encryption password: <input type=\"password\" size=20 maxlength=40 name=\"cryptpassword1\" "
        "value=\"\"><br>",
        "Optional encryption password (repeated): <input type=\"password\" size=20 maxlength=40 "
        "name=\"cryptpassword2\" value=\"\"><br>",
        "name=\"unprotected\" value=\"1\">", "<br><input type=submit value=\"Download\">&nbsp;"}},
      {"qosbackup",
       "EXAMPLE",
       {"<title>QoS settings backup</title>", "encrypt the QoS backup prior", "value=\"qosbackup\""}},
      {"restore",
       "LOGGING",
       {"<title>Configuration restore</title>", "<h1>Configuration restore</h1>",
        "<form action=\"/exec\" method=\"post\" enctype=\"multipart/form-data\">",
        "<b>Attention: As soon as a configuration backup has been successfully uploaded, the router will "
        "reboot!</b>",
        "Optional decryption password: <input type=\"password\" size=20 maxlength=40 name=\"cryptpassword\" "
        "value=\"\"><br>",
        "Choose configuration backup file to upload: <input type=\"file\" name=\"file\" value=\"\"><br>",
        "<br><input type=submit value=\"Upload\">"}},
      {"qosrestore",
       "EXAMPLE",
       {"<h1>QoS settings restore</h1>", "Choose QoS backup file to upload: ", "value=\"qosrestore\""}},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Tool);
    const THTMLAnswer Answer = Ask("root", Case.Tool, std::string("sourceobject=") + Case.Object);
    ASSERT_TRUE(Answer.Found);
    const std::string Body = Answer.Body();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check:
    // nothing may precede the doctype.
    EXPECT_EQ(Body.rfind("<!DOCTYPE HTML PUBLIC", 0), 0u) << Body;
    for (const std::string& Piece : Case.Pieces)
      EXPECT_NE(Body.find(Piece), std::string::npos) << Piece << "\n" << Body;
    EXPECT_TRUE(Body.ends_with("</body>\r\n</html>\r\n"));
  }
}

TEST_F(HTMLBackupTools, BackupComesBackUnchangedThenRestoresAChangeWithARestartIn15s)
{
  const THTMLAnswer File =
      Ask("root", "backup", "sourceobject=LOGGING&download=1&cryptpassword1=pw&cryptpassword2=pw");
  // The name is built from the serial number, "_config_", a date and a six-digit time, so it is
  // matched by pattern because the clock is not fixed.
  EXPECT_TRUE(std::regex_search(File.Sent, std::regex("filename=\"" + DeviceIdentity().Serial +
                                                      "_config_\\d{4}-\\d\\d-\\d\\d_\\d{6}\\.bin\"")))
      << File.Sent.substr(0, 400);
  const std::string Blob = File.Body();
  std::string Text;
  // Decrypting with the same pass phrase and the device's product code proves that the blob is a
  // real backup; its text must be the stored configuration without any change.
  ASSERT_EQ(DecryptBackupBlob(Blob, BackupPassPhrase("pw"), DeviceIdentity().ProductCode, Text), bbOK);
  EXPECT_EQ(Text, Stored());

  const std::string Before = Stored();
  // Uploading what is already stored is recognised as identical, so it neither writes nor asks for
  // a restart.
  const THTMLAnswer Same = Upload("root", "restore", "sourceobject=LOGGING", Blob, "pw");
  EXPECT_NE(Same.Body().find("<title>Configuration unchanged</title>"), std::string::npos) << Same.Body();
  EXPECT_NE(
      Same.Body().find("<h1>Configuration unchanged</h1>\r\n<p>The file you have uploaded is identical"),
      std::string::npos);
  EXPECT_TRUE(Restarts.empty());

  // The value must be saved as well as set: the restore compares with the storage, and without a
  // difference it would answer "unchanged" again.
  Rights.Config->SetValue("EXAMPLE.PORT", "1514");
  Rights.Config->Save();
  ASSERT_NE(Stored(), Before);
  const THTMLAnswer Restored = Upload("root", "restore", "sourceobject=LOGGING", Blob, "pw");
  EXPECT_NE(
      Restored.Body().find("<h1>Configuration restored</h1>\r\n<p>The configuration for this router "
                           "successfully has been restored from the uploaded file. <b>The router will now "
                           "reboot!</b></p>"),
      std::string::npos)
      << Restored.Body();
  EXPECT_EQ(Stored(), Before);
  // The storage is read-only after a restore. The running configuration still holds port 1514, and
  // saving it before the restart would overwrite the restored text.
  EXPECT_TRUE(Rights.Storage.GetReadOnly());
  // Exactly one restart, 15 seconds ahead, which leaves time for the page to reach the browser.
  EXPECT_EQ(Restarts, std::vector<int32_t>{15});
  EXPECT_EQ(UploadFiles(), 0u);
}

TEST_F(HTMLBackupTools, PasswordsAndBadUploadsChangeNothing)
{
  const std::string Blob = Download("backup", "LOGGING", "pw");
  // Guards the truncated case below, which cuts nine bytes off the end and needs enough left to
  // look like a backup.
  ASSERT_GT(Blob.size(), 40u);
  const std::string Unprotected = Download("backup", "LOGGING", "");
  std::string Text;
  // An unprotected backup is still an encrypted blob; its pass phrase is the bare prefix, with no
  // password added.
  EXPECT_EQ(DecryptBackupBlob(Unprotected, BackupPassPhrasePrefix.data(), DeviceIdentity().ProductCode, Text),
            bbOK);

  // The first row has no download parameter and still gets the mismatch page, so differing
  // passwords are checked before the form is shown. The third has neither a password nor the tick.
  const struct
  {
    const char* Query;
    const char* Expected;
  } Asked[] = {
      {"cryptpassword1=a&cryptpassword2=b", "<title>Passwords do not match</title>"},
      {"download=1&cryptpassword1=a&cryptpassword2=b", "<h1>Passwords do not match</h1>"},
      {"download=1", "Please enter a password, or tick the box"},
  };
  for (const auto& Case : Asked)
  {
    SCOPED_TRACE(Case.Query);
    const THTMLAnswer Answer = Ask("root", "backup", std::string("sourceobject=LOGGING&") + Case.Query);
    EXPECT_NE(Answer.Page.find(Case.Expected), std::string::npos) << Answer.Page;
    // Nothing may have gone out on the connection, since the returned page would otherwise follow
    // the start of a download.
    EXPECT_EQ(Answer.Sent, "");
  }

  // Each upload fails at a different stage. The configuration sent to QoS has the right password
  // but the wrong content id, and the blank one decrypts correctly but holds only white space.
  // Empty files and missing parts simply bring back the form. An empty Expected stands for the 413
  // answer: 65 MiB is 68157440 bytes, more than the request may carry.
  const struct
  {
    const char* Case;
    const char* Tool;
    std::string File;
    std::string Password;
    bool WithFile;
    std::string Expected;
  } Cases[] = {
      {"truncated", "restore", Blob.substr(0, Blob.size() - 9), "pw", true,
       "Decryption error: Invalid file length, file truncated?"},
      {"wrong password", "restore", Blob, "guess", true,
       "Decryption error: Bad password given, unable to decrypt backup"},
      {"not a backup", "restore", "<script>alert(1)</script>", "", true,
       "Decryption error: Invalid file format"},
      {"another product", "restore", EncryptBackupBlob("<CONFIGURATION/>", BackupPassPhrase(""), "99-99999"),
       "", true, "created for a different router product."},
      {"configuration into QoS", "qosrestore", Blob, "pw", true,
       "Decryption error: This is not a compatible QoS backup file"},
      {"blank configuration", "restore",
       EncryptBackupBlob("  \r\n", BackupPassPhrase(""), DeviceIdentity().ProductCode), "", true,
       "holds no complete backup"},
      {"zero bytes", "restore", "", "", true, "<h1>Configuration restore</h1>"},
      {"no file part", "qosrestore", "", "", false, "<h1>QoS settings restore</h1>"},
      {"65 MiB", "restore", std::string(65 * 1048576, 'x'), "pw", true, ""},
  };
  // Taken once, before the loop, so a change made by any case would also show up in the ones after
  // it.
  const std::string Before = Stored();
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Case);
    const THTMLAnswer Answer =
        Upload("root", Case.Tool,
               std::string("sourceobject=") + (std::string(Case.Tool) == "restore" ? "LOGGING" : "EXAMPLE"),
               Case.File, Case.Password, Case.WithFile);
    ASSERT_TRUE(Answer.Found);
    if (Case.Expected.empty())
      EXPECT_EQ(Answer.Sent.rfind("HTTP/1.1 413", 0), 0u) << Answer.Sent.substr(0, 100);
    else
      EXPECT_NE(Answer.Body().find(Case.Expected), std::string::npos) << Answer.Body().substr(0, 2000);
    // The script text from the "not a backup" file must not appear in the answer, whether the page
    // quotes the upload or not.
    EXPECT_EQ(Answer.Body().find("<script>alert"), std::string::npos);
    EXPECT_EQ(Stored(), Before);
    EXPECT_FALSE(Rights.Storage.GetReadOnly());
    EXPECT_TRUE(Restarts.empty());
    EXPECT_EQ(UploadFiles(), 0u);
  }
}

// EXAMPLE has no QoS settings, so its backup consists of the outer tags alone. That must still
// count as a complete backup when it is uploaded again.
TEST_F(HTMLBackupTools, QoSBackupOfAnObjectWithoutQoSHoldsTheTagsAndRestores)
{
  const std::string Blob = Download("qosbackup", "EXAMPLE", "pw");
  std::string Text;
  // QoS backups use a fixed content id where whole backups use the product code, which keeps the
  // two kinds from being restored into each other.
  ASSERT_EQ(DecryptBackupBlob(Blob, BackupPassPhrase("pw"), TConfigBackup::QoSContentId, Text), bbOK);
  EXPECT_EQ(Text, "<QOSSETTINGS>\r\n</QOSSETTINGS>\r\n");
  const THTMLAnswer Restored = Upload("alice", "qosrestore", "sourceobject=EXAMPLE", Blob, "pw");
  EXPECT_NE(
      Restored.Body().find("<h1>QoS settings restored</h1>\r\n<p>The QoS settings successfully has been "
                           "restored from the uploaded file.</p>\r\n<form><input type=button "
                           "onClick=\"window.close();\" value=\"Close\"></form>"),
      std::string::npos)
      << Restored.Body();
  // Unlike a restored configuration, restored QoS settings do not ask for a restart.
  EXPECT_TRUE(Restarts.empty());
}

// Every group that may read an object below the root may read the root too
// (so the tree can be walked to it), yet the whole backup holds every object.
TEST_F(HTMLBackupTools, TheWholeBackupNeedsTheRootsWriteRight)
{
  // Gives bob's group read access to the root, which the next line confirms; the refusals below
  // therefore come from the missing write right alone.
  Rights.Master->GetAdminGroupsRead()->Add("audit");
  ASSERT_TRUE(Rights.Config->HasReadAccess("", "bob"));
  // Covers the form and the direct download, since a check on the form alone could be passed by by
  // sending the second query.
  for (const std::string Query : {"sourceobject=LOGGING", "sourceobject=LOGGING&download=1&unprotected=1"})
  {
    SCOPED_TRACE(Query);
    const THTMLAnswer Refused = Ask("bob", "backup", Query);
    ASSERT_TRUE(Refused.Found);
    EXPECT_NE((Refused.Page + Refused.Sent).find("No permission to access this object"), std::string::npos)
        << Refused.Page << Refused.Sent;
    EXPECT_EQ(Refused.Sent.find("attachment"), std::string::npos) << Refused.Sent.substr(0, 300);
  }
  // Root still gets its backup, so the refusals above are due to the user and not to a broken
  // tool.
  EXPECT_FALSE(Download("backup", "LOGGING", "").empty());
}

TEST_F(HTMLBackupTools, RightsDecideWhoMayBackUpAndRestore)
{
  // Both blobs are fetched before the loop while the configuration is unchanged, so root's later
  // restore finds identical content and requests no restart.
  const std::string Whole = Download("backup", "LOGGING", "");
  const std::string QoS = Download("qosbackup", "EXAMPLE", "");
  // Reading is enough for a QoS backup, as bob's rows show, but a QoS restore needs the write
  // right. The whole-configuration windows refuse even alice, who may write EXAMPLE only. The last
  // three rows ask for tools on objects that do not offer them.
  const struct
  {
    const char* User;
    const char* Tool;
    const char* Object;
    // Empty: the window's form or result; "404": no such tool there.
    std::string Refusal;
  } Cases[] = {
      {"carol", "qosbackup", "EXAMPLE", "No permission to access this object"},
      {"bob", "qosbackup", "EXAMPLE", ""},
      {"bob", "qosrestore", "EXAMPLE", "<h1>You have no write permission for this object</h1>"},
      {"carol", "qosrestore", "EXAMPLE", "<h1>You have no write permission for this object</h1>"},
      {"alice", "qosrestore", "EXAMPLE", ""},
      {"alice", "backup", "LOGGING", "No permission to access this object"},
      {"bob", "backup", "LOGGING", "No permission to access this object"},
      {"alice", "restore", "LOGGING", "No permission to access this object"},
      {"root", "restore", "LOGGING", ""},
      {"root", "backup", "EXAMPLE", "404"},
      {"root", "restore", "EXAMPLE", "404"},
      {"root", "qosrestore", "LOGGING", "404"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(std::string(Case.User) + " " + Case.Tool + " " + Case.Object);
    const std::string Before = Stored();
    const std::string Tool = Case.Tool;
    // Names ending in "restore" are sent as uploads without a password, which fits the unprotected
    // blobs; the others only ask for their form.
    const THTMLAnswer Answer = Tool.ends_with("restore")
                                   ? Upload(Case.User, Tool, std::string("sourceobject=") + Case.Object,
                                            Tool == "restore" ? Whole : QoS)
                                   : Ask(Case.User, Tool, std::string("sourceobject=") + Case.Object);
    if (Case.Refusal == "404")
    {
      EXPECT_FALSE(Answer.Found);
      continue;
    }
    ASSERT_TRUE(Answer.Found);
    if (Case.Refusal.empty())
      EXPECT_EQ(Answer.Body().rfind("<!DOCTYPE HTML", 0), 0u) << Answer.Body().substr(0, 300);
    else
    {
      EXPECT_NE(Answer.Body().find(Case.Refusal), std::string::npos) << Answer.Body();
      EXPECT_EQ(Stored(), Before);
    }
  }
  EXPECT_TRUE(Restarts.empty()) << "the whole configuration's upload was identical";
}

} // namespace
} // namespace corvalin
