// corvalin-zebraload: plays an OSPF daemon against the appliance's zebra
// server and times how fast it takes routes. It hands over --routes IPv4 and
// --routes6 IPv6 routes in one burst, then withdraws them; a router id
// delete and add behind each burst come back as a router id update once the
// server has handled everything before them. With --watch a second daemon
// (BGP) asks for the OSPF routes and counts what reaches it. For comparison
// the same bytes are copied over loopback to a sink of the tool's own.
//
//   corvalin-zebraload [--host 127.0.0.1] [--port 2600] [--routes 100000]
//                      [--routes6 20000] [--watch] [--no-sink]
#include "dynamicrouting/zebramessages.h"
#include "dynamicrouting/zebraprotocol.h"
#include "dynamicrouting/zebraroutetypes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace corvalin;
using TClock = std::chrono::steady_clock;

struct TOptions
{
  std::string Host = "127.0.0.1";
  int Port = ZebraPortDefault();
  int Routes = 100000;
  int Routes6 = 20000;
  bool Watch = false;
  bool Sink = true;

  static int ZebraPortDefault() { return 2600; }
};

// Ends the whole process from whichever thread calls it, the watcher's and the sink's included.
[[noreturn]] void Fail(const std::string& What)
{
  std::fprintf(stderr, "corvalin-zebraload: %s\n", What.c_str());
  std::exit(1);
}

double Seconds(TClock::time_point From, TClock::time_point To)
{
  return std::chrono::duration<double>(To - From).count();
}

// Takes numeric addresses only, IPv4 tried first, and does not resolve names, so "localhost" is
// refused. Length is set to the size of the family found, as connect and bind expect it.
sockaddr_storage Endpoint(const std::string& Host, int Port, socklen_t& Length)
{
  sockaddr_storage Address{};
  auto* V4 = reinterpret_cast<sockaddr_in*>(&Address);
  auto* V6 = reinterpret_cast<sockaddr_in6*>(&Address);
  if (inet_pton(AF_INET, Host.c_str(), &V4->sin_addr) == 1)
  {
    V4->sin_family = AF_INET;
    V4->sin_port = htons(uint16_t(Port));
    Length = sizeof(sockaddr_in);
  }
  else if (inet_pton(AF_INET6, Host.c_str(), &V6->sin6_addr) == 1)
  {
    V6->sin6_family = AF_INET6;
    V6->sin6_port = htons(uint16_t(Port));
    Length = sizeof(sockaddr_in6);
  }
  else
    Fail("not an address: " + Host);
  return Address;
}

