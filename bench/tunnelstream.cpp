// The statistics stream under its design load: 200 monitoring clients watch
// one tunnel of 16 channels whose six values each change 10 times a second
// (960 posts/s, each fanned out to 200 sockets). Reported per run: the
// writer thread's CPU time as a share of one core, and the time from a post
// to its line arriving at a client (p50, p99, over every client's lines).
// Beside it, in the same run, the baseline: one thread that writes the same
// lines straight to the same 200 sockets (the fan-out's own cost, without
// store, names or queues).
//
//   build/bench/tunnelstream [--benchmark_filter=...]
#include "foundation/basictcpsocket.h"
#include "monitoring/tunnelstatswriter.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int Clients = 200;
constexpr int Channels = 16;
constexpr int ValuesPerChannel = 6;
constexpr int UpdatesPerSecond = 10;
constexpr int Seconds = 3;
const char* const Keys[ValuesPerChannel] = {"Status",
                                            "Current+latency+%28ms%29",
                                            "Bandwidth+to+WAN",
                                            "Bandwidth+from+WAN",
                                            "Packet+loss+%28percent%29",
                                            "Score"};

int64_t NowNs()
{
  timespec T;
  clock_gettime(CLOCK_MONOTONIC, &T);
  return int64_t(T.tv_sec) * 1000000000 + T.tv_nsec;
}

int64_t ThreadCPUNs(pthread_t Thread)
{
  clockid_t Clock;
  if (pthread_getcpuclockid(Thread, &Clock) != 0)
    return 0;
  timespec T;
  clock_gettime(Clock, &T);
  return int64_t(T.tv_sec) * 1000000000 + T.tv_nsec;
}

// The clients' ends: one thread reads them all and notes, for every "V id
// value" or "I id value" line, now minus the post time the value carries.
class TClientReader
{
public:
  explicit TClientReader(std::vector<int> Fds) : FFds(std::move(Fds)), FBuffers(FFds.size())
  {
    FEpoll = epoll_create1(EPOLL_CLOEXEC);
    for (size_t I = 0; I < FFds.size(); ++I)
    {
      epoll_event Event{};
      Event.events = EPOLLIN;
      Event.data.u64 = I;
      epoll_ctl(FEpoll, EPOLL_CTL_ADD, FFds[I], &Event);
    }
    FThread = std::thread([this] { Run(); });
  }
  ~TClientReader()
  {
    FStop = true;
    FThread.join();
    close(FEpoll);
    for (int Fd : FFds)
      close(Fd);
  }
  std::vector<int64_t> TakeDelays()
  {
    FStop = true;
    FThread.join();
    FThread = std::thread([] {});
    return std::move(FDelays);
  }

private:
  void Run()
  {
    epoll_event Events[64];
    char Chunk[65536];
    while (!FStop)
    {
      const int N = epoll_wait(FEpoll, Events, 64, 20);
      const int64_t Now = NowNs();
      for (int E = 0; E < N; ++E)
      {
        const size_t I = Events[E].data.u64;
        const ssize_t Got = read(FFds[I], Chunk, sizeof Chunk);
        if (Got <= 0)
          continue;
        std::string& Buffer = FBuffers[I];
        Buffer.append(Chunk, size_t(Got));
        size_t Start = 0;
        for (size_t End; (End = Buffer.find("\r\n", Start)) != std::string::npos; Start = End + 2)
          if (Buffer.compare(Start, 2, "V ") == 0 || Buffer.compare(Start, 2, "I ") == 0)
          {
            const size_t Space = Buffer.find(' ', Start + 2);
            const int64_t Posted = Space != std::string::npos && Space < End
                                       ? std::strtoll(Buffer.c_str() + Space + 1, nullptr, 10)
                                       : 0;
            if (Posted > 0) // the names' first values carry no time
              FDelays.push_back(Now - Posted);
          }
        Buffer.erase(0, Start);
      }
    }
  }

