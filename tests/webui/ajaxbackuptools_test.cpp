/*
 * Drives the backup, restore and spreadsheet tools through web requests and judges them by the
 * reply page, the bytes sent on the connection and the configuration left behind. Ask builds a
 * plain query and Upload a multipart one; both hand over to Run, which puts the request through a
 * tool registry. The requests of one test share the fixture's configuration, its storage, the list
 * of restart requests and the upload folder, so an earlier step can affect a later one. The last
 * test leaves the web layer out and calls TConfigBackup directly.
 */
#include "webui/ajaxbackuptools.h"

#include "config/backupblob.h"
#include "config/configuratoraccess.h"
#include "config/deviceidentity.h"
#include "tests/config/rightsfixture.h"
#include "tests/support/tempfolder.h"
#include "tests/webui/multipartrequest.h"
#include "tests/webui/widgetfixture.h"
#include "tunnels/qostemplates.h"
#include "tunnels/trafficclasses.h"
#include "tunnels/trafficrules.h"
#include "webui/ajaxtoolregistry.h"
#include "webui/sheetformats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// What a tool answered: the reply text and what went out on the connection
// itself (a download or a refusal of the web server).
struct TAnswer
{
  // What RunTool returned; the rights test expects false for a tool that was not added to the
  // object asked for.
  bool Found = false;
  // Stays empty when the answer went out on the connection instead, as for a download or a 413.
  std::string Page;
  std::string Sent;
  // The body of a download.
  std::string File() const
  {
    // The first blank line ends the HTTP headers, and 4 is the length of "\r\n\r\n". With nothing
    // sent there is no blank line, so a refused download gives an empty file.
    const size_t End = Sent.find("\r\n\r\n");
    return End == std::string::npos ? std::string() : Sent.substr(End + 4);
  }
};

// The rights fixture's people (root; alice writes EXAMPLE; bob reads it;
// carol nothing) with the whole-configuration tools on LOGGING and the
// object tools on EXAMPLE; uploads go to a folder of the test's own.
class AjaxBackupTools : public ::testing::Test
{
protected:
  // The tools are added before Rebind and Save, so the stored text that the tests compare against
  // already belongs to the finished object tree.
  AjaxBackupTools()
  {
    Rights.Master->FLogging->AJAXTools().AddTool("backup", "Backup", "", true, false);
    Rights.Master->FLogging->AJAXTools().AddTool("restore", "Restore", "", true, false);
    Rights.Master->FExample->AJAXTools().AddTool("objectbackup", "Backup", "", true, false);
    Rights.Master->FExample->AJAXTools().AddTool("objectrestore", "Restore", "", true, false);
    Rights.Config->Rebind();
    Rights.Config->Save();
    // The environment keeps pointers to other members of the fixture. F is declared after them and
    // is therefore destroyed first, so the pointers hold for as long as F lives.
    F.Environment.Configurator = &Access;
    F.Environment.Backup = &Backup;
  }

  // Query is appended after an "&" and must not start with one. Request owns the stream and the
  // connection and has to outlive the call to Run.
  TAnswer Ask(const std::string& User, const std::string& Tool, const std::string& Query)
  {
    test::TWidgetRequest Request("sessionid=S1&tool=" + Tool + "&" + Query);
    return Run(User, Tool, Request.Stream, Request.Connection);
  }

  // A multipart upload of File (no file part at all when WithFile is false)
  // with the decryption password.
  TAnswer Upload(const std::string& User, const std::string& Tool, const std::string& Query,
                 const std::string& File, const std::string& Password = "", bool WithFile = true,
                 const std::string& FileName = "old.bin")
  {
    // nullopt leaves the file part out altogether, while an empty File still sends a part with
    // zero bytes. The password field is sent in both cases, even when it is empty.
    test::TMultipartRequest Request("sessionid=S1&tool=" + Tool + "&" + Query, {{"cryptpassword", Password}},
                                    WithFile ? std::optional<std::string>(File) : std::nullopt, FileName);
    return Run(User, Tool, Request.Stream, Request.Connection);
  }

