/*
 * Checks that a configuration survives being written to and read from an encrypted file, and what
 * happens when a file, its key or the disk lets it down. The fixture gives each test its own
 * folder, where the .bin, .xml and .key files share one base name and .tmp and .bad are appended
 * to a file's full name. Tests mostly write through Fresh, which needs no existing file, and then
 * go through Create, which runs the factory as a program start would: it picks the file, converts
 * a plain one and checks the key. Loading is a separate call, though a conversion already leaves
 * the text in the storage. A file that cannot be decoded or parsed stays in place, and the storage
 * turns read-only until the caller lifts that.
 */
#include "config/backupblob.h"
#include "config/configurationstorage.h"
#include "config/storagekey.h"
#include "tests/support/capturelog.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalin
{
namespace
{

namespace fs = std::filesystem;

// Product code the storages here write under unless a test passes another one.
const std::string Code = "01-10020";
// The two escaped bytes are one non-ASCII letter in UTF-8. The literal is split after them because
// the following c is a hex digit and would otherwise be read as part of the escape.
const std::string Text = "<CONFIGURATION>\n  <NAME>R\xC3\xBC"
                         "ckseite</NAME>\n</CONFIGURATION>\n";

void FixedFill(uint8_t* Buffer, size_t Length)
{
  for (size_t I = 0; I < Length; ++I)
    Buffer[I] = static_cast<uint8_t>(I * 7 + 1);
}

// Reads in binary so bytes compare exactly. A missing file gives an empty string and no error, so
// tests check existence separately where it matters.
std::string Slurp(const fs::path& Name)
{
  std::ifstream In(Name, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

void Put(const fs::path& Name, const std::string& Data)
{
  // The temporary stream is closed at the end of this statement, so the data can be read back as
  // soon as Put returns. An existing file is overwritten.
  std::ofstream(Name, std::ios::binary) << Data;
}

class ConfigurationStorage : public ::testing::Test
{
protected:
  // Takes the factory's way with encryption on. It throws when neither the .bin nor the .xml file
  // exists.
  std::unique_ptr<TConfigurationDiskStorage> Create(bool Swap = true, const std::string& Id = Code)
  {
    return CreateConfigurationStorage(Base, true, Swap, Id, FixedFill);
  }
  // The first call creates the key file and later calls read it, so all users within a test get
  // the same key.
  std::string Key() { return LoadOrCreateStorageKey(Base + ".key", FixedFill); }
  // A storage bound to the encrypted file before any file exists (the
  // factory needs one of the two files).
  std::unique_ptr<TConfigurationDiskStorage> Fresh(bool Swap = true, const std::string& Id = Code)
  {
    std::unique_ptr<TConfigurationDiskStorage> Storage;
    // Calling Key here also creates the key file, so a later Create finds the key this storage
    // encrypts with.
    if (Swap)
      Storage = std::make_unique<TConfigurationDiskSwapStorage>(Key(), Id);
    else
      Storage = std::make_unique<TConfigurationDiskStorage>(Key(), Id);
    Storage->SetFileName(Bin.string());
    return Storage;
  }

  // Must stay the first of these members, because the names below are built from it in order of
  // declaration.
  TTempFolder Dir;
  std::string Base = (Dir.Path() / "config-ng").string();
  fs::path Bin = Base + ".bin";
  fs::path Xml = Base + ".xml";
  test::TCaptureLog Log;
};

TEST_F(ConfigurationStorage, SavesEncryptedAndLoadsBackIdentical)
{
  auto Storage = Fresh();
  Storage->SetText(Text);
  EXPECT_EQ(Storage->GetChangeCount(), 1);
  ASSERT_TRUE(Storage->Save());
  const std::string Blob = Slurp(Bin);
  EXPECT_EQ(Blob.find("CONFIG"), std::string::npos);
  std::string Decoded;
  // Decodes with the blob function directly, so a mistake made alike in Save and Load could not
  // hide itself.
  EXPECT_EQ(DecryptBackupBlob(Blob, Key(), Code, Decoded, Code), bbOK);
  EXPECT_EQ(Decoded, Text);
  // The mask takes in the permission bits of owner, group and others, so the comparison demands
  // read and write for the owner and nothing else.
  EXPECT_EQ(fs::status(Bin).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto Again = Create();
  Again->Load();
  EXPECT_EQ(Again->GetText(), Text);
  // Loading does not count as a change, unlike SetText above.
  EXPECT_EQ(Again->GetChangeCount(), 0);
}

TEST_F(ConfigurationStorage, KeyFileIsCreatedOnceRootOnly)
{
  const std::string First = Key();
  EXPECT_EQ(First.size(), StorageKeySize);
  EXPECT_EQ(fs::status(Base + ".key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Another fill function would produce another key, so getting the first one back shows that the
  // file was read and not generated anew.
  EXPECT_EQ(LoadOrCreateStorageKey(Base + ".key", [](uint8_t* B, size_t L) { std::fill(B, B + L, 0); }),
            First);
  // A key of the wrong length is an error; it is neither padded nor replaced.
  Put(Base + ".key", "short");
  EXPECT_THROW(Key(), std::runtime_error);
}

TEST_F(ConfigurationStorage, KeyFilesThatCannotBeTrustedAreRefused)
{
  const std::string KeyName = Base + ".key";
  const std::string Good(StorageKeySize, 'k');
  // The link target holds a key of the right length, so the refusal can only come from the link
  // itself.
  Put(Dir.Path() / "elsewhere", Good);
  fs::create_symlink(Dir.Path() / "elsewhere", KeyName);
  EXPECT_THROW(Key(), std::runtime_error) << "a link is not followed";
  fs::remove(KeyName);

  fs::create_directory(KeyName);
  EXPECT_THROW(Key(), std::runtime_error) << "no regular file";
  fs::remove(KeyName);

  Put(KeyName, Good);
  // Only root can give a file away.
  if (::chown(KeyName.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0)
  {
    // Run without that privilege, chown fails and this case is skipped.
    EXPECT_THROW(Key(), std::runtime_error) << "another user's file";
  }
  fs::remove(KeyName);

  Put(KeyName, Good);
  // Wrong permissions alone do not make the key unusable: it is accepted, the file is narrowed to
  // its owner and a message is logged.
  fs::permissions(KeyName, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  EXPECT_EQ(Key(), Good);
  EXPECT_EQ(fs::status(KeyName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(Log.Contains("was readable by others"));
}

TEST_F(ConfigurationStorage, PlainFileIsConvertedThenBinIsUsed)
{
  Put(Xml, Text);
  auto Storage = Create();
  // The text is there without a call to Load, because the conversion has already read it.
  EXPECT_EQ(Storage->GetText(), Text);
  EXPECT_EQ(Storage->GetFileName(), Bin.string());
  EXPECT_FALSE(fs::exists(Xml));
  ASSERT_TRUE(fs::exists(Bin));

  // Now the .bin file is the only one left, so this start has to decrypt it.
  auto Second = Create();
  Second->Load();
  EXPECT_EQ(Second->GetText(), Text);
}

TEST_F(ConfigurationStorage, BothFilesPresentUsesBinAndLeavesXml)
{
  auto First = Fresh();
  First->SetText(Text);
  ASSERT_TRUE(First->Save());
  // The plain file differs from the encrypted one, so it stays. With identical text it would count
  // as the rest of an interrupted conversion and be removed, as
  // AConversionCutShortIsFinishedByTheNextStart shows.
  Put(Xml, "<OTHER/>");
  auto Storage = Create();
  Storage->Load();
  EXPECT_EQ(Storage->GetText(), Text);
  EXPECT_EQ(Slurp(Xml), "<OTHER/>");
}

TEST_F(ConfigurationStorage, FailedConversionKeepsThePlainFile)
{
  Put(Xml, Text);
  fs::create_directory(Bin.string() + ".tmp"); // the temporary file cannot be created
  auto Storage = Create();
  // The program can still run on the text from the plain file; that file stays, so the next start
  // can try again.
  EXPECT_EQ(Storage->GetText(), Text);
  EXPECT_TRUE(fs::exists(Xml));
  EXPECT_FALSE(fs::exists(Bin));
  EXPECT_TRUE(Log.Contains("was not converted"));
}

TEST_F(ConfigurationStorage, APlainFileInASingleByteCodePageKeepsItsCharacters)
{
  // The byte FC never occurs in valid UTF-8, so the text must be taken as a single-byte code page.
  // The same letter comes back as the two bytes C3 BC.
  Put(Xml, "<CONFIGURATION><NAME>R\xFC"
           "ckseite</NAME></CONFIGURATION>");
  auto Storage = Create();
  EXPECT_EQ(Storage->GetText(), "<CONFIGURATION><NAME>R\xC3\xBC"
                                "ckseite</NAME></CONFIGURATION>");
  EXPECT_FALSE(fs::exists(Xml));
  auto Again = Create();
  Again->Load();
  EXPECT_EQ(Again->GetText(), Storage->GetText());
}

TEST_F(ConfigurationStorage, AnEmptyPlainFileIsRemovedNotConverted)
{
  Put(Xml, "");
  auto Storage = Create();
  EXPECT_FALSE(fs::exists(Xml));
  EXPECT_FALSE(fs::exists(Bin));
  EXPECT_EQ(Storage->GetFileName(), Bin.string());
  // The storage has its key although there was nothing to convert, so a first save can encrypt.
  EXPECT_EQ(Storage->GetKey(), Key());
  EXPECT_THROW(Storage->Load(), std::system_error) << "like any missing file";
}

TEST_F(ConfigurationStorage, MissingPlainFileReachesTheCaller)
{
  EXPECT_THROW(Create(), std::system_error);
}

TEST_F(ConfigurationStorage, ReadOnlyAndEmptyTextWriteNothing)
{
  auto Storage = Fresh();
  // Empty text is never written, so it cannot wipe a stored configuration.
  Storage->SetText("");
  EXPECT_FALSE(Storage->Save()) << "nothing was written";
  EXPECT_FALSE(fs::exists(Bin));

  Storage->SetText(Text);
  ASSERT_TRUE(Storage->Save());
  const std::string Before = Slurp(Bin);
  const TDateTime Saved = Storage->GetLastSaved();
  Storage->SetReadOnly(true);
  Storage->SetText("<CHANGED/>");
  // Read-only blocks saving, not changing the text in memory.
  EXPECT_EQ(Storage->GetText(), "<CHANGED/>");
  // Cleared so that the comparison at the end sees the messages of the refused save alone.
  Log.Clear();
  EXPECT_FALSE(Storage->Save()) << "nothing was written";
  EXPECT_EQ(Slurp(Bin), Before);
  EXPECT_EQ(Storage->GetLastSaved(), Saved);
  // The refusal is told, so a change kept only in memory does not pass for saved.
  EXPECT_EQ(Log.Entries(), (std::vector<std::pair<TLogSeverity, std::string>>{
                               {lsError, "Unable to save config file " + Bin.string() +
                                             ": the configuration storage is read-only"}}));
}

TEST_F(ConfigurationStorage, SwapSaveLeavesNoTmpAndReplacesALeftover)
{
  auto Storage = Fresh();
  Put(Bin.string() + ".tmp", "leftover of an interrupted save");
  Storage->SetText(Text);
  ASSERT_TRUE(Storage->Save());
  EXPECT_FALSE(fs::exists(Bin.string() + ".tmp"));
  auto Again = Create();
  Again->Load();
  EXPECT_EQ(Again->GetText(), Text);
}

TEST_F(ConfigurationStorage, SwapSaveFailureKeepsTheOldFileAndSaysSo)
{
  auto Storage = Fresh();
  Storage->SetText(Text);
  ASSERT_TRUE(Storage->Save());
  const std::string Before = Slurp(Bin);
  // A directory with a file in it cannot be opened for writing or removed like a single file, so
  // the temporary file cannot be made and the save stops before it touches the target.
  fs::create_directory(Bin.string() + ".tmp/");
  Put(Bin.string() + ".tmp/x", "");
  Storage->SetText("<NEW/>");
  EXPECT_FALSE(Storage->Save());
  EXPECT_EQ(Slurp(Bin), Before);
  EXPECT_TRUE(Log.Contains("Unable to save config file"));
}

TEST_F(ConfigurationStorage, SavesNeverFollowAPlantedLink)
{
  const fs::path Victim = Dir.Path() / "victim";
  Put(Victim, "untouched");
  // The link sits where the temporary file belongs. Opening it for writing would overwrite the
  // victim, so the save has to replace the link itself.
  fs::create_symlink(Victim, Bin.string() + ".tmp");
  auto Storage = Fresh();
  Storage->SetText(Text);
  ASSERT_TRUE(Storage->Save());
  EXPECT_EQ(Slurp(Victim), "untouched");
  // symlink_status looks at the entry itself; status would follow a link and report the victim as
  // a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Bin)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Bin.string() + ".tmp")));

  fs::remove(Bin);
  // Now the target name is the link. Saving in place opens that name directly and has no rename to
  // replace it, so it must fail.
  fs::create_symlink(Victim, Bin);
  auto InPlace = Fresh(false);
  InPlace->SetText(Text);
  EXPECT_FALSE(InPlace->Save());
  EXPECT_EQ(Slurp(Victim), "untouched");
  EXPECT_TRUE(Log.Contains("Unable to save config file"));
}

TEST_F(ConfigurationStorage, AFailedRenameIsReportedAndLeavesNoTmp)
{
  // A file cannot be renamed over a directory. The temporary file can still be written, so the
  // save fails at its last step.
  fs::create_directories(Bin / "occupied");
  auto Storage = Fresh();
  Storage->SetText(Text);
  const TDateTime Saved = Storage->GetLastSaved();
  EXPECT_FALSE(Storage->Save());
  // The time of the last save moves only when the save has succeeded.
  EXPECT_EQ(Storage->GetLastSaved(), Saved);
  EXPECT_TRUE(fs::is_directory(Bin));
  EXPECT_FALSE(fs::exists(Bin.string() + ".tmp"));
  bool Logged = false;
  for (auto& [Severity, Message] : Log.Entries())
    Logged |= Severity == lsError && Message.find("rename to " + Bin.string()) != std::string::npos;
  EXPECT_TRUE(Logged);
}

TEST_F(ConfigurationStorage, PlainDiskStorageWritesInPlace)
{
  auto Storage = Fresh(false);
  Storage->SetText(Text);
  ASSERT_TRUE(Storage->Save());
  auto Again = Create(false);
  Again->Load();
  EXPECT_EQ(Again->GetText(), Text);
  // Without encryption the factory names the .xml file and leaves the key empty. That file does
  // not exist here, and nothing is thrown before a load.
  auto Plain = CreateConfigurationStorage(Base, false, false);
  EXPECT_EQ(Plain->GetFileName(), Xml.string());
  EXPECT_EQ(Plain->GetKey(), "");
}

TEST_F(ConfigurationStorage, UndecodableFileIsKeptAndStorageTurnsReadOnly)
{
  auto First = Fresh();
  First->SetText(Text);
  ASSERT_TRUE(First->Save());
  const std::string Original = Slurp(Bin);
  std::string Damaged = Original;
  // Picks a letter that differs from the present one, so the file is really changed: a final A
  // becomes B, anything else becomes A.
  Damaged.back() = Damaged.back() == 'A' ? 'B' : 'A';
  Put(Bin, Damaged);

  auto Storage = Create();
  Storage->Load();
  EXPECT_EQ(Storage->GetText(), "");
  EXPECT_TRUE(Storage->GetReadOnly());
  EXPECT_EQ(Slurp(Bin.string() + ".bad"), Damaged);
  bool Emergency = false;
  for (auto& [Severity, Message] : Log.Entries())
    Emergency |= Severity == lsEmergency && Message == "Unable to load config file - error 4";
  EXPECT_TRUE(Emergency);
  // The defaults the configurator falls back to never replace the file.
  Storage->SetText("<DEFAULTS/>");
  // The result is ignored on purpose; what counts is the file compared below.
  Storage->Save();
  EXPECT_EQ(Slurp(Bin), Damaged);
}

// Texts that decrypt but would load as an empty tree.
const char* const UnparsableTexts[] = {
    "<CONFIGURATION>\n  <ADMINRIGHTS>\n    <NAME>x</NAME>\n</CONFIGURATION>\n", // an end tag missing
    "<CONFIGURATION>\n  <NAME>x</NAME>\n",                                      // cut short
    "<CONFIGURATION>\n  <NAME>x</NAME>\n</CONFIGURATION",                       // unfinished tag
    "<CONFIG>\n  <NAME>x</NAME>\n</CONFIG>\n",                                  // no configuration element
};

// Counts the entries of one severity that contain the given part; each match adds one as a bool.
size_t CountLines(const test::TCaptureLog& Log, TLogSeverity Severity, const std::string& Part)
{
  size_t Count = 0;
  for (auto& [EntrySeverity, Message] : Log.Entries())
    Count += EntrySeverity == Severity && Message.find(Part) != std::string::npos;
  return Count;
}

TEST_F(ConfigurationStorage, EncryptedTextThatDoesNotParseIsKeptLikeAnUndecodableFile)
{
  for (const char* Bad : UnparsableTexts)
  {
    SCOPED_TRACE(Bad);
    // Removes the copy of the previous round, so the one found below must come from this round.
    fs::remove(Bin.string() + ".bad");
    auto Writer = Fresh();
    Writer->SetText(Bad);
    // Save does not check whether the text parses, which lets the test store a broken one under a
    // valid key.
    ASSERT_TRUE(Writer->Save());
    const std::string Stored = Slurp(Bin);

    auto Storage = Create();
    Storage->Load();
    EXPECT_EQ(Storage->GetText(), "");
    EXPECT_TRUE(Storage->GetReadOnly());
    EXPECT_EQ(Slurp(Bin.string() + ".bad"), Stored);
    Storage->SetText(Text);
    EXPECT_FALSE(Storage->Save());
    EXPECT_EQ(Slurp(Bin), Stored) << "the defaults must not replace it";
  }
  // The log runs on through all rounds, so this expects one message for each of the four texts.
  EXPECT_EQ(CountLines(Log, lsEmergency, "holds no complete configuration"), std::size(UnparsableTexts));
}

TEST_F(ConfigurationStorage, PlainFileThatDoesNotParseStaysUntilAnUploadReplacesIt)
{
  Put(Xml, UnparsableTexts[0]);
  auto Storage = Create();
  EXPECT_EQ(Storage->GetText(), "");
  EXPECT_TRUE(Storage->GetReadOnly());
  // The broken plain file stays and is copied to .bad under its own .xml name, while no .bin is
  // made from it.
  EXPECT_EQ(Slurp(Xml), UnparsableTexts[0]);
  EXPECT_EQ(Slurp(Xml.string() + ".bad"), UnparsableTexts[0]);
  EXPECT_FALSE(fs::exists(Bin));
  EXPECT_EQ(CountLines(Log, lsEmergency, "holds no complete configuration"), 1u);
  // Loading again neither throws nor brings the broken text in.
  Storage->Load();
  EXPECT_EQ(Storage->GetText(), "");

  // An uploaded configuration is the way out: stored encrypted, and the
  // plain file it replaces goes.
  Storage->SetReadOnly(false);
  Storage->SetText(Text);
  ASSERT_TRUE(Storage->Save());
  EXPECT_FALSE(fs::exists(Xml));
  auto Next = Create();
  Next->Load();
  EXPECT_EQ(Next->GetText(), Text);
  EXPECT_FALSE(Next->GetReadOnly());
}

TEST_F(ConfigurationStorage, AnUndecodableFileIsReadReportedAndKeptOncePerStart)
{
  Put(Bin, std::string(200, 'x'));
  // Creates the key file first; without it the start would take the path for a missing key and not
  // the one for an undecodable file.
  Key();
  auto Storage = Create();
  Storage->Load();
  ASSERT_TRUE(fs::exists(Bin.string() + ".bad"));
  // With the copy gone, a second attempt to keep the file would show up as a new .bad file. The
  // later loads must not make one, and must not log again.
  fs::remove(Bin.string() + ".bad");
  Storage->Load();
  Storage->Load();
  EXPECT_EQ(Storage->GetText(), "");
  EXPECT_FALSE(fs::exists(Bin.string() + ".bad"));
  EXPECT_EQ(CountLines(Log, lsEmergency, "Unable to load config file"), 1u);
  EXPECT_EQ(CountLines(Log, lsEmergency, "kept as"), 1u);
}

TEST_F(ConfigurationStorage, AMissingKeyFileIsAnErrorNotANewKey)
{
  auto Writer = Fresh();
  Writer->SetText(Text);
  ASSERT_TRUE(Writer->Save());
  const std::string Stored = Slurp(Bin);
  // Must be read before the file is removed, since Key would afterwards create a new one.
  const std::string OldKey = Key();
  fs::remove(Base + ".key");

  auto Storage = Create();
  EXPECT_FALSE(fs::exists(Base + ".key")) << "a new key would lock the file away for good";
  // The storage is read-only as soon as it is created, before any load, so no default
  // configuration can replace the file that the old key may still open.
  EXPECT_TRUE(Storage->GetReadOnly());
  Storage->Load();
  EXPECT_EQ(Storage->GetText(), "");
  Storage->SetText("<CONFIGURATION><DEFAULTS/></CONFIGURATION>");
  EXPECT_FALSE(Storage->Save());
  EXPECT_EQ(Slurp(Bin), Stored);
  EXPECT_EQ(CountLines(Log, lsEmergency, "key file " + Base + ".key is missing"), 1u);

  // The key file comes back: the file reads again.
  Put(Base + ".key", OldKey);
  // A newly written file gets its permissions from the umask, so they are narrowed here to what a
  // key file normally has.
  fs::permissions(Base + ".key", fs::perms::owner_read | fs::perms::owner_write);
  auto Restored = Create();
  Restored->Load();
  EXPECT_EQ(Restored->GetText(), Text);
}

TEST_F(ConfigurationStorage, AnUploadAfterALostKeyStoresUnderANewKey)
{
  auto Writer = Fresh();
  Writer->SetText(Text);
  ASSERT_TRUE(Writer->Save());
  fs::remove(Base + ".key");
  auto Storage = Create();
  // Lifting read-only is the caller's decision to give up the old file, which can no longer be
  // read without its key. Only the save that follows creates a new key.
  Storage->SetReadOnly(false);
  const std::string Uploaded = "<CONFIGURATION><NEW>1</NEW></CONFIGURATION>";
  Storage->SetText(Uploaded);
  ASSERT_TRUE(Storage->Save());
  ASSERT_TRUE(fs::exists(Base + ".key"));
  EXPECT_EQ(Slurp(Bin).find("NEW"), std::string::npos) << "never stored in clear";
  auto Next = Create();
  Next->Load();
  EXPECT_EQ(Next->GetText(), Uploaded);
}

TEST_F(ConfigurationStorage, AConversionCutShortIsFinishedByTheNextStart)
{
  // Stopped after the encrypted file was written, before the plain one went.
  Put(Xml, Text);
  auto Writer = Fresh();
  Writer->SetText(Text);
  ASSERT_TRUE(Writer->Save());
  // The .bin file already holds the same text as the plain one, so creating the storage is enough
  // to finish the job by removing the .xml file.
  auto Storage = Create();
  EXPECT_FALSE(fs::exists(Xml));
  Storage->Load();
  EXPECT_EQ(Storage->GetText(), Text);

  // Stopped before the rename: only a temporary file beside the plain one.
  fs::remove(Bin);
  Put(Xml, Text);
  // The partly written file is worthless, but the plain one is complete, so the conversion runs
  // again from the start and clears the temporary file.
  Put(Bin.string() + ".tmp", "partly written");
  auto Again = Create();
  EXPECT_FALSE(fs::exists(Xml));
  EXPECT_FALSE(fs::exists(Bin.string() + ".tmp"));
  Again->Load();
  EXPECT_EQ(Again->GetText(), Text);
}

TEST_F(ConfigurationStorage, ProductFamiliesDecideWhetherAFileLoads)
{
  auto Writer = Fresh(true, "01-10010");
  Writer->SetText(Text);
  ASSERT_TRUE(Writer->Save());
  // The decoder's own product code is the device's; compatibility of the two
  // labels is what the check is about, so read with the blob call directly.
  std::string Out;
  EXPECT_EQ(DecryptBackupBlob(Slurp(Bin), Key(), "01-10020", Out, "01-10020"), bbOK);
  // Blob and key are the same as in the call before, so the product code alone makes the
  // difference: a file written under 01-10010 opens for 01-10020 but not for 01-10070.
  EXPECT_EQ(DecryptBackupBlob(Slurp(Bin), Key(), "01-10070", Out, "01-10070"), bbOtherProduct);
}

// Saves as told and keeps what it wrote.
class TScriptedStorage : public TConfigurationStorage
{
public:
  TScriptedStorage() : TConfigurationStorage("", "") {}
  void Load() override {}
  // Refuses while read-only, as the disk storages do. ReplaceForRestart therefore has to lift
  // read-only itself before saving, which the round with ReadOnlyBefore set to true brings out.
  bool Save() override
  {
    if (GetReadOnly() || !Saves)
      return false;
    Written = GetText();
    return true;
  }
  // Set to false to play a failing disk.
  bool Saves = true;
  std::string Written;
};

TEST(ConfigurationStorageRestart, ReplacesForTheNextStartOrKeepsEverything)
{
  for (const bool ReadOnlyBefore : {false, true})
  {
    SCOPED_TRACE(ReadOnlyBefore);
    TScriptedStorage Storage;
    Storage.SetText("<CONFIGURATION>old</CONFIGURATION>");
    Storage.SetReadOnly(ReadOnlyBefore);
    // First the failure: the old text and the old read-only state must both be back afterwards,
    // whichever state it was.
    Storage.Saves = false;
    EXPECT_FALSE(Storage.ReplaceForRestart("<CONFIGURATION>new</CONFIGURATION>"));
    EXPECT_EQ(Storage.GetText(), "<CONFIGURATION>old</CONFIGURATION>");
    EXPECT_EQ(Storage.GetReadOnly(), ReadOnlyBefore);
    Storage.Saves = true;
    EXPECT_TRUE(Storage.ReplaceForRestart("<CONFIGURATION>new</CONFIGURATION>"));
    EXPECT_EQ(Storage.Written, "<CONFIGURATION>new</CONFIGURATION>");
    // After success the storage is read-only even if it was writable before, so a save by the
    // still running program cannot put the old configuration back.
    EXPECT_TRUE(Storage.GetReadOnly()) << "nothing overwrites it until the restart";
  }
}

} // namespace
} // namespace corvalin
