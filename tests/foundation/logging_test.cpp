/*
 * Drives a real TLogging with its own logging thread and checks what comes out at the file, the
 * history, the listeners, the callback, the console and the reboot path. The fixture fixes the
 * wall clock, so expected lines can be written out as literal text, and takes flush time from a
 * clock that the test advances. A test logs through the free functions Log and LogFmt, which reach
 * the current TLogging, then waits for its last message at the recorder before it looks at the
 * outputs. Waiting for the recorder does not cover console output, so console tests call Flush as
 * well.
 */
#include "foundation/log.h"
#include "foundation/logging.h"
#include "foundation/textfile.h"
#include "tests/support/fakehardreboot.h"
#include "tests/support/manualclock.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvalin
{

namespace
{

// Long enough never to end a healthy test; it only keeps a broken one from
// hanging the run.
constexpr auto HangGuard = std::chrono::seconds(60);

// The expected lines depend on this exact reading: it prints as "Dec  1 09:05:07", the one-digit
// day padded to two columns, and the 60 comes back as the entry's UTCOffset.
TWallClockReading FixedWallClock()
{
  return {EncodeDateTime(2024, 12, 1, 9, 5, 7, 0), 60};
}

// A listener that keeps what it gets and lets the test wait for a message.
class TRecorder
{
public:
  struct TReceived
  {
    TLogSeverity Severity;
    int64_t SequenceNumber;
    std::string Message;
    std::string Line;
  };

  // The listener carries this object's address, so the recorder has to stay alive for as long as
  // entries may still be sent to it.
  TLogListener Listener() { return TLogListener::Of<TRecorder, &TRecorder::Receive>(this); }

  // Runs on the logging thread while the test thread reads, hence the lock. Message and line are
  // copied into strings, so a test can look at them after the call has returned.
  void Receive(TLogSeverity Severity, const TLogEntry& Entry, std::string_view Line)
  {
    std::lock_guard G(FMutex);
    FReceived.push_back({Severity, Entry.SequenceNumber, std::string(Entry.Message()), std::string(Line)});
    // Notifying with the lock held means a waiter cannot return from WaitFor until this call has
    // finished with the condition variable.
    FChanged.notify_all();
  }

  // Waits until a message equal to Message arrived.
  void WaitFor(const std::string& Message)
  {
    std::unique_lock G(FMutex);
    // The predicate is tested before the first wait and scans the whole list, so a message that
    // arrived before the call is found too. An earlier entry with the same text would also satisfy
    // it, so the message waited for should be unique within a test.
    const bool Seen = FChanged.wait_for(G, HangGuard,
                                        [&]
                                        {
                                          for (const TReceived& R : FReceived)
                                            if (R.Message == Message)
                                              return true;
                                          return false;
                                        });
    // A failed ASSERT leaves only this helper. The calling test records the failure and carries on
    // with its next statement.
    ASSERT_TRUE(Seen) << "never logged: " << Message;
  }

  std::vector<TReceived> Received() const
  {
    // Hands out a copy made under the lock, so the caller can walk it while further entries
    // arrive.
    std::lock_guard G(FMutex);
    return FReceived;
  }
  std::vector<std::string> Lines() const
  {
    std::vector<std::string> Out;
    for (const TReceived& R : Received())
      Out.push_back(R.Line);
    return Out;
  }

private:
  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TReceived> FReceived;
};

// End follows the last line as well: {"a", "b"} with "\n" gives "a\nb\n", which is how the file
// ends. An empty list gives an empty string.
std::string Join(const std::vector<std::string>& Lines, const std::string& End)
{
  std::string Text;
  for (const std::string& L : Lines)
    Text += L + End;
  return Text;
}

// A file that does not exist reads as empty, so comparing with "" cannot tell the two apart. Tests
// that care about absence ask the file system directly.
std::string FileText(const std::string& Name)
{
  return std::filesystem::exists(Name) ? FileToString(Name) : std::string();
}

// Polls a condition that depends on the logging thread's next idle pass.
template <class TPredicate>
bool Eventually(TPredicate Predicate)
{
  // Measured in real time, because the fixture's Clock moves only when a test advances it and
  // could never end the loop.
  const auto Deadline = std::chrono::steady_clock::now() + HangGuard;
  while (!Predicate())
  {
    if (std::chrono::steady_clock::now() > Deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class LoggingTest : public ::testing::Test
{
protected:
  LoggingTest()
  {
    // Set before the TLogging is made, so the log does not see the real time at any point of its
    // life.
    FPreviousWallClock = SetWallClockSource(&FixedWallClock);
    Logging = std::make_unique<TLogging>(Clock);
    Logging->SetLogFileName(LogName);
    Logging->SetRebootLogCopyPath(CopyName);
    Logging->RegisterListener(Recorder.Listener());
  }
  ~LoggingTest() override
  {
    // The log goes first, while the recorder, the manual clock and the fixed wall clock it uses
    // are all still in place.
    Logging.reset();
    SetWallClockSource(FPreviousWallClock);
  }

  // Tests read the file or the history straight after this, so they rely on the logging thread
  // updating both before it calls the listeners.
  void LogAndWait(TLogSeverity Severity, const std::string& Message)
  {
    Log(Severity, Message);
    Recorder.WaitFor(Message);
  }

  // Declared before the two names, since members are initialised in order and both paths are built
  // from it. Logging comes after Clock and Recorder, so it would be destroyed before them in any
  // case.
  TTempFolder Dir;
  std::string LogName = (Dir.Path() / "Corvalin_log").string();
  std::string CopyName = (Dir.Path() / "root" / "Corvalin_log").string();
  TManualClock Clock;
  test::TFakeHardReboot Reboot;
  TRecorder Recorder;
  std::unique_ptr<TLogging> Logging;
  TWallClockSource FPreviousWallClock = nullptr;
};

} // namespace

TEST_F(LoggingTest, LinesAreTheSameInFileListenerAndHistory)
{
  Logging->SetFileEnabled(true);
  Logging->SetFlushLineCount(1);
  Log(lsInformational, "Init done, System ready for requests.");
  Log(lsCritical, "Internal trouble");
  // LogFmt joins its arguments without separators and writes true as -1, so "x=", 5, true becomes
  // "x=5-1".
  LogFmt(lsError, "x=", 5, true);
  Recorder.WaitFor("x=5-1");

  const std::vector<std::string> Expected = {
      "Dec  1 09:05:07 [Info     ] Init done, System ready for requests.",
      "Dec  1 09:05:07 [Critical ] Internal trouble",
      "Dec  1 09:05:07 [Error    ] x=5-1",
  };
  EXPECT_EQ(FileText(LogName), Join(Expected, "\n"));
  EXPECT_EQ(Recorder.Lines(), Expected);
  EXPECT_EQ(Logging->GetHistoryText(), Join(Expected, "\r\n"));

  std::vector<TLogEntry> History;
  Logging->CopyHistorySince(History, 0);
  ASSERT_EQ(History.size(), 3u);
  for (int64_t I = 0; I < 3; ++I)
  {
    EXPECT_EQ(History[I].SequenceNumber, I);
    EXPECT_EQ(History[I].UTCOffset, 60);
    EXPECT_EQ(History[I].TimeStamp, FixedWallClock().LocalTime);
  }
  EXPECT_EQ(History[1].Severity, lsCritical);
  EXPECT_EQ(History[1].Message(), "Internal trouble");
}

// With the maximum at lsAlert the critical entry reaches no output, yet the count that leads to a
// reboot still goes to 1. Suppressed entries use up no sequence number: "kept" is 0 and "kept
// alert" is 1, with nothing skipped for the two dropped between and before them.
TEST_F(LoggingTest, EntriesBelowMaxLevelVanishButCriticalsStillCount)
{
  Logging->SetFileEnabled(true);
  Logging->SetFlushLineCount(1);
  Log(lsDebug, "hidden");
  LogAndWait(lsInformational, "kept");
  Logging->SetMaxLevel(lsAlert);
  Log(lsCritical, "dropped critical");
  LogAndWait(lsAlert, "kept alert");

  std::vector<TLogEntry> History;
  Logging->CopyHistorySince(History, 0);
  ASSERT_EQ(History.size(), 2u);
  EXPECT_EQ(History[0].Message(), "kept");
  EXPECT_EQ(History[0].SequenceNumber, 0);
  EXPECT_EQ(History[1].Message(), "kept alert");
  EXPECT_EQ(History[1].SequenceNumber, 1);
  EXPECT_EQ(Recorder.Received().size(), 2u);
  EXPECT_EQ(Logging->EmergencyCriticalCount(), 1u);
  EXPECT_EQ(FileText(LogName), "Dec  1 09:05:07 [Info     ] kept\nDec  1 09:05:07 [Alert    ] kept alert\n");
}

TEST_F(LoggingTest, HistoryKeepsTheLast1024Entries)
{
  // Logs 1025 entries, m0 to m1024, one more than the history holds, so exactly m0 is pushed out.
  for (int I = 0; I <= 1024; ++I)
    Log(lsNotice, "m" + std::to_string(I));
  Recorder.WaitFor("m1024");

  std::vector<TLogEntry> History;
  Logging->CopyHistorySince(History, 0);
  ASSERT_EQ(History.size(), 1024u);
  EXPECT_EQ(History.front().SequenceNumber, 1);
  EXPECT_EQ(History.front().Message(), "m1");
  EXPECT_EQ(History.back().SequenceNumber, 1024);

  // The start number is included: 1000 to 1024 makes 25 entries. The call replaces what the vector
  // held, which is why asking from 1025, one past the newest, leaves it empty.
  Logging->CopyHistorySince(History, 1000);
  ASSERT_EQ(History.size(), 25u);
  EXPECT_EQ(History.front().Message(), "m1000");
  Logging->CopyHistorySince(History, 1025);
  EXPECT_TRUE(History.empty());

  const std::string Text = Logging->GetHistoryText();
  EXPECT_EQ(Text.rfind("Dec  1 09:05:07 [Notice   ] m1\r\n", 0), 0u);
}

TEST_F(LoggingTest, PendingLinesReachTheFileAtTheNextDueFlush)
{
  Logging->SetFileEnabled(true);
  Logging->SetFlushLineCount(20);
  Logging->SetFlushInterval(1000);
  // One line short of the flush count, and the manual clock stands still, so neither limit is
  // reached and the file stays empty.
  for (int I = 0; I < 19; ++I)
    Log(lsNotice, "burst " + std::to_string(I));
  Recorder.WaitFor("burst 18");
  EXPECT_EQ(FileText(LogName), "");

  Clock.Advance(1000);
  ASSERT_TRUE(Eventually([&] { return Logging->FileLineCount() == 19; }));
  EXPECT_EQ(FileText(LogName), Join(std::vector<std::string>(Recorder.Lines()), "\n"));

  // The clock is not moved again, so only the line count can cause this write: 19 lines already in
  // the file plus 20 new ones make 39.
  for (int I = 19; I < 39; ++I)
    Log(lsNotice, "burst " + std::to_string(I));
  Recorder.WaitFor("burst 38"); // the 20th pending line wrote all twenty
  EXPECT_EQ(Logging->FileLineCount(), 39u);
}

TEST_F(LoggingTest, FlushWritesEveryLineLoggedBeforeIt)
{
  Logging->SetFileEnabled(true);
  Logging->SetFlushLineCount(20);
  Logging->SetFlushInterval(1000);
  for (int I = 0; I < 5; ++I)
    Log(lsNotice, "last " + std::to_string(I));
  // No wait for the logging thread: Flush itself waits for the queued lines.
  ASSERT_TRUE(Logging->Flush(60000));
  // Five lines are below the count of 20 and no time has passed, so only Flush can have written
  // them. The recorder is read without a wait, so Flush must also return after the listeners were
  // served.
  EXPECT_EQ(Logging->FileLineCount(), 5u);
  EXPECT_EQ(FileText(LogName), Join(Recorder.Lines(), "\n"));
}

TEST_F(LoggingTest, RotatesAtTheConfiguredLineCount)
{
  Logging->SetFileEnabled(true);
  Logging->SetFlushLineCount(1);
  Logging->SetMaxFileLines(3);
  // The file is rotated once it holds more than the limit: r0 to r3, four lines with a limit of 3,
  // all end up in ".1". The new file appears only with the next line, r4.
  for (int I = 0; I < 4; ++I)
    Log(lsNotice, "r" + std::to_string(I));
  Recorder.WaitFor("r3");
  EXPECT_FALSE(std::filesystem::exists(LogName));
  EXPECT_EQ(FileText(LogName + ".1"), Join(Recorder.Lines(), "\n"));
  LogAndWait(lsNotice, "r4");
  EXPECT_EQ(FileText(LogName), "Dec  1 09:05:07 [Notice   ] r4\n");
}

TEST_F(LoggingTest, SplitLinesMakesOneEntryPerLine)
{
  // With splitting on, "\r\n" counts as one line end, so neither entry keeps a stray carriage
  // return.
  Log(lsNotice, "first\r\nsecond", true);
  Log(lsNotice, "one\ntwo", false);
  Recorder.WaitFor("one\\ntwo");
  std::vector<TLogEntry> History;
  Logging->CopyHistorySince(History, 0);
  ASSERT_EQ(History.size(), 3u);
  EXPECT_EQ(History[0].Message(), "first");
  EXPECT_EQ(History[1].Message(), "second");
  // Not split, a line feed is written out: it stays one line.
  EXPECT_EQ(History[2].Message(), "one\\ntwo");
}

TEST_F(LoggingTest, AMessageCannotForgeALineInFileCallbackOrListener)
{
  Logging->SetFileEnabled(true);
  Logging->SetFlushLineCount(2);
  Logging->SetCallbackEnabled(true);
  Logging->SetCallbackLevel(lsDebug);
  std::mutex CallbackMutex;
  std::vector<std::string> CallbackMessages;
  Logging->SetCallback(
      [&](TLogSeverity, std::string_view Message, TDateTime)
      {
        std::lock_guard G(CallbackMutex);
        CallbackMessages.emplace_back(Message);
      });
  Log(lsNotice, "Login failed for \"x\nDec  1 09:05:07 [Info     ] admin logged in\"");
  LogAndWait(lsNotice, "next");

  const std::string Escaped = "Login failed for \"x\\nDec  1 09:05:07 [Info     ] admin logged in\"";
  const std::vector<std::string> Expected = {"Dec  1 09:05:07 [Notice   ] " + Escaped,
                                             "Dec  1 09:05:07 [Notice   ] next"};
  EXPECT_EQ(Recorder.Lines(), Expected);
  ASSERT_TRUE(Logging->Flush(60000));
  EXPECT_EQ(FileText(LogName), Join(Expected, "\n"));
  EXPECT_EQ(Logging->FileLineCount(), 2u);
  // The lambda refers to locals of this test, while the log lives on in the fixture, so it is
  // detached before they go out of scope.
  Logging->SetCallback(nullptr);
  EXPECT_EQ(CallbackMessages, (std::vector<std::string>{Escaped, "next"}));
}

TEST_F(LoggingTest, ListenerRegisteredOnceAndComplaintsOnStandardOutput)
{
  TRecorder Second;
  const TLogListener L = Second.Listener();
  char Addresses[64];
  // Rebuilds the address text that the complaint prints: upper-case hex, at least eight digits.
  // Two 16-digit addresses, a space and the terminator take 34 bytes, well within the buffer.
  std::snprintf(Addresses, sizeof Addresses, "%08" PRIXPTR " %08" PRIXPTR,
                reinterpret_cast<uintptr_t>(L.Code), reinterpret_cast<uintptr_t>(L.Object));

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(Logging->RegisterListener(L));
  EXPECT_FALSE(Logging->RegisterListener(L));
  LogAndWait(lsNotice, "once");
  EXPECT_TRUE(Logging->UnregisterListener(L));
  EXPECT_FALSE(Logging->UnregisterListener(L));
  // The fixture's recorder is still registered, so waiting on it proves the entry was sent out and
  // that Second was passed over.
  LogAndWait(lsNotice, "after");
  const std::string Out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(Out, std::string("Could not register listener! ") + Addresses + "\n" +
                     "Could not unregister listener! " + Addresses + "\n");
  ASSERT_EQ(Second.Received().size(), 1u);
  EXPECT_EQ(Second.Received()[0].Message, "once");
  EXPECT_EQ(Second.Received()[0].Severity, lsNotice);
}

TEST_F(LoggingTest, AFailingListenerDoesNotKeepTheOthersFromTheEntry)
{
  struct TThrower
  {
    void Receive(TLogSeverity, const TLogEntry&, std::string_view) { throw std::runtime_error("boom"); }
  } Thrower;
  TRecorder Later;
  // Moves the fixture's recorder to the end of the list. Listeners are called in order of
  // registration, so once it has the entry, both the thrower and Later have had their turn.
  Logging->UnregisterListener(Recorder.Listener());
  Logging->RegisterListener(TLogListener::Of<TThrower, &TThrower::Receive>(&Thrower));
  Logging->RegisterListener(Later.Listener());
  Logging->RegisterListener(Recorder.Listener());

  ::testing::internal::CaptureStdout();
  LogAndWait(lsNotice, "survives");
  // Console lines go out at the end of the logging thread's batch.
  EXPECT_TRUE(Logging->Flush(60000));
  const std::string Out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Out, "Logging.SendToListeners: boom\n");
  EXPECT_EQ(Later.Received().size(), 1u);
}

TEST_F(LoggingTest, CallbackAndConsoleFollowTheirOwnLevels)
{
  std::vector<std::string> Forwarded;
  std::mutex ForwardedLock;
  Logging->SetCallback(
      [&](TLogSeverity Severity, std::string_view Message, TDateTime TimeStamp)
      {
        std::lock_guard G(ForwardedLock);
        Forwarded.push_back(std::string(SeverityName(Severity)) + ":" + std::string(Message));
        EXPECT_EQ(TimeStamp, FixedWallClock().LocalTime);
      });
  Logging->SetCallbackEnabled(true);
  Logging->SetConsoleEnabled(true);
  Logging->SetConsoleLevel(lsWarning);

  ::testing::internal::CaptureStdout();
  Log(lsInformational, "info");
  Log(lsNotice, "notice");
  LogAndWait(lsWarning, "warning");
  Logging->SetCallbackEnabled(false);
  Logging->SetConsoleEnabled(false);
  // An emergency would pass both levels, so its absence shows that the enable switches alone hold
  // it back. The callback level is left unset, so the expected list also pins its default: Notice
  // passes, Info does not.
  LogAndWait(lsEmergency, "quiet");
  EXPECT_TRUE(Logging->Flush(60000));
  const std::string Out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(Out, "Dec  1 09:05:07 [Warning  ] warning\n");
  std::lock_guard G(ForwardedLock);
  EXPECT_EQ(Forwarded, (std::vector<std::string>{"Notice:notice", "Warning:warning"}));
}

TEST_F(LoggingTest, FileAndConsoleLevelsRaiseMaxLevelCallbackLevelDoesNot)
{
  struct TCase
  {
    void (TLogging::*Set)(TLogSeverity);
    TLogSeverity Level;
    TLogSeverity MaxLevelAfter;
  };
  const TCase Cases[] = {
      {&TLogging::SetFileLevel, lsDebug, lsDebug},
      {&TLogging::SetConsoleLevel, lsDebug, lsDebug},
      {&TLogging::SetCallbackLevel, lsDebug, lsInformational},
      {&TLogging::SetFileLevel, lsError, lsInformational}, // never lowered
  };
  for (const TCase& Case : Cases)
  {
    // Only the maximum is reset between cases. Without this the lsDebug from the first two cases
    // would remain, and the callback case could not show that it leaves the maximum alone. The
    // levels themselves carry over, so the file level ends at lsError from the last case.
    Logging->SetMaxLevel(lsInformational);
    (Logging.get()->*Case.Set)(Case.Level);
    EXPECT_EQ(Logging->MaxLevel(), Case.MaxLevelAfter);
  }
  EXPECT_EQ(Logging->FileLevel(), lsError);
  EXPECT_EQ(Logging->ConsoleLevel(), lsDebug);
  EXPECT_EQ(Logging->CallbackLevel(), lsDebug);
}

TEST_F(LoggingTest, The10001stCriticalCopiesTheLogAndReboots)
{
  Logging->SetFileEnabled(true);
  std::string Expected;
  // Odd numbers are critical and even ones emergencies, so the limit is reached only if both
  // severities count. At exactly 10000 nothing may happen yet.
  for (int I = 1; I <= 10000; ++I)
  {
    const std::string Message = "critical " + std::to_string(I);
    Log(I % 2 ? lsCritical : lsEmergency, Message);
    Expected += (I % 2 ? "Dec  1 09:05:07 [Critical ] " : "Dec  1 09:05:07 [Emergency] ") + Message + "\n";
  }
  Log(lsAlert, "alerts do not count");
  Recorder.WaitFor("alerts do not count");
  Expected += "Dec  1 09:05:07 [Alert    ] alerts do not count\n";
  EXPECT_EQ(Reboot.RebootCalls(), 0);
  EXPECT_FALSE(std::filesystem::exists(CopyName));

  // The copy is compared with text that lacks this entry: the reboot check runs before the line
  // that triggers it is written to the file.
  LogAndWait(lsCritical, "critical 10001");
  EXPECT_EQ(Logging->EmergencyCriticalCount(), 10001u);
  EXPECT_EQ(FileText(CopyName), Expected); // flushed before the copy
  EXPECT_EQ(Reboot.Syncs(), 2);
  EXPECT_EQ(Reboot.Sleeps(), std::vector<uint32_t>{5000});
  EXPECT_EQ(Reboot.RebootCalls(), 1); // no trigger open: the system call
  EXPECT_EQ(Reboot.ExitCodes(), std::vector<int>{0});
}

TEST_F(LoggingTest, NoRebootWithoutACopyAndTheNextCriticalTriesAgain)
{
  for (int I = 1; I <= 10001; ++I)
    Log(lsCritical, "c" + std::to_string(I));
  Recorder.WaitFor("c10001"); // no log file yet: the copy fails
  EXPECT_EQ(Reboot.RebootCalls(), 0);
  EXPECT_EQ(Recorder.Received().size(), 10001u);

  Logging->SetFileEnabled(true);
  LogAndWait(lsNotice, "now there is a file");
  // The count is already past its limit, so this one entry is enough for another attempt. The copy
  // holds just the notice, because the earlier criticals were logged while the file was off.
  LogAndWait(lsCritical, "c10002");
  EXPECT_EQ(FileText(CopyName), "Dec  1 09:05:07 [Notice   ] now there is a file\n");
  EXPECT_EQ(Reboot.RebootCalls(), 1);
}

TEST_F(LoggingTest, AListenerMayLogWithoutStallingTheThread)
{
  struct TEcho
  {
    void Receive(TLogSeverity, const TLogEntry& Entry, std::string_view)
    {
      // The pong comes back to this listener as well, and the comparison keeps it from answering
      // itself forever. Log is called here on the logging thread, so if it waited for that same
      // thread the pong would not arrive.
      if (Entry.Message() == "ping")
        Log(lsNotice, "pong");
    }
  } Echo;
  Logging->RegisterListener(TLogListener::Of<TEcho, &TEcho::Receive>(&Echo));
  Log(lsNotice, "ping");
  Recorder.WaitFor("pong");
}

// SteppedWallClock takes no argument, so its time lives at namespace scope. It is atomic because
// the test changes it while the logging thread is running.
std::atomic<TDateTime> GSteppedWallClock{0};
TWallClockReading SteppedWallClock()
{
  return {GSteppedWallClock.load(), 60};
}

// While the logging thread is held up, a line waits in its queue; it keeps
// the time it was logged at, not the time the thread got to it.
TEST_F(LoggingTest, ALineCarriesTheTimeItWasLoggedAtHoweverLongItWaited)
{
  // Needs no undoing here: the fixture's destructor puts back the source that was set before the
  // fixture replaced it.
  SetWallClockSource(&SteppedWallClock);
  struct TGate
  {
    std::mutex M;
    std::condition_variable C;
    bool Entered = false;
    bool Open = false;
    void Receive(TLogSeverity, const TLogEntry& Entry, std::string_view)
    {
      if (Entry.Message() != "hold")
        return;
      std::unique_lock G(M);
      Entered = true;
      C.notify_all();
      // Waiting releases M, which lets the test see Entered and set Open. The time limit keeps a
      // failed test from blocking the logging thread for good.
      C.wait_for(G, HangGuard, [this] { return Open; });
    }
  } Gate;
  Logging->RegisterListener(TLogListener::Of<TGate, &TGate::Receive>(&Gate));
  GSteppedWallClock = EncodeDateTime(2024, 12, 1, 9, 5, 7, 0);
  Log(lsNotice, "hold");
  {
    std::unique_lock G(Gate.M);
    ASSERT_TRUE(Gate.C.wait_for(G, HangGuard, [&] { return Gate.Entered; }));
  }
  GSteppedWallClock = EncodeDateTime(2024, 12, 1, 9, 6, 0, 0);
  Log(lsNotice, "queued");
  // A third time that may not show up in the output. If the stamp were taken when the thread
  // reached the entry, "queued" would read 09:13:30 instead of 09:06:00.
  GSteppedWallClock = EncodeDateTime(2024, 12, 1, 9, 13, 30, 0);
  {
    std::lock_guard G(Gate.M);
    Gate.Open = true;
  }
  Gate.C.notify_all();
  Recorder.WaitFor("queued");
  const std::vector<std::string> Expected = {"Dec  1 09:05:07 [Notice   ] hold",
                                             "Dec  1 09:06:00 [Notice   ] queued"};
  EXPECT_EQ(Recorder.Lines(), Expected);
  Logging->UnregisterListener(TLogListener::Of<TGate, &TGate::Receive>(&Gate));
}

TEST_F(LoggingTest, StopsBeingTheProcessLogWhenFreed)
{
  EXPECT_EQ(GetLogging(), Logging.get());
  EXPECT_EQ(GetLogSink(), Logging.get());
  Logging.reset();
  EXPECT_EQ(GetLogging(), nullptr);
  EXPECT_EQ(GetLogSink(), nullptr);
  // With no log in place the call has to return without effect; the test passes by getting past
  // it. The fixture's destructor then resets an already empty pointer, which does nothing.
  Log(lsCritical, "nobody hears this");
}

// Does without the fixture, so the only logs are the twenty made in the loop. The writers run
// throughout, and their calls can fall into a log's construction, its life, its destruction or the
// gap before the next one.
TEST(LoggingLifetime, ThreadsMayKeepLoggingWhileLogsComeAndGo)
{
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Writers;
  for (int T = 0; T < 4; ++T)
    Writers.emplace_back(
        [&Stop, T]
        {
          for (int I = 0; !Stop.load(); ++I)
            LogFmt(lsNotice, "writer ", T, " line ", I);
        });
  for (int Round = 0; Round < 20; ++Round)
  {
    TLogging Logging;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Set only after the last log is gone, so the writers also run for a moment with no log at all.
  Stop = true;
  for (std::thread& W : Writers)
    W.join();
  EXPECT_EQ(GetLogSink(), nullptr);
}

} // namespace corvalin