  // Builds a new registry for each request, so only the fixture's own state carries over from one
  // request to the next. The output is read after RunTool has returned, when the reply is
  // complete.
  TAnswer Run(const std::string& User, const std::string& Tool, TStringByteStream& Stream,
              THTTPConnection& Connection)
  {
    TAnswer Answer;
    TAjaxToolRegistry Registry(F.Environment);
    Answer.Found = Registry.RunTool(Tool, User, Connection, Answer.Page);
    Answer.Sent = Stream.Output();
    return Answer;
  }

  // Sends the password twice because the tool wants a matching pair. An empty Password adds
  // "&unprotected=1", without which the tool would ask for a password instead of sending the file.
  // The page must be empty here, since a refusal would be written there.
  std::string Download(const std::string& User, const std::string& Tool, const std::string& Query,
                       const std::string& Password)
  {
    const TAnswer Answer =
        Ask(User, Tool,
            Query + "&download=1&cryptpassword1=" + Password + "&cryptpassword2=" + Password +
                (Password.empty() ? "&unprotected=1" : ""));
    EXPECT_EQ(Answer.Page, "");
    return Answer.File();
  }

  // Reads the storage and not the live values, so a test that calls SetValue has to save before it
  // compares.
  std::string Stored() { return Rights.Storage.GetText(); }
  // Counts what is left in the upload folder; zero after a request shows that the temporary file
  // was removed, also when the upload was refused.
  size_t UploadFiles() const
  {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(Uploads.Path()), {}));
  }

  // The order of the members matters: Backup and Access are built from Rights.Config, and Backup
  // also takes the path of Uploads and records into Restarts, so these come first.
  test::TRightsFixture Rights;
  TTempFolder Uploads;
  // One entry for each restart asked for, holding the seconds passed; empty means that no restart
  // was requested.
  std::vector<int32_t> Restarts;
  // The callback only notes the request, so a restore that asks for a restart does not end the
  // test process.
  TConfigBackup Backup{*Rights.Config, [this](int32_t Seconds) { Restarts.push_back(Seconds); },
                       Uploads.Path().string() + "/"};
  TConfiguratorAccessOf<TConfigurator> Access{*Rights.Config};
  test::TWidgetFixture F;
};

TEST_F(AjaxBackupTools, ConfigurationBackupComesBackIdenticalThenRestoresAChange)
{
  const TAnswer Form = Ask("root", "backup", "sourceobject=LOGGING");
  EXPECT_NE(Form.Page.find("\"vtoolname\": \"backup\", \"vtoolvisiblename\": \"Backup configuration\""),
            std::string::npos)
      << Form.Page;
  EXPECT_NE(Form.Page.find("name: 'unprotected'"), std::string::npos) << Form.Page;

  const TAnswer File =
      Ask("root", "backup", "sourceobject=LOGGING&download=1&cryptpassword1=pw&cryptpassword2=pw");
  // The name is the serial, "_config_", a date, an underscore and six digits, so
  // "2031-05-09_141530" would fit the last part.
  EXPECT_TRUE(std::regex_search(File.Sent, std::regex("filename=\"" + DeviceIdentity().Serial +
                                                      "_config_\\d{4}-\\d\\d-\\d\\d_\\d{6}\\.bin\"")))
      << File.Sent.substr(0, 400);
  const std::string Blob = File.File();
  std::string Text;
  // Decrypting outside the tool shows that the file itself holds the stored text, whatever the
  // restore later makes of it.
  ASSERT_EQ(DecryptBackupBlob(Blob, BackupPassPhrase("pw"), DeviceIdentity().ProductCode, Text), bbOK);
  EXPECT_EQ(Text, Stored());

  const std::string Before = Stored();
  // Uploading the unchanged configuration must be noticed as such and must not cause a restart.
  const TAnswer Same = Upload("root", "restore", "sourceobject=LOGGING", Blob, "pw");
  EXPECT_NE(Same.Page.find("is identical to the configuration currently used"), std::string::npos)
      << Same.Page;
  EXPECT_TRUE(Restarts.empty());

  Rights.Config->SetValue("EXAMPLE.PORT", "1514");
  Rights.Config->Save();
  // Proves that the port change reached the storage; otherwise the next upload would again count
  // as identical and the restore would go untested.
  ASSERT_NE(Stored(), Before);
  const TAnswer Restored = Upload("root", "restore", "sourceobject=LOGGING", Blob, "pw");
  EXPECT_NE(Restored.Page.find("html: '<h1>Configuration restored</h1>'"), std::string::npos)
      << Restored.Page;
  EXPECT_EQ(Stored(), Before);
  // A completed restore leaves the storage read-only and asks for exactly one restart, with the
  // value 2. The refused uploads in the next test must show neither.
  EXPECT_TRUE(Rights.Storage.GetReadOnly());
  EXPECT_EQ(Restarts, std::vector<int32_t>{2});
  EXPECT_EQ(UploadFiles(), 0u);
}

