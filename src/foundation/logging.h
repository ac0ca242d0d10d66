// The process-wide log. Any thread hands it a message (Log, LogFmt ...); the
// logging thread stamps, numbers and keeps the entries and writes them to the
// log file, the syslog callback, standard output and the registered listeners,
// so that no calling thread waits for a disk, a socket or a console. After
// more than 10000 Emergency or Critical messages it saves a copy of the log
// and reboots the machine.
//
// Locks, taken in this order: the output lock (callback and listeners; held
// while they run, so a listener may change settings or read the history), the
// settings lock, then the file's or the history's own lock. The logging
// thread takes only the output, file and history locks while it processes an
// entry, each for as long as the one step needs.
#pragma once

#include "foundation/consolewriter.h"
#include "foundation/datetime.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/logentry.h"
#include "foundation/logfile.h"
#include "foundation/loglistener.h"
#include "foundation/logsink.h"
#include "foundation/logtail.h"
#include "foundation/monotonicclock.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TLoggingThread;

// Syslog forwarding: severity, message and local time stamp of a kept entry.
using TLogCallback =
    std::function<void(TLogSeverity Severity, std::string_view Message, TDateTime TimeStamp)>;

class TLogging final : public TLogSink
{
public:
  static constexpr int32_t HistorySize = 1024;
  static constexpr uint32_t MaxEmergencyCriticalCount = 10000;
  static constexpr const char* DefaultRebootLogCopyPath = "/root/Corvalin_log";

  // Starts the logging thread and becomes the process-wide log (the sink of
  // every Log call, and GetLogging). Clock measures the flush intervals;
  // console lines go to ConsoleDescriptor. Throws std::runtime_error when
  // the thread cannot be started.
  explicit TLogging(const TClockSource& Clock = TClockSource::Real(), int ConsoleDescriptor = STDOUT_FILENO);
  // Stops being the process-wide log, then stops the thread. Nothing is
  // flushed: pending file lines and queued entries are discarded.
  ~TLogging() override;
  TLogging(const TLogging&) = delete;
  TLogging& operator=(const TLogging&) = delete;

  // Queues the message for the logging thread (any thread).
  void Add(TLogSeverity Severity, std::string_view Message) override;
  // Queues it only when a log entry is free at once; false (the line is
  // counted as lost) otherwise.
  bool TryAdd(TLogSeverity Severity, std::string_view Message) override;
  // Lines given up because no log entry was free.
  uint64_t LostLines() const;

  // Entries less severe than MaxLevel are dropped at once.
  void SetMaxLevel(TLogSeverity Level);
  // These two also raise MaxLevel to the new level when it is lower.
  void SetFileLevel(TLogSeverity Level);
  void SetConsoleLevel(TLogSeverity Level);
  void SetCallbackLevel(TLogSeverity Level);
  void SetFileEnabled(bool Enabled);
  void SetConsoleEnabled(bool Enabled);
  void SetCallbackEnabled(bool Enabled);
  void SetFlushLineCount(uint32_t Count);
  void SetFlushInterval(uint32_t Ms);
  void SetMaxFileLines(uint32_t Lines);
  // A new name counts the lines of an existing file.
  void SetLogFileName(const std::string& Name);
  // Waits for a running call of the old callback before it returns.
  void SetCallback(TLogCallback Callback);
  // Where the log is copied before the reboot that too many Emergency and
  // Critical messages cause.
  void SetRebootLogCopyPath(const std::string& Path);

  TLogSeverity MaxLevel() const { return FMaxLevel.load(std::memory_order_relaxed); }
  TLogSeverity FileLevel() const { return FFileLevel.load(std::memory_order_relaxed); }
  TLogSeverity ConsoleLevel() const { return FConsoleLevel.load(std::memory_order_relaxed); }
  TLogSeverity CallbackLevel() const { return FCallbackLevel.load(std::memory_order_relaxed); }
  bool FileEnabled() const { return FFileEnabled.load(std::memory_order_relaxed); }
  bool ConsoleEnabled() const { return FConsoleEnabled.load(std::memory_order_relaxed); }
  bool CallbackEnabled() const { return FCallbackEnabled.load(std::memory_order_relaxed); }
  uint32_t FlushLineCount() const { return FFile.FlushLineCount(); }
  uint32_t FlushInterval() const { return FFile.FlushInterval(); }
  uint32_t MaxFileLines() const { return FFile.MaxFileLines(); }
  std::string LogFileName() const { return FFile.FileName(); }
  uint32_t FileLineCount() const { return FFile.LineCount(); }
  uint32_t EmergencyCriticalCount() const { return FEmergencyCriticalCount.load(std::memory_order_relaxed); }

