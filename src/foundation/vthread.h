// Base of every long-running thread of the daemon: a pthread with a 1 MiB
// stack, named after its class, with a cooperative Terminate flag that the
// thread's Execute loop polls.
//
// A thread is always constructed suspended: its Execute is virtual, and the
// derived object does not exist yet while the base constructor runs. Start it
// afterwards, or construct and start in one step with CreateRunning.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace corvalin
{

class TVThreadTracker;

// The kernel keeps 15 characters of a thread name; longer names are cut.
inline constexpr size_t MaxOSThreadNameLength = 15;

// Names the OS thread with the first 15 characters of Name. Failures are
// ignored: a name is a debugging aid.
void SetOSThreadName(pthread_t ThreadId, const std::string& Name);

class TVThread
{
public:
  static constexpr size_t DefaultStackSize = 1048576;

  // ClassName is the derived class's name; it becomes Name and the OS name.
  explicit TVThread(std::string ClassName, TVThreadTracker* Tracker = nullptr,
                    size_t StackSize = DefaultStackSize);
  // Leaves the tracker, then terminates and joins a thread that still runs.
  // A derived class whose Execute uses its own members must stop the thread
  // in its own destructor (Terminate, WaitFor), before those members go.
  virtual ~TVThread();

  TVThread(const TVThread&) = delete;
  TVThread& operator=(const TVThread&) = delete;

  // Constructs a T and starts it; the caller owns the thread object.
  template <class T, class... TArgs>
  static std::unique_ptr<T> CreateRunning(TArgs&&... Args)
  {
    auto Thread = std::make_unique<T>(std::forward<TArgs>(Args)...);
    Thread->Start();
    return Thread;
  }

  // Hands the thread over to itself: it starts and frees itself when Execute
  // returns. A thread that could not be created is freed here and false is
  // returned. Register it with a tracker before, not after, this call.
  static bool StartFreeOnTerminate(std::unique_ptr<TVThread> Thread);

  // Creates the OS thread, which runs Execute. False when it was started
  // before or the OS refused to create it.
  bool Start();

  // Sets the flag and wakes the terminate wake descriptor, if one is set.
  void Terminate();
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // True once Execute has returned (or thrown).
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  // True until Start created the OS thread.
  bool Suspended() const { return !FCreated.load(std::memory_order_acquire); }
  bool FreeOnTerminate() const { return FFreeOnTerminate; }

  // Joins the thread. Returns at once when it never started, was joined
  // before, frees itself, or when called from the thread itself.
  void WaitFor();

  static void Sleep(uint32_t Ms);

  // Execute calls SetStarted first thing; others read Started to learn
  // whether the thread's loop runs before they wait for answers from it.
  void SetStarted() { FStarted.store(true, std::memory_order_release); }
  bool Started() const { return FStarted.load(std::memory_order_acquire); }

  std::string Name() const;
  // Renames the thread; the OS name follows at once when the thread runs.
  void SetThreadName(const std::string& Name);

  TVThreadTracker* Tracker() const { return FTracker; }
  // Only before Start: the tracker is read when the thread object is freed.
  void SetTracker(TVThreadTracker* Tracker) { FTracker = Tracker; }

  // The OS thread; valid once Suspended is false.
  pthread_t Handle() const { return FHandle; }

  // What escaped Execute, if anything (it is also logged); read it once
  // Finished is true.
  std::exception_ptr FatalException() const { return FFatalException; }

protected:
  virtual void Execute() = 0;
  // An eventfd that Terminate adds 1 to, so that a thread sleeping in an
  // epoll wait that includes it wakes at once; -1 for none. A class that
  // sets it sets -1 again in its destructor before it closes the descriptor.
  void SetTerminateWakeDescriptor(int Descriptor);

private:
  static void* ThreadEntry(void* Arg);
  bool CreateOSThread(bool Detached);

  mutable std::mutex FNameLock; // Name and the OS name; Handle while starting
  std::string FName;
  TVThreadTracker* FTracker;
  size_t FStackSize;
  pthread_t FHandle{};
  std::atomic<bool> FCreated{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FStarted{false};
  bool FFreeOnTerminate = false;
  std::mutex FWakeLock; // Terminate against a descriptor being withdrawn
  int FWakeDescriptor = -1;
  std::mutex FJoinLock;
  bool FJoined = false;
  std::exception_ptr FFatalException;
};

} // namespace corvalin
