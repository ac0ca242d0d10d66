/*
 * Checks how image entries are verified against their files and digests, and how the cache keeps
 * track of the files that pass. VerifyImageEntry() sets an entry's status and, when a cache is
 * published for the process, adds the entry to it or takes it out. The first fixture builds
 * entries and files without a cache, and the derived one publishes a cache, so the tests there
 * mostly fill it by verifying. Files lie in a temporary folder, where the tests can delete or
 * replace them to provoke each outcome.
 */
#include "foundation/md5.h"
#include "foundation/streams.h"
#include "monitoring/wwanimagecache.h"
#include "tests/support/capturelog.h"
#include "tests/support/tempfolder.h"
#include "tools/imgdiff/imgdiffencoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace corvalin
{
namespace
{

// Gives the hexadecimal form in which entries hold their expected digests.
std::string DigestOf(const std::string& Bytes)
{
  TMemoryStream Stream(Bytes);
  return MD5OfStreamHex(Stream);
}

// Returns the folder exactly as given, so whoever creates it has to supply the trailing slash.
class TFolderOwner : public TWWANImageOwner
{
public:
  explicit TFolderOwner(std::string Folder) : FFolder(std::move(Folder)) {}
  std::string CacheFolder() const override { return FFolder; }

private:
  std::string FFolder;
};

// 5000 bytes of 'b', then Tail.
std::string Image(const char* Tail)
{
  // The long common part makes the base and new image differ only at the end: 5004 bytes with the
  // tail "base" and 5009 with "new image".
  std::string Bytes(5000, 'b');
  Bytes.append(Tail);
  return Bytes;
}

// Entries point to the Owner held here, so they must not outlive the fixture.
class WWANImageCache : public ::testing::Test
{
protected:
  // An entry of files under images/<Key>/ (base, diff, target) or, for
  // SharedBase, the base at images/base.bin.
  std::unique_ptr<TWWANImageEntry> Entry(const std::string& Key, bool Diff, bool Target)
  {
    auto E = std::make_unique<TWWANImageEntry>();
    E->Owner = &Owner;
    E->Key = Key;
    E->PathPart = Key + "/";
    E->BaseFile = "base.bin";
    E->HasDiff = Diff;
    E->DiffFile = "image.diff";
    E->HasTarget = Target;
    E->TargetFile = "target.bin";
    // With a diff, the digest is that of the image after the diff is applied, not of the base file
    // on disk.
    E->ImageDigest = DigestOf(Diff ? NewImage : BaseImage);
    E->TargetDigest = DigestOf(TargetBytes);
    return E;
  }
  // The flags leave out files that the entry expects, to make them missing. A diff or target that
  // the entry doesn't declare isn't written, whatever the flag says.
  void WriteFiles(const TWWANImageEntry& E, bool Base = true, bool Diff = true, bool Target = true)
  {
    if (Base)
      Folder.WriteFile("images/" + E.PathPart + E.BaseFile, BaseImage);
    // Encoded from the same two images as the digest, so that applying the diff to the base gives
    // the expected result.
    if (Diff && E.HasDiff)
      Folder.WriteFile("images/" + E.PathPart + E.DiffFile, imgdiff::EncodeImageDiff(BaseImage, NewImage));
    if (Target && E.HasTarget)
      Folder.WriteFile("images/" + E.PathPart + E.TargetFile, TargetBytes);
  }
  bool Exists(const TWWANImageEntry& E, const std::string& Name) const
  {
    return std::filesystem::exists(E.PathOf(Name));
  }

  TTempFolder Folder;
  TFolderOwner Owner{Folder.File("images") + "/"};
  // Made by a function: GCC 12 warns wrongly about a long temporary joined
  // with a literal in a member initialiser.
  const std::string BaseImage = Image("base");
  const std::string NewImage = Image("new image");
  const std::string TargetBytes = "target";
  test::TCaptureLog Log;
};

// HasDiff and HasTarget say what the entry expects, and the next three columns say what is on
// disk. Each mix of missing files has its own status, and Present is true only where nothing
// expected is missing.
TEST_F(WWANImageCache, VerificationSetsTheStatusOfEveryCombinationOfFiles)
{
  struct TCase
  {
    bool HasDiff, HasTarget, Base, Diff, Target;
    int32_t Status;
    bool Present;
  };
  const std::vector<TCase> Cases = {
      {false, false, true, false, false, wsVerified, true},
      {false, false, false, false, false, wsBaseMissing, false},
      {true, false, true, true, false, wsVerified, true},
      {true, false, false, false, false, wsBaseAndDiffMissing, false},
      {true, false, false, true, false, wsBaseMissing, false},
      {true, false, true, false, false, wsDiffMissing, false},
      {true, true, false, false, false, wsAllMissing, false},
      {true, true, true, false, false, wsDiffAndTargetMissing, false},
      {true, true, false, true, false, wsBaseAndTargetMissing, false},
      {true, true, true, true, false, wsTargetMissing, false},
      {true, true, true, true, true, wsVerified, true},
      {false, true, true, false, true, wsVerified, true},
  };
  int N = 0;
  for (const TCase& Case : Cases)
  {
    // Every row gets its own folder, so files of an earlier row can't fill a gap. N is already
    // advanced when a failure prints it, so folder case0 is reported as 1.
    auto E = Entry("case" + std::to_string(N++), Case.HasDiff, Case.HasTarget);
    WriteFiles(*E, Case.Base, Case.Diff, Case.Target);
    VerifyImageEntry(*E);
    EXPECT_EQ(E->Status, Case.Status) << N;
    EXPECT_EQ(E->FilesPresent, Case.Present) << N;
  }
}

TEST_F(WWANImageCache, DigestsThatDoNotMatchGiveStatus9AndACorruptDiffPassesItsError)
{
  auto Plain = Entry("plain", false, false);
  Plain->ImageDigest = DigestOf("something else");
  WriteFiles(*Plain);
  VerifyImageEntry(*Plain);
  EXPECT_EQ(Plain->Status, wsDigestMismatch);
  // A wrong image digest still counts as files present, while the wrong target digest below does
  // not, although both give the same status.
  EXPECT_TRUE(Plain->FilesPresent);
  EXPECT_EQ(Plain->BaseSize, int64_t(BaseImage.size()));

  auto Target = Entry("target", true, true);
  Target->TargetDigest = DigestOf("other target");
  WriteFiles(*Target);
  VerifyImageEntry(*Target);
  EXPECT_EQ(Target->Status, wsDigestMismatch);
  EXPECT_FALSE(Target->FilesPresent);

  auto Corrupt = Entry("corrupt", true, false);
  WriteFiles(*Corrupt);
  // Overwrites the valid diff just written. The decoder's exception passes through to the caller,
  // and the status remains wsNotVerified.
  Folder.WriteFile("images/corrupt/image.diff", "IMGDIFF but nothing more");
  EXPECT_THROW(VerifyImageEntry(*Corrupt), EStreamError);
  EXPECT_EQ(Corrupt->Status, wsNotVerified);
}

// Published is declared after Cache and so destroyed first, which withdraws the cache before it
// goes away.
class WWANImageCacheInstance : public WWANImageCache
{
protected:
  TWWANImageCache Cache;
  TPublishGuard<TWWANImageCache> Published{ProcessWWANImageCache(), &Cache};
};

TEST_F(WWANImageCacheInstance, ASharedBaseCountsOnceAndGoesWithTheLastEntryThatUsesIt)
{
  auto A = Entry("a", true, false);
  auto B = Entry("b", false, false);
  B->PathPart = "a/"; // the same base file
  WriteFiles(*A);
  VerifyImageEntry(*A);
  VerifyImageEntry(*B);
  ASSERT_EQ(Cache.Count(), 2);
  EXPECT_EQ(Cache.FileCount(A->PathOf("base.bin")), 2);
  // The base is used by both entries but its 5004 bytes count once; the second entry has no diff
  // and adds nothing.
  EXPECT_EQ(Cache.TotalSize(), A->BaseSize + A->DiffSize);

  // Entry "a" still uses the base, so removing "b" deletes no file and leaves the total unchanged.
  Cache.Remove("b");
  EXPECT_TRUE(Exists(*A, "base.bin"));
  EXPECT_EQ(Cache.TotalSize(), A->BaseSize + A->DiffSize);
  Cache.Remove("a");
  EXPECT_FALSE(Exists(*A, "base.bin"));
  EXPECT_FALSE(Exists(*A, "image.diff"));
  EXPECT_EQ(Cache.TotalSize(), 0);
  EXPECT_EQ(A->Status, wsBaseAndDiffMissing) << "verified again after the deletion";
  Cache.Remove("unknown");
  EXPECT_TRUE(Log.Entries().empty());
}

// Three images of 5004 bytes are added in the order one, two, three. Adding "one" again makes
// "two" the oldest, so a limit of 10008 bytes evicts "two" alone.
TEST_F(WWANImageCacheInstance, TheMaximumSizeEvictsTheLeastRecentlyUsedImagesFirst)
{
  std::vector<std::unique_ptr<TWWANImageEntry>> Entries;
  for (const char* Key : {"one", "two", "three"})
  {
    Entries.push_back(Entry(Key, false, false));
    WriteFiles(*Entries.back());
    VerifyImageEntry(*Entries.back());
  }
  const int64_t Each = Entries[0]->BaseSize;
  ASSERT_EQ(Cache.TotalSize(), 3 * Each);
  Cache.Add("one", Entries[0].get()); // "one" becomes the most recent

  // A negative size is stored as 0, and 0 evicts nothing: all three entries stay, with or without
  // the keep-files setting.
  Cache.SetMaximumSize(-1);
  EXPECT_EQ(Cache.MaximumSize(), 0);
  EXPECT_EQ(Cache.Count(), 3);
  Cache.SetKeepFiles(true);
  Cache.SetMaximumSize(0);
  EXPECT_EQ(Cache.MaximumSize(), 0);
  EXPECT_EQ(Cache.Count(), 3);
  Cache.SetKeepFiles(false);

  Cache.SetMaximumSize(2 * Each);
  EXPECT_FALSE(Cache.Contains("two"));
  EXPECT_TRUE(Cache.Contains("one") && Cache.Contains("three"));
  EXPECT_FALSE(Exists(*Entries[1], "base.bin"));
  EXPECT_TRUE(Cache.Evict(2 * Each));

  // Empties the cache regardless of its limit and deletes the files, with a single log message for
  // the whole flush.
  FlushWWANImageCache();
  EXPECT_EQ(Cache.Count(), 0);
  EXPECT_EQ(Cache.TotalSize(), 0);
  EXPECT_FALSE(Exists(*Entries[0], "base.bin") || Exists(*Entries[2], "base.bin"));
  EXPECT_EQ(Log.Messages(),
            std::vector<std::string>{"Providing additional space by flushing WWAN image cache"});
}

TEST_F(WWANImageCacheInstance, VerificationAddsEntriesWithTheirFilesAndRemovesTheOthers)
{
  auto Missing = Entry("missing-target", false, true);
  WriteFiles(*Missing, true, false, false);
  VerifyImageEntry(*Missing);
  EXPECT_EQ(Missing->Status, wsTargetMissing);
  // An entry lacking one of its files is not added, and this alone logs nothing, as the message
  // list at the end shows.
  EXPECT_FALSE(Cache.Contains("missing-target"));

  auto Mismatch = Entry("mismatch", false, false);
  Mismatch->ImageDigest = DigestOf("another image");
  WriteFiles(*Mismatch);
  VerifyImageEntry(*Mismatch);
  EXPECT_EQ(Mismatch->Status, wsDigestMismatch);
  EXPECT_TRUE(Cache.Contains("mismatch")) << "its files are present";

  // Once in the cache, an entry whose file vanished is taken out again.
  std::filesystem::remove(Mismatch->PathOf("base.bin"));
  VerifyImageEntry(*Mismatch);
  EXPECT_FALSE(Cache.Contains("mismatch"));
  EXPECT_EQ(Log.Messages(), std::vector<std::string>{"File not found: " + Mismatch->PathOf("base.bin")});
}

TEST_F(WWANImageCacheInstance, BookkeepingFaultsAreLoggedAndTheCacheGoesOn)
{
  auto E = Entry("moved", false, false);
  WriteFiles(*E);
  VerifyImageEntry(*E);
  // Changing the name after the entry was added means that its path no longer matches the one the
  // cache has recorded. The removal logs this, yet still drops the entry.
  E->BaseFile = "renamed.bin";
  Cache.Remove("moved");
  EXPECT_EQ(Log.Messages(),
            std::vector<std::string>{"CACHE: Internal error - File of deleted base image is unknown"});
  EXPECT_EQ(Cache.Count(), 0);
}

// Uses no fixture, so no cache is published. The flush must then return without even its usual
// message.
TEST(WWANImageCacheAbsent, NothingIsFlushedWithoutACache)
{
  test::TCaptureLog Log;
  ASSERT_EQ(ProcessWWANImageCache().Get(), nullptr);
  FlushWWANImageCache();
  EXPECT_TRUE(Log.Entries().empty());
}

} // namespace
} // namespace corvalin
