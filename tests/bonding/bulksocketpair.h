// Bulk connection sockets over local socket pairs: the connection's side is
// a real non-blocking descriptor the socket threads poll and read and write,
// the far side stays with the test, which plays the client or the server.
// Binding, listening and connecting touch no address; a connect completes
// when the writer looks at the socket's pending error.
#pragma once

#include "bonding/bulksocket.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace corvalin::test
{

// A socket pair; the far descriptor is the test's.
struct TPairEnds
{
  std::unique_ptr<TBulkSocket> Near;
  int Far = -1;
};

inline TPairEnds MakePairEnds()
{
  int fds[2];
  TPairEnds e;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return e;
  e.Near = TBulkSocketFactory::Adopt(fds[0]);
  e.Far = fds[1];
  return e;
}

class TPairBulkSocket final : public TBulkSocket
{
public:
  TPairBulkSocket(std::unique_ptr<TBulkSocket> Inner, std::vector<int>& AcceptedFar, std::mutex& Lock,
                  std::atomic<bool>& BacklogEmpty, std::atomic<int>& AcceptCalls)
      : FInner(std::move(Inner)), FAcceptedFar(AcceptedFar), FLock(Lock), FBacklogEmpty(BacklogEmpty),
        FAcceptCalls(AcceptCalls)
  {
  }
  int32_t Descriptor() const override { return FInner->Descriptor(); }
  bool Bind(uint32_t, uint16_t) override { return true; }
  bool Listen(int32_t) override { return true; }
  // The client's connection: a fresh pair whose far end the test gets.
  // While the backlog is said to be empty, none, as a kernel that has not
  // completed the client's handshake yet answers.
  std::unique_ptr<TBulkSocket> Accept(bool& WouldBlock) override
  {
    FAcceptCalls.fetch_add(1);
    WouldBlock = FBacklogEmpty.load();
    if (WouldBlock)
      return nullptr;
    TPairEnds e = MakePairEnds();
    if (e.Near == nullptr)
      return nullptr;
    std::lock_guard<std::mutex> lock(FLock);
    FAcceptedFar.push_back(e.Far);
    return std::make_unique<TPairBulkSocket>(std::move(e.Near), FAcceptedFar, FLock, FBacklogEmpty,
                                             FAcceptCalls);
  }
  int32_t Connect(uint32_t, uint16_t) override { return 0; }
  int32_t PendingError() override { return FInner->PendingError(); }
  int64_t Receive(uint8_t* Buffer, uint32_t Length) override { return FInner->Receive(Buffer, Length); }
  int64_t Send(const uint8_t* Buffer, uint32_t Length) override { return FInner->Send(Buffer, Length); }
  void SetUp() override {}
  void AbortOnClose() override {}
  void Shutdown(bool Reading, bool Writing) override { FInner->Shutdown(Reading, Writing); }

private:
  std::unique_ptr<TBulkSocket> FInner;
  std::vector<int>& FAcceptedFar;
  std::mutex& FLock;
  std::atomic<bool>& FBacklogEmpty;
  std::atomic<int>& FAcceptCalls;
};

struct TPairBulkSockets final : TBulkSocketFactory
{
  ~TPairBulkSockets() override
  {
    for (int fd : Far)
      ::close(fd);
    for (int fd : AcceptedFar)
      ::close(fd);
  }
  std::unique_ptr<TBulkSocket> Open() override
  {
    TPairEnds e = MakePairEnds();
    if (e.Near == nullptr)
      return nullptr;
    Far.push_back(e.Far);
    return std::make_unique<TPairBulkSocket>(std::move(e.Near), AcceptedFar, Lock, BacklogEmpty, AcceptCalls);
  }
  // The far end of the n-th accepted connection, -1 until it exists.
  int Accepted(size_t Index)
  {
    std::lock_guard<std::mutex> lock(Lock);
    return Index < AcceptedFar.size() ? AcceptedFar[Index] : -1;
  }

  std::vector<int> Far; // of the sockets Open made, in order
  std::vector<int> AcceptedFar;
  std::mutex Lock;
  // Accepts find the backlog empty while set (the listener is not readable
  // either until the test writes to its far end).
  std::atomic<bool> BacklogEmpty{false};
  std::atomic<int> AcceptCalls{0};
};

} // namespace corvalin::test