TEST_F(AjaxBackupTools, BadUploadsChangeNothing)
{
  const std::string Blob = Download("root", "backup", "sourceobject=LOGGING", "pw");
  // The cases below cut 9 bytes off the end and overwrite bytes 4 and 5, so the download has to be
  // long enough for that.
  ASSERT_GT(Blob.size(), 40u);
  std::string Damaged = Blob;
  // Picks a letter that differs from the one in place, so the byte is changed whatever the middle
  // of the file holds.
  Damaged[Damaged.size() / 2] = Damaged[Damaged.size() / 2] == 'A' ? 'B' : 'A';
  // 65 * 1048576 is 68157440 bytes, enough for the request to be refused with a 413 before any
  // page is made.
  const std::string Big(65 * 1048576, 'x');
  // Each case spoils one thing, so its message can be traced to one check. The files made with
  // EncryptBackupBlob are well formed and open with the empty password; they fail only by their
  // content id or by the text inside. An upload without content is no error and brings the form
  // back.
  const struct
  {
    const char* Case;
    std::string File;
    std::string Password;
    bool WithFile;
    // Part of the reply page; empty means that the refusal is expected on the connection as a 413.
    std::string Expected;
  } Cases[] = {
      {"truncated", Blob.substr(0, Blob.size() - 9), "pw", true, "Invalid file length, file truncated?"},
      {"damaged", Damaged, "pw", true, "Backup file has bad checksum"},
      {"wrong password", Blob, "guess", true, "Bad password given"},
      {"no password given", Blob, "", true, "Bad password given"},
      {"not a backup", "hello world, this is no backup", "", true, "Invalid file format"},
      {"an object backup",
       EncryptBackupBlob("<EXAMPLESETTINGS/>", BackupPassPhrase(""),
                         ObjectBackupContentId("EXAMPLESETTINGS")),
       "", true, "created for a different router product"},
      {"another product", EncryptBackupBlob("<CONFIGURATION/>", BackupPassPhrase(""), "99-99999"), "", true,
       "created for a different router product"},
      {"newer version",
       [&]
       {
         // Works on a copy, since other cases still need Blob intact.
         std::string Newer = Blob;
         Newer[4] = 0x01;
         Newer[5] = 0x02;
         return Newer;
       }(),
       "pw", true, "unknown file format"},
      {"not a configuration",
       EncryptBackupBlob("<CONFIG", BackupPassPhrase(""), DeviceIdentity().ProductCode), "", true,
       "holds no complete backup"},
      {"blank configuration", EncryptBackupBlob("  \r\n", BackupPassPhrase(""), DeviceIdentity().ProductCode),
       "", true, "holds no complete backup"},
      {"zero bytes", "", "", true, "\"vtoolsubmitmethod\": \"fileupload\""},
      {"no file part", "", "", false, "\"vtoolsubmitmethod\": \"fileupload\""},
      {"65 MiB", Big, "pw", true, ""},
  };
  // Taken once for all cases: none may change the storage, so a change would show up in the case
  // that made it.
  const std::string Before = Stored();
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Case);
    const TAnswer Answer =
        Upload("root", "restore", "sourceobject=LOGGING", Case.File, Case.Password, Case.WithFile);
    ASSERT_TRUE(Answer.Found);
    if (Case.Expected.empty())
    {
      EXPECT_EQ(Answer.Page, "");
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(Answer.Sent.rfind("HTTP/1.1 413", 0), 0u) << Answer.Sent.substr(0, 100);
    }
    else
      EXPECT_NE(Answer.Page.find(Case.Expected), std::string::npos) << Answer.Page;
    EXPECT_EQ(Stored(), Before);
    EXPECT_FALSE(Rights.Storage.GetReadOnly());
    EXPECT_TRUE(Restarts.empty());
    EXPECT_EQ(UploadFiles(), 0u);
  }
}

