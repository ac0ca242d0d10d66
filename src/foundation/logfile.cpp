/*
 * Collects log lines in memory and appends them to a file in batches, when enough are pending,
 * when the flush interval has passed or on demand. Each flush opens and closes the file anew, adds
 * the batch to a running line count and moves the file aside once that count passes the limit. One
 * lock guards name, count and pending lines; the methods ending in Locked expect it to be held.
 * File errors in a flush or a copy reach the caller as std::system_error.
 */
#include "foundation/logfile.h"

#include "foundation/descriptorio.h"
#include "foundation/uniquedescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace corvalin
{

namespace
{

[[noreturn]] void ThrowErrno(const std::string& What)
{
  // Reads errno, so nothing that could change it may come between the failed call and this one.
  throw std::system_error(errno, std::generic_category(), What);
}

void WriteAllOrThrow(int Fd, const void* Data, size_t Size, const std::string& Name)
{
  if (!WriteAll(Fd, Data, Size))
    ThrowErrno("write " + Name);
}

// Lines of an existing file (a last line without line feed counts); 0 when
// it cannot be read.
uint32_t CountFileLines(const std::string& Name)
{
  TUniqueDescriptor Fd(::open(Name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!Fd.Valid())
    return 0;
  uint32_t Lines = 0;
  // Starting with a line feed makes an empty file count 0 lines; "a\nb" has one line feed and ends
  // in 'b', so it counts 2.
  char Last = '\n';
  char Buffer[65536];
  for (;;)
  {
    const ssize_t Got = ::read(Fd.Get(), Buffer, sizeof Buffer);
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got <= 0)
      break;
    Lines += static_cast<uint32_t>(std::count(Buffer, Buffer + Got, '\n'));
    Last = Buffer[Got - 1];
  }
  return Last == '\n' ? Lines : Lines + 1;
}

} // namespace

TLogFile::TLogFile(const TClockSource& Clock) : FClock(Clock) {}

void TLogFile::SetFileName(const std::string& Name)
{
  std::lock_guard Guard(FLock);
  if (Name == FFileName)
    return;
  FFileName = Name;
  // Lines already in the file count towards rotation. Lines still pending stay queued and go to
  // the new name.
  FFileLineCount = CountFileLines(Name);
}

std::string TLogFile::FileName() const
{
  std::lock_guard Guard(FLock);
  return FFileName;
}

uint32_t TLogFile::LineCount() const
{
  std::lock_guard Guard(FLock);
  return FFileLineCount;
}

size_t TLogFile::PendingLineCount() const
{
  std::lock_guard Guard(FLock);
  return FPendingLines.Lines();
}

void TLogFile::Append(std::string_view Line)
{
  std::lock_guard Guard(FLock);
  FPendingLines.Append(Line);
  if (FPendingLines.Lines() >= FlushLineCount())
    FlushLocked();
}

void TLogFile::Flush()
{
  std::lock_guard Guard(FLock);
  FlushLocked();
}

void TLogFile::FlushIfDue(bool Force)
{
  std::lock_guard Guard(FLock);
  if (Force || FClock.Milliseconds() - FLastFlush >= static_cast<int64_t>(FlushInterval()))
    FlushLocked();
}

void TLogFile::FlushLocked()
{
  // A failed flush also counts as one, so a broken file is retried once per
  // interval rather than on every pass of the logging thread.
  struct TStampFlush
  {
    TLogFile& File;
    // Runs on each way out, so a throw or an empty queue restarts the interval too.
    ~TStampFlush() { File.FLastFlush = File.FClock.Milliseconds(); }
  } Stamp{*this};

  if (FPendingLines.Empty())
    return;
  // O_NOFOLLOW: the log lies in /tmp, where anyone may plant a link.
  TUniqueDescriptor Fd(
      ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FileMode));
  if (!Fd.Valid())
    ThrowErrno("open " + FFileName);
  const TPendingLines::TBytes Pending = FPendingLines.Bytes();
  WriteAllOrThrow(Fd.Get(), Pending.First.data(), Pending.First.size(), FFileName);
  if (!Pending.Second.empty())
    WriteAllOrThrow(Fd.Get(), Pending.Second.data(), Pending.Second.size(), FFileName);
  // Release gives up ownership first, so the descriptor is not closed twice and a failing close
  // can still be reported.
  if (::close(Fd.Release()) != 0)
    ThrowErrno("close " + FFileName);
  FFileLineCount += static_cast<uint32_t>(FPendingLines.Lines());
  // Reached only after a successful close; an exception above leaves the lines pending for the
  // next flush.
  FPendingLines.Clear();
  if (FFileLineCount > MaxFileLines())
    RotateLocked();
}

// The rename replaces an earlier ".1", so one old file is kept. The next flush with pending lines
// creates the log file anew.
void TLogFile::RotateLocked()
{
  // A failed rename leaves the count as it is, so the next flush tries again.
  if (::access(FFileName.c_str(), F_OK) == 0 && ::rename(FFileName.c_str(), (FFileName + ".1").c_str()) == 0)
    FFileLineCount = 0;
}

void TLogFile::SaveCopy(const std::string& Path)
{
  std::lock_guard Guard(FLock);
  FlushLocked();

  const std::filesystem::path Directory = std::filesystem::path(Path).parent_path();
  if (!Directory.empty())
  {
    std::error_code Error;
    std::filesystem::create_directories(Directory, Error);
    // Decides by the directory's existence, not by Error above; without a directory nothing is
    // copied and nothing thrown.
    if (!std::filesystem::is_directory(Directory, Error))
      return;
  }
  TUniqueDescriptor Source(::open(FFileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!Source.Valid())
    ThrowErrno("open " + FFileName);
  // O_EXCL below refuses an existing name, so an older copy has to go first; finding none is fine.
  if (::unlink(Path.c_str()) != 0 && errno != ENOENT)
    ThrowErrno("unlink " + Path);
  TUniqueDescriptor Target(
      ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FileMode));
  if (!Target.Valid())
    ThrowErrno("create " + Path);
  char Buffer[65536];
  for (;;)
  {
    const ssize_t Got = ::read(Source.Get(), Buffer, sizeof Buffer);
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got < 0)
      ThrowErrno("read " + FFileName);
    if (Got == 0)
      break;
    WriteAllOrThrow(Target.Get(), Buffer, static_cast<size_t>(Got), Path);
  }
  if (::fsync(Target.Get()) != 0)
    ThrowErrno("fsync " + Path);
  if (::close(Target.Release()) != 0)
    ThrowErrno("close " + Path);
}

} // namespace corvalin