  std::vector<int> FFds;
  std::vector<std::string> FBuffers;
  std::vector<int64_t> FDelays;
  int FEpoll = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Posts at the design rate for Seconds: every 100 ms each value of each
// channel once, spread over the interval.
template <typename TPost>
void PostAtDesignRate(TPost&& Post)
{
  const int PerTick = Channels * ValuesPerChannel;
  const int64_t Tick = 1000000000 / UpdatesPerSecond;
  const int64_t Start = NowNs();
  for (int Round = 0; Round < Seconds * UpdatesPerSecond; ++Round)
    for (int I = 0; I < PerTick; ++I)
    {
      const int64_t Due = Start + Round * Tick + Tick * I / PerTick;
      while (NowNs() < Due)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      Post(I / ValuesPerChannel, Keys[I % ValuesPerChannel], std::to_string(NowNs()));
    }
}

void Report(benchmark::State& State, std::vector<int64_t> Delays, int64_t CPUNs, int64_t WallNs)
{
  if (Delays.empty())
  {
    State.SkipWithError("no lines arrived");
    return;
  }
  std::sort(Delays.begin(), Delays.end());
  State.counters["cpu_pct_of_core"] = 100.0 * double(CPUNs) / double(WallNs);
  State.counters["p50_ms"] = double(Delays[Delays.size() / 2]) / 1e6;
  State.counters["p99_ms"] = double(Delays[Delays.size() * 99 / 100]) / 1e6;
  State.counters["lines"] = double(Delays.size());
}

std::vector<int> MakePairs(std::vector<int>& ServerEnds)
{
  std::vector<int> ClientEnds;
  for (int I = 0; I < Clients; ++I)
  {
    int Pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
      std::abort();
    ServerEnds.push_back(Pair[0]);
    ClientEnds.push_back(Pair[1]);
  }
  return ClientEnds;
}

// One run of the writer: 200 clients attached and every name announced
// first (so the measured lines are value lines), then Post(Writer) gives the
// load; the writer thread's CPU and the lines' delays are reported.
template <typename TPost>
void RunWriter(benchmark::State& State, TPost&& Post)
{
  for (auto _ : State)
  {
    corvalin::TTunnelStatsOutputV2Writer Writer;
    Writer.Start();
    std::vector<int> ServerEnds;
    TClientReader Reader(MakePairs(ServerEnds));
    for (int Fd : ServerEnds)
      Writer.AddMonitorConnection("admin", "site", std::make_unique<corvalin::TBasicTCPSocket>(Fd), 3, "peer",
                                  "127.0.0.1", {});
    for (int C = 0; C < Channels; ++C)
      for (const char* Key : Keys)
        Writer.PostValue("site", "ch" + std::to_string(C), Key, "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t CPUBefore = ThreadCPUNs(Writer.Handle());
    const int64_t WallBefore = NowNs();
    Post(Writer);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t CPU = ThreadCPUNs(Writer.Handle()) - CPUBefore;
    const int64_t Wall = NowNs() - WallBefore;
    Report(State, Reader.TakeDelays(), CPU, Wall);
    State.counters["lost"] = double(Writer.LostMessages());
    State.counters["dropped_clients"] = double(Writer.DroppedConnections());
  }
}

void BM_StreamWriter200Clients16Channels(benchmark::State& State)
{
  RunWriter(State,
            [](corvalin::TTunnelStatsOutputV2Writer& Writer)
            {
              PostAtDesignRate([&](int Channel, const char* Key, const std::string& Value)
                               { Writer.PostValue("site", "ch" + std::to_string(Channel), Key, Value); });
            });
}
BENCHMARK(BM_StreamWriter200Clients16Channels)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same load as the daemon's statistics feed posts it: every 100 ms one
// batch with every value of every channel (the job runs each tunnel in one
// pass), instead of single posts spread over the interval.
void BM_StreamWriterAsTheFeedPosts(benchmark::State& State)
{
  RunWriter(State,
            [](corvalin::TTunnelStatsOutputV2Writer& Writer)
            {
              const int64_t Tick = 1000000000 / UpdatesPerSecond;
              const int64_t Start = NowNs();
              for (int Round = 0; Round < Seconds * UpdatesPerSecond; ++Round)
              {
                while (NowNs() < Start + Round * Tick)
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
                corvalin::TTunnelStatsOutputV2Writer::TBatch Batch(Writer);
                for (int C = 0; C < Channels; ++C)
                  for (const char* Key : Keys)
                    Batch.Post(corvalin::skValue, "site", "ch" + std::to_string(C), Key,
                               std::to_string(NowNs()));
              }
            });
}
BENCHMARK(BM_StreamWriterAsTheFeedPosts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same lines written straight to the same sockets by the
// posting thread (its CPU is the fan-out's own cost).
void BM_PlainFanOutBaseline(benchmark::State& State)
{
  for (auto _ : State)
  {
    std::vector<int> ServerEnds;
    TClientReader Reader(MakePairs(ServerEnds));
    const pthread_t Self = pthread_self();
    const int64_t CPUBefore = ThreadCPUNs(Self);
    int64_t FailedSends = 0;
    const int64_t WallBefore = NowNs();
    std::string Line;
    PostAtDesignRate(
        [&](int Channel, const char*, const std::string& Value)
        {
          Line.assign("V ").append(std::to_string(Channel)).append(" ").append(Value).append("\r\n");
          for (int Fd : ServerEnds)
            if (send(Fd, Line.data(), Line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
              ++FailedSends;
        });
    const int64_t CPU = ThreadCPUNs(Self) - CPUBefore;
    const int64_t Wall = NowNs() - WallBefore;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Report(State, Reader.TakeDelays(), CPU, Wall);
    State.counters["failed_sends"] = double(FailedSends);
    for (int Fd : ServerEnds)
      close(Fd);
  }
}
BENCHMARK(BM_PlainFanOutBaseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
