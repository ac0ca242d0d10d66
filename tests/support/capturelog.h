// Captures every Log call made while it is alive, for tests that check what a
// component logs without starting the logging thread.
#pragma once

#include "foundation/logsink.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvalin::test
{

class TCaptureLog : public TLogSink
{
public:
  TCaptureLog() { FPrevious = SetLogSink(this); }
  ~TCaptureLog() override { SetLogSink(FPrevious); }

  void Add(TLogSeverity Severity, std::string_view Message) override
  {
    std::lock_guard<std::mutex> G(FMutex);
    FEntries.emplace_back(Severity, std::string(Message));
  }

  std::vector<std::pair<TLogSeverity, std::string>> Entries() const
  {
    std::lock_guard<std::mutex> G(FMutex);
    return FEntries;
  }

  std::vector<std::string> Messages() const
  {
    std::vector<std::string> Out;
    for (auto& E : Entries())
      Out.push_back(E.second);
    return Out;
  }

  bool Contains(std::string_view Fragment) const
  {
    for (auto& E : Entries())
      if (E.second.find(Fragment) != std::string::npos)
        return true;
    return false;
  }

  void Clear()
  {
    std::lock_guard<std::mutex> G(FMutex);
    FEntries.clear();
  }

private:
  mutable std::mutex FMutex;
  std::vector<std::pair<TLogSeverity, std::string>> FEntries;
  TLogSink* FPrevious = nullptr;
};

} // namespace corvalin::test
