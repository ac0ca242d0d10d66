/*
 * Runs the TCP sockets, the poll helpers and the TCP state queries against real loopback
 * connections. Most tests start from a connected pair: a listener on a kernel-picked port, a
 * client that connects to it, and the server end accepted from its queue. Results are checked
 * through the socket objects and often also by direct system calls on the descriptor, so that
 * object state and kernel state are compared. A shutdown function defined here takes the place of
 * the C library's and counts the calls on one watched descriptor through two global atomics, so
 * only one counter may be in use at a time.
 */
#include "foundation/easypolls.h"
#include "foundation/tcpinfo.h"
#include "foundation/tcpsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace corvalin
{

// Counts the shutdown calls on one descriptor, so the tests can tell a
// direction that was shut once from one shut twice (the kernel accepts both).
namespace
{
// -1 is no open descriptor, so calls on real sockets go uncounted until a counter is set up.
std::atomic<int> WatchedDescriptor{-1};
std::atomic<int> ShutdownCalls{0};
} // namespace

// Defined in the test program itself, this symbol is found before the C library's, so the socket
// code's calls land here too. The signature has to match the one in sys/socket.h.
extern "C" int shutdown(int Descriptor, int How) noexcept
{
  if (Descriptor == WatchedDescriptor.load())
    ShutdownCalls++;
  // The raw system call does the real work; calling shutdown() here would recurse without end.
  return static_cast<int>(syscall(SYS_shutdown, Descriptor, How));
}

namespace
{

// Counts from its construction to its destruction. The state is global, so two of these alive at
// once would disturb each other.
class TShutdownCounter
{
public:
  explicit TShutdownCounter(int Descriptor)
  {
    // Zeroed before the watch begins, so a count left by an earlier counter is not carried over.
    ShutdownCalls = 0;
    WatchedDescriptor = Descriptor;
  }
  // The kernel reuses descriptor numbers. Ending the watch keeps a later socket with the same
  // number from being counted.
  ~TShutdownCounter() { WatchedDescriptor = -1; }
  int Calls() const { return ShutdownCalls.load(); }
};

// Chooses the family explicitly, because a TBasicTCPSocket given no descriptor opens an IPv4
// socket of its own.
int NewSocket(int Family)
{
  return ::socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// A listener on the loopback address of one family, on a port the kernel picks.
class TLoopback
{
public:
  // Binds, listens, then asks the kernel for the port. The order matters: with port 0 the number
  // is known only after the bind.
  explicit TLoopback(int Family = AF_INET, int Backlog = 16) : FFamily(Family), Listener(NewSocket(Family))
  {
    EXPECT_TRUE(Listener.SetReuseAddr());
    if (Family == AF_INET)
    {
      EXPECT_TRUE(Listener.BindIPv4(htonl(INADDR_LOOPBACK), 0));
    }
    else
      EXPECT_TRUE(Listener.BindIPv6(Loopback6(), 0));
    EXPECT_TRUE(Listener.Listen(Backlog));
    // Large enough for the address of either family; the cast below picks the matching layout.
    sockaddr_storage A{};
    socklen_t L = sizeof A;
    getsockname(Listener.Handle(), reinterpret_cast<sockaddr*>(&A), &L);
    Port = Family == AF_INET ? reinterpret_cast<sockaddr_in&>(A).sin_port
                             : reinterpret_cast<sockaddr_in6&>(A).sin6_port;
  }

  // The address ::1, which is fifteen zero bytes followed by a one.
  static TIPv4orV6Address Loopback6()
  {
    TIPv4orV6Address A{};
    A.Bytes[15] = 1;
    return A;
  }

  bool Connect(TBasicTCPSocket& Client) const
  {
    return FFamily == AF_INET ? Client.ConnectIPv4(htonl(INADDR_LOOPBACK), Port)
                              : Client.ConnectIPv6(Loopback6(), Port);
  }

  bool ConnectWithTimeout(TBasicTCPSocket& Client, int32_t TimeoutMs) const
  {
    return FFamily == AF_INET ? Client.ConnectIPv4WithTimeout(htonl(INADDR_LOOPBACK), Port, TimeoutMs)
                              : Client.ConnectIPv6WithTimeout(Loopback6(), Port, TimeoutMs);
  }

  std::unique_ptr<TTCPSocket> NewClient() const { return std::make_unique<TTCPSocket>(NewSocket(FFamily)); }

  // Uses accept4 directly because Listener.Accept() hands out a TBasicTCPSocket, while the
  // buffered reads need a TTCPSocket. The 64 is the read buffer size that a later test
  // deliberately exceeds. Waits if no connection is queued and the listener is blocking.
  std::unique_ptr<TTCPSocket> AcceptTCP()
  {
    int S = ::accept4(Listener.Handle(), nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GT(S, 0);
    return std::make_unique<TTCPSocket>(S, 64);
  }

  int FFamily;
  TBasicTCPSocket Listener;
  // Kept in network byte order, as getsockname gives it and as the connect calls take it.
  uint16_t Port = 0;
};

// A connected pair on IPv4 loopback.
struct TPair
{
  // Declared first and so destroyed last. The listener stays open, which lets a test make a second
  // connection through it.
  TLoopback Net;
  std::unique_ptr<TTCPSocket> Client;
  std::unique_ptr<TTCPSocket> Server;

  // Connecting before accepting works in one thread: the kernel completes the handshake into the
  // listener's queue, so the blocking connect does not need the accept.
  explicit TPair(int Family = AF_INET) : Net(Family)
  {
    Client = Net.NewClient();
    EXPECT_TRUE(Net.Connect(*Client));
    Server = Net.AcceptTCP();
  }
};

// Repeats because a send may take only part of the data. A result of 0, which a non-blocking
// socket gives when it would block, counts as a failure here, so use it on blocking sockets. A
// failed ASSERT leaves only this helper, not the calling test.
void SendAll(TBasicTCPSocket& S, const std::string& Data)
{
  size_t Done = 0;
  while (Done < Data.size())
  {
    int32_t N = S.Send(Data.data() + Done, static_cast<int32_t>(Data.size() - Done));
    ASSERT_GT(N, 0);
    Done += static_cast<size_t>(N);
  }
}

// Repeats the alphabet, so bytes lost or shifted show up in a comparison: with 'a' first, index 25
// is 'z', index 26 is 'a' again and index 60 is 'i' (60 % 26 = 8).
std::string Pattern(size_t Length, char First = 'a')
{
  std::string S(Length, ' ');
  for (size_t I = 0; I < Length; I++)
    S[I] = static_cast<char>(First + I % 26);
  return S;
}

// Gives -1 when the option cannot be read, since V then keeps its first value.
int SocketIntOption(int S, int Level, int Option)
{
  int V = -1;
  socklen_t L = sizeof V;
  getsockopt(S, Level, Option, &V, &L);
  return V;
}

// The descriptor must be open: a failed fcntl gives -1, which has the O_NONBLOCK bit set as well.
bool DescriptorIsNonBlocking(int S)
{
  return (fcntl(S, F_GETFL) & O_NONBLOCK) != 0;
}

TEST(BasicTCPSocket, CreationWithoutDescriptorOpensIPv4Socket)
{
  // Both 0 and -1 stand for "no descriptor", so 0 is never taken as a socket to adopt.
  for (int Descriptor : {0, -1})
  {
    TBasicTCPSocket S(Descriptor);
    ASSERT_GT(S.Handle(), 0);
    EXPECT_EQ(SocketIntOption(S.Handle(), SOL_SOCKET, SO_DOMAIN), AF_INET);
    EXPECT_EQ(SocketIntOption(S.Handle(), SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(SocketIntOption(S.Handle(), SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
    EXPECT_TRUE(S.IsValid());
    EXPECT_TRUE(S.IsBlocking());
    EXPECT_EQ(S.Flags(), 0x4000);
    EXPECT_EQ(S.LastError(), 0);
    EXPECT_TRUE(fcntl(S.Handle(), F_GETFD) & FD_CLOEXEC);
  }
}

// After Close the handle is 0 and calls fail with their own error values: -1, false or a null
// pointer.
TEST(BasicTCPSocket, ClosedSocketIsInvalid)
{
  TBasicTCPSocket S;
  S.Close();
  EXPECT_EQ(S.Handle(), 0);
  EXPECT_FALSE(S.IsValid());
  char B[4];
  EXPECT_EQ(S.Recv(B, 4), -1);
  EXPECT_EQ(S.LastError(), ENOTCONN);
  EXPECT_FALSE(S.HasError()); // no descriptor held
  EXPECT_FALSE(S.ConnectIPv4(htonl(INADDR_LOOPBACK), htons(9)));
  EXPECT_FALSE(S.SetSendTimeout(100));
  EXPECT_EQ(S.Accept(), nullptr);
  EXPECT_EQ(S.GetSocketError(), -1);
}

// The parameter is the address family; each TEST_P below runs once for IPv4 and once for IPv6.
class TFamilyTest : public ::testing::TestWithParam<int>
{
};

TEST_P(TFamilyTest, EchoAndEndOfStream)
{
  TLoopback Net(GetParam());
  auto Client = Net.NewClient();
  ASSERT_TRUE(Net.Connect(*Client));
  std::unique_ptr<TBasicTCPSocket> Server = Net.Listener.Accept();
  ASSERT_NE(Server, nullptr);
  EXPECT_TRUE(Server->IsValid());

  EXPECT_EQ(Client->SendString("hello"), 5);
  char B[16] = {};
  EXPECT_EQ(Server->RecvWithTimeout(B, sizeof B, 5000), 5);
  EXPECT_EQ(std::string(B, 5), "hello");
  EXPECT_EQ(Client->SendString(""), 0);

  Client->Close();
  EXPECT_EQ(WaitForFd(Server->Handle(), 5000, false), WaitReady);
  // 0 on a blocking socket is the end of the stream. It shuts only the read direction, so the
  // socket stays valid and could still send.
  EXPECT_EQ(Server->Recv(B, sizeof B), 0);
  EXPECT_TRUE(Server->IsReadShut());
  EXPECT_FALSE(Server->CanRead());
  EXPECT_TRUE(Server->IsValid());
  // The kernel would answer 0 again; the -1 comes from the socket object, which knows that reading
  // is over. 107 is ENOTCONN on Linux.
  EXPECT_EQ(Server->Recv(B, sizeof B), -1);
  EXPECT_EQ(Server->LastError(), 107);
}

// Checks the mode on the object and on the descriptor, since a connect that left O_NONBLOCK set
// would change how every later call behaves.
TEST_P(TFamilyTest, ConnectWithTimeoutSucceedsAndStaysBlocking)
{
  TLoopback Net(GetParam());
  auto Client = Net.NewClient();
  ASSERT_TRUE(Net.ConnectWithTimeout(*Client, 5000));
  EXPECT_TRUE(Client->IsBlocking());
  EXPECT_FALSE(DescriptorIsNonBlocking(Client->Handle()));
  EXPECT_FALSE(Client->IsConnectPending());
  EXPECT_EQ(Client->GetSocketError(), 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TFamilyTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& Info)
                         { return Info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST(BasicTCPSocket, ConnectWithTimeoutToSilentPeerRestoresBlocking)
{
  // A listener whose accept queue is full drops further SYNs: the connect
  // neither completes nor fails.
  TLoopback Net(AF_INET, 0);
  // Holds the clients for the whole test; closing them would give up their connection attempts and
  // their hold on the queue.
  std::vector<std::unique_ptr<TTCPSocket>> Fillers;
  // On Linux a backlog of 0 still queues one connection, so three attempts are enough to fill it.
  // They are non-blocking because those that find no room would otherwise hang in connect.
  for (int I = 0; I < 3; I++)
  {
    Fillers.push_back(Net.NewClient());
    Fillers.back()->SetNonBlocking();
    Net.Connect(*Fillers.back());
  }
  auto Client = Net.NewClient();
  // After 200 ms the call gives up, but the attempt is still under way in the kernel: the socket
  // reports a pending connect and is blocking again.
  EXPECT_FALSE(Net.ConnectWithTimeout(*Client, 200));
  EXPECT_TRUE(Client->IsBlocking());
  EXPECT_FALSE(DescriptorIsNonBlocking(Client->Handle()));
  EXPECT_TRUE(Client->IsConnectPending());
  EXPECT_EQ(Client->Flags(), 0x4000);

  // A non-blocking socket stays non-blocking.
  auto Other = Net.NewClient();
  Other->SetNonBlocking();
  EXPECT_FALSE(Net.ConnectWithTimeout(*Other, 50));
  EXPECT_TRUE(DescriptorIsNonBlocking(Other->Handle()));
}

TEST(BasicTCPSocket, ConnectFailuresAreRecorded)
{
  // A bound socket that does not listen: connects are refused.
  TBasicTCPSocket Closed;
  // Staying bound keeps the port taken, so nothing else can start listening there during the test.
  ASSERT_TRUE(Closed.BindIPv4(htonl(INADDR_LOOPBACK), 0));
  sockaddr_in A{};
  socklen_t L = sizeof A;
  getsockname(Closed.Handle(), reinterpret_cast<sockaddr*>(&A), &L);

  TBasicTCPSocket Blocking;
  EXPECT_FALSE(Blocking.ConnectIPv4(htonl(INADDR_LOOPBACK), A.sin_port));
  EXPECT_EQ(Blocking.LastError(), ECONNREFUSED);
  EXPECT_TRUE(Blocking.HasError());
  EXPECT_FALSE(Blocking.IsValid());

  TBasicTCPSocket Timed;
  EXPECT_FALSE(Timed.ConnectIPv4WithTimeout(htonl(INADDR_LOOPBACK), A.sin_port, 5000));
  // The blocking mode has to come back after a refused connect too, not only after success or a
  // timeout.
  EXPECT_FALSE(DescriptorIsNonBlocking(Timed.Handle()));
  EXPECT_TRUE(Timed.IsBlocking());

  // Binding to a port in use.
  TBasicTCPSocket Second;
  EXPECT_FALSE(Second.BindIPv4(htonl(INADDR_LOOPBACK), A.sin_port));
  EXPECT_EQ(Second.LastError(), EADDRINUSE);
  // Linux would let an unbound socket listen on a port of its own choice, so this refusal comes
  // from the object after the failed bind.
  EXPECT_FALSE(Second.Listen(5));
}

TEST(BasicTCPSocket, SendAfterWriteShutdownDoesNotReachTheKernel)
{
  TPair P;
  P.Client->Shutdown(2);
  EXPECT_FALSE(P.Client->CanWrite());
  EXPECT_TRUE(P.Client->CanRead());
  // ENOTCONN, not the EPIPE the kernel would answer.
  EXPECT_EQ(P.Client->Send("x", 1), -1);
  EXPECT_EQ(P.Client->LastError(), 107);
}

TEST(BasicTCPSocket, EachDirectionIsShutOnce)
{
  // Mode 1 shuts reading, 2 writing and 3 both; other values do nothing. A call reaches the kernel
  // only if a direction is still open: {1, 2, 3} makes two calls because nothing is left for the
  // 3, while {3, 1, 2, 3} makes one.
  struct
  {
    std::vector<int32_t> Modes;
    int Calls;
    bool ReadShut, WriteShut;
  } Cases[] = {
      {{1, 1}, 1, true, false},      {{2, 2}, 1, false, true}, {{1, 2, 3}, 2, true, true},
      {{3, 1, 2, 3}, 1, true, true}, {{1, 3}, 2, true, true},  {{0, 4, -1}, 0, false, false},
  };
  for (const auto& C : Cases)
  {
    TPair P;
    TShutdownCounter Counter(P.Client->Handle());
    for (int32_t Mode : C.Modes)
      P.Client->Shutdown(Mode);
    EXPECT_EQ(Counter.Calls(), C.Calls) << C.Modes.size();
    EXPECT_EQ(P.Client->IsReadShut(), C.ReadShut);
    EXPECT_EQ(P.Client->IsWriteShut(), C.WriteShut);
  }

  TBasicTCPSocket Invalid;
  Invalid.Close();
  Invalid.Shutdown(3);
  EXPECT_FALSE(Invalid.IsReadShut());
}

TEST(BasicTCPSocket, CloseShutsDownUnlessLingerZero)
{
  TPair P;
  {
    // The scope ends the watch before the next pair opens, which may be given the descriptor
    // number just closed.
    TShutdownCounter Counter(P.Server->Handle());
    P.Server->Close();
    EXPECT_EQ(Counter.Calls(), 1);
  }
  TPair Q;
  // With a linger time of zero, close drops the connection with a reset. A shutdown beforehand
  // would announce an orderly end first, so Close has to leave it out.
  ASSERT_TRUE(Q.Client->SetLingerZero());
  EXPECT_TRUE(Q.Client->IsLingerZero());
  {
    TShutdownCounter Counter(Q.Client->Handle());
    Q.Client->Close();
    EXPECT_EQ(Counter.Calls(), 0);
  }
  // The peer sees a reset, not an orderly end.
  EXPECT_EQ(WaitForFd(Q.Server->Handle(), 5000, false), WaitReady);
  char B[4];
  EXPECT_EQ(Q.Server->Recv(B, 4), -1);
  EXPECT_EQ(Q.Server->LastError(), ECONNRESET);
}

TEST(BasicTCPSocket, NonBlockingModeAndFlags)
{
  TPair P;
  P.Server->SetNonBlocking();
  EXPECT_FALSE(P.Server->IsBlocking());
  // Non-blocking mode adds 0x40 to the 0x4000 of a new socket; SetBlocking takes it away again.
  EXPECT_EQ(P.Server->Flags(), 0x4040);
  EXPECT_TRUE(DescriptorIsNonBlocking(P.Server->Handle()));
  char B[8];
  EXPECT_EQ(P.Server->Recv(B, 8), 0); // would block
  // Recv gives 0 both for "would block" and for the end of the stream. CanRead tells them apart:
  // it stays true here and turns false at the end.
  EXPECT_TRUE(P.Server->CanRead());
  EXPECT_EQ(P.Server->LastError(), 0);
  P.Server->SetBlocking();
  EXPECT_TRUE(P.Server->IsBlocking());
  EXPECT_EQ(P.Server->Flags(), 0x4000);
  EXPECT_FALSE(DescriptorIsNonBlocking(P.Server->Handle()));
}

TEST(BasicTCPSocket, SendAndReceiveTimeouts)
{
  TPair P;
  char B[8];
  EXPECT_EQ(P.Server->RecvWithTimeout(B, 8, 20), 0);
  EXPECT_TRUE(P.Server->CanRead());

  // Fill the send path until it would block, then a timed send gives 0.
  P.Client->SetNonBlocking();
  std::string Chunk(65536, 'x');
  // Ends because the server never reads: once the buffers on both sides are full, Send gives 0.
  while (P.Client->Send(Chunk.data(), static_cast<int32_t>(Chunk.size())) > 0)
  {
  }
  EXPECT_EQ(P.Client->LastError(), 0);
  EXPECT_EQ(P.Client->SendWithTimeout(Chunk.data(), 100, 20), 0);

  P.Client->Shutdown(2);
  // A timeout gives 0, but a direction already shut gives -1.
  EXPECT_EQ(P.Client->SendWithTimeout(Chunk.data(), 100, 20), -1);
  EXPECT_EQ(P.Client->LastError(), ENOTCONN);
  P.Server->Shutdown(1);
  EXPECT_EQ(P.Server->RecvWithTimeout(B, 8, 20), -1);
  EXPECT_EQ(P.Server->LastError(), ENOTCONN);
}

TEST(BasicTCPSocket, AcceptFailureLeavesTheListenerUsable)
{
  TLoopback Net;
  // Non-blocking, so that Accept on an empty queue returns null instead of waiting for a client.
  Net.Listener.SetNonBlocking();
  EXPECT_EQ(Net.Listener.Accept(), nullptr);
  EXPECT_TRUE(Net.Listener.IsValid());
  auto Client = Net.NewClient();
  ASSERT_TRUE(Net.Connect(*Client));
  ASSERT_EQ(WaitForFd(Net.Listener.Handle(), 5000, false), WaitReady);
  auto Server = Net.Listener.Accept();
  ASSERT_NE(Server, nullptr);
  // On Linux an accepted socket does not inherit the listener's non-blocking mode.
  EXPECT_TRUE(Server->IsBlocking());
}

TEST(BasicTCPSocket, SocketOptions)
{
  TPair P;
  TTCPSocket& S = *P.Client;
  int H = S.Handle();
  EXPECT_TRUE(S.SetNoDelay(true));
  EXPECT_EQ(SocketIntOption(H, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_TRUE(S.SetNoDelay(false));
  EXPECT_EQ(SocketIntOption(H, IPPROTO_TCP, TCP_NODELAY), 0);

  EXPECT_TRUE(S.SetKeepAlive());
  EXPECT_EQ(SocketIntOption(H, SOL_SOCKET, SO_KEEPALIVE), 1);
  // Probing starts after 10 idle seconds, then three probes go out 10 seconds apart, so a silent
  // peer is given up after about 40 seconds.
  EXPECT_EQ(SocketIntOption(H, IPPROTO_TCP, TCP_KEEPIDLE), 10);
  EXPECT_EQ(SocketIntOption(H, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(SocketIntOption(H, IPPROTO_TCP, TCP_KEEPCNT), 3);

  EXPECT_TRUE(S.SetSynCount(2));
  EXPECT_EQ(SocketIntOption(H, IPPROTO_TCP, TCP_SYNCNT), 2);

  EXPECT_TRUE(S.SetSendTimeout(1500));
  EXPECT_TRUE(S.SetRecvTimeout(3000));
  timeval T{};
  socklen_t L = sizeof T;
  getsockopt(H, SOL_SOCKET, SO_SNDTIMEO, &T, &L);
  // 1500 ms has to be split into 1 second and 500000 microseconds. The tolerance of 10000
  // microseconds is one tick of a 100 Hz kernel.
  EXPECT_EQ(T.tv_sec, 1);
  EXPECT_NEAR(T.tv_usec, 500000, 10000);
  getsockopt(H, SOL_SOCKET, SO_RCVTIMEO, &T, &L);
  EXPECT_EQ(T.tv_sec, 3);
  EXPECT_LT(T.tv_usec, 10000); // the kernel keeps it in ticks

  EXPECT_TRUE(S.BindToDevice("lo"));
  EXPECT_FALSE(S.BindToDevice("nosuchif0"));
  EXPECT_TRUE(S.IsValid()); // a refused option records nothing
}

TEST(BasicTCPSocket, CongestionControl)
{
  TPair P;
  // Passes only where the running kernel offers both algorithms to this user. The name is read
  // back from the kernel, not from the object.
  for (const char* Name : {"cubic", "reno"})
  {
    EXPECT_TRUE(P.Client->SetCongestionControl(Name)) << Name;
    char Got[16] = {};
    socklen_t L = sizeof Got;
    ASSERT_EQ(getsockopt(P.Client->Handle(), IPPROTO_TCP, TCP_CONGESTION, Got, &L), 0);
    EXPECT_STREQ(Got, Name);
  }
  EXPECT_FALSE(P.Client->SetCongestionControl("nosuchalgorithm"));
  EXPECT_FALSE(P.Client->SetCongestionControl(""));
  EXPECT_TRUE(P.Client->IsValid());
}

TEST(BasicTCPSocket, SendBufferForceNeedsAWritableSocket)
{
  TPair P;
  // Linux asks for the CAP_NET_ADMIN capability to force the buffer size; the test takes effective
  // user 0 as having it.
  bool Privileged = geteuid() == 0;
  EXPECT_EQ(P.Client->SetSendBufferForce(1 << 20), Privileged);
  if (Privileged)
  {
    // The kernel doubles the requested size for its own bookkeeping, hence "at least".
    EXPECT_GE(SocketIntOption(P.Client->Handle(), SOL_SOCKET, SO_SNDBUF), 1 << 20);
  }
  P.Client->Shutdown(2);
  EXPECT_FALSE(P.Client->SetSendBufferForce(1 << 20));
}

TEST(BasicTCPSocket, RecordedErrorMakesTheSocketInvalidUntilCleared)
{
  TPair P;
  P.Client->Shutdown(2);
  // Sending after the write shutdown records an error without touching the connection, which is
  // what the rest of the test needs.
  P.Client->Send("x", 1);
  EXPECT_TRUE(P.Client->HasError());
  EXPECT_FALSE(P.Client->IsValid());
  EXPECT_FALSE(P.Client->SetNoDelay(true));
  EXPECT_FALSE(P.Client->SetLingerZero());
  // Asks the kernel for the socket's error and replaces the recorded one with the answer, 0 here,
  // which makes the socket valid again.
  EXPECT_EQ(P.Client->GetSocketError(), 0); // the connection itself is fine
  EXPECT_FALSE(P.Client->HasError());
  EXPECT_TRUE(P.Client->IsValid());
}

TEST(TTCPSocket, UnreadBytesComeFirstAndAlone)
{
  TPair P;
  SendAll(*P.Client, "socket");
  // The socket data must have arrived before the reads. Only then does the short result of 2 below
  // show that Recv does not mix pushed-back and socket bytes.
  ASSERT_EQ(WaitForFd(P.Server->Handle(), 5000, false), WaitReady);
  P.Server->Unread("12345", 5);
  // A null pointer or a length of zero adds nothing, so the count stays at 5.
  P.Server->Unread(nullptr, 3);
  P.Server->Unread("zz", 0);
  EXPECT_EQ(P.Server->PushBackCount(), 5);
  char B[16] = {};
  EXPECT_EQ(P.Server->Recv(B, 3), 3);
  EXPECT_EQ(std::string(B, 3), "123");
  EXPECT_EQ(P.Server->Recv(B, 10), 2); // socket data waits for the next call
  EXPECT_EQ(std::string(B, 2), "45");
  EXPECT_EQ(P.Server->Recv(B, 10), 6);
  EXPECT_EQ(std::string(B, 6), "socket");
}

TEST(TTCPSocket, ReadExactKeepsPartialDataAcrossTimeouts)
{
  TPair P;
  std::string Data = Pattern(150);
  SendAll(*P.Client, Data.substr(0, 60));
  char B[100];
  // Only 60 of the 100 bytes come within 200 ms. The result is 0, not 60, and the 60 stay in the
  // read buffer for the next call.
  EXPECT_EQ(P.Server->ReadExact(B, 100, 200, true), 0);
  EXPECT_EQ(P.Server->ReadBufferCount(), 60);

  SendAll(*P.Client, Data.substr(60, 40));
  ASSERT_EQ(P.Server->ReadExact(B, 100, 5000, true), 100);
  EXPECT_EQ(std::string(B, 100), Data.substr(0, 100));
  EXPECT_EQ(P.Server->ReadBufferCount(), 0);

  // Never reads past the request: the rest stays in the socket.
  SendAll(*P.Client, Data.substr(100, 50));
  ASSERT_EQ(P.Server->ReadExact(B, 20, 5000, false), 20);
  EXPECT_EQ(std::string(B, 20), Data.substr(100, 20));
  ASSERT_EQ(WaitForFd(P.Server->Handle(), 5000, false), WaitReady);
  char Rest[64];
  // Of the 50 bytes sent last, 20 were asked for, so 30 must still be in the kernel.
  EXPECT_EQ(::recv(P.Server->Handle(), Rest, sizeof Rest, 0), 30);
}

TEST(TTCPSocket, ReadExactServesHeldBytesFirst)
{
  TPair P;
  std::string Data = Pattern(60);
  SendAll(*P.Client, Data);
  char B[100];
  // Asks for more than was sent, just to leave 60 bytes in the read buffer.
  EXPECT_EQ(P.Server->ReadExact(B, 100, 200, true), 0);
  ASSERT_EQ(P.Server->ReadBufferCount(), 60);
  // Answered from the held bytes at once, even with the socket empty.
  EXPECT_EQ(P.Server->ReadExact(B, 40, 5000, true), 40);
  EXPECT_EQ(std::string(B, 40), Data.substr(0, 40));
  EXPECT_EQ(P.Server->ReadBufferCount(), 20);
  EXPECT_EQ(P.Server->ReadExact(B, 20, 5000, true), 20);
  EXPECT_EQ(std::string(B, 20), Data.substr(40, 20));
}

TEST(TTCPSocket, ReadExactGrowsBeyondTheConfiguredSizeAndUsesPushBack)
{
  TPair P; // server buffer size 64
  std::string Data = Pattern(1000);
  P.Server->Unread("AB", 2);
  SendAll(*P.Client, Data);
  std::string B(1002, '\0');
  // The 2 pushed-back bytes come first, then 1000 from the socket: 1002 in all, far over the
  // buffer size of 64.
  ASSERT_EQ(P.Server->ReadExact(B.data(), 1002, 5000, true), 1002);
  EXPECT_EQ(B, "AB" + Data);
}

TEST(TTCPSocket, ReadExactFailsAtEndOfStream)
{
  TPair P;
  SendAll(*P.Client, "short");
  P.Client->Close();
  char B[10];
  // Five bytes arrive and then the stream ends. The call fails rather than give a short count, and
  // the five bytes stay held.
  EXPECT_EQ(P.Server->ReadExact(B, 10, 5000, true), -1);
  EXPECT_EQ(P.Server->LastError(), ENOTCONN);
  EXPECT_EQ(P.Server->ReadBufferCount(), 5);
  EXPECT_EQ(P.Server->ReadExact(B, 10, 5000, true), -1);
}

TEST(TTCPSocket, ReadExactWithoutWaitOnNonBlockingSocketDoesNotSpin)
{
  TPair P;
  P.Server->SetNonBlocking();
  char B[10];
  // With a timeout of 0 and nothing to read, the call has to return; retrying on "would block"
  // would loop forever here.
  EXPECT_EQ(P.Server->ReadExact(B, 10, 0, true), 0);
  SendAll(*P.Client, "0123456789");
  ASSERT_EQ(WaitForFd(P.Server->Handle(), 5000, false), WaitReady);
  EXPECT_EQ(P.Server->ReadExact(B, 10, 0, true), 10);
}

TEST(TTCPSocket, CaptureKeepsTheFirstBytes)
{
  TPair P;
  std::string Data = Pattern(20);
  // Two reads of 10 bytes pass through a capture limited to 16, so the second adds only its first
  // 6. The readers still get all 20.
  P.Server->StartCapture(16);
  char B[10];
  SendAll(*P.Client, Data.substr(0, 10));
  ASSERT_EQ(P.Server->ReadExact(B, 10, 5000, true), 10);
  EXPECT_EQ(P.Server->CaptureCount(), 10);
  SendAll(*P.Client, Data.substr(10, 10));
  ASSERT_EQ(P.Server->ReadExact(B, 10, 5000, true), 10);
  EXPECT_EQ(P.Server->CaptureCount(), 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(P.Server->CaptureBuffer()), 16), Data.substr(0, 16));

  // Pushed-back bytes are not socket bytes: they are not captured again.
  P.Server->StartCapture(8);
  P.Server->Unread("xyz", 3);
  EXPECT_EQ(P.Server->Recv(B, 10), 3);
  EXPECT_EQ(P.Server->CaptureCount(), 0);
  // From here on reads are no longer recorded, so the count stays 0 after three more bytes from
  // the socket.
  P.Server->StopCapture();
  SendAll(*P.Client, "abc");
  ASSERT_EQ(P.Server->ReadExact(B, 3, 5000, true), 3);
  EXPECT_EQ(P.Server->CaptureCount(), 0);
  P.Server->FreeCapture();
  EXPECT_EQ(P.Server->CaptureBuffer(), nullptr);
}

TEST(TTCPSocket, ReinitForgetsTheOldConnection)
{
  TPair P;
  // Gives the object a capture, pushed-back bytes and a shut read direction, so that Reinit has
  // old state to clear.
  P.Server->StartCapture(8);
  P.Server->Unread("zz", 2);
  P.Client->Close();
  char B[8];
  EXPECT_EQ(P.Server->Recv(B, 8), 2);
  EXPECT_EQ(WaitForFd(P.Server->Handle(), 5000, false), WaitReady);
  EXPECT_EQ(P.Server->Recv(B, 8), 0);
  EXPECT_FALSE(P.Server->CanRead());

  auto Client = P.Net.NewClient();
  ASSERT_TRUE(P.Net.Connect(*Client));
  // Takes a bare descriptor, with no socket object around it, because Reinit hands it to the
  // existing one.
  int Accepted = ::accept4(P.Net.Listener.Handle(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GT(Accepted, 0);
  P.Server->Reinit(Accepted, 128);
  EXPECT_EQ(P.Server->Handle(), Accepted);
  EXPECT_TRUE(P.Server->CanRead());
  EXPECT_TRUE(P.Server->CanWrite());
  EXPECT_EQ(P.Server->CaptureBuffer(), nullptr);
  EXPECT_EQ(P.Server->PushBackCount(), 0);
  SendAll(*Client, "fresh");
  ASSERT_EQ(P.Server->ReadExact(B, 5, 5000, true), 5);
  EXPECT_EQ(std::string(B, 5), "fresh");
}

TEST(TTCPSocket, FreeOnCloseDeletesTheObject)
{
  TLoopback Net;
  // A plain pointer on purpose: Close deletes the object, so a smart pointer would free it twice.
  // Owned must not be used after Close.
  auto* Owned = new TTCPSocket(NewSocket(AF_INET));
  ASSERT_TRUE(Net.Connect(*Owned));
  auto Server = Net.AcceptTCP();
  Owned->SetFreeOnClose(true);
  Owned->Close(); // a leak or double free shows under the sanitizer build
  char B[4];
  EXPECT_EQ(WaitForFd(Server->Handle(), 5000, false), WaitReady);
  EXPECT_EQ(Server->Recv(B, 4), 0);
}

TEST(EasyPolls, WaitForFdResults)
{
  TPair P;
  EXPECT_EQ(WaitForFd(P.Server->Handle(), 20, false), WaitTimeout);
  EXPECT_EQ(WaitForFd(P.Server->Handle(), 1000, true), WaitReady);
  EXPECT_EQ(WaitForFd(-1, 10, false), WaitFailed);

  // A pipe whose writer is gone hangs up without being readable.
  int Pipe[2];
  ASSERT_EQ(pipe2(Pipe, O_CLOEXEC), 0);
  close(Pipe[1]);
  // A hang-up with nothing to read counts as failed, unlike the closed TCP peer below, which is
  // readable because the end of the stream can be read.
  EXPECT_EQ(WaitForFd(Pipe[0], 1000, false), WaitFailed);
  TEasyPoll HungUp(Pipe[0], false);
  EXPECT_EQ(HungUp.Wait(1000), WaitFailed);
  close(Pipe[0]);

  // Peer closed: readable (end of stream), and Recv then says so.
  P.Client->Close();
  EXPECT_EQ(WaitForFd(P.Server->Handle(), 5000, false), WaitReady);
  char B[4];
  EXPECT_EQ(P.Server->Recv(B, 4), 0);
  EXPECT_TRUE(P.Server->IsReadShut());
}

TEST(EasyPolls, EasyPollWaitsRepeatedly)
{
  TPair P;
  TEasyPoll Read(P.Server->Handle(), false);
  EXPECT_EQ(Read.Wait(20), WaitTimeout);
  SendAll(*P.Client, "x");
  EXPECT_EQ(Read.Wait(5000), WaitReady);
  // Readiness is reported as long as the byte is unread, not just once when it arrives.
  EXPECT_EQ(Read.Wait(0), WaitReady); // still unread
  TEasyPoll Write(P.Server->Handle(), true);
  EXPECT_EQ(Write.Wait(1000), WaitReady);
  TEasyPoll Bad(-1, false);
  EXPECT_EQ(Bad.Wait(10), WaitFailed);
}

TEST(EasyPolls, GroupReportsUserValuesAndErrors)
{
  TPair A, B;
  TEasyPollGroup Group(8);
  ASSERT_TRUE(Group.Add(A.Server->Handle(), EasyPollRead, uint64_t(A.Server->Handle())));
  // A value that fills all 64 bits would show any cut to 32.
  ASSERT_TRUE(Group.Add(B.Server->Handle(), EasyPollRead, 0xABCDEF0123456789ull));
  EXPECT_EQ(Group.Wait(20), 0);

  SendAll(*B.Client, "ping");
  ASSERT_EQ(Group.Wait(5000), 1);
  uint64_t User = 0;
  EXPECT_EQ(Group.GetEvent(0, User), EasyPollReadable);
  EXPECT_EQ(User, 0xABCDEF0123456789ull);
  // An index past the reported events gives no flags and also sets User to 0, so the old value
  // cannot be mistaken for a new one.
  EXPECT_EQ(Group.GetEvent(99, User), 0u);
  EXPECT_EQ(User, 0u);

  // A reset peer: error and hang-up although only reading was asked for.
  ASSERT_TRUE(Group.Remove(B.Server->Handle()));
  EXPECT_FALSE(Group.Remove(B.Server->Handle()));
  A.Client->SetLingerZero();
  A.Client->Close();
  ASSERT_EQ(Group.Wait(5000), 1);
  uint32_t Flags = Group.GetEvent(0, User);
  EXPECT_TRUE(Flags & EasyPollErrorOrHangUp);
  EXPECT_EQ(User, uint64_t(A.Server->Handle()));
}

TEST(EasyPolls, OneShotNeedsRearming)
{
  TPair P;
  TEasyPollGroup Group(4);
  ASSERT_TRUE(Group.Add(P.Server->Handle(), EasyPollRead | EasyPollOneShot, 7));
  SendAll(*P.Client, "x");
  ASSERT_EQ(Group.Wait(5000), 1);
  EXPECT_EQ(Group.Wait(20), 0); // disarmed although still readable
  // Adding a descriptor already in the group arms it again, with the new events and the new user
  // value.
  ASSERT_TRUE(Group.Add(P.Server->Handle(), EasyPollRead | EasyPollWrite, 8));
  ASSERT_EQ(Group.Wait(5000), 1);
  uint64_t User = 0;
  EXPECT_EQ(Group.GetEvent(0, User), EasyPollReadable | EasyPollWritable);
  EXPECT_EQ(User, 8u);
  EXPECT_FALSE(Group.Add(-1, EasyPollRead, 0));
}

TEST(TCPInfo, ReadsKernelState)
{
  TPair P;
  TTCPInfo Info;
  ASSERT_TRUE(GetTCPInfo(P.Client->Handle(), Info));
  EXPECT_EQ(Info.Standard.tcpi_state, TCP_ESTABLISHED);
  EXPECT_GT(Info.Standard.tcpi_snd_mss, 0u);
  // A pipe is not a socket, so both queries must fail. The preset 42 shows that a failed query
  // leaves the output alone.
  int Pipe[2];
  ASSERT_EQ(pipe2(Pipe, O_CLOEXEC), 0);
  EXPECT_FALSE(GetTCPInfo(Pipe[0], Info));
  uint64_t Value = 42;
  EXPECT_FALSE(GetTCPOption1000(Pipe[0], Value));
  EXPECT_EQ(Value, 42u);
  close(Pipe[0]);
  close(Pipe[1]);
  // Only some kernels offer option 1000; either answer is consistent.
  if (!GetTCPOption1000(P.Client->Handle(), Value))
  {
    EXPECT_EQ(Value, 42u);
  }
}

} // namespace

} // namespace corvalin
