/*
 * Runs one FIFO contract over four pointer queue types as a typed suite, then checks in separate
 * tests how each type waits, signals and tells an owner. The queued values are mostly integers
 * that P casts to pointers; they are compared and never dereferenced, so a popped value shows
 * which push it came from. Where threads take part, a finite timeout or a count of received
 * pointers turns many lost wake-ups into a failed check.
 */
#include "foundation/threadqueues.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// Tests number their pointers from 1, because P(0) would be null and Push ignores null.
void* P(uintptr_t n)
{
  return reinterpret_cast<void*>(n);
}

// The zero timeout reports the state of this moment without blocking, and nothing is read from the
// descriptor, so the queue's signal stays as it was.
bool Readable(int Fd)
{
  pollfd p{Fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// The same FIFO contract for every member of the family.
template <typename TQueue>
std::unique_ptr<TQueue> MakeQueue(int32_t Capacity)
{
  return std::make_unique<TQueue>(Capacity);
}

// This queue takes its owner as first argument. Null leaves nobody to tell, so the typed tests see
// the plain queue behaviour.
template <>
std::unique_ptr<TManagedWaitableThreadPointerQueue>
MakeQueue<TManagedWaitableThreadPointerQueue>(int32_t Capacity)
{
  return std::make_unique<TManagedWaitableThreadPointerQueue>(nullptr, Capacity);
}

template <typename TQueue>
class ThreadQueue : public ::testing::Test
{
};
using ThreadQueueTypes =
    ::testing::Types<TLockedThreadPointerQueue, TWaitableThreadPointerQueue,
                     TKernelWaitableThreadPointerQueue, TManagedWaitableThreadPointerQueue>;
TYPED_TEST_SUITE(ThreadQueue, ThreadQueueTypes);

TYPED_TEST(ThreadQueue, OldestFirstCountAndNullIgnored)
{
  auto q = MakeQueue<TypeParam>(2);
  EXPECT_EQ(q->Pop(), nullptr);
  EXPECT_EQ(q->GetCount(), 0);
  // Fifty pushes into a queue made for 2 show that the capacity is no upper limit.
  for (uintptr_t i = 1; i <= 50; ++i)
    q->Push(P(i));
  q->Push(nullptr);
  EXPECT_EQ(q->GetCount(), 50);
  // With counting off GetCount answers -1. The pops below show that the switch leaves the queued
  // pointers alone.
  q->SetCountEnabled(false);
  EXPECT_EQ(q->GetCount(), -1);
  q->SetCountEnabled(true);
  for (uintptr_t i = 1; i <= 50; ++i)
    ASSERT_EQ(q->Pop(), P(i));
  EXPECT_EQ(q->Pop(), nullptr);
}

// Several producers and consumers: every pointer arrives exactly once and
// each producer's pointers arrive in its order.
TYPED_TEST(ThreadQueue, ProducersAndConsumersLoseNothing)
{
  constexpr uintptr_t Producers = 3, PerProducer = 20000, Consumers = 3;
  auto q = MakeQueue<TypeParam>(8);
  std::vector<std::vector<uintptr_t>> received(Consumers);
  std::atomic<uintptr_t> taken{0};
  std::vector<std::thread> threads;
  for (uintptr_t c = 0; c < Consumers; ++c)
    threads.emplace_back(
        [&, c]
        {
          // A consumer can find the queue empty while others take the last pointers, so it waits
          // only 5 ms and looks at the shared count again; an endless wait might never return. The
          // locked queue does not wait at all, so there this loop simply spins.
          while (taken < Producers * PerProducer)
          {
            if (void* p = q->PopWait(5))
            {
              received[c].push_back(reinterpret_cast<uintptr_t>(p));
              ++taken;
            }
          }
        });
  for (uintptr_t p = 0; p < Producers; ++p)
    threads.emplace_back(
        [&, p]
        {
          // The producer's number goes into the upper 32 bits and the sequence into the lower
          // ones: producer 2 with i = 5 pushes 0x200000005. Starting at 1 keeps the first value of
          // producer 0 from being null.
          for (uintptr_t i = 1; i <= PerProducer; ++i)
            q->Push(P(p << 32 | i));
        });
  for (auto& t : threads)
    t.join();
  std::set<uintptr_t> all;
  for (const auto& r : received)
  {
    // Order can be judged only within one consumer's vector, so the last numbers start afresh for
    // each. A producer's numbers must rise but may have gaps, since the other consumers took the
    // pointers between.
    std::vector<uintptr_t> last(Producers, 0);
    for (uintptr_t v : r)
    {
      EXPECT_TRUE(all.insert(v).second) << "twice: " << v;
      const uintptr_t producer = v >> 32, seq = v & 0xFFFFFFFF;
      EXPECT_GT(seq, last[producer]) << "out of order";
      last[producer] = seq;
    }
  }
  EXPECT_EQ(all.size(), Producers * PerProducer);
  EXPECT_EQ(q->GetCount(), 0);
}

// Without a signal to wait on, WaitForData answers false and PopWait acts like Pop, whatever the
// timeout. If either blocked on the empty queue, this test would hang.
TEST(LockedThreadPointerQueue, HasNothingToWaitOn)
{
  TLockedThreadPointerQueue q(4);
  EXPECT_FALSE(q.WaitForData(InfiniteTimeout));
  EXPECT_EQ(q.PopWait(InfiniteTimeout), nullptr);
  q.Push(P(1));
  EXPECT_EQ(q.PopWait(InfiniteTimeout), P(1));
}

TEST(WaitableThreadPointerQueue, TwoPushesThenThreePopWaits)
{
  TWaitableThreadPointerQueue q(4);
  q.Push(P(1));
  q.Push(P(2));
  EXPECT_EQ(q.PopWait(InfiniteTimeout), P(1));
  EXPECT_EQ(q.PopWait(InfiniteTimeout), P(2));
  // The stale signal of the pushes is used up by one empty round, then the
  // full timeout runs out.
  EXPECT_EQ(q.PopWait(20), nullptr);
  // The empty rounds above have used up the signal, so not even a zero wait succeeds.
  EXPECT_FALSE(q.WaitForData(0));
}

TEST(WaitableThreadPointerQueue, PushFromAnotherThreadWakesPopWait)
{
  TWaitableThreadPointerQueue q(4);
  std::thread producer(
      [&]
      {
        // Waiting until a waiter is counted makes the push meet a consumer that is already
        // blocking; an earlier push could be popped without waking anybody.
        while (q.Event().WaiterCount() == 0)
          std::this_thread::yield();
        q.Push(P(7));
      });
  EXPECT_EQ(q.PopWait(InfiniteTimeout), P(7));
  producer.join();
}

TEST(SingleConsumerWaitableQueue, OnlyAPushIntoAnEmptyQueueSignals)
{
  TSingleConsumerWaitableQueue q(2);
  q.Push(P(1));
  // This wait uses up the signal of the first push but takes no pointer, so the next two pushes
  // meet a queue that is not empty.
  EXPECT_TRUE(q.WaitForData(0));
  q.Push(P(2));
  q.Push(P(3));
  EXPECT_FALSE(q.WaitForData(0)) << "pushes into a backlog wake nobody";
  EXPECT_EQ(3, q.GetCount());
  // No signal is set here, so PopWait has to look at the queue itself to reach the backlog.
  for (uintptr_t i = 1; i <= 3; ++i)
    EXPECT_EQ(P(i), q.PopWait(0));
  q.Push(P(4));
  EXPECT_EQ(P(4), q.PopWait(InfiniteTimeout)) << "the push into the emptied queue signals";
  EXPECT_EQ(nullptr, q.PopWait(10));
}

// The consumer blocks again and again while pointers arrive in bursts; a
// lost wake-up would leave it waiting beside a backlog until its time-out.
TEST(SingleConsumerWaitableQueue, ABlockedConsumerMissesNoWakeUp)
{
  constexpr uintptr_t Total = 50000;
  TSingleConsumerWaitableQueue q(8);
  std::vector<uintptr_t> received;
  std::thread consumer(
      [&]
      {
        while (received.size() < Total)
        {
          // The producer pauses for microseconds only, so 10 s without a pointer is taken as a
          // missed wake-up. Returning then lets the size check fail instead of the test hanging.
          void* p = q.PopWait(10000);
          if (p == nullptr)
            return;
          received.push_back(reinterpret_cast<uintptr_t>(p));
        }
      });
  // Burst lengths run from 1 to 37 and start over, and one burst in five is followed by a short
  // sleep, so pushes can meet both an empty queue and a backlog.
  uintptr_t next = 1;
  for (uint32_t burst = 0; next <= Total; ++burst)
  {
    for (uint32_t i = 0; i < burst % 37 + 1 && next <= Total; ++i)
      q.Push(P(next++));
    if (burst % 5 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  consumer.join();
  // This has to stop the test on failure, because the loop below indexes up to Total - 1.
  ASSERT_EQ(Total, received.size()) << "the consumer waited beside a backlog";
  for (uintptr_t i = 0; i < Total; ++i)
    ASSERT_EQ(i + 1, received[i]);
}

TEST(KernelWaitableThreadPointerQueue, EventFdIsReadableExactlyWhileNotEmpty)
{
  TKernelWaitableThreadPointerQueue q(4);
  ASSERT_GE(q.EventFd(), 0);
  EXPECT_FALSE(Readable(q.EventFd()));
  EXPECT_FALSE(q.WaitForData(0));
  q.Push(P(1));
  q.Push(P(2));
  EXPECT_TRUE(Readable(q.EventFd()));
  // A successful wait does not clear the descriptor; it is the Pop of the last pointer that does.
  EXPECT_TRUE(q.WaitForData(0));
  EXPECT_EQ(q.Pop(), P(1));
  EXPECT_TRUE(Readable(q.EventFd())) << "one pointer is still queued";
  EXPECT_EQ(q.Pop(), P(2));
  EXPECT_FALSE(Readable(q.EventFd()));
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.PopWait(10), nullptr);
}

// A consumer on its own epoll set, draining whenever the descriptor is
// readable, sees every pointer and is not left with a readable descriptor on
// an empty queue (which would make its loop spin).
TEST(KernelWaitableThreadPointerQueue, ExternalEpollConsumerAcrossThreads)
{
  constexpr uintptr_t Count = 50000;
  TKernelWaitableThreadPointerQueue q(8);
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epfd, 0);
  epoll_event ev{};
  // Without EPOLLET the set is level-triggered: epoll_wait returns for as long as the queue holds
  // a pointer, so a push that lands just after a drain is still noticed.
  ev.events = EPOLLIN;
  ASSERT_EQ(epoll_ctl(epfd, EPOLL_CTL_ADD, q.EventFd(), &ev), 0);
  std::thread producer(
      [&]
      {
        for (uintptr_t i = 1; i <= Count; ++i)
          q.Push(P(i));
      });
  uintptr_t expected = 1;
  int emptyWakeups = 0;
  while (expected <= Count)
  {
    epoll_event out;
    ASSERT_EQ(epoll_wait(epfd, &out, 1, -1), 1);
    // Only this thread pops, so a readable descriptor must yield a pointer at the first Pop.
    void* p = q.Pop();
    if (p == nullptr)
      ++emptyWakeups;
    for (; p != nullptr; p = q.Pop())
      ASSERT_EQ(p, P(expected++));
  }
  producer.join();
  close(epfd);
  EXPECT_EQ(emptyWakeups, 0);
  EXPECT_FALSE(Readable(q.EventFd()));
}

TEST(KernelWaitableThreadPointerQueue, WithoutDescriptorsItSaysSoAndStillQueues)
{
  // One queue made beforehand, so that a sanitizer runtime has done its first
  // checks of these types (which read /proc) while descriptors are available.
  TKernelWaitableThreadPointerQueue warmUp(4);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Capturing opens a temporary file, so it has to begin before the free descriptor number is
  // probed and the limit lowered.
  testing::internal::CaptureStdout();
  // dup returns the lowest free number. If 0 to 6 are open it gives 7, and a limit of 7 then
  // allows just the numbers already in use.
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(lowest); // no further descriptor can be opened
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto q = std::make_unique<TKernelWaitableThreadPointerQueue>(4);
  // The limit holds for the whole process, so it is put back before anything else needs a
  // descriptor.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string output = testing::internal::GetCapturedStdout();

  EXPECT_EQ(output, "Failed to add Event to epoll\n");
  EXPECT_LT(q->EventFd(), 0);
  q->Push(P(1));
  EXPECT_EQ(q->GetCount(), 1);
  EXPECT_EQ(q->Pop(), P(1));
  EXPECT_FALSE(q->WaitForData(0));
}

// Plain fields are enough here, because its test pushes from a single thread.
class TCountingOwner : public TThreadQueueOwner
{
public:
  void QueuePushed(TManagedWaitableThreadPointerQueue* Queue) override
  {
    ++Calls;
    Last = Queue;
  }
  int Calls = 0;
  TManagedWaitableThreadPointerQueue* Last = nullptr;
};

TEST(ManagedWaitableThreadPointerQueue, TellsItsOwnerAfterEveryPush)
{
  TCountingOwner owner;
  TManagedWaitableThreadPointerQueue q(&owner, 4);
  q.Push(P(1));
  q.Push(P(2));
  // An ignored null is not reported to the owner either, so Calls stays at 2.
  q.Push(nullptr);
  EXPECT_EQ(owner.Calls, 2);
  EXPECT_EQ(owner.Last, &q);
  EXPECT_EQ(q.PopWait(0), P(1));
}

TEST(ManagedWaitableThreadPointerQueue, RingsADoorbellQueue)
{
  // A waitable queue can be the owner of others: each push into them puts the address of the
  // pushed queue into the doorbell, so one PopWait covers both. It is declared first so that it
  // outlives the queues that point to it.
  TWaitableThreadPointerQueue doorbell(8);
  TManagedWaitableThreadPointerQueue first(&doorbell, 4), second(&doorbell, 4);
  std::thread producer(
      [&]
      {
        second.Push(P(20));
        first.Push(P(10));
      });
  EXPECT_EQ(doorbell.PopWait(InfiniteTimeout), &second);
  // The owner is told once the pointer is in the queue, so a plain Pop finds it without waiting.
  EXPECT_EQ(second.Pop(), P(20));
  EXPECT_EQ(doorbell.PopWait(InfiniteTimeout), &first);
  EXPECT_EQ(first.Pop(), P(10));
  producer.join();
}

} // namespace
} // namespace corvalin