TEST_F(AjaxBackupTools, PasswordPairAndUnprotectedFiles)
{
  // validate=1 checks the input only, and download=1 has to repeat the same checks, because a
  // request can come without the validation before it. Accepted input is answered with a "data"
  // list.
  const struct
  {
    std::string Query;
    std::string Expected;
  } Cases[] = {
      {"validate=1&cryptpassword1=a&cryptpassword2=b", "Passwords do not match"},
      {"validate=1", "Please enter a password, or tick the box"},
      {"validate=1&unprotected=1", "\"data\": ["},
      {"validate=1&cryptpassword1=a&cryptpassword2=a", "\"data\": ["},
      {"download=1&cryptpassword1=a&cryptpassword2=b", "Passwords do not match"},
      {"download=1", "Please enter a password, or tick the box"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Query);
    const TAnswer Answer = Ask("root", "backup", "sourceobject=LOGGING&" + Case.Query);
    EXPECT_NE(Answer.Page.find(Case.Expected), std::string::npos) << Answer.Page;
    // Holds for the refused downloads too: the message goes to the page and no part of a file is
    // sent.
    EXPECT_EQ(Answer.Sent, "");
  }
  // An unprotected file is the prefix-only format older devices write and read.
  const std::string Plain = Download("root", "backup", "sourceobject=LOGGING", "");
  std::string Text;
  // Uses the bare prefix as the pass phrase instead of calling BackupPassPhrase, which pins down
  // what an unprotected file is encrypted with.
  EXPECT_EQ(DecryptBackupBlob(Plain, BackupPassPhrasePrefix.data(), DeviceIdentity().ProductCode, Text),
            bbOK);
  EXPECT_EQ(Text, Stored());
}

TEST_F(AjaxBackupTools, ObjectBackupRestoresItsKindOnly)
{
  // alice does both steps, so write access to the object is enough and root is not needed.
  const std::string Blob = Download("alice", "objectbackup", "sourceobject=EXAMPLE", "pw");
  const std::string Port = Rights.Config->GetValue("EXAMPLE.PORT");
  // Moves the live value away from the saved one, so that the restore has something to put back.
  // Unlike the whole configuration, an object's settings take effect without a restart.
  Rights.Config->SetValue("EXAMPLE.PORT", "1999");
  const TAnswer Restored = Upload("alice", "objectrestore", "sourceobject=EXAMPLE", Blob, "pw");
  EXPECT_NE(Restored.Page.find("Settings restored for Example"), std::string::npos) << Restored.Page;
  EXPECT_EQ(Rights.Config->GetValue("EXAMPLE.PORT"), Port);
  EXPECT_TRUE(Restarts.empty());

  // The same file does not fit a list of servers.
  Rights.Master->FExample->GetServers()->AddNewItem("one", false);
  // Rebind makes the new item known to the configuration before the tool is asked for the list.
  Rights.Config->Rebind();
  // root uploads here, so the refusal comes from the kind of the file and not from missing rights.
  const TAnswer Refused = Upload("root", "objectrestore", "sourceobject=EXAMPLE.SERVERS", Blob, "pw");
  EXPECT_NE(Refused.Page.find("This is not a compatible backup file for "), std::string::npos)
      << Refused.Page;
  EXPECT_EQ(Rights.Master->FExample->GetServers()->Count(), 1);
}

