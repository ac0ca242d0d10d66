// The daemon table "Zebra": inserting and removing routes (every one a best
// route of its own prefix, and four routes per prefix in random metric order),
// each with its best-route events counted, against the same bookkeeping on std
// containers (an unordered_map of prefixes to metric-sorted vectors, an
// unordered_map of route keys). And the parsing of a daemon's route adds by a
// connection, through a socket pair, into the table.
#include <benchmark/benchmark.h>

#include "dynamicrouting/basiczebracontrol.h"
#include "dynamicrouting/corvalinzebraserver.h"
#include "dynamicrouting/zebramessages.h"
#include "dynamicrouting/zebrarouting.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

using namespace corvalin;

namespace
{

// Count routes over PerPrefix prefixes each, metrics shuffled.
std::vector<TZebraRoute> Routes(int64_t Count, int32_t PerPrefix)
{
  // The fixed seed makes both benchmarks, and every run, work on the same metrics in the same
  // order.
  std::mt19937 Random(7);
  std::vector<TZebraRoute> Out(static_cast<size_t>(Count));
  for (int64_t i = 0; i < Count; ++i)
  {
    TZebraRoute& Route = Out[size_t(i)];
    std::memset(&Route, 0, sizeof Route);
    Route.Network = IPv4ToAddress(htonl(0x0A000000u + uint32_t(i / PerPrefix)));
    Route.PrefixLength = 32;
    Route.VLANID = ZebraNoVLAN;
    Route.TargetID = 1;
    Route.RouteType = 6;
    Route.Distributed = ZebraDistributed;
    // Metrics run from 0 to 999, so two routes of one prefix can draw the same one.
    Route.Metric = Random() % 1000;
    Route.Family = 2;
  }
  return Out;
}

void BM_ZebraRouting_InsertRemove(benchmark::State& State)
{
  const std::vector<TZebraRoute> Input = Routes(State.range(0), int32_t(State.range(1)));
  TZebraRoutePool Pool;
  TZebraRouting Table("Zebra", &Pool);
  int64_t Events = 0;
  Table.SetOnBestRouteAdded([&](TZebraRoute&) { ++Events; });
  Table.SetOnBestRouteRemoved([&](TZebraRoute&) { ++Events; });
  for (auto _ : State)
  {
    // The table gets pool copies because Input is reused in each iteration. Removal is given the
    // input record, not the copy, so the table has to find the route by its contents.
    for (const TZebraRoute& Route : Input)
      Table.InsertRoute(Pool.CopyRoute(Route));
    for (const TZebraRoute& Route : Input)
      Table.RemoveRoute(Route);
  }
  if (Table.RouteCount() != 0)
    State.SkipWithError("routes left in the table");
  State.counters["events"] = benchmark::Counter(double(Events), benchmark::Counter::kIsRate);
  // An insertion and a removal count as one item each: 100000 routes make 200000 items per
  // iteration.
  State.SetItemsProcessed(State.iterations() * State.range(0) * 2);
}
BENCHMARK(BM_ZebraRouting_InsertRemove)->Args({100000, 1})->Args({100000, 4})->Unit(benchmark::kMillisecond);

// The std yardstick: the same prefix and route keys, the same order, the
// same best-route events.
struct TPrefixKeyHash
{
  size_t operator()(const T192BitKey& Key) const
  {
    return std::hash<std::string_view>()({(const char*)Key.Bytes, 24});
  }
};
struct TRouteKeyHash
{
  size_t operator()(const T512BitKey& Key) const
  {
    return std::hash<std::string_view>()({(const char*)Key.Bytes, 64});
  }
};

// The lower metric wins and the lower distance breaks a tie. It must stay a strict order, false
// for equal routes, because upper_bound relies on it.
bool Better(const TZebraRoute* A, const TZebraRoute* B)
{
  return A->Metric != B->Metric ? A->Metric < B->Metric : A->Distance < B->Distance;
}

// Keys owns the allocated routes; the lists in Prefixes only point to them, with the best route in
// front.
void BM_StdContainers_InsertRemove(benchmark::State& State)
{
  const std::vector<TZebraRoute> Input = Routes(State.range(0), int32_t(State.range(1)));
  std::unordered_map<T192BitKey, std::vector<TZebraRoute*>, TPrefixKeyHash> Prefixes;
  std::unordered_map<T512BitKey, TZebraRoute*, TRouteKeyHash> Keys;
  int64_t Events = 0;
  for (auto _ : State)
  {
    for (const TZebraRoute& Route : Input)
    {
      // A route whose key is already present is skipped before anything is allocated.
      auto [Key, New] = Keys.try_emplace(ZebraRouteKey(Route), nullptr);
      if (!New)
        continue;
      Key->second = new TZebraRoute(Route);
      std::vector<TZebraRoute*>& List = Prefixes[ZebraPrefixKey(Route)];
      const TZebraRoute* Old = List.empty() ? nullptr : List.front();
      // upper_bound places a route behind its equals, so a tie leaves the current best in front
      // and causes no event.
      List.insert(std::upper_bound(List.begin(), List.end(), Key->second, Better), Key->second);
      // The first route of a prefix is one event, an added best. If metric 200 joins a list led by
      // 300, that is two, the old best removed and the new one added; joining with 500 is none.
      if (List.front() != Old)
        Events += Old != nullptr ? 2 : 1;
    }
    for (const TZebraRoute& Route : Input)
    {
      const auto Key = Keys.find(ZebraRouteKey(Route));
      if (Key == Keys.end())
        continue;
      const auto Prefix = Prefixes.find(ZebraPrefixKey(Route));
      std::vector<TZebraRoute*>& List = Prefix->second;
      const TZebraRoute* Old = List.front();
      List.erase(std::find(List.begin(), List.end(), Key->second));
      // The last route leaves without a successor, hence one event. List refers into the erased
      // entry and must not be used afterwards.
      if (List.empty())
      {
        ++Events;
        Prefixes.erase(Prefix);
      }
      else if (List.front() != Old)
        Events += 2;
      // Freed only once the list no longer holds the pointer, and before the key entry that
      // supplies it is erased.
      delete Key->second;
      Keys.erase(Key);
    }
  }
  if (!Keys.empty())
    State.SkipWithError("routes left");
  State.counters["events"] = benchmark::Counter(double(Events), benchmark::Counter::kIsRate);
  State.SetItemsProcessed(State.iterations() * State.range(0) * 2);
}
BENCHMARK(BM_StdContainers_InsertRemove)->Args({100000, 1})->Args({100000, 4})->Unit(benchmark::kMillisecond);

// eth0 and tun0 for the connection's announcement.
class TBenchKernel : public TZebraKernelInterfaces
{
public:
  // The next hop of the benchmark's routes names index 2, which is eth0 here.
  int32_t Index(std::string_view Name) const override { return Name == "eth0" ? 2 : Name == "tun0" ? 9 : -1; }
  TMACAddress MAC(std::string_view) const override { return {}; }
  int32_t MTU(std::string_view) const override { return 1500; }
  std::string IPv4Text(std::string_view) const override { return "192.168.1.1"; }
  std::string NetmaskText(std::string_view) const override { return "255.255.255.0"; }
};

// A daemon's route adds (then deletes) read by its connection into the table.
void BM_ZebraConnection_RouteAdds(benchmark::State& State)
{
  const int64_t Count = State.range(0);
  TBenchKernel Kernel;
  TZebraControlSettings Settings;
  Settings.Kernel = &Kernel;
  TBasicZebraControl Control(Settings);
  int Pair[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair);
  int Big = 8 << 20;
  setsockopt(Pair[0], SOL_SOCKET, SO_SNDBUF, &Big, sizeof Big);
  // This thread both writes and polls the reading end, so a blocking write on a full buffer would
  // wait for a reader that never gets its turn.
  fcntl(Pair[0], F_SETFL, O_NONBLOCK);
  Control.AddClient(std::make_unique<TCorvalinZebraServer>(std::make_unique<TTCPSocket>(Pair[1]), Control));
  TZebraStream Message;
  std::vector<uint8_t> Adds, Deletes;
  WriteDaemonHello(Message, 6);
  // Adds holds just the daemon's hello; the route adds gather in Stream.
  Adds.assign(Message.Data(), Message.Data() + Message.Size());
  TZebraDaemonRoute Route;
  Route.RouteType = 6;
  Route.MessageFlags = ZebraMessageNextHop | ZebraMessageDistance | ZebraMessageMetric;
  Route.PrefixLength = 32;
  Route.NextHops.push_back({znIPv4InterfaceIndex, IPv4ToAddress(htonl(0xC0000201u)), 2, ""});
  Route.Distance = 110;
  Route.Metric = 20;
  std::vector<uint8_t> Stream;
  for (int64_t i = 0; i < Count; ++i)
  {
    Route.Prefix = IPv4ToAddress(htonl(0x0A000001u + uint32_t(i)));
    WriteDaemonRouteAdd(Message, Route);
    Stream.insert(Stream.end(), Message.Data(), Message.Data() + Message.Size());
    WriteDaemonRouteDelete(Message, Route);
    Deletes.insert(Deletes.end(), Message.Data(), Message.Data() + Message.Size());
  }
  write(Pair[0], Adds.data(), Adds.size());
  // The hello is sent and polled for before the timed loop, ahead of any route message.
  Control.PollClients(0);
  for (auto _ : State)
  {
    for (const std::vector<uint8_t>* Bytes : {&Stream, &Deletes})
    {
      size_t Done = 0;
      while (Done < Bytes->size())
      {
        // A write may take only part of the bytes, or none when the buffer is full. Done advances
        // by what was taken, and the poll below makes room for the rest.
        const ssize_t Sent =
            write(Pair[0], Bytes->data() + Done, std::min<size_t>(Bytes->size() - Done, 1 << 20));
        if (Sent > 0)
          Done += size_t(Sent);
        Control.PollClients(0);
      }
      // Bytes written may still wait in the socket, so polling goes on until the table holds all
      // routes after the adds, or none after the deletes. The next iteration therefore starts from
      // an empty table.
      while (Control.DaemonTable().RouteCount() != (Bytes == &Stream ? Count : 0))
        Control.PollClients(0);
    }
  }
  State.SetItemsProcessed(State.iterations() * Count * 2);
  close(Pair[0]);
}
BENCHMARK(BM_ZebraConnection_RouteAdds)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
