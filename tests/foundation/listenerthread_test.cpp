/*
 * Runs a listener thread against real loopback sockets and checks what it logs, which client
 * threads it starts and when they end. Typically a test binds a port the kernel picks, starts the
 * thread and connects; the loop then calls the overrides AcceptIncoming and SpawnClientThread,
 * which note their arguments in TClientRecords before a client thread is made. Loop and client
 * threads write these records while the test reads them, hence the atomics and the lock. A connect
 * can succeed before the loop has accepted it, so results of the loop are polled for with
 * WaitUntil.
 */
#include "foundation/listenerthread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/dnspacket.h"
#include "foundation/dnsresolver.h"
#include "foundation/easypolls.h"
#include "foundation/monotonicclock.h"
#include "tests/foundation/dnstestserver.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

namespace corvalin
{
namespace
{

using TLogEntries = std::vector<std::pair<TLogSeverity, std::string>>;

// Polls until Condition holds; the limit only keeps a broken build from
// hanging, it measures nothing.
bool WaitUntil(const std::function<bool()>& Condition)
{
  // 4000 rounds of 5 ms give up after roughly 20 seconds; a condition that already holds costs no
  // sleep.
  for (int I = 0; I < 4000; ++I)
  {
    if (Condition())
      return true;
    SleepMilliseconds(5);
  }
  // One last look, since the condition may have come true during the final sleep.
  return Condition();
}

// What the client threads and the spawn hook of one test saw. Outlives the
// listener, whose destruction ends the client threads.
struct TClientRecords
{
  // One entry per call of SpawnClientThread, made before the outcome is known, so refused
  // connections are listed as well.
  struct TSpawn
  {
    int Descriptor;
    uint32_t PeerAddress;
    std::string PeerName;
    uint32_t LocalAddress;
    uint16_t LocalPort;
    bool NoDelay;
    // Copy of Resumed at the moment of the call; it tells a connection taken during a pause from
    // one taken after it.
    bool AfterResume;
  };

  std::atomic<int> Started{0};
  std::atomic<int> Ended{0};
  std::atomic<bool> Resumed{false};
  // Guards Spawns and AcceptedOn, which the listener's loop fills while the test reads them. The
  // atomics above are used without it.
  std::mutex Lock;
  std::vector<TSpawn> Spawns;
  std::set<int> AcceptedOn;

  // Returns a copy, so that a test can index the entries without holding the lock while the loop
  // adds more.
  std::vector<TSpawn> SpawnList()
  {
    std::lock_guard G(Lock);
    return Spawns;
  }
  size_t SpawnCount() { return SpawnList().size(); }
};

// Holds its connection until terminated or closed by the peer.
class TTestClient : public TVThread
{
public:
  // Takes over the descriptor. Records is kept by reference and must stay alive until this object
  // has been destroyed.
  TTestClient(int Descriptor, TClientRecords& Records)
      : TVThread("TTestClient"), FSocket(Descriptor), FRecords(Records)
  {
  }
  // Counted in the destructor, not at the end of Execute: Ended says that the thread object is
  // being destroyed, and this is its last use of the records.
  ~TTestClient() override { FRecords.Ended++; }

protected:
  void Execute() override
  {
    SetStarted();
    FRecords.Started++;
    char Buffer[64];
    // The wait is short so that Terminated() is looked at again even when the peer stays silent.
    // recv is called only once the socket is ready; 0 (closed by the peer) or -1 (an error) ends
    // the loop, and received bytes are thrown away.
    while (!Terminated())
      if (WaitForFd(FSocket.Get(), 20, false) == WaitReady &&
          ::recv(FSocket.Get(), Buffer, sizeof Buffer, 0) <= 0)
        break;
  }

private:
  TUniqueDescriptor FSocket;
  TClientRecords& FRecords;
};

// Opens the protected parts of the listener to the tests and notes each accept and each spawn
// before passing it on.
class TTestListener : public TListenerThread
{
public:
  TTestListener(TClientRecords& Records, std::string Name, bool LogConnections, bool UseTracker,
                TDNSResolverThread* Resolver = nullptr, bool ResolveNames = false)
      : TListenerThread("TTestListener", std::move(Name), LogConnections, Resolver, ResolveNames, UseTracker,
                        16),
        FRecords(Records)
  {
  }
  // The loop calls back into this class: it must end before this part goes.
  ~TTestListener() override
  {
    // Terminate asks the loop to end and WaitFor waits until it has. Tests also get here with a
    // listener that was never started or has already been waited for, so both calls have to cope
    // with that.
    Terminate();
    WaitFor();
  }