TEST_F(AjaxBackupTools, RightsDecideWhoMayBackUpAndRestore)
{
  // Both files are made without a password because the uploads below leave Upload's password at
  // its empty default.
  const std::string Blob = Download("root", "objectbackup", "sourceobject=EXAMPLE", "");
  const std::string Whole = Download("root", "backup", "sourceobject=LOGGING", "");
  const struct
  {
    std::string User;
    std::string Tool;
    std::string Object;
    // Empty: the tool's form or result; else the refusal.
    std::string Refusal;
  } Cases[] = {
      {"carol", "objectbackup", "EXAMPLE", "No permission to access this object"},
      {"bob", "objectbackup", "EXAMPLE", ""},
      {"bob", "objectrestore", "EXAMPLE", "You have no write permission for this object"},
      {"alice", "objectrestore", "EXAMPLE", ""},
      {"alice", "backup", "LOGGING", "No permission to access this object"},
      {"alice", "restore", "LOGGING", "No permission to access this object"},
      {"bob", "restore", "LOGGING", "No permission to access this object"},
      {"root", "restore", "LOGGING", "is identical to the configuration"},
      {"root", "objectbackup", "LOGGING", "404"},
      {"root", "backup", "EXAMPLE", "404"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.User + " " + Case.Tool + " " + Case.Object);
    // Taken anew for each case, since alice's restore is allowed to write.
    const std::string Before = Stored();
    // Matches "objectrestore" as well as "restore"; the exact comparison below then picks the file
    // that belongs to the tool.
    const bool Restore = Case.Tool.find("restore") != std::string::npos;
    const TAnswer Answer = Restore ? Upload(Case.User, Case.Tool, "sourceobject=" + Case.Object,
                                            Case.Tool == "restore" ? Whole : Blob)
                                   : Ask(Case.User, Case.Tool, "sourceobject=" + Case.Object);
    if (Case.Refusal == "404")
    {
      // The tool exists, but on the other object, so the registry does not find it even for root.
      EXPECT_FALSE(Answer.Found);
      continue;
    }
    ASSERT_TRUE(Answer.Found);
    if (Case.Refusal.empty())
      EXPECT_EQ(Answer.Page.find("\"success\": false"), std::string::npos) << Answer.Page;
    else
    {
      // Also covers root's upload of the whole configuration, which is not refused but reports an
      // identical file. It can do so only because alice's earlier restore put back the same
      // settings.
      EXPECT_NE(Answer.Page.find(Case.Refusal), std::string::npos) << Answer.Page;
      EXPECT_EQ(Stored(), Before);
    }
  }
  EXPECT_TRUE(Restarts.empty()) << "the whole configuration's upload was identical";
}

// Every group that may read an object below the root may read the root too
// (so the tree can be walked to it), yet the whole backup holds every object.
TEST_F(AjaxBackupTools, TheWholeBackupNeedsTheRootsWriteRight)
{
  Rights.Master->GetAdminGroupsRead()->Add("audit");
  // Makes sure that bob can read the root by now; without that the refusals below would not show
  // that reading is too little.
  ASSERT_TRUE(Rights.Config->HasReadAccess("", "bob"));
  // The form and the direct download are asked for separately, because the download must be
  // refused on its own and not only by hiding the form.
  for (const std::string Query : {"sourceobject=LOGGING", "sourceobject=LOGGING&download=1&unprotected=1"})
  {
    SCOPED_TRACE(Query);
    const TAnswer Refused = Ask("bob", "backup", Query);
    ASSERT_TRUE(Refused.Found);
    EXPECT_NE(Refused.Page.find("No permission to access this object"), std::string::npos) << Refused.Page;
    EXPECT_EQ(Refused.File(), "");
  }
  EXPECT_FALSE(Download("root", "backup", "sourceobject=LOGGING", "").empty());
}