  // Listeners get every kept entry, in registration order, on the logging
  // thread. Once UnregisterListener returns, the listener is not running and
  // will not be called again. A second registration of an equal listener, or
  // the removal of an unknown one, is refused with a line on standard output.
  bool RegisterListener(const TLogListener& Listener);
  bool UnregisterListener(const TLogListener& Listener);
  // The newest lines for readers that follow the log live: each kept entry's
  // line is shared by all of them, so the logging thread's cost does not grow
  // with their number (see TLogTail). A reader attached before it copies the
  // history misses nothing in between; lines in both carry the same
  // sequence number.
  TLogTail& Tail() { return FTail; }

  // Every kept entry as a log line followed by CR LF, oldest first.
  std::string GetHistoryText();
  // Replaces List by copies of the kept entries numbered FirstSequence or
  // higher, oldest first.
  void CopyHistorySince(std::vector<TLogEntry>& List, int64_t FirstSequence);
  // Any thread but the logging thread: waits up to TimeoutMs until the
  // entries logged before the call have been written out, then writes the
  // pending console and file lines. For the last lines before the process ends, which
  // the destructor would otherwise discard. False when the wait timed out or
  // the file could not be written.
  bool Flush(uint32_t TimeoutMs);
  // Flushes the file, then copies it to Path and forces the copy to disk.
  // Throws std::system_error when that fails (no log file, say).
  void SaveLogCopy(const std::string& Path);

private:
  void ProcessEntry(TLogEntry* Entry);
  void RebootAfterTooManyCriticals();
  void Keep(TLogEntry* Entry);
  // Under FHistoryLock: the kept entries, oldest first.
  template <class TVisit>
  void VisitHistory(TVisit Visit) const
  {
    for (size_t I = 0; I < FHistoryCount; ++I)
      Visit(*FHistory[(FHistoryStart + I) % FHistory.size()]);
  }
  void WriteOutputs(const TLogEntry& Entry);
  // Under FOutputLock: callback, console and listeners.
  void WriteLockedOutputs(const TLogEntry& Entry, std::string_view Line);
  void SendToListeners(const TLogEntry& Entry, std::string_view Line);
  void FlushIfDue(bool Force);
  // The console lines of the entries handled so far (any thread).
  void FlushConsole();
  // A line of the log's own on the console (a refused listener), at once.
  void ComplainAboutListener(const char* What, const TLogListener& Listener);
  template <class T>
  void ChangeSetting(std::atomic<T>& Field, T Value);
  void RaiseMaxLevel(TLogSeverity Level);

  TFixedCriticalSection FLock{this}; // settings, SaveLogCopy
  TFixedCriticalSection FOutputLock{this};
  std::mutex FHistoryLock;

  TLogFile FFile;
  // The kept entries, oldest at FHistoryStart: a fixed ring, so keeping a
  // line allocates nothing. Under FHistoryLock.
  std::array<TLogEntry*, HistorySize> FHistory{};
  size_t FHistoryStart = 0;
  size_t FHistoryCount = 0;
  // The line being written, formatted once for every output (logging thread only).
  char FLineText[MaxLogLineLength];
  int64_t FNextSequence = 0;            // logging thread only
  std::vector<TLogListener> FListeners; // under FOutputLock
  // Standard output: the lines of a batch of entries go out together at its
  // end. Under FOutputLock.
  TConsoleWriter FConsole;
  TLogTail FTail;
  TLogCallback FCallback;                                   // under FOutputLock
  std::string FRebootLogCopyPath{DefaultRebootLogCopyPath}; // under FLock
  std::atomic<uint32_t> FEmergencyCriticalCount{0};
  std::atomic<TLogSeverity> FMaxLevel{lsInformational};
  std::atomic<TLogSeverity> FFileLevel{lsInformational};
  std::atomic<TLogSeverity> FCallbackLevel{lsNotice};
  std::atomic<TLogSeverity> FConsoleLevel{lsDebug};
  std::atomic<bool> FFileEnabled{false};
  std::atomic<bool> FCallbackEnabled{false};
  std::atomic<bool> FConsoleEnabled{false};

  std::unique_ptr<TLoggingThread> FThread;
  TLogSink* FPreviousSink = nullptr;
  TLogging* FPreviousLogging = nullptr;
};

// The process-wide log, null before the application server creates it and
// after it is freed.
TLogging* GetLogging();

} // namespace corvalin
