/*
 * Messages go to the logging thread, which calls back into ProcessEntry for one entry at a time.
 * There severe messages are counted, entries beyond the maximum level are dropped, and the rest
 * enter the history ring before they are written to the outputs. Levels and switches are atomics
 * that this path reads without a lock. FOutputLock guards the console writer, the callback and the
 * listener list. Some methods take FLock or FOutputLock again while holding it, so both must stay
 * re-entrant.
 */
#include "foundation/logging.h"

#include "foundation/datetime.h"
#include "foundation/hardreboot.h"
#include "foundation/loggingthread.h"

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace corvalin
{

namespace
{

std::atomic<TLogging*> GLogging{nullptr};

// Lower values are more severe: a limit of lsNotice admits lsCritical and turns away lsDebug.
bool AtOrAbove(TLogSeverity Severity, TLogSeverity Level)
{
  return Severity <= Level;
}

} // namespace

TLogging* GetLogging()
{
  return GLogging.load(std::memory_order_acquire);
}

TLogging::TLogging(const TClockSource& Clock, int ConsoleDescriptor)
    : FFile(Clock), FConsole(ConsoleDescriptor)
{
  FThread = std::make_unique<TLoggingThread>([this](TLogEntry* Entry) { ProcessEntry(Entry); },
                                             [this]
                                             {
                                               // The console goes first because a file flush that
                                               // throws leaves this hook at once.
                                               FlushConsole();
                                               FlushIfDue(false);
                                             });
  // Both lambdas may run from here on, so FThread is assigned before the start. The log is
  // published only afterwards, so a failed start leaves the earlier log in place.
  if (!FThread->Start())
    throw std::runtime_error("The logging thread could not be started");
  // The destructor puts the previous log and sink back, so nested logs must be destroyed in
  // reverse order of creation; otherwise a pointer to a destroyed log would be restored.
  FPreviousLogging = GLogging.exchange(this, std::memory_order_acq_rel);
  FPreviousSink = SetLogSink(this);
}

TLogging::~TLogging()
{
  // First no new calls can reach this log, then the thread stops; the pool
  // goes with the thread, so the history is only forgotten.
  SetLogSink(FPreviousSink);
  GLogging.store(FPreviousLogging, std::memory_order_release);
  FThread->Stop();
  // The thread wrote its last batch's console lines unless the descriptor
  // refused them then.
  FlushConsole();
  FHistoryCount = 0;
  FThread.reset();
}

void TLogging::Add(TLogSeverity Severity, std::string_view Message)
{
  FThread->Post(Severity, Message);
}

bool TLogging::TryAdd(TLogSeverity Severity, std::string_view Message)
{
  return FThread->TryPost(Severity, Message);
}

uint64_t TLogging::LostLines() const
{
  return FThread->LostLines();
}

template <class T>
void TLogging::ChangeSetting(std::atomic<T>& Field, T Value)
{
  // An unchanged value costs no lock. Readers load the atomics directly, so the lock only keeps
  // setters apart.
  if (Field.load(std::memory_order_relaxed) == Value)
    return;
  TLockGuard Guard(FLock);
  Field.store(Value, std::memory_order_relaxed);
}

// Never lowers the level: from lsInformational, a file level of lsDebug raises the maximum to
// lsDebug, and a later file level of lsNotice leaves it there.
void TLogging::RaiseMaxLevel(TLogSeverity Level)
{
  if (MaxLevel() < Level)
    SetMaxLevel(Level);
}

// clang-format off
void TLogging::SetMaxLevel(TLogSeverity Level) { ChangeSetting(FMaxLevel, Level); }
// Does not raise MaxLevel, so a callback level beyond it brings no extra entries: ProcessEntry
// drops them first.
void TLogging::SetCallbackLevel(TLogSeverity Level) { ChangeSetting(FCallbackLevel, Level); }
void TLogging::SetFileEnabled(bool Enabled) { ChangeSetting(FFileEnabled, Enabled); }
void TLogging::SetConsoleEnabled(bool Enabled) { ChangeSetting(FConsoleEnabled, Enabled); }
void TLogging::SetCallbackEnabled(bool Enabled) { ChangeSetting(FCallbackEnabled, Enabled); }
void TLogging::SetFlushLineCount(uint32_t Count) { FFile.SetFlushLineCount(Count); }
void TLogging::SetFlushInterval(uint32_t Ms) { FFile.SetFlushInterval(Ms); }
void TLogging::SetMaxFileLines(uint32_t Lines) { FFile.SetMaxFileLines(Lines); }
// clang-format on

void TLogging::SetFileLevel(TLogSeverity Level)
{
  // Held across both changes so that no other level setter comes between them; ChangeSetting takes
  // the same lock again.
  TLockGuard Guard(FLock);
  ChangeSetting(FFileLevel, Level);
  RaiseMaxLevel(Level);
}

void TLogging::SetConsoleLevel(TLogSeverity Level)
{
  TLockGuard Guard(FLock);
  ChangeSetting(FConsoleLevel, Level);
  RaiseMaxLevel(Level);
}

void TLogging::SetLogFileName(const std::string& Name)
{
  TLockGuard Guard(FLock);
  FFile.SetFileName(Name);
}

void TLogging::SetCallback(TLogCallback Callback)
{
  // The callback itself must not call this: the re-entrant lock would let it in and replace the
  // function object while it runs.
  TLockGuard Guard(FOutputLock);
  FCallback = std::move(Callback);
}

void TLogging::SetRebootLogCopyPath(const std::string& Path)
{
  TLockGuard Guard(FLock);
  FRebootLogCopyPath = Path;
}

void TLogging::ComplainAboutListener(const char* What, const TLogListener& Listener)
{
  char Text[128];
  std::snprintf(Text, sizeof Text, "%s %08" PRIXPTR " %08" PRIXPTR, What,
                reinterpret_cast<uintptr_t>(Listener.Code), reinterpret_cast<uintptr_t>(Listener.Object));
  // The line bypasses the console switch and level, and is flushed here rather than left for the
  // logging thread's next idle hook.
  TLockGuard Guard(FOutputLock);
  FConsole.Append(Text);
  FConsole.Flush();
}

bool TLogging::RegisterListener(const TLogListener& Listener)
{
  TLockGuard Guard(FOutputLock);
  for (const TLogListener& Known : FListeners)
  {
    if (Known == Listener)
    {
      ComplainAboutListener("Could not register listener!", Listener);
      return false;
    }
  }
  FListeners.push_back(Listener);
  return true;
}

bool TLogging::UnregisterListener(const TLogListener& Listener)
{
  TLockGuard Guard(FOutputLock);
  for (auto It = FListeners.begin(); It != FListeners.end(); ++It)
  {
    if (*It == Listener)
    {
      FListeners.erase(It);
      return true;
    }
  }
  ComplainAboutListener("Could not unregister listener!", Listener);
  return false;
}

std::string TLogging::GetHistoryText()
{
  TLockGuard Guard(FLock);
  // Keep hands the oldest entry back to the pool for reuse, so the ring's pointers may be followed
  // only under this lock, taken after FLock.
  std::lock_guard History(FHistoryLock);
  std::string Text;
  char Line[MaxLogLineLength];
  VisitHistory(
      [&](const TLogEntry& Entry)
      {
        Text += FormatEntry(Entry, Line);
        Text += "\r\n";
      });
  return Text;
}

void TLogging::CopyHistorySince(std::vector<TLogEntry>& List, int64_t FirstSequence)
{
  TLockGuard Guard(FLock);
  std::lock_guard History(FHistoryLock);
  List.clear();
  VisitHistory(
      [&](const TLogEntry& Entry)
      {
        if (Entry.SequenceNumber >= FirstSequence)
          List.push_back(Entry);
      });
}

void TLogging::SaveLogCopy(const std::string& Path)
{
  TLockGuard Guard(FLock);
  FFile.SaveCopy(Path);
}

bool TLogging::Flush(uint32_t TimeoutMs)
{
  // After a timeout the lines handled so far are still written. An entry counts as handled once
  // ProcessEntry has returned, so its file line has been appended by then.
  const bool Handled = FThread->WaitUntilHandled(TimeoutMs);
  FlushConsole();
  if (!FileEnabled())
    return Handled;
  try
  {
    FFile.Flush();
  }
  catch (const std::exception&)
  {
    return false;
  }
  return Handled;
}

void TLogging::FlushConsole()
{
  TLockGuard Guard(FOutputLock);
  FConsole.Flush();
}

void TLogging::FlushIfDue(bool Force)
{
  if (FileEnabled())
    FFile.FlushIfDue(Force);
}

void TLogging::ProcessEntry(TLogEntry* Entry)
{
  const TLogSeverity Severity = Entry->Severity;
  if (Severity == lsEmergency || Severity == lsCritical)
  {
    // Only this thread writes the count; others merely read it.
    const uint32_t Count = FEmergencyCriticalCount.load(std::memory_order_relaxed) + 1;
    FEmergencyCriticalCount.store(Count, std::memory_order_relaxed);
    // The first 10000 such messages pass and number 10001 is the first to trigger. This runs
    // before the entry is kept or written, so the saved copy does not yet contain the triggering
    // message.
    if (Count > MaxEmergencyCriticalCount)
      RebootAfterTooManyCriticals();
  }
  if (!AtOrAbove(Severity, MaxLevel()))
  {
    FThread->ReleaseEntry(Entry);
    return;
  }
  // Keeping comes before writing: a tail reader that attaches too late for this line finds the
  // entry in the history it copies next. The entry stays valid for WriteOutputs because only a
  // later Keep on this same thread can drop it.
  Keep(Entry);
  WriteOutputs(*Entry);
}

void TLogging::RebootAfterTooManyCriticals()
{
  std::string Path;
  {
    TLockGuard Guard(FLock);
    Path = FRebootLogCopyPath;
  }
  // Without a saved copy there is no reboot; the next such message tries
  // again. The message itself is still logged either way.
  try
  {
    SaveLogCopy(Path);
  }
  catch (const std::exception&)
  {
    return;
  }
  HardReboot(false);
}

void TLogging::Keep(TLogEntry* Entry)
{
  // The time is the moment of posting, so a delay in the queue does not shift it; the conversion
  // to local time is done here instead of in the caller.
  const TWallClockReading Posted = WallClockReadingAt(Entry->PostedUnixMs);
  Entry->TimeStamp = Posted.LocalTime;
  Entry->UTCOffset = Posted.UTCOffset;
  Entry->SequenceNumber = FNextSequence++;
  TLogEntry* Dropped = nullptr;
  {
    std::lock_guard History(FHistoryLock);
    if (FHistoryCount == FHistory.size())
    {
      // With 1024 entries kept and the start at 0, slot 0 is dropped, the start becomes 1 and the
      // count 1023; the new entry then goes to (1 + 1023) % 1024 = 0, the slot just freed.
      Dropped = FHistory[FHistoryStart];
      FHistoryStart = (FHistoryStart + 1) % FHistory.size();
      --FHistoryCount;
    }
    FHistory[(FHistoryStart + FHistoryCount) % FHistory.size()] = Entry;
    ++FHistoryCount;
  }
  // Dropped is null until the ring is full, which ReleaseEntry accepts.
  FThread->ReleaseEntry(Dropped);
}

void TLogging::WriteOutputs(const TLogEntry& Entry)
{
  const TLogSeverity Severity = Entry.Severity;
  const std::string_view Line = FormatEntry(Entry, FLineText);
  // A file that cannot be written keeps its lines pending for the next
  // flush; the other outputs still get the entry.
  if (FileEnabled() && AtOrAbove(Severity, FileLevel()))
  {
    try
    {
      FFile.Append(Line);
    }
    catch (const std::exception&)
    {
    }
  }
  {
    TLockGuard Guard(FOutputLock);
    WriteLockedOutputs(Entry, Line);
  }
  // Appended outside FOutputLock, and skipped when nobody follows the log.
  if (FTail.HasReaders())
    FTail.Append(Entry, Line);
}

void TLogging::WriteLockedOutputs(const TLogEntry& Entry, std::string_view Line)
{
  const TLogSeverity Severity = Entry.Severity;
  if (CallbackEnabled() && AtOrAbove(Severity, CallbackLevel()) && FCallback)
  {
    try
    {
      FCallback(Severity, Entry.Message(), Entry.TimeStamp);
    }
    catch (const std::exception&)
    {
    }
  }
  if (ConsoleEnabled() && AtOrAbove(Severity, ConsoleLevel()))
    FConsole.Append(Line);
  SendToListeners(Entry, Line);
}

void TLogging::SendToListeners(const TLogEntry& Entry, std::string_view Line)
{
  // Walked by index: a listener may unregister itself (or others) meanwhile.
  for (size_t I = 0; I < FListeners.size(); ++I)
  {
    // A copy, because the call may register or unregister listeners and so move or erase the
    // vector's elements. The size is read again each round, so a listener added meanwhile gets
    // this entry too.
    const TLogListener Listener = FListeners[I];
    try
    {
      Listener.Code(Listener.Object, Entry.Severity, Entry, Line);
    }
    catch (const std::exception& E)
    {
      FConsole.Append(std::string("Logging.SendToListeners: ") + E.what());
    }
    catch (...)
    {
      FConsole.Append("Logging.SendToListeners: unknown exception");
    }
  }
}

} // namespace corvalin