TEST_F(AjaxBackupTools, SpreadsheetToolsExportAndImportCSV)
{
  auto* Servers = Rights.Master->FExample->GetServers();
  Servers->AddNewItem("one", false);
  // Gives the list the access groups of its parent, so alice may write it and bob may only read
  // it.
  CopyAccessGroups(*Servers, Rights.Master->FExample.get());
  Rights.Config->Rebind();
  // The path names the new item, so this has to come after Rebind.
  Rights.Config->SetValue("EXAMPLE.SERVERS.one.ADDRESS", "10.0.0.1");
  Rights.Config->Save();
  const std::string Query = "sourceobject=EXAMPLE.SERVERS";
  const TAnswer Form = Ask("alice", "collectionexport", Query);
  const size_t Xlsx0 = Form.Page.find("inputValue: 'xlsx',");
  ASSERT_NE(Xlsx0, std::string::npos) << Form.Page;
  EXPECT_EQ(Form.Page.find("checked: true"), Form.Page.find("checked: true", Xlsx0)) << "XLSX alone checked";
  // XLS is a known format that cannot be written, so it gets a message, unlike the unknown "pdf"
  // below.
  EXPECT_NE(Ask("alice", "collectionexport", Query + "&download=1&exporter=xls").Page.find("cannot be made"),
            std::string::npos);
  // A value naming no format gets XLSX under the name asked for.
  const TAnswer Pdf = Ask("alice", "collectionexport", Query + "&download=1&exporter=pdf");
  EXPECT_NE(Pdf.Sent.find("filename=\"Log servers.pdf\""), std::string::npos) << Pdf.Sent.substr(0, 300);
  TSheetRows PdfRows;
  std::string PdfError;
  ASSERT_TRUE(ReadXLSX(Pdf.File(), PdfRows, PdfError)) << PdfError;
  // The first row holds the column names, followed by one row for each item.
  EXPECT_EQ(PdfRows, (TSheetRows{{"ObjectName", "Address"}, {"one", "10.0.0.1"}}));
  const TAnswer Csv = Ask("alice", "collectionexport", Query + "&download=1&exporter=csv");
  EXPECT_NE(Csv.Sent.find("filename=\"Log servers.csv\""), std::string::npos) << Csv.Sent.substr(0, 300);
  // Every row ends in CRLF, the last one included.
  EXPECT_EQ(Csv.File(), "ObjectName,Address\r\none,10.0.0.1\r\n");

  const std::string Before = Stored();
  // The first four cases send the same good CSV, so only the user or the file name can be the
  // cause. CSV text under the name s.xlsx fails as a zip archive, which shows that the extension
  // selects the reader.
  const struct
  {
    std::string User;
    std::string FileName;
    std::string File;
    std::string Expected;
  } Refused[] = {
      {"bob", "s.csv", Csv.File(), "You have no write permission for this object"},
      {"alice", "s.txt", Csv.File(), "Unknown file type"},
      {"alice", "s.xlsx", Csv.File(), "no readable zip archive"},
      {"alice", "s.xls", Csv.File(), "XLS files (Excel 97-2003) cannot be read"},
      {"alice", "s.csv", "ObjectName,Address\r\ntwo,=1+1\r\n", "Formulas are not accepted"},
      {"alice", "s.csv", "Name\r\ntwo\r\n", "must name the columns"},
  };
  for (const auto& Case : Refused)
  {
    SCOPED_TRACE(Case.User + " " + Case.FileName);
    const TAnswer Answer = Upload(Case.User, "collectionimport", Query, Case.File, "", true, Case.FileName);
    EXPECT_NE(Answer.Page.find(Case.Expected), std::string::npos) << Answer.Page;
    EXPECT_EQ(Stored(), Before);
  }
  // Holds the existing row "one" unchanged and a new row "two", so the import has to create an
  // item as well as accept a known one.
  const TAnswer Imported =
      Upload("alice", "collectionimport", Query, "ObjectName,Address\r\none,10.0.0.1\r\ntwo,10.0.0.2\r\n", "",
             true, "s.csv");
  EXPECT_NE(Imported.Page.find("Imported collection from spreadsheet s.csv for Log servers"),
            std::string::npos)
      << Imported.Page;
  EXPECT_EQ(Rights.Config->GetValue("EXAMPLE.SERVERS.two.ADDRESS"), "10.0.0.2");
  EXPECT_EQ(UploadFiles(), 0u);

  // Each written format comes back in through the import.
  for (const std::string Format : {"xlsx", "ods"})
  {
    SCOPED_TRACE(Format);
    const TAnswer Sheet = Ask("alice", "collectionexport", Query + "&download=1&exporter=" + Format);
    ASSERT_FALSE(Sheet.File().empty()) << Sheet.Page;
    Rights.Config->SetValue("EXAMPLE.SERVERS.two.ADDRESS", "10.0.0.99");
    const TAnswer Back = Upload("alice", "collectionimport", Query, Sheet.File(), "", true, "S." + Format);
    EXPECT_NE(Back.Page.find("successfully"), std::string::npos) << Back.Page;
    EXPECT_EQ(Rights.Config->GetValue("EXAMPLE.SERVERS.two.ADDRESS"), "10.0.0.2");
  }
  EXPECT_EQ(UploadFiles(), 0u);
}