// Returns a blocking socket that the caller has to close. Without TCP_NODELAY the short marker
// behind a burst could be held back by the kernel and lengthen the measured time.
int Connect(const std::string& Host, int Port)
{
  socklen_t Length = 0;
  const sockaddr_storage Address = Endpoint(Host, Port, Length);
  const int Descriptor = ::socket(Address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Descriptor < 0 || ::connect(Descriptor, reinterpret_cast<const sockaddr*>(&Address), Length) != 0)
    Fail("cannot connect to " + Host + " port " + std::to_string(Port) + ": " + std::strerror(errno));
  const int One = 1;
  ::setsockopt(Descriptor, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  return Descriptor;
}

// One send may take only part of a burst of many megabytes, so the rest is offered again from
// where it stopped. MSG_NOSIGNAL turns a lost connection into an error that Fail can report, where
// SIGPIPE would kill the tool silently.
void SendAll(int Descriptor, const std::vector<uint8_t>& Bytes)
{
  size_t Done = 0;
  while (Done < Bytes.size())
  {
    const ssize_t Sent = ::send(Descriptor, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
    if (Sent <= 0)
      Fail(std::string("send failed: ") + std::strerror(errno));
    Done += size_t(Sent);
  }
}

void Append(std::vector<uint8_t>& Bytes, const TZebraStream& Message)
{
  Bytes.insert(Bytes.end(), Message.Data(), Message.Data() + Message.Size());
}

// Reads whole messages and hands their commands to Seen until it answers
// true; false after TimeoutS without that.
class TMessageReader
{
public:
  explicit TMessageReader(int Descriptor) : FDescriptor(Descriptor) {}

  // Works through the buffered messages first and reads from the socket only when no whole one is
  // left. Messages behind the one that Seen accepted stay in FBuffer for the next call, so one
  // reader has to serve a connection for its whole life.
  bool ReadUntil(const std::function<bool(uint16_t Command)>& Seen, double TimeoutS,
                 const std::atomic<bool>* Stop = nullptr)
  {
    const TClock::time_point Deadline =
        TClock::now() + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(TimeoutS));
    for (;;)
    {
      while (FBuffer.size() >= size_t(ZebraHeaderSize))
      {
        // The length stands in the first two bytes, high byte first, and includes the header: 0x01
        // 0x2C is 300 bytes. Raising it to the header size makes sure that something is removed
        // each time, even for a length of 0.
        const size_t Length = std::max<size_t>(FBuffer[0] << 8 | FBuffer[1], ZebraHeaderSize);
        if (FBuffer.size() < Length)
          break;
        const uint16_t Command = uint16_t(FBuffer[6] << 8 | FBuffer[7]);
        // Removed before Seen is asked, so that an accepted message is not found again by the next
        // call.
        FBuffer.erase(FBuffer.begin(), FBuffer.begin() + long(Length));
        if (Seen(Command))
          return true;
      }
      // Looked at only between reads, after the buffer has been worked through; a deadline that
      // passes meanwhile does not hide a message that had already arrived.
      if (TClock::now() > Deadline || (Stop != nullptr && Stop->load()))
        return false;
      pollfd Wait{FDescriptor, POLLIN, 0};
      // The short wait bounds how late a stop request or the deadline is noticed on a quiet
      // connection.
      if (::poll(&Wait, 1, 100) <= 0)
        continue;
      uint8_t Chunk[65536];
      const ssize_t Got = ::recv(FDescriptor, Chunk, sizeof Chunk, 0);
      if (Got <= 0)
        Fail("the server closed the connection");
      FBuffer.insert(FBuffer.end(), Chunk, Chunk + Got);
    }
  }

private:
  int FDescriptor;
  std::vector<uint8_t> FBuffer;
};

// The OSPF routes: /32 host routes from 10.0.0.1 on, /64 networks of fd00:5a::/32.
std::vector<uint8_t> RouteMessages(const TOptions& Options, bool Add)
{
  // One buffer for the whole burst, so that the timed part is sending and not encoding. Adds and
  // deletes come from the same loops, which makes the deletes name exactly the prefixes that were
  // added.
  std::vector<uint8_t> Bytes;
  // Reused for each message and copied out by Append right after it is written; this relies on the
  // Write functions starting the stream afresh.
  TZebraStream Message;
  TZebraDaemonRoute Route;
  Route.RouteType = zrOSPF;
  TZebraNextHop Hop;
  Hop.Type = znIPv4InterfaceIndex;
  StrToAddress("192.0.2.1", Hop.Gateway);
  Hop.InterfaceIndex = 1;
  for (int i = 0; i < Options.Routes; ++i)
  {
    Route.MessageFlags = ZebraMessageNextHop | ZebraMessageDistance | ZebraMessageMetric;
    Route.PrefixLength = 32;
    Route.Prefix = IPv4ToAddress(htonl(0x0A000001u + uint32_t(i)));
    Route.NextHops = {Hop};
    Route.Distance = 110;
    Route.Metric = 20;
    if (Add)
      WriteDaemonRouteAdd(Message, Route);
    else
      WriteDaemonRouteDelete(Message, Route);
    Append(Bytes, Message);
  }
  TZebraNextHop Hop6;
  Hop6.Type = znIPv6;
  StrToAddress("fe80::1", Hop6.Gateway);
  Route.IPv6 = true;
  for (int i = 0; i < Options.Routes6; ++i)
  {
    Route.PrefixLength = 64;
    StrToAddress("fd00:5a::", Route.Prefix);
    // The number goes into the last two bytes of the /64 network: i = 258 gives the bytes 1 and 2,
    // thus fd00:5a:0:102::/64. Two bytes hold 65536 values, the limit that ParseOptions sets for
    // --routes6.
    Route.Prefix.Bytes[6] = uint8_t(i >> 8);
    Route.Prefix.Bytes[7] = uint8_t(i);
    Route.NextHops = {Hop6};
    if (Add)
      WriteDaemonRouteAdd(Message, Route);
    else
      WriteDaemonRouteDelete(Message, Route);
    Append(Bytes, Message);
  }
  return Bytes;
}

// Has to follow the burst on the same connection, since its answer says something only about what
// was sent before it there. The caller then waits for one router id update.
std::vector<uint8_t> Marker()
{
  std::vector<uint8_t> Bytes;
  TZebraStream Message;
  WriteDaemonRequest(Message, zcRouterIDDelete);
  Append(Bytes, Message);
  WriteDaemonRequest(Message, zcRouterIDAdd);
  Append(Bytes, Message);
  return Bytes;
}

// Says which daemon this connection plays and asks for the router id. The update that answers it
// shows that the server is serving the connection, and both callers wait for it before they go on.
std::vector<uint8_t> Greeting(uint8_t RouteType, bool Interfaces)
{
  std::vector<uint8_t> Bytes;
  TZebraStream Message;
  WriteDaemonHello(Message, RouteType);
  Append(Bytes, Message);
  if (Interfaces)
  {
    WriteDaemonRequest(Message, zcInterfaceAdd);
    Append(Bytes, Message);
  }
  WriteDaemonRequest(Message, zcRouterIDAdd);
  Append(Bytes, Message);
  return Bytes;
}

// The condition for ReadUntil that marks the end of a greeting or a burst; other messages read on
// the way are dropped.
bool IsRouterIDUpdate(uint16_t Command)
{
  return Command == zcRouterIDUpdate;
}

// The BGP double that counts the OSPF routes reaching it.
class TWatcher
{
public:
  // Greets and waits for the router id on the calling thread, and only then starts the counting
  // thread. FReader is used by one thread at a time and needs no lock. FDescriptor must stay
  // declared before FReader, which is built from it.
  TWatcher(const TOptions& Options) : FDescriptor(Connect(Options.Host, Options.Port)), FReader(FDescriptor)
  {
    std::vector<uint8_t> Bytes = Greeting(zrBGP, true);
    TZebraStream Message;
    WriteDaemonRedistribute(Message, zcRedistributeAdd, zrOSPF);
    Append(Bytes, Message);
    SendAll(FDescriptor, Bytes);
    if (!FReader.ReadUntil(IsRouterIDUpdate, 10))
      Fail("the watcher got no router id (has eth0 an IPv4 address?)");
    FThread = std::thread(
        [this]
        {
          // The callback never answers true and 1e9 s is over 30 years, so in practice only FStop
          // ends this read. Should the server close the connection earlier, the reader ends the
          // program.
          FReader.ReadUntil(
              [this](uint16_t Command)
              {
                if (Command == zcIPv4RouteAdd || Command == zcIPv6RouteAdd)
                  ++Adds;
                else if (Command == zcIPv4RouteDelete || Command == zcIPv6RouteDelete)
                  ++Deletes;
                return false;
              },
              1e9, &FStop);
        });
  }
  ~TWatcher()
  {
    // The order matters: the thread notices the flag within about one poll wait, and the
    // descriptor may be closed only after the join, as the thread reads from it until then.
    FStop = true;
    FThread.join();
    ::close(FDescriptor);
  }

  // False when the count does not reach Expected within TimeoutS.
  static bool WaitFor(const std::atomic<int64_t>& Count, int64_t Expected, double TimeoutS)
  {
    const TClock::time_point Start = TClock::now();
    while (Count.load() < Expected)
    {
      if (Seconds(Start, TClock::now()) > TimeoutS)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Written by the counting thread and read by main while it runs, hence atomic. IPv4 and IPv6
  // routes are counted together, to match the total in main.
  std::atomic<int64_t> Adds{0};
  std::atomic<int64_t> Deletes{0};

private:
  int FDescriptor;
  TMessageReader FReader;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// The same bytes over loopback to a reader that drops them.
double SinkCopy(const std::string& Host, const std::vector<uint8_t>& Bytes)
{
  socklen_t Length = 0;
  // Port 0 lets the kernel choose a free port; getsockname then puts it into Address, from where
  // it is read for the connect.
  sockaddr_storage Address = Endpoint(Host, 0, Length);
  const int Listener = ::socket(Address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Listener < 0 || ::bind(Listener, reinterpret_cast<sockaddr*>(&Address), Length) != 0 ||
      ::listen(Listener, 1) != 0 ||
      ::getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
    Fail(std::string("no sink: ") + std::strerror(errno));
  const int Port = ntohs(Address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(Address).sin6_port
                                                       : reinterpret_cast<sockaddr_in&>(Address).sin_port);
  // The reader runs beside the sender because the socket buffers cannot hold a large burst:
  // without it SendAll would block for good. The listener is already listening here, so the
  // connect cannot come too early.
  std::atomic<size_t> Received{0};
  std::thread Reader(
      [&]
      {
        const int Peer = ::accept(Listener, nullptr, nullptr);
        uint8_t Chunk[65536];
        ssize_t Got;
        while ((Got = ::recv(Peer, Chunk, sizeof Chunk, 0)) > 0)
          Received += size_t(Got);
        ::close(Peer);
      });
  const TClock::time_point Start = TClock::now();
  const int Sender = Connect(Host, Port);
  SendAll(Sender, Bytes);
  ::shutdown(Sender, SHUT_WR);
  // The shutdown before this gives the reader its end of stream, or it would wait for more and the
  // join would hang. Joining before the clock is read makes the time cover the last byte's receipt
  // and not just its sending.
  Reader.join();
  const double Elapsed = Seconds(Start, TClock::now());
  ::close(Sender);
  ::close(Listener);
  if (Received != Bytes.size())
    Fail("the sink lost bytes");
  return Elapsed;
}

TOptions ParseOptions(int argc, char** argv)
{
  TOptions Options;
  for (int i = 1; i < argc; ++i)
  {
    const std::string Argument = argv[i];
    // Takes the following argument and moves i past it, so that the loop does not read the value
    // as an option.
    auto Value = [&]() -> std::string
    {
      if (i + 1 >= argc)
        Fail("missing value after " + Argument);
      return argv[++i];
    };
    if (Argument == "--host")
      Options.Host = Value();
    else if (Argument == "--port")
      Options.Port = std::atoi(Value().c_str());
    else if (Argument == "--routes")
      Options.Routes = std::atoi(Value().c_str());
    else if (Argument == "--routes6")
      Options.Routes6 = std::atoi(Value().c_str());
    else if (Argument == "--watch")
      Options.Watch = true;
    else if (Argument == "--no-sink")
      Options.Sink = false;
    else
      Fail("unknown argument " + Argument);
  }
  // The limits keep the generated prefixes distinct and inside their ranges, see RouteMessages.
  // Zero is allowed and leaves that family out.
  if (Options.Routes < 0 || Options.Routes > 16000000 || Options.Routes6 < 0 || Options.Routes6 > 65536)
    Fail("--routes 0..16000000, --routes6 0..65536");
  return Options;
}

// 120000 routes in 2 s are printed as 60000 routes/s; a time of zero gives the rate 0 and no
// division by it.
void Report(const char* What, int64_t Routes, double Elapsed)
{
  std::printf("%s %lld routes in %.3f s: %.0f routes/s\n", What, static_cast<long long>(Routes), Elapsed,
              Elapsed > 0 ? double(Routes) / Elapsed : 0.0);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
  const TOptions Options = ParseOptions(argc, argv);
  const int64_t Total = int64_t(Options.Routes) + Options.Routes6;
  // Both bursts are built before the first connect, so that encoding them falls into no measured
  // time.
  const std::vector<uint8_t> Adds = RouteMessages(Options, true);
  const std::vector<uint8_t> Deletes = RouteMessages(Options, false);

  const int Loader = Connect(Options.Host, Options.Port);
  TMessageReader Replies(Loader);
  SendAll(Loader, Greeting(zrOSPF, false));
  // The greeting's own update has to be consumed here, or the wait behind the first burst would
  // take it for the marker's answer and stop too early.
  if (!Replies.ReadUntil(IsRouterIDUpdate, 10))
    Fail("no router id from the server (has eth0 an IPv4 address?)");
  std::unique_ptr<TWatcher> Watcher;
  // Set up before the clock starts, so the watcher's connecting and greeting are not part of the
  // measured time.
  if (Options.Watch)
    Watcher = std::make_unique<TWatcher>(Options);

  // Both reports of this round count from this start: "redistributed" therefore includes the time
  // of "accepted" and is not added to it.
  TClock::time_point Start = TClock::now();
  SendAll(Loader, Adds);
  SendAll(Loader, Marker());
  if (!Replies.ReadUntil(IsRouterIDUpdate, 600))
    Fail("the route adds were not handled within 600 s");
  Report("accepted", Total, Seconds(Start, TClock::now()));
  if (Watcher)
  {
    if (!TWatcher::WaitFor(Watcher->Adds, Total, 600))
      Fail("the watcher got " + std::to_string(Watcher->Adds.load()) + " of " + std::to_string(Total) +
           " routes");
    Report("redistributed", Total, Seconds(Start, TClock::now()));
  }

  // The withdrawal gets a clock of its own. With a watcher it starts only after all adds have
  // reached it, so the two rounds do not overlap there.
  Start = TClock::now();
  SendAll(Loader, Deletes);
  SendAll(Loader, Marker());
  if (!Replies.ReadUntil(IsRouterIDUpdate, 600))
    Fail("the route deletes were not handled within 600 s");
  Report("withdrew", Total, Seconds(Start, TClock::now()));
  if (Watcher)
  {
    if (!TWatcher::WaitFor(Watcher->Deletes, Total, 600))
      Fail("the watcher saw " + std::to_string(Watcher->Deletes.load()) + " of " + std::to_string(Total) +
           " withdrawals");
    Report("withdrawn from the watcher", Total, Seconds(Start, TClock::now()));
  }
  ::close(Loader);
  // Stops and joins the counting thread before the loopback copy is timed.
  Watcher.reset();

  if (Options.Sink)
    Report("loopback copy of the same bytes:", Total, SinkCopy(Options.Host, Adds));
  return 0;
}
