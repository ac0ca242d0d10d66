// The web root held in memory: each cached file keeps its bytes, a gzip-9
// copy when that copy is smaller, the MD5 digest as entity tag, its MIME type
// and character set and its modification time, so that requests are answered
// without disk access, compression or hashing.
//
// The static cache is filled by the start-up thread and then frozen: before
// Freeze it finds nothing, afterwards it takes nothing more and is read by
// every connection thread without a lock. The dynamic cache locks every call.
#pragma once

#include "foundation/datetime.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/hashdictionaries.h"
#include "foundation/streams.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TCachedHTTPFile
{
public:
  TCachedHTTPFile() = default;
  TCachedHTTPFile(const TCachedHTTPFile&) = delete;
  TCachedHTTPFile& operator=(const TCachedHTTPFile&) = delete;

  // Copies the rest of Source. With DetectCharset a text type gets its
  // character set from the content (none for others), else Charset is
  // taken. False, with the entry left empty, when the source fails.
  bool SetContent(TStream& Source, const std::string& Name, const std::string& MimeType, uint16_t Charset,
                  bool DetectCharset, TDateTime Modified);
  // A regular file only, opened without following a link; its type from its
  // extension, its charset detected. EStreamError when it cannot be read.
  void LoadFromFile(const std::string& Path, const std::string& Name);

  // The gzip copy when WantGzip and one exists; otherwise the plain bytes,
  // WantGzip cleared.
  void GetContent(bool& WantGzip, int64_t& Size, const uint8_t*& Data) const;
  // MimeType with the charset's suffix: text/html; charset=UTF-8.
  std::string ContentTypeHeader() const;

  const std::string& Name() const { return FName; }
  const std::string& ETag() const { return FETag; }
  const std::string& MimeType() const { return FMimeType; }
  // UTC.
  TDateTime Modified() const { return FModified; }
  int64_t Size() const { return static_cast<int64_t>(FContent->Data().size()); }
  int64_t GzipSize() const { return static_cast<int64_t>(FGzipContent.size()); }
  uint16_t Charset() const { return FCharset; }

private:
  std::unique_ptr<TMemoryStream> FContent = std::make_unique<TMemoryStream>();
  // Empty when the compressed copy was not smaller.
  std::vector<uint8_t> FGzipContent;
  std::string FETag;
  std::string FMimeType;
  TDateTime FModified = 0;
  std::string FName;
  uint16_t FCharset = 0;
};

class TAbstractCachedHTTPFiles
{
public:
  TAbstractCachedHTTPFiles() = default;
  virtual ~TAbstractCachedHTTPFiles() = default;
  TAbstractCachedHTTPFiles(const TAbstractCachedHTTPFiles&) = delete;
  TAbstractCachedHTTPFiles& operator=(const TAbstractCachedHTTPFiles&) = delete;

  // Adds or refills the entry Name; an empty MimeType is taken from Name's
  // extension. A refill replaces the entry object; the old one stays owned
  // until the cache goes, so a reader holding it is never left dangling.
  bool AddContent(TStream& Source, const std::string& Name, const std::string& MimeType, uint16_t Charset,
                  bool DetectCharset, TDateTime Modified);
  // Adds or refills Name from the file Path. A file that cannot be read is
  // left out (an entry it would have refilled keeps its content) and logged.
  bool AddFile(const std::string& Path, const std::string& Name);
  // Every regular file below Directory, named Prefix + "/" + its path below
  // it; hidden entries are included, links, devices and FIFOs are not.
  // The files are read, hashed and compressed on up to four threads and
  // stored in listing order. The count of files added.
  size_t AddDirectory(const std::string& Directory, const std::string& Prefix);
  const TCachedHTTPFile* FindFile(const std::string& Name) const;

  size_t Count() const;

protected:
  // Whether the cache takes entries, and answers lookups, now.
  virtual bool Writable() const { return true; }
  virtual bool Readable() const { return true; }
  // The lock every call holds; nullptr for none.
  virtual TFixedCriticalSection* Lock() const { return nullptr; }

private:
  bool Store(const std::string& Name, std::unique_ptr<TCachedHTTPFile> Entry);

  std::vector<std::unique_ptr<TCachedHTTPFile>> FEntries;
  // Entries a refill replaced.
  std::vector<std::unique_ptr<TCachedHTTPFile>> FRetired;
  TAnsiStringDictionary FNames;
};

class TStaticCachedHTTPFiles : public TAbstractCachedHTTPFiles
{
public:
  void Freeze() { FFrozen.store(true, std::memory_order_release); }
  bool Frozen() const { return FFrozen.load(std::memory_order_acquire); }

protected:
  bool Writable() const override { return !Frozen(); }
  bool Readable() const override { return Frozen(); }

private:
  std::atomic<bool> FFrozen{false};
};

class TDynamicCachedHTTPFiles : public TAbstractCachedHTTPFiles
{
protected:
  TFixedCriticalSection* Lock() const override { return &FLock; }

private:
  mutable TFixedCriticalSection FLock{this};
};

// A file time of the system (stat's st_mtim) as a date-time in UTC.
TDateTime UnixToUTCDateTime(const timespec& Time);

// The last path segment's text after its last dot, without the dot; empty
// when there is none.
std::string FileExtension(const std::string& Path);

} // namespace corvalin
