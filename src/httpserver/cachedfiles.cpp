/*
 * Loads files into memory entries and serves lookups by name. AddContent, AddFile and AddDirectory
 * build a complete entry first and hand it to Store, which owns it in FEntries and maps its name
 * to the raw pointer in FNames. Lock, Writable and Readable let a derived cache choose between
 * locking and freezing, while the steps here stay the same. FindFile returns a pointer that
 * outlives the lock, so a stored entry is neither changed nor deleted before the cache goes.
 */
#include "httpserver/cachedfiles.h"

#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/uniquedescriptor.h"
#include "httpserver/charsets.h"
#include "httpserver/gzipcopy.h"
#include "httpserver/mimetypes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace corvalin
{

namespace
{

constexpr int GzipLevel = 9;
constexpr size_t CopyPiece = 262144;
// Threads that cache a web root's files together.
constexpr size_t MaxCachingThreads = 4;

// Holds Lock, when there is one, for its scope.
class TOptionalLock
{
public:
  explicit TOptionalLock(TFixedCriticalSection* Lock) : FLock(Lock)
  {
    if (FLock != nullptr)
      FLock->Acquire();
  }
  ~TOptionalLock()
  {
    if (FLock != nullptr)
      FLock->Release();
  }
  TOptionalLock(const TOptionalLock&) = delete;
  TOptionalLock& operator=(const TOptionalLock&) = delete;

private:
  TFixedCriticalSection* FLock;
};

} // namespace

TDateTime UnixToUTCDateTime(const timespec& Time)
{
  // Nanoseconds are cut to whole milliseconds: 5 s and 1999999 ns give 5001.
  return UnixMillisecondsToDateTime(static_cast<int64_t>(Time.tv_sec) * 1000 + Time.tv_nsec / 1000000);
}

std::string FileExtension(const std::string& Path)
{
  const size_t Slash = Path.find_last_of('/');
  const size_t Dot = Path.find_last_of('.');
  // A dot before the last slash belongs to a directory: /a.b/c has no extension, while /a/b.tar.gz
  // gives gz.
  if (Dot == std::string::npos || (Slash != std::string::npos && Dot < Slash))
    return std::string();
  return Path.substr(Dot + 1);
}

bool TCachedHTTPFile::SetContent(TStream& Source, const std::string& Name, const std::string& MimeType,
                                 uint16_t Charset, bool DetectCharset, TDateTime Modified)
{
  auto Content = std::make_unique<TMemoryStream>();
  try
  {
    std::vector<uint8_t> Piece(CopyPiece);
    for (int64_t Got; (Got = Source.Read(Piece.data(), static_cast<int64_t>(Piece.size()))) > 0;)
      Content->WriteBuffer(Piece.data(), Got);
    Content->Seek(0, soBeginning);
    FETag = MD5OfStreamHex(*Content);
  }
  catch (const std::exception& Error)
  {
    FContent = std::make_unique<TMemoryStream>();
    FGzipContent.clear();
    FETag.clear();
    LogFmt(lsError, "[HTTP] Could not cache ", Name, ": ", Error.what());
    return false;
  }
  FContent = std::move(Content);
  const std::vector<uint8_t>& Bytes = FContent->Data();
  FMimeType = MimeType;
  // The parameter hides the function of the same name, hence the qualified call. At most the first
  // CharsetDetectionBytes are passed, and the last argument is true when the content is longer
  // than that.
  if (DetectCharset)
    FCharset =
        TMimeTypes::IsTextType(MimeType)
            ? corvalin::DetectCharset(Bytes.data(), std::min<size_t>(Bytes.size(), CharsetDetectionBytes),
                                      Bytes.size() > static_cast<size_t>(CharsetDetectionBytes))
            : csNone;
  else
    FCharset = Charset;
  FModified = Modified;
  FName = Name;
  // An empty FGzipContent is the mark GetContent tests for having no copy, so a failed compression
  // and a copy of equal or larger size both end up there.
  if (!GzipCompress(Bytes.data(), Bytes.size(), GzipLevel, FGzipContent) ||
      FGzipContent.size() >= Bytes.size())
    FGzipContent.clear();
  FGzipContent.shrink_to_fit();
  return true;
}

void TCachedHTTPFile::LoadFromFile(const std::string& Path, const std::string& Name)
{
  // Non-blocking, so that a FIFO planted in the web root cannot hold the
  // start-up; the type check below then refuses it.
  TUniqueDescriptor Descriptor(::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!Descriptor.Valid())
    throw EStreamError("Cannot open file " + Path + ": " + std::strerror(errno));
  struct stat Status
  {
  };
  // Examining the open descriptor rather than the path makes sure the checked file is the one that
  // is read.
  if (::fstat(Descriptor.Get(), &Status) != 0)
    throw EStreamError("Cannot examine file " + Path + ": " + std::strerror(errno));
  if (!S_ISREG(Status.st_mode))
    throw EStreamError("Not a regular file: " + Path);
  const int Flags = ::fcntl(Descriptor.Get(), F_GETFL);
  if (Flags >= 0)
    ::fcntl(Descriptor.Get(), F_SETFL, Flags & ~O_NONBLOCK);
  TFileStream File(std::move(Descriptor));
  const std::string Extension = FileExtension(Path);
  const std::string Type = Extension.empty() ? std::string() : GetMimeTypes().LookupType(Extension);
  if (!SetContent(File, Name.empty() ? Path : Name, Type, csNone, true, UnixToUTCDateTime(Status.st_mtim)))
    throw EStreamError("Cannot read file " + Path);
}

// Data points into the entry's own storage and is valid only while the entry lives. The caller
// must read WantGzip again afterwards to learn which form it got.
void TCachedHTTPFile::GetContent(bool& WantGzip, int64_t& Size, const uint8_t*& Data) const
{
  if (WantGzip && !FGzipContent.empty())
  {
    Size = static_cast<int64_t>(FGzipContent.size());
    Data = FGzipContent.data();
    return;
  }
  WantGzip = false;
  Size = static_cast<int64_t>(FContent->Data().size());
  Data = FContent->Data().data();
}

std::string TCachedHTTPFile::ContentTypeHeader() const
{
  return FMimeType + CharsetSuffix(FCharset);
}

// The caller holds the lock, if the cache has one. A refill takes over the old entry's slot, so
// Count stays the same, and the old object moves to FRetired because FindFile may have given out
// its address.
bool TAbstractCachedHTTPFiles::Store(const std::string& Name, std::unique_ptr<TCachedHTTPFile> Entry)
{
  void* Found = nullptr;
  if (FNames.TryGetValue(Name, Found))
    for (auto& Held : FEntries)
      if (Held.get() == Found)
      {
        FRetired.push_back(std::move(Held));
        Held = std::move(Entry);
        FNames.Remove(Name);
        FNames.Add(Name, Held.get());
        return true;
      }
  // Moving the unique_ptr, or growing the vector, leaves the entry at its address, so the raw
  // pointer in FNames stays valid.
  FNames.Add(Name, Entry.get());
  FEntries.push_back(std::move(Entry));
  return true;
}

bool TAbstractCachedHTTPFiles::AddContent(TStream& Source, const std::string& Name,
                                          const std::string& MimeType, uint16_t Charset, bool DetectCharset,
                                          TDateTime Modified)
{
  TOptionalLock Guard(Lock());
  if (!Writable())
    return false;
  std::string Type = MimeType;
  if (Type.empty())
  {
    const std::string Extension = FileExtension(Name);
    if (!Extension.empty())
      Type = GetMimeTypes().LookupType(Extension);
  }
  auto Entry = std::make_unique<TCachedHTTPFile>();
  // A source that fails stops before Store, so an entry already held under Name keeps its content.
  return Entry->SetContent(Source, Name, Type, Charset, DetectCharset, Modified) &&
         Store(Name, std::move(Entry));
}

namespace
{

// The entry of one file, or nothing (logged) when it cannot be read.
std::unique_ptr<TCachedHTTPFile> LoadEntry(const std::string& Path, const std::string& Name)
{
  auto Entry = std::make_unique<TCachedHTTPFile>();
  try
  {
    Entry->LoadFromFile(Path, Name);
  }
  catch (const EStreamError& Error)
  {
    // One unreadable file becomes a null entry here and does not stop a whole directory.
    LogFmt(lsError, "[HTTP] Not cached: ", Error.what());
    return nullptr;
  }
  return Entry;
}

// Every regular file below Directory as (path, name) in listing order;
// links, devices and FIFOs are logged and left out.
void CollectFiles(const std::string& Directory, const std::string& Prefix,
                  std::vector<std::pair<std::string, std::string>>& Files)
{
  std::unique_ptr<DIR, int (*)(DIR*)> Listing(::opendir(Directory.c_str()), ::closedir);
  if (!Listing)
  {
    LogFmt(lsError, "[HTTP] Cannot list ", Directory, ": ", std::strerror(errno));
    return;
  }
  while (const dirent* Item = ::readdir(Listing.get()))
  {
    const std::string Entry = Item->d_name;
    // Following these two would recurse without end.
    if (Entry == "." || Entry == "..")
      continue;
    const std::string Path = Directory + "/" + Entry;
    struct stat Status
    {
    };
    // lstat reports a link itself, so a link to a directory is not entered and cannot lead the
    // recursion in a circle.
    if (::lstat(Path.c_str(), &Status) != 0)
      continue;
    if (S_ISDIR(Status.st_mode))
      CollectFiles(Path, Prefix + "/" + Entry, Files);
    else if (S_ISREG(Status.st_mode))
      Files.emplace_back(Path, Prefix + "/" + Entry);
    else
      LogFmt(lsWarning, "[HTTP] Not cached (no regular file): ", Path);
  }
}

} // namespace

bool TAbstractCachedHTTPFiles::AddFile(const std::string& Path, const std::string& Name)
{
  TOptionalLock Guard(Lock());
  if (!Writable())
    return false;
  std::unique_ptr<TCachedHTTPFile> Entry = LoadEntry(Path, Name);
  return Entry != nullptr && Store(Name, std::move(Entry));
}

size_t TAbstractCachedHTTPFiles::AddDirectory(const std::string& Directory, const std::string& Prefix)
{
  TOptionalLock Guard(Lock());
  if (!Writable())
    return 0;
  std::vector<std::pair<std::string, std::string>> Files;
  CollectFiles(Directory, Prefix, Files);
  // Reading, hashing and compressing are independent per file: a few
  // threads share them, so the start-up takes a fraction of the time; the
  // entries are stored in listing order whatever order they finish in.
  std::vector<std::unique_ptr<TCachedHTTPFile>> Loaded(Files.size());
  std::atomic<size_t> Next{0};
  const auto Work = [&Files, &Loaded, &Next]()
  {
    // fetch_add gives each index to one thread, so no two write the same slot of Loaded. Relaxed
    // order is enough, since the results are read only after the joins.
    for (size_t i; (i = Next.fetch_add(1, std::memory_order_relaxed)) < Files.size();)
      Loaded[i] = LoadEntry(Files[i].first, Files[i].second);
  };
  // The calling thread works too, so these are extras: 8 cores and 10 files give min(7, 3, 2) = 2
  // helpers, and fewer than 4 files give none. hardware_concurrency may return 0, and the max
  // keeps the subtraction from wrapping.
  const size_t Helpers = std::min<size_t>(
      {std::max(std::thread::hardware_concurrency(), 1u) - 1, MaxCachingThreads - 1, Files.size() / 4});
  std::vector<std::thread> Threads;
  for (size_t i = 0; i < Helpers; ++i)
    Threads.emplace_back(Work);
  Work();
  for (std::thread& Thread : Threads)
    Thread.join();
  size_t Added = 0;
  // Store runs on this thread alone, since it changes FEntries and FNames without taking a lock
  // itself.
  for (size_t i = 0; i < Files.size(); ++i)
    if (Loaded[i] != nullptr && Store(Files[i].second, std::move(Loaded[i])))
      ++Added;
  return Added;
}

const TCachedHTTPFile* TAbstractCachedHTTPFiles::FindFile(const std::string& Name) const
{
  TOptionalLock Guard(Lock());
  void* Found = nullptr;
  // In the static cache Readable's acquire load pairs with the release in Freeze, so a thread that
  // sees the cache frozen also sees the entries stored before.
  return Readable() && FNames.TryGetValue(Name, Found) ? static_cast<const TCachedHTTPFile*>(Found) : nullptr;
}

size_t TAbstractCachedHTTPFiles::Count() const
{
  TOptionalLock Guard(Lock());
  return FEntries.size();
}

} // namespace corvalin
