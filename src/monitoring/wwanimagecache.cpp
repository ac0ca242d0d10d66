/*
 * Checks WWAN firmware images on disk against their MD5 digests and keeps a shared-file count and
 * a size total for those in use. VerifyImageEntry drives it: after setting an entry's status it
 * adds the entry to the published cache or takes it out. Taking one out lowers the count of each
 * of its files, and a file that reaches 0 is unlinked and the entry verified once more, which
 * calls back into the cache. That loop is why the lock must be re-entrant and why an entry leaves
 * the index before its files are touched.
 */
#include "monitoring/wwanimagecache.h"

#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/streams.h"
#include "monitoring/imagediff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace corvalin
{

namespace
{

constinit TProcessWide<TWWANImageCache> GCache;

// A directory of that name does not count; a symbolic link to a regular file does, since stat
// follows it.
bool FileExists(const std::string& Path)
{
  struct stat Info;
  return ::stat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode);
}

// The digest of a whole file, its size in Size.
std::string FileDigest(const std::string& Path, int64_t& Size)
{
  TFileStream File = TFileStream::OpenRead(Path);
  Size = File.Size();
  return MD5OfStreamHex(File);
}

// The count itself travels in the dictionary's pointer slot: 2 is stored as the address 2, so
// nothing is allocated and the pointer must never be dereferenced.
void* CountValue(int32_t Count)
{
  return reinterpret_cast<void*>(static_cast<intptr_t>(Count));
}

int32_t CountOf(void* Value)
{
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(Value));
}

} // namespace

// Plain concatenation without separators: folder "/c/", part "m1/" and name "base" give
// "/c/m1/base", so the folder and the part must bring their own slashes.
std::string TWWANImageEntry::PathOf(const std::string& Name) const
{
  return (Owner ? Owner->CacheFolder() : std::string()) + PathPart + Name;
}

TProcessWide<TWWANImageCache>& ProcessWWANImageCache()
{
  return GCache;
}

TWWANImageCache::TWWANImageCache() = default;

TWWANImageCache::~TWWANImageCache()
{
  // The entries are their creators'; only the cache's own records go.
  FEntries.Clear();
}

int64_t TWWANImageCache::TotalSize() const
{
  TLockGuard Guard(FLock);
  return FTotalSize;
}

int64_t TWWANImageCache::MaximumSize() const
{
  TLockGuard Guard(FLock);
  return FMaximumSize;
}

int32_t TWWANImageCache::Count() const
{
  TLockGuard Guard(FLock);
  return FEntries.Count();
}

bool TWWANImageCache::Contains(const std::string& Key)
{
  TLockGuard Guard(FLock);
  return FEntries.Contains(Key, false);
}

int32_t TWWANImageCache::FileCount(const std::string& Path) const
{
  TLockGuard Guard(FLock);
  void* Value = nullptr;
  return FFileCounts.TryGetValue(Path, Value) ? CountOf(Value) : 0;
}

void TWWANImageCache::Add(const std::string& Key, TWWANImageEntry* Entry)
{
  TLockGuard Guard(FLock);
  // The lookup comes first, so adding a cached key again refreshes its place in the eviction order
  // and returns before its files are counted twice.
  if (FEntries.Contains(Key, true) || !Entry || Entry->Key != Key)
    return;
  FEntries.Add(Key, Entry);
  // Two entries sharing a base of 10 MB: the first sets its count to 1 and adds 10 MB, the second
  // raises the count to 2 and leaves the total alone.
  auto Count = [this](const std::string& Path, int64_t Size)
  {
    const auto Inserted = FFileCounts.Insert(Path, CountValue(1));
    if (Inserted.second)
      FTotalSize += Size;
    else
      Inserted.first->Value = CountValue(CountOf(Inserted.first->Value) + 1);
  };
  Count(Entry->PathOf(Entry->BaseFile), Entry->BaseSize);
  if (Entry->HasDiff)
    Count(Entry->PathOf(Entry->DiffFile), Entry->DiffSize);
  if (Entry->HasTarget)
    Count(Entry->PathOf(Entry->TargetFile), Entry->TargetSize);
}

// Gives up one entry's use of one file. Remove calls it with the lock held and the entry already
// out of the index.
void TWWANImageCache::Release(TWWANImageEntry& Entry, const std::string& Path, int64_t Size, bool IsBase)
{
  void* Value = nullptr;
  if (!FFileCounts.TryGetValue(Path, Value))
  {
    if (IsBase)
      Log(lsError, "CACHE: Internal error - File of deleted base image is unknown");
    return;
  }
  const int32_t Count = CountOf(Value) - 1;
  if (Count > 0)
  {
    FFileCounts.Find(Path)->Value = CountValue(Count);
    return;
  }
  FFileCounts.Remove(Path);
  if (!FileExists(Path))
  {
    Log(lsError, "File not found: " + Path);
    return;
  }
  if (FKeepFiles)
    return;
  if (::unlink(Path.c_str()) != 0)
  {
    Log(lsError, "Error removing file " + Path);
    return;
  }
  // Reached after a successful unlink, so a file that could not be removed still weighs in the
  // total.
  FTotalSize -= Size;
  // The entry is out of the cache already, so this only updates its status.
  VerifyImageEntry(Entry);
}

