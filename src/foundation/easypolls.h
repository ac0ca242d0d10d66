// epoll behind every wait of the daemon: a single wait for one descriptor, a
// reusable wait for one descriptor, and the descriptor set of an event loop.
#pragma once

#include "foundation/uniquedescriptor.h"

#include <sys/epoll.h>

#include <cstdint>
#include <vector>

namespace corvalin
{

// Results of WaitForFd and TEasyPoll::Wait.
constexpr int32_t WaitReady = 0;
constexpr int32_t WaitTimeout = 1;
// The wait failed, or what arrived was not the wanted direction (an error or
// hang-up alone).
constexpr int32_t WaitFailed = 2;

// One wait for readability (or writability) of Descriptor; -1 waits for ever.
// A readable event that comes with a hang-up still counts as ready. A signal
// does not end the wait early.
int32_t WaitForFd(int Descriptor, int32_t TimeoutMs, bool ForWrite);

// WaitForFd without creating an epoll instance per wait.
class TEasyPoll
{
public:
  TEasyPoll(int Descriptor, bool ForWrite);
  TEasyPoll(const TEasyPoll&) = delete;
  TEasyPoll& operator=(const TEasyPoll&) = delete;

  int32_t Wait(int32_t TimeoutMs);
  int Descriptor() const { return FDescriptor; }
  bool ForWrite() const { return FForWrite; }

private:
  int FDescriptor;
  TUniqueDescriptor FEpoll;
  bool FForWrite;
};

// Flags given to TEasyPollGroup::Add. Errors and hang-ups are always watched.
constexpr uint32_t EasyPollRead = 1;
constexpr uint32_t EasyPollWrite = 2;
constexpr uint32_t EasyPollOneShot = 4;
// Flags of an event read back with GetEvent.
constexpr uint32_t EasyPollReadable = 1;
constexpr uint32_t EasyPollWritable = 2;
constexpr uint32_t EasyPollErrorOrHangUp = 4;

class TEasyPollGroup
{
public:
  // MaxEvents: the most events one Wait returns.
  explicit TEasyPollGroup(int32_t MaxEvents);
  TEasyPollGroup(const TEasyPollGroup&) = delete;
  TEasyPollGroup& operator=(const TEasyPollGroup&) = delete;

  // Registers Descriptor, or re-arms it with new flags when it already is
  // registered (how a one-shot descriptor is watched again).
  bool Add(int Descriptor, uint32_t Flags, uint64_t UserValue);
  bool Remove(int Descriptor);
  // The number of events, 0 on time-out, negative on failure.
  int32_t Wait(int32_t TimeoutMs);
  // EasyPollReadable/Writable/ErrorOrHangUp of event Index and its user value.
  uint32_t GetEvent(int32_t Index, uint64_t& UserValue) const;
  int Handle() const { return FEpoll.Get(); }

private:
  std::vector<epoll_event> FEvents;
  TUniqueDescriptor FEpoll;
};

} // namespace corvalin
