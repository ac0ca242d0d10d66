// Host actions for the health monitor's tests: the kernel tunables written
// are recorded, and /dev/watchdog is a file of the test's own (or fails to
// open with the errno the test gives).
#pragma once

#include "foundation/hostactions.h"
#include "foundation/processwide.h"

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvalin::test
{

class TFakeHealthHost : public TForwardingHostActions
{
public:
  // WatchdogPath empty: every open fails with OpenErrno.
  explicit TFakeHealthHost(std::string WatchdogPath = {}) : FWatchdogPath(std::move(WatchdogPath))
  {
    FPublished.Publish(ProcessHostActions(), this);
  }
  TFakeHealthHost(const TFakeHealthHost&) = delete;
  TFakeHealthHost& operator=(const TFakeHealthHost&) = delete;

  void WriteProcFile(const std::string& Path, const std::string& Text) override
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    FWritten.emplace_back(Path, Text);
  }
  int OpenWatchdog() override
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    ++FOpens;
    if (FWatchdogPath.empty())
    {
      errno = OpenErrno;
      return -1;
    }
    return ::open(FWatchdogPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }

  void SetWatchdogPath(std::string Path)
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    FWatchdogPath = std::move(Path);
  }
  std::vector<std::pair<std::string, std::string>> Written() const
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FWritten;
  }
  int Opens() const
  {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FOpens;
  }

  int OpenErrno = ENOENT;

private:
  mutable std::mutex FMutex;
  std::string FWatchdogPath;
  std::vector<std::pair<std::string, std::string>> FWritten;
  int FOpens = 0;
  TPublishGuard<THostActions> FPublished;
};

} // namespace corvalin::test