  using TListenerThread::PeerAddressOf;
  using TListenerThread::ProcessRequest;
  using TListenerThread::SetSharePort;

  // Decides per connection; a client thread by default.
  std::function<std::unique_ptr<TVThread>(int Descriptor)> Spawn;

protected:
  // Notes which listening socket had a connection waiting; the test with two sockets on one port
  // tells them apart by this.
  bool AcceptIncoming(int ListeningDescriptor) override
  {
    {
      // The lock is given back before the inherited method runs: should that reach
      // SpawnClientThread on the same thread, taking this non-recursive mutex a second time would
      // deadlock.
      std::lock_guard G(FRecords.Lock);
      FRecords.AcceptedOn.insert(ListeningDescriptor);
    }
    return TListenerThread::AcceptIncoming(ListeningDescriptor);
  }

  // Records the arguments first and then lets the Spawn hook decide. A hook may return nullptr to
  // refuse the connection, or throw; either way the attempt is already on the list.
  std::unique_ptr<TVThread> SpawnClientThread(int Descriptor, uint32_t PeerAddress,
                                              const std::string& PeerName, uint32_t LocalAddress,
                                              uint16_t LocalPort) override
  {
    // Asks the socket itself whether the option is set. If getsockopt fails, the value stays 0 and
    // is recorded as false.
    int NoDelay = 0;
    socklen_t Length = sizeof NoDelay;
    ::getsockopt(Descriptor, IPPROTO_TCP, TCP_NODELAY, &NoDelay, &Length);
    {
      std::lock_guard G(FRecords.Lock);
      FRecords.Spawns.push_back({Descriptor, PeerAddress, PeerName, LocalAddress, LocalPort, NoDelay != 0,
                                 FRecords.Resumed.load()});
    }
    // The hook is read without a lock, so a test has to set it before the thread starts.
    if (Spawn)
      return Spawn(Descriptor);
    return std::make_unique<TTestClient>(Descriptor, FRecords);
  }

private:
  TClientRecords& FRecords;
};

// The port a socket is bound to, in host byte order; needed because the tests bind port 0 and let
// the kernel choose. If getsockname fails, the zeroed address gives 0.
uint16_t LocalPortOf(int Descriptor)
{
  // sockaddr_storage is large enough for both address families, and its ss_family tells which view
  // of it to read.
  sockaddr_storage A{};
  socklen_t L = sizeof A;
  ::getsockname(Descriptor, reinterpret_cast<sockaddr*>(&A), &L);
  return A.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(A).sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6&>(A).sin6_port);
}

// A connected client socket, or an invalid one with the connect's errno.
struct TClient
{
  TUniqueDescriptor Socket;
  int Error = 0;
};

// Connects over IPv4 loopback. Success only means that the kernel completed the handshake, not
// that the listener has accepted the connection, so callers wait for the client thread separately.
TClient Connect(uint16_t Port)
{
  TClient C;
  C.Socket.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(C.Socket.Get(), reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
  {
    // Saved before Reset, because closing the socket may change errno.
    C.Error = errno;
    C.Socket.Reset();
  }
  return C;
}

// A reset wakes the waiter with the error set a moment before the kernel
// marks the socket shut, so the event may be an error alone: any event but a
// timeout means the peer has closed.
bool SeesTheClose(const TClient& Client)
{
  return WaitForFd(Client.Socket.Get(), 20000, false) != WaitTimeout;
}

// The records and the log capture belong to the fixture and the listeners are locals of the test
// bodies, so a listener is gone before the objects its threads write to.
class ListenerThreadTest : public ::testing::Test
{
protected:
  // Binds 127.0.0.1 on a port the kernel picks; the listening descriptor.
  int BindLoopback(TTestListener& Listener)
  {
    int32_t Descriptor = 0;
    EXPECT_TRUE(Listener.RequestBind("127.0.0.1", 0, "", Descriptor, true));
    return Descriptor;
  }
  // Binds, starts the thread and waits until Clients connections have their
  // client threads running; the port.
  uint16_t StartWithClients(TTestListener& Listener, std::vector<TClient>& Clients, int Count)
  {
    // Binding comes before Start, so the port is known and already listening when the first client
    // connects.
    const uint16_t Port = LocalPortOf(BindLoopback(Listener));
    EXPECT_TRUE(Listener.Start());
    // Counting from the current value keeps the wait right when client threads were started
    // earlier in the same test.
    const int Before = Records.Started;
    for (int I = 0; I < Count; ++I)
      Clients.push_back(Connect(Port));
    EXPECT_TRUE(WaitUntil([&] { return Records.Started == Before + Count; }));
    return Port;
  }

  // Collects the log lines of the whole test. Tests that compare the complete list clear it first,
  // to get rid of the line about the bound socket.
  test::TCaptureLog Log;
  TClientRecords Records;
};

// The thread is never started here, so a bind can only succeed if RequestBind does the work on the
// calling thread.
TEST_F(ListenerThreadTest, BindsOnThePostersThreadBeforeTheThreadStarts)
{
  struct TCase
  {
    const char* Address;
    int32_t Port;
    bool Bound;
    TLogEntries Lines;
  };
  // 0x10000 is 65536, whose low 16 bits are 0, so that row binds and is logged as port 0. Text
  // that is no address fails without a log line, while a valid address the host does not own fails
  // with an error line. IPv6 addresses are logged in brackets, to keep them apart from the port.
  const TCase Cases[] = {
      {"127.0.0.1", 0, true, {{lsInformational, "Bound CLI listener socket to 127.0.0.1:0"}}},
      {"::1", 0, true, {{lsInformational, "Bound CLI listener socket to [::1]:0"}}},
      {"0.0.0.0", 0x10000, true, {{lsInformational, "Bound CLI listener socket to 0.0.0.0:0"}}},
      {"not-an-address", 0, false, {}},
      {"", 0, false, {}},
      {"192.0.2.1", 5111, false, {{lsError, "Failed to bind CLI listener socket to 192.0.2.1:5111"}}},
      {"2001:db8::1", 2600, false, {{lsError, "Failed to bind CLI listener socket to [2001:db8::1]:2600"}}},
  };
  TTestListener Listener(Records, "CLI", false, false);
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Address);
    Log.Clear();
    // -7 is a marker: after a failed bind it has to be still there, which shows that the output
    // parameter is left alone.
    int32_t Descriptor = -7;
    EXPECT_EQ(Listener.RequestBind(C.Address, C.Port, "", Descriptor, true), C.Bound);
    EXPECT_EQ(Log.Entries(), C.Lines);
    if (C.Bound)
    {
      EXPECT_GT(Descriptor, 0);
      EXPECT_NE(LocalPortOf(Descriptor), 0) << "listening on a port of its own";
    }
    else
      EXPECT_EQ(Descriptor, -7);
  }
}

