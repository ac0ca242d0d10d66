// The worker threads that widgets and tools leave behind to push output to
// the browser after the request has been answered, and the set that bounds
// and stops them.
//
// A worker reaches the browser only through the bus, by its instance name;
// it holds nothing of the widget that started it. It ends when its work ends,
// when a push finds nobody listening (the browser closed the tool, destroyed
// the instance or its session ended), or when the daemon stops.
//
// Bounds: MaxPerSession workers of one web session and MaxTotal in all run
// at once; a start beyond them is refused and the caller answers with an
// error reply.
#pragma once

#include "foundation/fixedcriticalsection.h"
#include "foundation/monotonicclock.h"
#include "foundation/vthread.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TAjaxMessageHandler;

class TAJAXWidgetThread : public TVThread
{
public:
  TAJAXWidgetThread(TAjaxMessageHandler& Bus, std::string InstanceName,
                    const TClockSource& Clock = TClockSource::Real(),
                    std::string ClassName = "TAJAXWidgetThread");
  // Stops and joins the thread while its members still exist.
  ~TAJAXWidgetThread() override;

  // The pushes of the thread side; false when nobody listens any more.
  bool PushText(const std::string& Text);
  bool PushLine(const std::string& Text, bool Close = false);
  bool PushProgress(int32_t Value, const std::string& Text, bool Close = false);

  const std::string& InstanceName() const { return FInstanceName; }
  TAjaxMessageHandler& Bus() const { return FBus; }
  const TClockSource& Clock() const { return FClock; }
  // The shell runner counts against its own, smaller bound.
  virtual bool IsShell() const { return false; }

protected:
  // The demonstration: ten lines a second apart, fifty progress steps 100 ms
  // apart, "DONE!" and a closing line; it stops early when the browser goes
  // or the daemon stops.
  void Execute() override;
  // Sleeps Ms in steps short enough to notice Terminate; false when it did.
  bool Pause(uint32_t Ms);

private:
  void Demonstrate();

  TAjaxMessageHandler& FBus;
  std::string FInstanceName;
  const TClockSource& FClock;
};

class TAjaxWidgetThreads
{
public:
  static constexpr int32_t MaxPerSession = 8;
  static constexpr int32_t MaxTotal = 64;
  static constexpr int32_t MaxShells = 16;

  TAjaxWidgetThreads() = default;
  // Stops every worker and waits for them.
  ~TAjaxWidgetThreads();
  TAjaxWidgetThreads(const TAjaxWidgetThreads&) = delete;
  TAjaxWidgetThreads& operator=(const TAjaxWidgetThreads&) = delete;

  // Takes the thread and starts it for the web session; a worker still
  // running on the same instance is told to end. False, with the thread
  // freed unstarted, when a bound is reached, the set is stopping or the OS
  // refused the thread.
  bool Start(const std::string& SessionID, std::unique_ptr<TAJAXWidgetThread> Thread);
  // Asks every worker to end and waits until all have; later starts are
  // refused.
  void StopAll();

  int32_t Running() const;
  int32_t RunningFor(const std::string& SessionID) const;
  int32_t RunningShells() const;
  // Starts refused since construction.
  uint64_t Refused() const;

private:
  struct TEntry
  {
    std::string SessionID;
    std::unique_ptr<TAJAXWidgetThread> Thread;
  };
  // Under FLock: joins and frees the workers that have ended.
  void Collect();

  mutable TFixedCriticalSection FLock;
  std::vector<TEntry> FEntries;
  bool FStopping = false;
  uint64_t FRefused = 0;
};

} // namespace corvalin
