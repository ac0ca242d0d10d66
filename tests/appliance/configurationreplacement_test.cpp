// The two roads that replace the whole configuration on a running server:
// the remote upload and the factory reset.
#include "appliance/configfiles.h"
#include "appliance/reboot.h"
#include "appliance/routerconfigurationstatus.h"
#include "config/configurationstorage.h"
#include "config/configurator.h"
#include "foundation/textfile.h"
#include "tests/appliance/scheduledreboots.h"
#include "tests/appliance/serverfixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvalin::test
{

namespace
{

using TLines = std::vector<std::pair<TLogSeverity, std::string>>;

// A complete configuration, with the expected root element and its tags closed. The refused texts
// further down each miss one of these points.
const std::string Uploaded = "<CONFIGURATION>\n  <ADMINRIGHTS/>\n</CONFIGURATION>\n";

// A server with its configuration loaded, as after the start-up.
class ConfigurationReplacement : public TServerTest
{
protected:
  // The log is cleared last, so that tests can compare the whole log with just the lines their own
  // action caused. The status is set to rcUnconfigured because an upload is refused under
  // rcConfiguredLocked.
  ConfigurationReplacement()
  {
    Create();
    Server->CreateConfiguration();
    Server->Configurator()->Load(true);
    SetRouterConfigurationStatus(rcUnconfigured);
    Log.Clear();
  }
  ~ConfigurationReplacement() override { SetRouterConfigurationStatus(FSavedStatus); }

  // What the .bin file holds, decrypted with the device's key.
  std::string StoredText()
  {
    // A second storage reads the disk afresh. Asking Server->Storage() would give the text held in
    // memory, which says nothing about what was written.
    auto Reader = CreateConfigurationStorage(ConfigurationBasePath(), true, false);
    Reader->Load();
    return Reader->GetText();
  }

  // The initialiser runs before the constructor body, so this is the status from before
  // rcUnconfigured was set; the destructor puts it back for the tests that follow.
  TRouterConfigurationStatus FSavedStatus = GetRouterConfigurationStatus();
};

} // namespace

TEST_F(ConfigurationReplacement, UploadByAnAdministratorIsStoredAndLocked)
{
  std::string Reply;
  AcceptUploadedConfiguration(Reply, Uploaded, "root");
  EXPECT_EQ(Reply, "OK");
  EXPECT_EQ(Log.Entries(), (TLines{{lsInformational,
                                    "New configuration uploaded, size " + std::to_string(Uploaded.size())}}));
  // The running server still holds its old configuration at this point, so the storage has to be
  // read-only until the reboot, or an ordinary save would replace the upload.
  EXPECT_EQ(StoredText(), Uploaded);
  EXPECT_TRUE(Server->Storage()->GetReadOnly());
  EXPECT_EQ(ScheduledReboots(), std::vector<TScheduledReboot>{RebootIn(1)});
  // A change saved after the reply writes nothing.
  const std::string Before = FileToString(ConfigurationBinPath());
  // Checked twice below: the raw file must be unchanged byte for byte, and it must still decrypt
  // to the upload.
  Server->Configurator()->Save();
  EXPECT_EQ(FileToString(ConfigurationBinPath()), Before);
  EXPECT_EQ(StoredText(), Uploaded);
}

TEST_F(ConfigurationReplacement, UploadIsRefusedWhileLockedOrWithoutTheRights)
{
  const std::string Before = FileToString(ConfigurationBinPath());
  struct TCase
  {
    TRouterConfigurationStatus Status;
    const char* User;
  };
  // Two separate grounds for refusal: the locked status turns away even root, and an unlocked
  // status does not help a user without the rights, the empty name included.
  for (const TCase& Case :
       {TCase{rcConfiguredLocked, "root"}, TCase{rcUnconfigured, "nobody"}, TCase{rcUnconfigured, ""}})
  {
    SetRouterConfigurationStatus(Case.Status);
    Log.Clear();
    std::string Reply;
    AcceptUploadedConfiguration(Reply, Uploaded, Case.User);
    EXPECT_EQ(Reply, "ERROR") << Case.User;
    EXPECT_EQ(Log.Entries(), (TLines{{lsError, "New configuration upload rejected"}}));
    // A refusal must not lock the storage, since the running configuration stays in use and has to
    // remain savable.
    EXPECT_FALSE(Server->Storage()->GetReadOnly());
  }
  EXPECT_EQ(FileToString(ConfigurationBinPath()), Before);
  EXPECT_TRUE(ScheduledReboots().empty());
}

TEST_F(ConfigurationReplacement, AnUploadThatCannotBeStoredKeepsTheRunningConfiguration)
{
  // Taken before the failure, to show that the storage text is back to it afterwards and not left
  // at the upload.
  const std::string Running = Server->Storage()->GetText();
  // Nowhere to write the new file.
  std::filesystem::remove_all(Paths.Path("etc"));
  std::string Reply;
  AcceptUploadedConfiguration(Reply, Uploaded, "root");
  EXPECT_EQ(Reply, "ERROR");
  // The storage says why between the two lines.
  const TLines Lines = Log.Entries();
  // front() and back() on an empty vector are undefined, so the test has to stop here if nothing
  // was logged.
  ASSERT_FALSE(Lines.empty());
  EXPECT_EQ(Lines.front(), (TLines::value_type{lsInformational, "New configuration uploaded, size " +
                                                                    std::to_string(Uploaded.size())}));
  EXPECT_EQ(Lines.back(), (TLines::value_type{lsError, "New configuration upload could not be stored"}));
  EXPECT_EQ(Server->Storage()->GetText(), Running) << "a later save would write the upload after all";
  EXPECT_FALSE(Server->Storage()->GetReadOnly());
  EXPECT_TRUE(ScheduledReboots().empty()) << "rebooting now starts from the default configuration";
}

TEST_F(ConfigurationReplacement, AnUploadThatIsNoWholeConfigurationIsRefused)
{
  const std::string Before = FileToString(ConfigurationBinPath());
  // In order: no text, a child element left open, a root element left open, and a well-formed
  // document with the wrong root.
  for (const char* Text : {"", "<CONFIGURATION>\n  <ADMINRIGHTS>\n</CONFIGURATION>\n",
                           "<CONFIGURATION>\n  <ADMINRIGHTS/>\n", "<OTHER>1</OTHER>"})
  {
    std::string Reply;
    AcceptUploadedConfiguration(Reply, Text, "root");
    EXPECT_EQ(Reply, "ERROR") << Text;
    EXPECT_FALSE(Server->Storage()->GetReadOnly());
  }
  EXPECT_EQ(FileToString(ConfigurationBinPath()), Before);
  EXPECT_TRUE(ScheduledReboots().empty());
}

TEST_F(ConfigurationReplacement, AnUploadIsTheWayOutOfAReadOnlyStorage)
{
  // A start with a configuration that does not parse leaves the storage in this state. The upload
  // has to get past the lock for its own write and then leave the lock in place.
  Server->Storage()->SetReadOnly(true);
  std::string Reply;
  AcceptUploadedConfiguration(Reply, Uploaded, "root");
  EXPECT_EQ(Reply, "OK");
  EXPECT_EQ(StoredText(), Uploaded) << "OK and a reboot for a file that was never written";
  EXPECT_TRUE(Server->Storage()->GetReadOnly());
  EXPECT_EQ(ScheduledReboots(), std::vector<TScheduledReboot>{RebootIn(1)});
}

TEST_F(ConfigurationReplacement, FactoryResetLeavesNothingToBeSavedOver)
{
  Paths.Write("etc/config-template.xml", "<CONFIGURATION/>");
  FactoryReset();
  EXPECT_EQ(ScheduledReboots(), std::vector<TScheduledReboot>{RebootIn(3)});
  EXPECT_FALSE(Paths.Exists("etc/config-ng.bin"));
  // The template was written without a final newline; the copy ends with one, as the line-wise
  // copy adds it.
  EXPECT_EQ(FileToString(ConfigurationXMLPath()), "<CONFIGURATION/>\n");
  EXPECT_TRUE(Server->Storage()->GetReadOnly());
  // The old configuration is still in memory between the reset and the reboot, so a save in that
  // gap is tried here.
  Server->Configurator()->Save();
  EXPECT_FALSE(Paths.Exists("etc/config-ng.bin"))
      << "a save after the reset wrote the old configuration back";
}

TEST_F(ConfigurationReplacement, TheStartAfterTheResetRunsTheTemplateOrTheDefault)
{
  std::string Template = DefaultConfigurationText();
  // Puts a second group in front of the first OBJECT__0 entry, at the same indentation. The name
  // "factory" marks the template, while the root group stays in both variants. If the default text
  // lost that entry, find would return npos and insert would throw std::out_of_range.
  Template.insert(Template.find("      <OBJECT__0>"),
                  "      <OBJECT__1>\n        <GROUPNAME>factory</GROUPNAME>\n"
                  "      </OBJECT__1>\n");
  // The template pass comes first; the second pass deletes the template, so that the reset has
  // nothing to copy and the next start must fall back to the default.
  for (bool WithTemplate : {true, false})
  {
    if (WithTemplate)
      Paths.Write("etc/config-template.xml", Template);
    else
      std::filesystem::remove(Paths.Etc("config-template.xml"));
    FactoryReset();
    // Freeing the server and creating a new one on the same directory plays the part of the
    // reboot. The log is cleared between them so that the last check sees the new start alone.
    FreeServer();
    Log.Clear();
    Create();
    Server->CreateConfiguration();
    // In both passes the plain file is gone after the start, its content having moved into the
    // encrypted .bin file that StoredText reads.
    EXPECT_FALSE(Paths.Exists("etc/config-ng.xml")) << WithTemplate;
    const std::string Stored = StoredText();
    EXPECT_EQ(Stored.find("<GROUPNAME>factory</GROUPNAME>") != std::string::npos, WithTemplate) << Stored;
    EXPECT_NE(Stored.find("<GROUPNAME>root</GROUPNAME>"), std::string::npos) << Stored;
    EXPECT_EQ(Log.Contains("Creating default configuration after factory reset"), !WithTemplate);
  }
}

} // namespace corvalin::test
