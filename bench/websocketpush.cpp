// The websocket thread's pushes over socket pairs (no TLS): with 10, 100 and
// 1000 open websockets, BM_PushToOneSession sends one 200-byte text to one
// session from another thread and waits until its client has it (the push
// latency); BM_BroadcastLogText queues one log text and waits until every
// client has it (texts per second times the count of websockets is frames
// per second). The baselines write the same frame straight to the same
// number of socket pairs with send() from the calling thread and read it the
// same way: what any server pays for the socket calls alone.
#include "foundation/ipaddress.h"
#include "httpserver/loggingwebsocketthread.h"
#include "httpserver/sessionlist.h"
#include "tests/httpserver/websocketthreadclient.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace corvalin;

const std::string Payload(200, 'p');

class TBenchWebsocketThread : public TWebsocketWithLoggingThread
{
public:
  TBenchWebsocketThread()
      : TWebsocketWithLoggingThread("TBenchWebsocketThread", "ajaxmessages", TClockSource::Real(),
                                    TRandomSource::Real(), Limits(), {}, nullptr)
  {
  }
  ~TBenchWebsocketThread() override { Shutdown(); }

protected:
  static TWebsocketThreadLimits Limits()
  {
    TWebsocketThreadLimits Result;
    Result.MaxPerAddress = 4096;
    return Result;
  }
  void AttachSession(TWebsocketConnection&, const std::string&) override {}
  void DetachSession(TWebsocketConnection&, const std::string&) override {}
  void HandleSessionMessage(TWebsocketConnection&, std::string_view) override {}
  std::string FormatLogRecord(const TLogEntry&) override { return {}; }
};

void RaiseDescriptorLimit()
{
  rlimit Limit{};
  if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < 8192)
  {
    Limit.rlim_cur = std::min<rlim_t>(Limit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &Limit);
  }
}

struct TPushFixture
{
  explicit TPushFixture(int Count)
  {
    RaiseDescriptorLimit();
    Thread.Start();
    TIPv4orV6Address Peer{};
    Peer.Bytes[15] = 1;
    for (int Index = 0; Index < Count; ++Index)
    {
      SessionIDs.push_back(Sessions.CreateSession("admin", "$admin", Peer));
      Clients.push_back(std::make_unique<test::TWebsocketTestClient>(Thread.AcceptHandler(), &Sessions, Peer,
                                                                     "sessionid=" + SessionIDs.back()));
    }
    test::WaitUntil(
        [&] { return Thread.HasWebsocket(SessionIDs.back()) && Thread.ConnectionCount() == Count; }, 10000);
  }
  TSessionList Sessions;
  TBenchWebsocketThread Thread;
  std::vector<std::string> SessionIDs;
  std::vector<std::unique_ptr<test::TWebsocketTestClient>> Clients;
};

void BM_PushToOneSession(benchmark::State& State)
{
  TPushFixture Fixture(static_cast<int>(State.range(0)));
  std::string Text;
  size_t Next = 0;
  for (auto _ : State)
  {
    const size_t Index = Next++ % Fixture.Clients.size();
    Fixture.Thread.SendToSession(Fixture.SessionIDs[Index], Payload);
    if (!Fixture.Clients[Index]->NextText(Text, 5000))
      State.SkipWithError("a push did not arrive");
  }
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_PushToOneSession)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

void BM_BroadcastLogText(benchmark::State& State)
{
  TPushFixture Fixture(static_cast<int>(State.range(0)));
  std::string Text;
  for (auto _ : State)
  {
    Fixture.Thread.QueueLogText(Payload);
    for (auto& Client : Fixture.Clients)
      if (!Client->NextText(Text, 5000))
      {
        State.SkipWithError("a broadcast did not arrive");
        return;
      }
  }
  State.SetItemsProcessed(State.iterations() * State.range(0));
}
BENCHMARK(BM_BroadcastLogText)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

// The baseline: the same frame written and read with bare socket calls.
void BM_BaselineBareSends(benchmark::State& State)
{
  RaiseDescriptorLimit();
  const int Count = static_cast<int>(State.range(0));
  std::vector<std::pair<int, int>> Pairs;
  for (int Index = 0; Index < Count; ++Index)
  {
    int Fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Fds) != 0)
    {
      State.SkipWithError("socketpair failed");
      return;
    }
    Pairs.emplace_back(Fds[0], Fds[1]);
  }
  std::string Frame;
  AppendWebSocketFrame(Frame, woText, true, Payload);
  char Buffer[4096];
  for (auto _ : State)
  {
    for (const auto& Pair : Pairs)
      benchmark::DoNotOptimize(::send(Pair.second, Frame.data(), Frame.size(), MSG_NOSIGNAL));
    for (const auto& Pair : Pairs)
      benchmark::DoNotOptimize(::recv(Pair.first, Buffer, Frame.size(), MSG_WAITALL));
  }
  for (const auto& Pair : Pairs)
  {
    ::close(Pair.first);
    ::close(Pair.second);
  }
  State.SetItemsProcessed(State.iterations() * Count);
}
BENCHMARK(BM_BaselineBareSends)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
