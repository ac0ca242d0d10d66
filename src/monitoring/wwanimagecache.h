// Firmware images of WWAN modules kept on disk: each a full base image, or a
// base plus an IMGDIFF (imagediff.h) that rebuilds the new image, optionally
// with a target file. VerifyImageEntry checks an entry's files against their
// MD5 digests; the cache counts how many entries share each file and frees
// disk space by deleting the least recently used images.
//
// At most one cache lives in a process, published through
// ProcessWWANImageCache(). Nothing creates it yet: the update driver and the
// web upload only flush it when it exists (FlushWWANImageCache), so that it
// can join once WWAN modules need it.
//
// Entry statuses: 0 verified, 2 base and diff missing, 3 base missing, 4 diff
// missing, 5 base, diff and target missing, 6 diff and target missing, 7 base
// and target missing, 8 target missing, 9 a digest does not match, 10 not
// verified (while checking). 1 is not used.
#pragma once

#include "foundation/caches.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/hashdictionaries.h"
#include "foundation/processwide.h"

#include <cstdint>
#include <string>

namespace corvalin
{

enum TWWANImageStatus : int32_t
{
  wsVerified = 0,
  wsBaseAndDiffMissing = 2,
  wsBaseMissing = 3,
  wsDiffMissing = 4,
  wsAllMissing = 5,
  wsDiffAndTargetMissing = 6,
  wsBaseAndTargetMissing = 7,
  wsTargetMissing = 8,
  wsDigestMismatch = 9,
  wsNotVerified = 10,
};

// What holds the cache's images: the folder every entry's path part is
// appended to.
class TWWANImageOwner
{
public:
  virtual ~TWWANImageOwner() = default;
  virtual std::string CacheFolder() const = 0;
};

struct TWWANImageEntry
{
  const TWWANImageOwner* Owner = nullptr;
  std::string PathPart;
  std::string BaseFile;
  std::string DiffFile;
  std::string TargetFile;
  std::string Key;
  // Lower-case hexadecimal MD5 of the image (base alone, or rebuilt from
  // base and diff) and of the target file.
  std::string ImageDigest;
  std::string TargetDigest;
  // Filled in by verification.
  int64_t BaseSize = 0;
  int64_t DiffSize = 0;
  int64_t TargetSize = 0;
  bool HasDiff = false;
  bool HasTarget = false;
  bool FilesPresent = false;
  int32_t Status = wsNotVerified;

  // Owner's folder + path part + Name.
  std::string PathOf(const std::string& Name) const;
};

class TWWANImageCache
{
public:
  TWWANImageCache();
  ~TWWANImageCache();
  TWWANImageCache(const TWWANImageCache&) = delete;
  TWWANImageCache& operator=(const TWWANImageCache&) = delete;

  // A cached key only becomes the most recent; a new entry counts each of its
  // files once more, and a file counted for the first time adds its size.
  // Adding never evicts. An entry is filed under its own Key only (another
  // key adds nothing). The entry stays the caller's and must outlive its
  // place in the cache.
  void Add(const std::string& Key, TWWANImageEntry* Entry);
  // Takes a cached entry out; each of its files whose count falls to 0 is
  // deleted (unless KeepFiles) and its size leaves the total. An unknown key
  // does nothing.
  void Remove(const std::string& Key);
  // Removes least recently used entries while the total exceeds Limit;
  // whether it now fits.
  bool Evict(int64_t Limit);
  // Negative sizes are ignored; a total above the new maximum is evicted.
  void SetMaximumSize(int64_t Size);

  int64_t TotalSize() const;
  int64_t MaximumSize() const;
  int32_t Count() const;
  bool Contains(const std::string& Key);
  int32_t FileCount(const std::string& Path) const;
  bool KeepFiles() const { return FKeepFiles; }
  // While set, nothing is evicted and no file is deleted.
  void SetKeepFiles(bool Keep) { FKeepFiles = Keep; }

private:
  void Release(TWWANImageEntry& Entry, const std::string& Path, int64_t Size, bool IsBase);

  // Re-entrant: a removal verifies its entry again, which removes it again.
  mutable TFixedCriticalSection FLock{this};
  TAnsiStringCache FEntries;
  TAnsiStringDictionary FFileCounts;
  int64_t FTotalSize = 0;
  int64_t FMaximumSize = 0;
  bool FKeepFiles = false;
};

// The process's cache, none unless someone published one.
TProcessWide<TWWANImageCache>& ProcessWWANImageCache();

// Checks the entry's files and digests and sets its status, sizes and
// files-present flag; then, when the process's cache exists, adds the entry
// to it (files present) or removes it. Errors of reading the images
// (EStreamError from a corrupt diff, for one) leave the status at 10 and pass
// to the caller.
void VerifyImageEntry(TWWANImageEntry& Entry);

// When the process's cache exists: logs "Providing additional space by
// flushing WWAN image cache" and sets its maximum size to 0.
void FlushWWANImageCache();

} // namespace corvalin