void TWWANImageCache::Remove(const std::string& Key)
{
  TLockGuard Guard(FLock);
  void* Value = nullptr;
  if (!FEntries.TryGetValue(Key, Value, false))
    return;
  // Must precede the Release calls: they verify the entry, which ends in Remove for the same key,
  // and that nested call has to find nothing.
  FEntries.Remove(Key);
  auto& Entry = *static_cast<TWWANImageEntry*>(Value);
  // Sizes as they were counted: a verification on the way changes them.
  const int64_t BaseSize = Entry.BaseSize;
  const int64_t DiffSize = Entry.DiffSize;
  const int64_t TargetSize = Entry.TargetSize;
  const bool HasDiff = Entry.HasDiff;
  const bool HasTarget = Entry.HasTarget;
  Release(Entry, Entry.PathOf(Entry.BaseFile), BaseSize, true);
  if (HasDiff)
    Release(Entry, Entry.PathOf(Entry.DiffFile), DiffSize, false);
  if (HasTarget)
    Release(Entry, Entry.PathOf(Entry.TargetFile), TargetSize, false);
}

bool TWWANImageCache::Evict(int64_t Limit)
{
  TLockGuard Guard(FLock);
  // The entry count ends the loop too, because a removal may free nothing when its files are
  // shared or cannot be unlinked.
  if (!FKeepFiles)
    while (FTotalSize > Limit && FEntries.Count() > 0)
    {
      const auto* Oldest = static_cast<const TWWANImageEntry*>(FEntries.GetOldestValue());
      Remove(Oldest->Key); // Add files every entry under its own key
    }
  return FTotalSize <= Limit;
}

void TWWANImageCache::SetMaximumSize(int64_t Size)
{
  TLockGuard Guard(FLock);
  // Zero is a valid maximum; FlushWWANImageCache uses it to empty the cache.
  if (Size < 0)
    return;
  FMaximumSize = Size;
  if (FTotalSize > Size)
    Evict(Size);
}

void VerifyImageEntry(TWWANImageEntry& Entry)
{
  Entry.Status = wsNotVerified;
  const std::string BasePath = Entry.PathOf(Entry.BaseFile);
  const bool Base = FileExists(BasePath);
  if (Entry.HasDiff)
  {
    const std::string DiffPath = Entry.PathOf(Entry.DiffFile);
    const bool Diff = FileExists(DiffPath);
    Entry.FilesPresent = Base && Diff;
    if (Entry.FilesPresent)
    {
      TFileStream BaseStream = TFileStream::OpenRead(BasePath);
      TFileStream DiffStream = TFileStream::OpenRead(DiffPath);
      Entry.BaseSize = BaseStream.Size();
      Entry.DiffSize = DiffStream.Size();
      // The digest covers the image rebuilt from both files, so a wrong base and a wrong diff both
      // show up as the same mismatch.
      TFileDiffStream Image(BaseStream, DiffStream);
      Entry.Status = MD5OfStreamHex(Image) == Entry.ImageDigest ? wsVerified : wsDigestMismatch;
    }
    else
      Entry.Status = Base ? wsDiffMissing : Diff ? wsBaseMissing : wsBaseAndDiffMissing;
  }
  else if (Base)
  {
    Entry.FilesPresent = true;
    Entry.DiffSize = 0;
    Entry.Status = FileDigest(BasePath, Entry.BaseSize) == Entry.ImageDigest ? wsVerified : wsDigestMismatch;
  }
  else
  {
    Entry.FilesPresent = false;
    Entry.Status = wsBaseMissing;
  }
  if (Entry.HasTarget)
  {
    const std::string TargetPath = Entry.PathOf(Entry.TargetFile);
    if (!FileExists(TargetPath))
    {
      Entry.FilesPresent = false;
      // Folds the missing target into the status found so far: 0 becomes 8, 2 becomes 5, 3 becomes
      // 7 and 4 becomes 6. A digest mismatch stays 9.
      switch (Entry.Status)
      {
      case wsVerified:
        Entry.Status = wsTargetMissing;
        break;
      case wsBaseAndDiffMissing:
        Entry.Status = wsAllMissing;
        break;
      case wsBaseMissing:
        Entry.Status = wsBaseAndTargetMissing;
        break;
      case wsDiffMissing:
        Entry.Status = wsDiffAndTargetMissing;
        break;
      default:
        break;
      }
    }
    else if (Entry.Status == wsVerified)
    {
      // Withdraws the verified status first, so an exception while reading the target cannot leave
      // it standing.
      Entry.Status = wsNotVerified;
      Entry.Status =
          FileDigest(TargetPath, Entry.TargetSize) == Entry.TargetDigest ? wsVerified : wsDigestMismatch;
      // A target with the wrong digest counts as not present, whereas an image mismatch leaves the
      // flag set.
      Entry.FilesPresent = Entry.Status == wsVerified;
    }
  }
  // Removing here can delete files that are intact: when a cached entry's diff is missing, its
  // base is unlinked too unless another entry shares it.
  if (TWWANImageCache* Cache = GCache.Get())
  {
    if (Entry.FilesPresent)
      Cache->Add(Entry.Key, &Entry);
    else
      Cache->Remove(Entry.Key);
  }
}

void FlushWWANImageCache()
{
  TWWANImageCache* Cache = GCache.Get();
  if (!Cache)
    return;
  Log(lsInformational, "Providing additional space by flushing WWAN image cache");
  Cache->SetMaximumSize(0);
}

} // namespace corvalin