TEST(ConfigBackup, QoSBackupMovesBetweenTemplatesAndBackAndNamesItsFile)
{
  test::TRightsFixture Rights;
  // No restart callback is passed, as nothing in this test restores the whole configuration.
  TConfigBackup Backup(*Rights.Config, {});
  TQoSTemplates Source;
  // Fills the source with the default classes and rules, so that the backup has content to carry
  // over.
  Source.RestoreManufacturingDefaults();
  std::string Text;
  ASSERT_TRUE(Backup.BackupText(bkQoS, &Source, Text));
  EXPECT_EQ(Text.rfind("<QOSSETTINGS>\r\n", 0), 0u);
  EXPECT_TRUE(Text.ends_with("</QOSSETTINGS>\r\n"));
  // The content id is written into the file and tells Decode which kind of backup it is.
  const std::string File = Backup.Encode(Text, "pw", Backup.ContentId(bkQoS, &Source));

  TQoSTemplates Target;
  // Gives the target a class of its own. The equal counts after the restore then show that the old
  // content was replaced and not added to.
  Target.GetTrafficClasses()->AddNewItem("Mine", false);
  std::string Decoded;
  // The same file and password fail when read as an object backup, because the content id depends
  // on the kind and not only on the object.
  EXPECT_EQ(Backup.Decode(bkObject, File, "pw", &Target, Decoded), bbOtherProduct);
  ASSERT_EQ(Backup.Decode(bkQoS, File, "pw", &Target, Decoded), bbOK);
  EXPECT_EQ(Backup.Restore(bkQoS, &Target, Decoded), rrRestored);
  EXPECT_EQ(Target.GetTrafficClasses()->Count(), Source.GetTrafficClasses()->Count());
  EXPECT_EQ(Target.GetTrafficRules()->Count(), Source.GetTrafficRules()->Count());

  // A file without classes leaves the target as it was.
  EXPECT_EQ(Backup.Restore(bkQoS, &Target, "<QOSSETTINGS>\r\n</QOSSETTINGS>\r\n"), rrInvalidContent);
  // The counts still match those of the source, so the rejected text did not empty the classes
  // restored before.
  EXPECT_EQ(Target.GetTrafficClasses()->Count(), Source.GetTrafficClasses()->Count());

  EXPECT_TRUE(
      std::regex_match(Backup.FileName(bkQoS, &Source),
                       std::regex(DeviceIdentity().Serial + "_qos_\\d{4}-\\d\\d-\\d\\d_\\d{6}\\.bin")));
  // The same object gets its own name in the file name when it is backed up as a plain object, and
  // "qos" when backed up as QoS settings.
  EXPECT_TRUE(std::regex_match(Backup.FileName(bkObject, &Source),
                               std::regex(DeviceIdentity().Serial + "_QOSTEMPLATES_.*\\.bin")));
  EXPECT_EQ(Backup.ContentId(bkObject, &Source), ObjectBackupContentId("QOSTEMPLATES"));
}

} // namespace
} // namespace corvalin
