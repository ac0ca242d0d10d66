/*
 * Tests the life of the application server, from the command line and the step into the background
 * through signals and the run loop to the stop and the freeing of its services. A test brings the
 * server to the state it needs with Create, CreateStarted or CreateRunning, acts on it and then
 * checks its state, the log lines and the recorded process calls. The end of the process shows up
 * as a TProcessEnded exception, so a test can go on and look at what happened before it. Tests
 * that compare exact log lines clear the log just before the step they are about.
 */
#include "appliance/appserver.h"
#include "appliance/signalwatcher.h"
#include "config/configurable.h"
#include "foundation/taskletmanager.h"
#include "foundation/vthread.h"
#include "tests/appliance/serverfixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <ostream>

namespace corvalin::test
{

namespace
{

using TLines = std::vector<std::pair<TLogSeverity, std::string>>;

// With a null new action sigaction only reports the present handler and changes nothing.
void (*CurrentHandler(int Signal))(int)
{
  struct sigaction Action = {};
  sigaction(Signal, nullptr, &Action);
  return Action.sa_handler;
}

// Notes in a shared list when it is freed.
class TFreedService
{
public:
  // Keeps a reference to the list, which must therefore outlive the service.
  TFreedService(std::string Name, std::vector<std::string>& Freed) : FName(std::move(Name)), FFreed(Freed) {}
  virtual ~TFreedService() { FFreed.push_back(FName); }

private:
  std::string FName;
  std::vector<std::string>& FFreed;
};

// Runs until it is told to terminate.
class TWorkerThread : public TVThread
{
public:
  // Serves as a managed thread that ends only on request, so that a test can see whether Stop made
  // that request.
  TWorkerThread() : TVThread("TWorkerThread") {}
  ~TWorkerThread() override
  {
    // The thread must have ended before the object goes, since Execute still uses it. Terminate
    // has to come first, or WaitFor would wait for a loop that nobody ends.
    Terminate();
    WaitFor();
  }

protected:
  void Execute() override
  {
    SetStarted();
    // Looks at the flag again after each short sleep, so a request to end is noticed soon.
    while (!Terminated())
      Sleep(1);
  }
};

class AppServer : public TServerTest
{
};

} // namespace

TEST_F(AppServer, UsageTextLines)
{
  const std::string Rule(40, '-');
  EXPECT_EQ(TAppServer::UsageLines("Corvalin"),
            (std::vector<std::string>{Rule, "Corvalin help", Rule, "Corvalin /install   : install service",
                                      "Corvalin /uninstall : uninstall service",
                                      "Corvalin /debug     : run in debug-mode",
                                      "Corvalin /?         : this help"}));
}

TEST_F(AppServer, HelpPrintsTheUsageAndEndsBeforeBecomingADaemon)
{
  // The switches cover both prefixes, the short form and a different case.
  for (const char* Switch : {"/?", "-HELP", "/help"})
  {
    SetCommandLine({"corvalind", Switch});
    // Taken before Create, to show below that the help text came before any signal handler was
    // installed.
    const auto HandlerBefore = CurrentHandler(SIGTERM);
    TConfigurableCollection* const GroupsBefore = GetAdminGroupCollection();
    ::testing::internal::CaptureStdout();
    try
    {
      // Create is expected to throw. If it returns, ADD_FAILURE records that, and the checks below
      // still run.
      Create();
      ADD_FAILURE() << "the server was created with " << Switch;
    }
    catch (const TProcessEnded& E)
    {
      EXPECT_EQ(E.Code, 0);
    }
    std::string Expected;
    for (const std::string& Line : TAppServer::UsageLines("Corvalin"))
      Expected += Line + "\n";
    // Ends the capture in every round; it has to be closed before the next round can start a new
    // one.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), Expected) << Switch;
    EXPECT_EQ(Process.Forks(), 0);
    EXPECT_EQ(CurrentHandler(SIGTERM), HandlerBefore) << "handlers installed before the usage";
    EXPECT_EQ(GetAppServer(), nullptr);
    // The constructor is left by an exception, so whatever it had registered globally by then must
    // have been taken back.
    EXPECT_EQ(GetAdminGroupCollection(), GroupsBefore) << "the half-built server left its groups behind";
  }
}

TEST_F(AppServer, WithoutDebugOnlyTheDaemonGoesOn)
{
  struct TCase
  {
    // The results the fake fork returns, in order: a positive number makes the caller the parent,
    // 0 the child, -1 is a failure. {0, 4243} thus plays the first child, which opens a session,
    // forks again and leaves as the parent of the second.
    std::vector<pid_t> Forks;
    int ExpectedForks;
    int ExpectedSetSids;
  };
  // The parent leaves; a failed fork ends the process the same way; the
  // first child leaves after the new session.
  for (const TCase& Case : {TCase{{4242}, 1, 0}, TCase{{-1}, 1, 0}, TCase{{0, 4243}, 2, 1}})
  {
    // A new fake for each case, so that forks, sessions and exit codes count from zero.
    TFakeProcess Fresh;
    Fresh.SetForkResults(Case.Forks);
    SetCommandLine({"corvalind"});
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(Create(), TProcessEnded);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Corvalin is launching into background...\n");
    EXPECT_EQ(Fresh.Forks(), Case.ExpectedForks);
    EXPECT_EQ(Fresh.SetSids(), Case.ExpectedSetSids);
    // Exactly one exit, with code 0, also after the failed fork.
    EXPECT_EQ(Fresh.ExitCodes(), std::vector<int>{0});
  }
}

TEST_F(AppServer, DebugStaysInTheForegroundWithAUsefulUmask)
{
  // Clearing the mask first proves that the bits found afterwards were set by Create. umask can
  // only be read by setting it, so the second call both reads the new mask and restores the old
  // one.
  const mode_t Saved = umask(0);
  Create();
  const mode_t Now = umask(Saved);
  // Only the write bits for group and others are required; a stricter mask such as 027 passes as
  // well.
  EXPECT_EQ(Now & 022, 022);
  EXPECT_EQ(Process.Forks(), 0);
  EXPECT_EQ(Server->State(), asCreated);
  EXPECT_EQ(GetAppServer(), Server.get());
  EXPECT_EQ(Server->GetObjectName(), "ServerObject");
  EXPECT_EQ(Server->GetVisibleName(), "Corvalin");
  FreeServer();
  // Freeing the server also takes it out of the global pointer.
  EXPECT_EQ(GetAppServer(), nullptr);
}

TEST_F(AppServer, OnlyOneServer)
{
  Create();
  // The refused second server must not disturb the global pointer, which the next line checks.
  EXPECT_THROW(TCorvalinCloudServer("Other", false), std::logic_error);
  EXPECT_EQ(GetAppServer(), Server.get());
}

TEST_F(AppServer, ReloadSignalOnlySetsItsFlag)
{
  Create();
  Server->HandleSignal(SIGHUP);
  EXPECT_TRUE(Server->ReloadRequested());
  EXPECT_FALSE(Server->ShutdownRequested());
  // A wait of 0 only asks for the state of the event and does not block.
  EXPECT_EQ(Server->ShutdownEvent().WaitFor(0), wrTimeout);
  EXPECT_TRUE(Log.Entries().empty());
  // The flag stays set until it is cleared explicitly.
  Server->ClearReloadRequest();
  EXPECT_FALSE(Server->ReloadRequested());
}

TEST_F(AppServer, FirstShutdownSignalRequestsSecondEndsTheProcess)
{
  for (int Signal : {SIGTERM, SIGINT, SIGQUIT})
  {
    // Each signal needs a new server, because the shutdown request of the round before would make
    // its first signal count as the second. The log is cleared after the old server is gone, so
    // its lines do not mix in.
    FreeServer();
    Log.Clear();
    TFakeProcess Fresh;
    Create();
    // Called directly instead of raising the signal, so that the exception of the second call
    // reaches EXPECT_THROW.
    Server->HandleSignal(Signal);
    EXPECT_TRUE(Server->ShutdownRequested());
    EXPECT_EQ(Server->ShutdownEvent().WaitFor(0), wrSignaled);
    EXPECT_EQ(Log.Entries(), (TLines{{lsNotice, "A server shutdown has been requested"}}));
    EXPECT_TRUE(Fresh.ExitCodes().empty());

    EXPECT_THROW(Server->HandleSignal(Signal), TProcessEnded);
    EXPECT_EQ(
        Log.Entries().back(),
        std::make_pair(lsAlert, std::string("A server shutdown has been requested a second time, forcing "
                                            "process to end")));
    EXPECT_EQ(Fresh.ExitCodes(), std::vector<int>{0});
    // The end waits the rest of 100 ms after the log was given its chance.
    ASSERT_EQ(Fresh.Sleeps().size(), 1u);
    // The delay may be shorter than the limit, since time already spent is taken off, but some of
    // it must be left.
    EXPECT_GT(Fresh.Sleeps()[0], 0u);
    EXPECT_LE(Fresh.Sleeps()[0], TAppServer::SecondSignalExitDelay);
  }
}

TEST_F(AppServer, OtherSignalsDoNothing)
{
  Create();
  Server->HandleSignal(SIGUSR1);
  EXPECT_FALSE(Server->ShutdownRequested());
  EXPECT_FALSE(Server->ReloadRequested());
  EXPECT_TRUE(Log.Entries().empty());
}

TEST_F(AppServer, RunBeforeTheServicesStartedIsRefused)
{
  Create();
  // Run has to return at once here; the refusal leaves the state as it was and is reported only in
  // the log.
  Server->Run(false, true);
  EXPECT_EQ(Server->State(), asCreated);
  EXPECT_TRUE(Server->Initialised());
  EXPECT_EQ(Log.Entries(), (TLines{{lsEmergency, "Can not run before services are started"}}));
}

namespace
{

struct TSignalCase
{
  int Signal;
  // Whether the signal logs the shutdown notice; a reload ends the loop without it.
  bool Notice;
  // GoogleTest finds this by argument lookup and shows the signal's description instead of the raw
  // bytes of the struct.
  friend void PrintTo(const TSignalCase& C, std::ostream* Out) { *Out << strsignal(C.Signal); }
};

class RealSignals : public TServerTest, public ::testing::WithParamInterface<TSignalCase>
{
};

} // namespace

TEST_P(RealSignals, EndTheRunLoop)
{
  CreateStarted();
  // Drops the lines of the start-up, so that the check for the notice sees only what came after
  // the signal.
  Log.Clear();
  // Sent through the system this time, so the installed handling is tested along with
  // HandleSignal's effects.
  ASSERT_EQ(raise(GetParam().Signal), 0);
  Server->Run(false, true);
  // Run only leaves its loop. The services still run, and ending them is left to Stop.
  EXPECT_EQ(Server->State(), asRunning);
  EXPECT_TRUE(Server->ShutdownRequested() || Server->ReloadRequested());
  EXPECT_EQ(Log.Contains("A server shutdown has been requested"), GetParam().Notice);
}

INSTANTIATE_TEST_SUITE_P(Signals, RealSignals,
                         ::testing::Values(TSignalCase{SIGTERM, true}, TSignalCase{SIGINT, true},
                                           TSignalCase{SIGHUP, false}));

TEST_F(AppServer, StopShutsDownInOrderThenDestroyFreesInReverse)
{
  CreateRunning();
  // The services write to this list while they are freed, so DestroyServices has to run before the
  // test returns.
  std::vector<std::string> Freed;
  TLifetimeManager& Lifetime = Server->LifetimeManager();
  Lifetime.Adopt(std::make_unique<TFreedService>("first", Freed));
  // The manager owns the thread; the pointer stays valid until DestroyServices.
  TWorkerThread* Worker = &Lifetime.Make<TWorkerThread>();
  ASSERT_TRUE(Worker->Start());
  Lifetime.Adopt(std::make_unique<TFreedService>("last", Freed));
  // Sets the request that Stop is expected to clear. Its log line is then removed, because the
  // messages of Stop are compared as a whole.
  Server->HandleSignal(SIGTERM);
  Log.Clear();

  Server->Stop();
  EXPECT_EQ(Server->State(), asStopped);
  EXPECT_FALSE(Server->ShutdownRequested()) << "cleared once the threads were told to end";
  EXPECT_TRUE(Worker->Terminated());
  // No tunnel, scheduled-job or ACL service runs, so no line claims to stop one.
  EXPECT_EQ(Log.Messages(),
            (std::vector<std::string>{"Shutting down services",
                                      "Shutting down threads registered with lifetime manager",
                                      "All managed threads are shut down", "Shutting down Corvalin services",
                                      "All services are shut down"}));

  // A signal now is a first request again, not the forced end.
  Server->HandleSignal(SIGTERM);
  // Had Stop left the first request standing, this signal would have counted as the second and
  // ended the process.
  EXPECT_TRUE(Process.ExitCodes().empty());

  Log.Clear();
  Server->DestroyServices();
  // Adopted as first, worker, last and freed the other way round. The worker leaves no entry of
  // its own.
  EXPECT_EQ(Freed, (std::vector<std::string>{"last", "first"}));
  EXPECT_EQ(Log.Messages().front(), "Destroying Services");
  EXPECT_EQ(Log.Messages().back(), "All services are destroyed");
}

// The main thread acts on a request to end only once the start-up has
// finished; a start-up that hangs must not keep the appliance from stopping.
TEST_F(AppServer, AFirstRequestToEndArmsTheForcedEndAlreadyDuringTheStartUp)
{
  for (int Signal : {SIGTERM, SIGINT, SIGHUP})
  {
    FreeServer();
    Create();
    ASSERT_EQ(Server->State(), asCreated);
    // -1 means that no forced end is armed. Checked in every round, so that the deadline found
    // below can only come from this signal.
    ASSERT_EQ(Server->SignalWatcher()->DeadlineLeft(), -1);
    Server->HandleSignal(Signal);
    const int64_t Left = Server->SignalWatcher()->DeadlineLeft();
    // The deadline is already running, so only its range can be checked: above 0 and at most the
    // full delay.
    EXPECT_GT(Left, 0) << "signal " << Signal;
    EXPECT_LE(Left, int64_t{TAppServer::ForcedExitBackstopDelay}) << "signal " << Signal;
  }
  FreeServer();
  Create();
  Server->HandleSignal(SIGUSR1);
  // A signal that asks for no end must not arm the forced one. This needs a new server, since the
  // last one was armed by SIGHUP.
  EXPECT_EQ(Server->SignalWatcher()->DeadlineLeft(), -1);
}

// Stands for a service whose destructor hangs until the forced end comes.
class THangingService
{
public:
  explicit THangingService(bool& Ended) : FEnded(Ended) {}
  // Calls the forced end from inside the destructor, at the point where a real service would hang.
  // The exception must be caught here, because one that leaves a destructor terminates the
  // program. FEnded tells the test that the process would have ended.
  ~THangingService()
  {
    try
    {
      TAppServer::EndHungShutdown();
    }
    catch (const TProcessEnded&)
    {
      FEnded = true;
    }
  }

private:
  bool& FEnded;
};

TEST_F(AppServer, TheForcedEndNamesWhatTheStopWaitedFor)
{
  CreateRunning();
  bool Ended = false;
  std::vector<std::string> Freed;
  Server->LifetimeManager().Adopt(std::make_unique<TFreedService>("first", Freed), "TFirstService");
  // Adopted last and so freed first; the log must give this name and not that of the service still
  // waiting behind it. The names passed here are the ones that appear in the log line.
  Server->LifetimeManager().Adopt(std::make_unique<THangingService>(Ended), "THangingService");
  Server->Stop();
  Log.Clear();
  Server->DestroyServices();
  ASSERT_TRUE(Ended);
  EXPECT_EQ(Process.ExitCodes(), std::vector<int>{0});
  const TLines Lines = Log.Entries();
  // An ASSERT, because the lines below index into the list and must not run past its end.
  ASSERT_GE(Lines.size(), 3u);
  EXPECT_EQ(
      Lines[1],
      std::make_pair(lsAlert, std::string("The shutdown did not finish in time, forcing process to end")));
  EXPECT_EQ(Lines[2],
            std::make_pair(lsAlert, std::string("The shutdown was waiting for: Freeing THangingService")));
}

TEST_F(AppServer, TheForcedEndDuringTheStartUpSaysTheStopNeverBegan)
{
  Create();
  // The server is only created, so the request stays pending and Stop has not been called. That is
  // what the second log line reports in place of a service.
  Server->HandleSignal(SIGTERM);
  Log.Clear();
  EXPECT_THROW(TAppServer::EndHungShutdown(), TProcessEnded);
  EXPECT_EQ(Log.Entries(),
            (TLines{{lsAlert, "The shutdown did not finish in time, forcing process to end"},
                    {lsAlert, "The shutdown could not begin: the start-up had not finished"}}));
  EXPECT_EQ(Process.ExitCodes(), std::vector<int>{0});
}

TEST_F(AppServer, StopActsOnlyWhileRunning)
{
  CreateStarted();
  Log.Clear();
  // The services have started but Run has not been entered, so Stop must leave state and log
  // untouched, and so must TerminateManagedThreads below.
  Server->Stop();
  EXPECT_EQ(Server->State(), asServicesStarted);
  EXPECT_TRUE(Log.Entries().empty());
  Server->TerminateManagedThreads();
  EXPECT_EQ(Server->State(), asServicesStarted);
}

TEST_F(AppServer, StopSchedulesTheForcedEnd)
{
  CreateRunning();
  TTaskletManager& Manager = GetTaskletManager();
  Manager.MainLoopStep();
  // The count is compared with this one and not with a fixed number, so timers that already exist
  // do not matter. A main loop step goes before each reading.
  const int32_t Before = Manager.TimerCount(); // the 100 ms tick
  Server->Stop();
  Manager.MainLoopStep();
  EXPECT_EQ(Manager.TimerCount(), Before + 1);
}

TEST_F(AppServer, TerminateProcessEndsWithZero)
{
  Create();
  // Ends through the same path as the other exits, with code 0.
  EXPECT_THROW(Server->TerminateProcess(), TProcessEnded);
  EXPECT_EQ(Process.ExitCodes(), std::vector<int>{0});
}

TEST_F(AppServer, StartIfCreatedOnlyOnce)
{
  Create();
  // The first call loads the configuration and starts the services. The second finds the state
  // moved on, returns false and leaves no further line in the log.
  EXPECT_TRUE(Server->StartIfCreated());
  EXPECT_TRUE(Server->ConfigurationLoaded());
  EXPECT_EQ(Server->State(), asServicesStarted);
  EXPECT_FALSE(Server->StartIfCreated());
  EXPECT_EQ(Log.Messages(), std::vector<std::string>{"Corvalin starting up"});
}

TEST_F(AppServer, LogfilepathChangeNeedsARestart)
{
  Create();
  Server->SetLogfilepath("/var/log/");
  // Setting the same path again is no change, so the notice is expected once and not twice.
  Server->SetLogfilepath("/var/log/");
  EXPECT_EQ(Server->GetLogfilepath(), "/var/log/");
  EXPECT_EQ(Log.Entries(),
            (TLines{{lsNotice, "The changed log file path will take effect only after a server restart"}}));
}

} // namespace corvalin::test
