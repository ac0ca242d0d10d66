// What a test of the application server needs around it: its own program
// folders, a captured log, fake process actions, commands, reboot and kernel
// tunables, and a fresh tasklet scheduler that goes again with the test.
#pragma once

#include "appliance/commandline.h"
#include "appliance/corvalincloudserver.h"
#include "appliance/kerneltunables.h"
#include "foundation/taskletmanager.h"
#include "tests/appliance/fakeprocess.h"
#include "tests/appliance/testpaths.h"
#include "tests/support/capturelog.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/support/fakehardreboot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace corvalin::test
{

// Records the kernel tunables that would be written.
class TRecordingProcWriter : public TForwardingHostActions
{
public:
  TRecordingProcWriter() { FPublished.Publish(ProcessHostActions(), this); }
  TRecordingProcWriter(const TRecordingProcWriter&) = delete;
  TRecordingProcWriter& operator=(const TRecordingProcWriter&) = delete;

  void WriteProcFile(const std::string& Path, const std::string& Text) override
  {
    Written.push_back({Path, Text});
  }

  std::vector<TKernelTunable> Written;

private:
  TPublishGuard<THostActions> FPublished;
};

class TServerTest : public ::testing::Test
{
protected:
  TServerTest() { FreeTaskletManager(); }
  ~TServerTest() override
  {
    FreeServer();
    FreeTaskletManager();
    SetCommandLine(FSavedCommandLine);
  }

  // Frees the server with everything its services registered, as the
  // daemon's stop would.
  void FreeServer()
  {
    if (!Server)
      return;
    Server->LifetimeManager().TerminateThreads();
    Server->LifetimeManager().FreeAll();
    Server.reset();
  }

  // The router server gets the test's Slots.
  template <class TServer = TCorvalinCloudServer>
  TServer& Create()
  {
    std::unique_ptr<TServer> Created;
    if constexpr (std::is_constructible_v<TServer, std::string, bool, TServiceSlots>)
      Created = std::make_unique<TServer>("Corvalin", false, Slots);
    else
      Created = std::make_unique<TServer>("Corvalin", false);
    TServer& Result = *Created;
    Server = std::move(Created);
    return Result;
  }
  // Started HTTP services: state 1.
  void CreateStarted()
  {
    Create();
    ASSERT_TRUE(Server->StartServices(hmAll, false));
    ASSERT_EQ(Server->State(), asServicesStarted);
  }
  // Running without blocking: state 2.
  void CreateRunning()
  {
    CreateStarted();
    Server->Run(false, false);
    ASSERT_EQ(Server->State(), asRunning);
  }

  std::vector<std::string> FSavedCommandLine = CommandLine();
  TTestPaths Paths;
  TCaptureLog Log;
  TFakeProcess Process;
  TFakeCommandRunner Commands;
  TFakeHardReboot Reboot;
  TRecordingProcWriter Tunables;
  TServiceSlots Slots;
  std::unique_ptr<TCorvalinCloudServer> Server;
};

} // namespace corvalin::test