// Follows one connection all the way: the arguments of the spawn call, the log line, and the count
// of client threads going up and down again.
TEST_F(ListenerThreadTest, AcceptsLogsAndHandsTheConnectionToAClientThread)
{
  TTestListener Listener(Records, "VPN", true, true);
  std::vector<TClient> Clients;
  const uint16_t Port = StartWithClients(Listener, Clients, 1);

  const auto Spawns = Records.SpawnList();
  ASSERT_EQ(Spawns.size(), 1u);
  // Addresses are compared in network byte order, hence htonl, while the port is in host order.
  EXPECT_EQ(Spawns[0].PeerAddress, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(Spawns[0].PeerName, "127.0.0.1");
  EXPECT_EQ(Spawns[0].LocalAddress, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(Spawns[0].LocalPort, Port);
  EXPECT_TRUE(Spawns[0].NoDelay);
  EXPECT_TRUE(Log.Contains("[VPN] Incoming connection from 127.0.0.1 to 127.0.0.1:" + std::to_string(Port)));
  // Started is raised by the client thread itself, which may happen before the listener's count is
  // up to date, so the count is polled.
  EXPECT_TRUE(WaitUntil([&] { return Listener.GetClientThreadCount() == 1; }));

  // Closing this end makes recv in the client thread return 0, which ends its loop without any
  // call to the listener.
  Clients[0].Socket.Reset();
  EXPECT_TRUE(WaitUntil([&] { return Listener.GetClientThreadCount() == 0; }))
      << "a client thread that ends leaves the count";
}

TEST_F(ListenerThreadTest, WithoutConnectionLoggingNothingIsLoggedPerConnection)
{
  TTestListener Listener(Records, "CLI", false, false);
  std::vector<TClient> Clients;
  StartWithClients(Listener, Clients, 1);
  EXPECT_FALSE(Log.Contains("Incoming"));
  EXPECT_EQ(Listener.GetClientThreadCount(), 0) << "no tracker";
  // Untracked client threads are not the listener's to stop.
  Clients.clear();
  // Nothing else waits for this thread, and it still refers to Records. The test must see it end
  // before the fixture is destroyed.
  EXPECT_TRUE(WaitUntil([&] { return Records.Ended == 1; }));
}

// Port sharing is left at its default here, and the second bind names the port that the first one
// was given.
TEST_F(ListenerThreadTest, TheSameAddressAndPortTwiceIsServedByBoth)
{
  TTestListener Listener(Records, "HTTP", false, true);
  const int First = BindLoopback(Listener);
  int32_t Second = 0;
  ASSERT_TRUE(Listener.RequestBind("127.0.0.1", LocalPortOf(First), "", Second, true));
  EXPECT_NE(Second, First);
  ASSERT_TRUE(Listener.Start());
  // The kernel spreads connections over both sockets by their addresses.
  std::vector<TClient> Clients;
  // Each connection comes from another client port and so may land on either socket. The loop
  // stops as soon as both have been seen; 200 tries make it very unlikely that one is missed by
  // chance.
  for (int I = 0; I < 200; ++I)
  {
    Clients.push_back(Connect(LocalPortOf(First)));
    // AcceptIncoming notes the descriptor before the spawn is recorded, so once the count is right
    // AcceptedOn covers this connection too.
    ASSERT_TRUE(WaitUntil([&] { return Records.SpawnCount() == Clients.size(); }));
    // Held only to the end of this round, since SpawnCount in the next wait takes the same lock.
    std::lock_guard G(Records.Lock);
    if (Records.AcceptedOn == std::set<int>{First, Second})
      break;
  }
  std::lock_guard G(Records.Lock);
  EXPECT_EQ(Records.AcceptedOn, (std::set<int>{First, Second}));
}

TEST_F(ListenerThreadTest, APortThatIsNotSharedCannotBeBoundTwice)
{
  TTestListener Listener(Records, "SSH Forward", false, true);
  // Has to come before the bind, which is when the setting takes effect on the socket.
  Listener.SetSharePort(false);
  const int First = BindLoopback(Listener);
  int32_t Second = 0;
  EXPECT_FALSE(Listener.RequestBind("127.0.0.1", LocalPortOf(First), "", Second, true));
  EXPECT_TRUE(Log.Contains("Failed to bind SSH Forward listener socket to 127.0.0.1:" +
                           std::to_string(LocalPortOf(First))));
  // Nor by a listener that would share it.
  TTestListener Other(Records, "HTTP", false, true);
  // Other keeps the default of sharing, but the first socket was bound without it, and one
  // unwilling side is enough for the bind to fail.
  EXPECT_FALSE(Other.RequestBind("127.0.0.1", LocalPortOf(First), "", Second, true));
}

TEST_F(ListenerThreadTest, PeerAddressOfNamesIPv4AndIPv6Peers)
{
  // An accepted IPv6 connection on ::1 (none where the host has no IPv6).
  TUniqueDescriptor Server(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 A{};
  A.sin6_family = AF_INET6;
  A.sin6_addr = in6addr_loopback;
  socklen_t L = sizeof A;
  if (::bind(Server.Get(), reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
    GTEST_SKIP() << "no IPv6 loopback";
  // With a backlog the kernel completes the connect below on its own, so one thread can connect
  // first and accept afterwards.
  ASSERT_EQ(::listen(Server.Get(), 1), 0);
  // Writes the port the kernel chose into A, which then serves as the target of the connect.
  ASSERT_EQ(::getsockname(Server.Get(), reinterpret_cast<sockaddr*>(&A), &L), 0);
  TUniqueDescriptor Client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(Client.Get(), reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  TUniqueDescriptor Accepted(::accept4(Server.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(Accepted.Valid());
  TUniqueDescriptor Unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const struct
  {
    int Descriptor;
    // In network byte order; 0 stands for no IPv4 peer. 0x0a000001 reads byte by byte as 10, 0, 0,
    // 1.
    uint32_t PeerAddress;
    const char* Expected;
  } Cases[] = {
      {Accepted.Get(), 0, "::1"},                      // no IPv4 peer: the socket's own
      {Accepted.Get(), htonl(0x0a000001), "10.0.0.1"}, // an IPv4 peer given wins
      {Unconnected.Get(), 0, "0.0.0.0"},               // neither
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(AddressToStr(TTestListener::PeerAddressOf(Case.Descriptor, Case.PeerAddress)), Case.Expected)
        << Case.Expected;
}

// Connection logging is off for this listener, yet a dropped connection is logged all the same.
TEST_F(ListenerThreadTest, ARefusedConnectionIsResetAndLogged)
{
  TTestListener Listener(Records, "HTTP", false, true);
  // Returning nullptr refuses the connection. The hook leaves the descriptor open, so closing it
  // is up to the listener.
  Listener.Spawn = [](int) { return nullptr; };
  const uint16_t Port = LocalPortOf(BindLoopback(Listener));
  ASSERT_TRUE(Listener.Start());
  Log.Clear();
  TClient Client = Connect(Port);
  ASSERT_TRUE(Client.Socket.Valid());
  ASSERT_TRUE(SeesTheClose(Client));
  char Byte;
  // A plain close would make recv return 0; -1 with ECONNRESET shows that the connection was
  // reset.
  EXPECT_EQ(::recv(Client.Socket.Get(), &Byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  ASSERT_TRUE(WaitUntil([&] { return !Log.Entries().empty(); }));
  EXPECT_EQ(
      Log.Entries(),
      (TLogEntries{{lsInformational, "[HTTP] Incoming connection from 127.0.0.1 (127.0.0.1) to 127.0.0.1:" +
                                         std::to_string(Port) + " was dropped"}}));
}

// Moves a manual clock through the windows, so the length of DropLogWindowMs costs no real
// waiting.
TEST_F(ListenerThreadTest, AFloodOfRefusedConnectionsIsSummedUpPerWindow)
{
  // Declared before the listener and so destroyed after it, as the loop goes on asking this clock
  // until it ends.
  TManualClock Clock(1000);
  TTestListener Listener(Records, "HTTP", false, true);
  Listener.SetDropLogClock(Clock);
  Listener.Spawn = [](int) { return nullptr; };
  const uint16_t Port = LocalPortOf(BindLoopback(Listener));
  ASSERT_TRUE(Listener.Start());
  Log.Clear();
  const std::string Dropped =
      "[HTTP] Incoming connection from 127.0.0.1 (127.0.0.1) to 127.0.0.1:" + std::to_string(Port) +
      " was dropped";
  // Goes one connection at a time and waits for each close, so the refusals of a step are not left
  // queued when the clock moves on.
  auto Refuse = [&](int Count)
  {
    for (int I = 0; I < Count; ++I)
    {
      TClient Client = Connect(Port);
      ASSERT_TRUE(SeesTheClose(Client));
    }
  };
  struct TStep
  {
    int Refused;       // connections refused in this step
    int64_t AdvanceMs; // then the clock moves on
    TLogEntries Expected;
  };
  // Of the first 20 refusals one is named and 19 are counted. The clock then stands 1 ms before
  // the end of the window, so the next refusal makes the count 20. After that last millisecond the
  // third step gets the summary of 20 and a new named line, and nothing is left to sum up when
  // that window ends.
  const TStep Steps[] = {
      // The first of a window is named, the rest only counted.
      {20, TListenerThread::DropLogWindowMs - 1, {{lsInformational, Dropped}}},
      // Still the same window.
      {1, 1, {}},
      // The window is over: its count, then the next window's first.
      {1,
       0,
       {{lsInformational, "[HTTP] 20 further incoming connections were dropped"},
        {lsInformational, Dropped}}},
      // A window without further drops ends without a summary.
      {0, TListenerThread::DropLogWindowMs, {}},
  };
  for (const TStep& Step : Steps)
  {
    Refuse(Step.Refused);
    // A line may follow the client's reset by a moment.
    WaitUntil([&] { return Log.Entries().size() >= Step.Expected.size(); });
    EXPECT_EQ(Log.Entries(), Step.Expected) << Step.Refused;
    Log.Clear();
    Clock.Advance(Step.AdvanceMs);
  }
  // Drops counted when the listener ends are still reported.
  Refuse(1);
  // The named line must have arrived before the log is cleared, or it could turn up among the
  // lines expected from the shutdown below.
  ASSERT_TRUE(WaitUntil([&] { return !Log.Entries().empty(); }));
  Log.Clear();
  Refuse(3);
  Listener.Terminate();
  Listener.WaitFor();
  EXPECT_EQ(Log.Entries(),
            (TLogEntries{{lsInformational, "[HTTP] 3 further incoming connections were dropped"}}));
}

// LocalPort, descriptor and socket survive a pause; only the client threads go and accepting
// stops.
TEST_F(ListenerThreadTest, PauseWaitsForEveryClientAndResumeTakesTheQueuedConnections)
{
  TTestListener Listener(Records, "HTTP", false, true);
  std::vector<TClient> Clients;
  const uint16_t Port = StartWithClients(Listener, Clients, 2);

  Listener.Pause();
  // Read once, without polling: a Pause that returned too early would fail here.
  EXPECT_EQ(Records.Ended, 2) << "Pause returns once every client thread has ended";
  EXPECT_EQ(Listener.GetClientThreadCount(), 0);

  TClient C = Connect(Port);
  ASSERT_TRUE(C.Socket.Valid()) << "the listening socket stays open; the kernel queues the connection";
  // Set before Resume, so that a connection taken afterwards is sure to be recorded with
  // AfterResume true. One accepted during the pause would carry false.
  Records.Resumed = true;
  Listener.Resume();
  ASSERT_TRUE(WaitUntil([&] { return Records.Started == 3; }));
  const auto Spawns = Records.SpawnList();
  ASSERT_EQ(Spawns.size(), 3u);
  EXPECT_TRUE(Spawns[2].AfterResume);
}

TEST_F(ListenerThreadTest, ShutdownOfAListenerThatNeverRanOnlyClosesItsSockets)
{
  TTestListener Listener(Records, "VPN", false, true);
  const uint16_t Port = LocalPortOf(BindLoopback(Listener));
  Listener.Shutdown(true);
  // ECONNREFUSED on loopback means that nothing listens on the port any more, so this shows that
  // the socket was really closed.
  EXPECT_EQ(Connect(Port).Error, ECONNREFUSED);
  EXPECT_FALSE(Listener.Started());
}

TEST_F(ListenerThreadTest, ShutdownEndsTheClientsAndClosesTheSockets)
{
  TTestListener Listener(Records, "VPN", false, true);
  std::vector<TClient> Clients;
  const uint16_t Port = StartWithClients(Listener, Clients, 1);
  Listener.Shutdown(true);
  // Also read without polling: Shutdown(true) must not return before the client thread has ended.
  EXPECT_EQ(Records.Ended, 1);
  EXPECT_EQ(Listener.GetClientThreadCount(), 0);
  EXPECT_EQ(Connect(Port).Error, ECONNREFUSED);
  EXPECT_FALSE(Listener.Finished()) << "the loop runs on until terminated";

  // Listening again after a shutdown works as before.
  const uint16_t Again = LocalPortOf(BindLoopback(Listener));
  // The loop is already running, so this socket has to be taken up by it without another Start.
  // Started goes on from 1, hence the 2 below.
  TClient B = Connect(Again);
  EXPECT_TRUE(WaitUntil([&] { return Records.Started == 2; }));
}

// Stands for a request type the listener has no handling for.
class TOtherRequest : public TListenerThreadRequest
{
public:
  explicit TOtherRequest(bool Synchronous) : TListenerThreadRequest(Synchronous) {}
};

TEST_F(ListenerThreadTest, AnUnknownRequestKindIsRefusedButCompleted)
{
  TTestListener Listener(Records, "CLI", false, false);
  TOtherRequest Direct(true);
  EXPECT_FALSE(Listener.ProcessRequest(&Direct));
  // A wait of 0 only looks at the event. Even a refused request has to signal it, or whoever
  // posted the request would wait forever.
  EXPECT_EQ(Direct.CompletionEvent()->WaitFor(0), wrSignaled);

  // A subclass of a known kind is not that kind.
  class TDerivedShutdown : public TShutdownRequest
  {
  };
  // Requests must be matched by their exact type; a dynamic_cast to TShutdownRequest would accept
  // this one.
  TDerivedShutdown Derived;
  EXPECT_FALSE(Listener.ProcessRequest(&Derived));

  ASSERT_TRUE(Listener.Start());
  TOtherRequest Posted(true);
  Listener.PostRequest(&Posted);
  // Posted lives on the stack, so the test may not leave this scope until the listener is done
  // with it. The refusal arrives as the result -1.
  EXPECT_TRUE(Posted.WaitForCompletion());
  EXPECT_EQ(Posted.Result, -1);
  Listener.PostRequest(new TOtherRequest(false)); // freed by the listener
  Listener.Shutdown(true);
}

// shutdown() disturbs the socket but leaves its descriptor open, so the number still belongs to
// the listener. The comparison of the whole log allows exactly one error line.
TEST_F(ListenerThreadTest, AListeningSocketThatFailsIsDroppedForGood)
{
  TTestListener Listener(Records, "VPN", false, true);
  const int Descriptor = BindLoopback(Listener);
  ASSERT_TRUE(Listener.Start());
  Log.Clear();
  ::shutdown(Descriptor, SHUT_RDWR); // the listening socket hangs up
  ASSERT_TRUE(WaitUntil([&] { return !Log.Entries().empty(); }));
  EXPECT_EQ(Log.Entries(), (TLogEntries{{lsError, "[VPN] Listener has closed after Error"}}));
}

TEST_F(ListenerThreadTest, ASpawnThatRaisesIsLoggedAndTheLoopGoesOn)
{
  TTestListener Listener(Records, "CLI", false, false);
  bool Raise = true;
  Listener.Spawn = [&](int Descriptor) -> std::unique_ptr<TVThread>
  {
    // exchange returns true on the first call only, so the first connection raises and the second
    // gets a normal client thread. The hook closes the descriptor itself before it throws.
    if (std::exchange(Raise, false))
    {
      ::close(Descriptor);
      throw std::runtime_error("no client today");
    }
    return std::make_unique<TTestClient>(Descriptor, Records);
  };
  const uint16_t Port = LocalPortOf(BindLoopback(Listener));
  ASSERT_TRUE(Listener.Start());
  Log.Clear();
  TClient A = Connect(Port);
  ASSERT_TRUE(WaitUntil([&] { return !Log.Entries().empty(); }));
  EXPECT_EQ(
      Log.Entries(),
      (TLogEntries{{lsError, "CLI.SpawnClientThread caused exception in TListenerThread.AcceptConnection"}}));
  TClient B = Connect(Port);
  EXPECT_TRUE(WaitUntil([&] { return Records.Started == 1; }));
  B.Socket.Reset();
  // This listener has no tracker, so the test itself waits for the client thread, which still uses
  // Records.
  EXPECT_TRUE(WaitUntil([&] { return Records.Ended == 1; }));
}

// There is no Resume in between: Terminate alone has to wake the paused loop, otherwise WaitFor
// would never return.
TEST_F(ListenerThreadTest, TerminateEndsEvenAPausedListener)
{
  TTestListener Listener(Records, "HTTP", false, true);
  BindLoopback(Listener);
  ASSERT_TRUE(Listener.Start());
  Listener.Pause();
  Listener.Terminate();
  Listener.WaitFor();
  EXPECT_TRUE(Listener.Finished());
}

// With the loop gone nobody would pick up a posted request, so bind, pause and shutdown have to
// finish on the calling thread.
TEST_F(ListenerThreadTest, RequestsAfterTheLoopEndedAreCarriedOutByThePoster)
{
  TTestListener Listener(Records, "CLI", false, true);
  ASSERT_TRUE(Listener.Start());
  Listener.Terminate();
  Listener.WaitFor();
  const uint16_t Port = LocalPortOf(BindLoopback(Listener));
  EXPECT_NE(Port, 0);
  Listener.Pause(); // does not block: nothing runs that could resume
  Listener.Shutdown(true);
  EXPECT_EQ(Connect(Port).Error, ECONNREFUSED);
}

TEST_F(ListenerThreadTest, DestroyingTheListenerEndsItsClients)
{
  {
    TTestListener Listener(Records, "VPN", false, true);
    std::vector<TClient> Clients;
    StartWithClients(Listener, Clients, 2);
  }
  // Clients is destroyed first and closes its sockets, then the listener goes. Its destructor must
  // not return before both client threads are gone, as the count is read once, right after the
  // block.
  EXPECT_EQ(Records.Ended, 2);
}

// A resolver whose cache the test fills itself; it never opens a socket.
class TCacheOnlyResolver : public TDNSResolverThread
{
public:
  TCacheOnlyResolver() : TDNSResolverThread("") {}
  using TDNSResolverThread::HandleDatagram;
};

TEST_F(ListenerThreadTest, PeerNamesComeFromAnswersAlreadyCached)
{
  // Declared before the listener, which keeps a pointer to it, and therefore destroyed after it.
  TCacheOnlyResolver Resolver;
  TTestListener Listener(Records, "SSH Forward", true, true, &Resolver, true);
  std::vector<TClient> Clients;
  const uint16_t Port = StartWithClients(Listener, Clients, 1);
  const std::string To = " to 127.0.0.1:" + std::to_string(Port);
  EXPECT_TRUE(Log.Contains("[SSH Forward] Incoming connection from 127.0.0.1" + To))
      << "the first connection is logged without a name";

  // The question the listener asked; answer it as the nameserver would.
  const int32_t Id = Resolver.Query("127.0.0.1", DNSTypePTR, 10, 180, "", false);
  // The reply must carry the id of the query and repeat its question: a PTR lookup uses the
  // address with its bytes reversed, under in-addr.arpa. The answer's owner name is a pointer back
  // to the name in the question.
  Resolver.HandleDatagram(
      test::TDNSMessage(static_cast<uint16_t>(Id))
          .Question("1.0.0.127.in-addr.arpa", DNSTypePTR)
          .Answer(test::Pointer(test::QuestionOffset), DNSTypePTR, test::WireName("peer.test"))
          .Bytes());
  ASSERT_TRUE(Resolver.IsAnswered(Id));

  // Same peer as before, but now the name is in the cache, so both the log line and the spawn call
  // get it.
  Clients.push_back(Connect(Port));
  ASSERT_TRUE(WaitUntil([&] { return Records.Started == 2; }));
  EXPECT_TRUE(Log.Contains("[SSH Forward] Incoming connection from 127.0.0.1 (peer.test)" + To));
  EXPECT_EQ(Records.SpawnList()[1].PeerName, "peer.test");
}

} // namespace
} // namespace corvalin
