// The log file. Lines gather in memory and are appended in batches, when
// enough are pending or a flush interval has passed; once the file holds more
// lines than its limit it is renamed to its name + ".1" and a new file starts.
// The file and its copies are created with mode 0600: log lines carry
// addresses and user names.
#pragma once

#include "foundation/logentry.h"
#include "foundation/monotonicclock.h"
#include "foundation/pendinglines.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace corvalin
{

class TLogFile
{
public:
  static constexpr uint32_t DefaultMaxFileLines = 16384;
  static constexpr uint32_t DefaultFlushInterval = 100; // ms
  static constexpr uint32_t DefaultFlushLineCount = 10;
  // Lines kept while the file cannot be written; beyond this the oldest go.
  static constexpr size_t MaxPendingLines = 65536;
  // Room the pending lines start with: a few flushes' worth of the longest
  // lines, so that the usual batch never makes them grow.
  static constexpr size_t InitialPendingBytes = 16384;
  // Room they may take at most: MaxPendingLines of the longest log lines.
  static constexpr size_t MaxPendingBytes = MaxPendingLines * (MaxLogLineLength + 1);
  static constexpr mode_t FileMode = 0600;

  // Clock gives the monotonic milliseconds that flush intervals are measured in.
  explicit TLogFile(const TClockSource& Clock = TClockSource::Real());
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // When the name differs: stores it and counts the lines of an existing file.
  void SetFileName(const std::string& Name);
  std::string FileName() const;

  void SetMaxFileLines(uint32_t Value) { FMaxFileLines.store(Value, std::memory_order_relaxed); }
  void SetFlushInterval(uint32_t Ms) { FFlushInterval.store(Ms, std::memory_order_relaxed); }
  void SetFlushLineCount(uint32_t Value) { FFlushLineCount.store(Value, std::memory_order_relaxed); }
  uint32_t MaxFileLines() const { return FMaxFileLines.load(std::memory_order_relaxed); }
  uint32_t FlushInterval() const { return FFlushInterval.load(std::memory_order_relaxed); }
  uint32_t FlushLineCount() const { return FFlushLineCount.load(std::memory_order_relaxed); }

  // Queues a line (without its line feed) and flushes once FlushLineCount
  // lines are pending. Throws std::system_error when that flush fails.
  // Copies the line's bytes into a reused ring: no allocation per line.
  void Append(std::string_view Line);
  // Appends every pending line to the file, then rotates when the file holds
  // more than MaxFileLines lines. Throws std::system_error when the file
  // cannot be opened or written; the lines stay pending for the next flush.
  void Flush();
  // Flushes when Force is set or FlushInterval ms passed since the last flush.
  void FlushIfDue(bool Force);
  // Flushes, then copies the file to Path (replacing a file there) and forces
  // the copy to disk. Nothing is copied when Path's directory neither exists
  // nor can be created. Throws std::system_error on other failures, such as
  // a missing log file.
  void SaveCopy(const std::string& Path);

  uint32_t LineCount() const;
  size_t PendingLineCount() const;

private:
  void FlushLocked();
  void RotateLocked();

  const TClockSource& FClock;
  mutable std::mutex FLock; // every field below; keeps two flushes apart
  std::string FFileName;
  TPendingLines FPendingLines{MaxPendingLines, MaxPendingBytes, InitialPendingBytes};
  uint32_t FFileLineCount = 0;
  int64_t FLastFlush = 0;
  std::atomic<uint32_t> FMaxFileLines{DefaultMaxFileLines};
  std::atomic<uint32_t> FFlushInterval{DefaultFlushInterval};
  std::atomic<uint32_t> FFlushLineCount{DefaultFlushLineCount};
};

} // namespace corvalin
