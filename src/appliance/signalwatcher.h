// Signals handled outside signal context. The installed handler only writes
// the signal's number into a pipe; a thread of its own reads the pipe and
// runs the real handler, which may log, take locks, sleep and end the
// process. Neither the run loop nor a busy main thread is needed for it, so a
// second shutdown signal is answered also while the services are stopping.
//
// The same thread keeps an optional deadline: when it passes, a callback
// runs, so that the process still ends when everything else hangs.
#pragma once

#include "foundation/uniquedescriptor.h"
#include "foundation/vthread.h"

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace corvalin
{

class TSignalWatcher final : public TVThread
{
public:
  using THandler = std::function<void(int Signal)>;

  // Creates the pipe, installs the handler for every signal of Signals (in
  // that order, SA_RESTART so that no system call of another thread fails
  // with EINTR) and starts the thread, which calls Handler for each signal
  // received, in order. Only one watcher may exist at a time. Throws
  // std::system_error when the pipe, a handler or the thread cannot be set
  // up.
  TSignalWatcher(std::vector<int> Signals, THandler Handler);
  // Puts the previous handlers back, then stops the thread.
  ~TSignalWatcher() override;

  // Runs OnDeadline once on the watcher thread when DelayMs have passed;
  // replaces an earlier deadline.
  void SetDeadline(uint32_t DelayMs, std::function<void()> OnDeadline);
  // Milliseconds until the pending deadline (0 when due), -1 without one.
  int64_t DeadlineLeft() const;

  // Hands a signal to the thread as the installed handler does; for tests.
  static void Notify(int Signal);

protected:
  void Execute() override;

private:
  void Restore();
  void Deliver(int Signal);
  static void SignalHandler(int Signal);
  // Milliseconds until the deadline, -1 for none.
  int PollTimeout();

  TUniqueDescriptor FReadEnd;
  TUniqueDescriptor FWriteEnd;
  THandler FHandler;
  std::vector<std::pair<int, struct sigaction>> FPrevious;
  mutable std::mutex FDeadlineLock;
  int64_t FDeadline = -1; // monotonic ms; under FDeadlineLock
  std::function<void()> FOnDeadline;
};

} // namespace corvalin
