// The web listener and its connection threads over loopback: admission by
// the connection limiter and the thread cap, host choice (Host field, TLS
// server name), the request loop's bounds, keep-alive and pipelining, early
// dispatch of large bodies, the dispatch order, the OPTIONS answer and the
// hand-over of a channel greeting.
#include "foundation/connectionlimiter.h"
#include "foundation/memorycertstorage.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpserverlistener.h"
#include "httpserver/httpservermodule.h"
#include "httpserver/httpserverthread.h"
#include "httpserver/sessionlist.h"
#include "tests/foundation/tlstestpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// Answers with the host name the request was served under and how much of
// the body it found on arrival.
class TReportModule : public THTTPServerModule
{
public:
  // A throttle factor of 0 keeps random pauses out of the timings measured here.
  TReportModule() : THTTPServerModule("report") { SetThrottleFactor(0); }
  void HandleRequest(THTTPConnection& Request) override
  {
    // The space after the host name matters: the tests search for "host=NAME " with it, so an
    // empty name or a mere prefix cannot pass for another.
    Request.SendText("host=" + Request.HostName() + " body=" + std::to_string(Request.RawBody().size()),
                     "text/plain", csUTF8);
  }
};

// Stands in for the tunnels' hand-over: keeps the socket and greets on it.
class TTakeOverModule : public THTTPServerModule
{
public:
  // No request in these tests names this module; it is reached through the name it registers
  // under.
  TTakeOverModule() : THTTPServerModule(ChannelHandOverModule) { SetThrottleFactor(0); }
  void HandleRequest(THTTPConnection& Request) override
  {
    std::string Line;
    // The greeting has already been read from the socket by now, so it is fetched from the
    // connection's line collector. The line comes without its line end, which the reply adds
    // again.
    Request.LineCollector().PopLine(Line);
    // Ownership moves to this module, so the socket outlives the request and the thread that
    // served it. The result may be null and is checked before use.
    Taken = Request.TakeSocket();
    if (Taken)
    {
      const std::string Reply = "+OK took " + Line + "\r\n";
      Taken->Send(Reply.data(), static_cast<int32_t>(Reply.size()));
    }
  }
  std::unique_ptr<TTCPSocket> Taken;
};

// Connects to a loopback port given in host byte order. The caller owns the descriptor and closes
// it; on failure it is closed here and -1 comes back.
int ConnectTo(uint16_t Port)
{
  const int Descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Descriptor, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0)
  {
    ::close(Descriptor);
    return -1;
  }
  return Descriptor;
}

void SendText(int Descriptor, const std::string& Text)
{
  // MSG_NOSIGNAL turns a send to a closed connection into a plain error, where a SIGPIPE would end
  // the whole test program. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(::send(Descriptor, Text.data(), Text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Text.size()));
}

// Everything until the server closes (or TimeoutMs passes); Closed says which.
std::string ReadUntilClosed(int Descriptor, int TimeoutMs, bool* Closed = nullptr)
{
  std::string Out;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;)
  {
    // Worked out anew in each round, so a server that sends little by little cannot stretch the
    // wait beyond TimeoutMs.
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now())
            .count();
    pollfd Poll{Descriptor, POLLIN, 0};
    if (Left <= 0 || ::poll(&Poll, 1, static_cast<int>(Left)) <= 0)
      break;
    char Buffer[8192];
    const ssize_t Got = ::recv(Descriptor, Buffer, sizeof(Buffer), 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed. Refused connections may end either way.
    if (Got <= 0)
    {
      if (Closed)
        *Closed = true;
      return Out;
    }
    Out.append(Buffer, static_cast<size_t>(Got));
  }
  if (Closed)
    *Closed = false;
  return Out;
}

std::string StatusLine(const std::string& Reply)
{
  // Without a line end the whole text is returned, so an empty reply gives an empty status line.
  return Reply.substr(0, Reply.find("\r\n"));
}

size_t Occurrences(const std::string& Text, const std::string& Part)
{
  size_t Count = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1))
    ++Count;
  return Count;
}

// Gives each test a running listener with two hosts, the default one and alpha.test, which have
// different certificates but share sessions and modules. One port speaks plain HTTP and the other
// TLS, both on loopback.
class HTTPServerThreadTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Certificates.LoadInto(DefaultCertificate, "server");
    Certificates.LoadInto(AlphaCertificate, "alt");
    THTTPVirtualHostSetup Setup;
    Setup.Sessions = &Sessions;
    Setup.CertStorage = &DefaultCertificate;
    // The empty name adds the default host, which serves requests whose name matches no other.
    ASSERT_TRUE(Listener.VirtualHosts().AddHost("", Setup));
    Setup.CertStorage = &AlphaCertificate;
    ASSERT_TRUE(Listener.VirtualHosts().AddHost("alpha.test", Setup));
    ASSERT_TRUE(Listener.VirtualHosts().RegisterModule(Report));
    ASSERT_TRUE(Listener.VirtualHosts().RegisterModule(TakeOver));
    THTTPServerTimeouts Timeouts;
    // The time-out test relies on these values and on their order: idle is much shorter than the
    // head bound, so a test can stay active and still run into the latter.
    Timeouts.IdleMs = 600;
    Timeouts.HeadMs = 3000;
    Timeouts.BodyMs = 2000;
    Timeouts.SendMs = 2000;
    Listener.SetTimeouts(Timeouts);
    Listener.Start();
    PlainPort = Bind();
    TLSPort = Bind();
    // The port number is known only after binding, so the port is marked here, before any test
    // connects to it.
    Listener.SetPortKind(TLSPort, pkHTTPS);
  }
  // Stops the listener while the modules, sessions, certificates and limiter it works with still
  // exist.
  void TearDown() override { Listener.Shutdown(true); }

  uint16_t Bind()
  {
    int32_t Descriptor = -1;
    // Port 0 lets the system pick a free port, so test runs do not collide. The number chosen is
    // then read back from the descriptor that RequestBind hands out.
    EXPECT_TRUE(Listener.RequestBind("127.0.0.1", 0, "", Descriptor, true));
    sockaddr_in Address{};
    socklen_t Length = sizeof(Address);
    EXPECT_EQ(::getsockname(Descriptor, reinterpret_cast<sockaddr*>(&Address), &Length), 0);
    return ntohs(Address.sin_port);
  }

  // One request on a new plain connection; the reply up to the close.
  std::string Exchange(const std::string& Request, bool* Closed = nullptr)
  {
    const int Descriptor = ConnectTo(PlainPort);
    EXPECT_GE(Descriptor, 0);
    SendText(Descriptor, Request);
    // The wait ends when the server closes. For a request that asks for keep-alive this would be
    // the idle time-out and not the end of the reply.
    std::string Reply = ReadUntilClosed(Descriptor, 5000, Closed);
    ::close(Descriptor);
    return Reply;
  }

  bool WaitForNoConnections()
  {
    for (int I = 0; I < 200; ++I)
    {
      // Both counts must reach zero, because a connection holds a thread and a slot in the
      // limiter, and either could be left behind. The wait gives up after 200 rounds of 25 ms,
      // about five seconds.
      if (Listener.ConnectionThreads() == 0 && Limiter.Total() == 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  test::TTestCertificates Certificates;
  TElMemoryCertStorage DefaultCertificate;
  TElMemoryCertStorage AlphaCertificate;
  TSessionList Sessions;
  TConnectionLimiter Limiter;
  TReportModule Report;
  TTakeOverModule TakeOver;
  // Declared after the limiter, modules, sessions and certificate storages, so it is destroyed
  // before them. Moving it up would leave it pointing at members already gone.
  THTTPServerListenerThread Listener{nullptr, &Limiter};
  uint16_t PlainPort = 0;
  uint16_t TLSPort = 0;
};

TEST_F(HTTPServerThreadTest, RequestLinesHeadsAndDispatchGetTheirAnswers)
{
  auto Fields = [](int Count)
  {
    std::string Lines;
    for (int I = 0; I < Count; ++I)
      Lines += "X-Field-" + std::to_string(I) + ": v\r\n";
    return Lines;
  };
  struct TCase
  {
    std::string Request;
    std::string Status; // empty: closed without a reply
    std::string BodyPart;
  };
  // A request line with too few or too many words, or with version 2.0, is closed without a reply,
  // while an unknown protocol name gets a 400. 49 extra fields pass and 51 are refused. In the
  // "%3Cb%3E" row the module value is filtered out as markup, which leaves the two spaces in
  // "Module  not found".
  const std::vector<TCase> Cases = {
      {"GET /exec?module=report HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "body=0"},
      {"GET /exec?module=REPORT HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "host="},
      {"GET /exec?module=nothere HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "Module nothere not found"},
      {"GET /exec?module=%3Cb%3E HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "Module  not found"},
      {"PUT /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 501 Not Implemented", ""},
      {"GET / HTTP/2.0\r\n\r\n", "", ""},
      {"GET /\r\n\r\n", "", ""},
      {"GET / HTTP/1.1 extra\r\n\r\n", "", ""},
      {"GET / FOO/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /exec?module=report HTTP/1.1\r\n" + Fields(49) + "\r\n", "HTTP/1.1 200 OK", "body=0"},
      {"GET /exec?module=report HTTP/1.1\r\n" + Fields(51) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"GET /../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const TCase& Case : Cases)
  {
    bool Closed = false;
    const std::string Reply = Exchange(Case.Request, &Closed);
    EXPECT_TRUE(Closed) << Case.Request;
    if (Case.Status.empty())
      EXPECT_EQ(Reply, "") << Case.Request;
    else
      EXPECT_EQ(StatusLine(Reply), Case.Status) << Case.Request;
    // An empty BodyPart is found in any text, so this checks only the rows that name one.
    EXPECT_NE(Reply.find(Case.BodyPart), std::string::npos) << Case.Request << "\n" << Reply;
    if (!Case.Status.empty())
    {
      EXPECT_NE(Reply.find("\r\nServer: Corvalin\r\n"), std::string::npos) << Reply;
    }
  }
}

TEST_F(HTTPServerThreadTest, OptionsAnswersEveryPathWithTheCrossOriginFields)
{
  const std::string Reply = Exchange("OPTIONS /any/where HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusLine(Reply), "HTTP/1.1 204 No Content");
  for (const char* Field :
       {"Access-Control-Allow-Origin: *\r\n", "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n",
        "Access-Control-Allow-Headers: Content-Type, Content-Length\r\n",
        "Access-Control-Max-Age: 86400\r\n"})
    EXPECT_NE(Reply.find(Field), std::string::npos) << Field << Reply;
  // A 204 has no content, so nothing may follow the blank line that ends the head.
  EXPECT_EQ(Reply.substr(Reply.find("\r\n\r\n") + 4), "");
}

TEST_F(HTTPServerThreadTest, TheHostFieldChoosesTheHostByItsNameAlone)
{
  struct TCase
  {
    const char* Field;
    const char* Host; // the name the request is served under
  };
  // The name is served in lower case and without its port: "ALPHA.test:8080" becomes "alpha.test".
  for (const TCase& Case : {TCase{"ALPHA.test:8080", "alpha.test"},
                            // No such host: the default one, under the name the client gave.
                            TCase{"other.test", "other.test"},
                            // An IPv6 literal keeps its brackets and inner colons.
                            TCase{"[FD00::1]:8080", "[fd00::1]"}, TCase{"[fd00::1]", "[fd00::1]"},
                            // An unclosed bracket names nothing.
                            TCase{"[fd00::1", ""}})
  {
    const std::string Reply =
        Exchange("GET /exec?module=report HTTP/1.1\r\nHost: " + std::string(Case.Field) + "\r\n\r\n");
    EXPECT_NE(Reply.find("host=" + std::string(Case.Host) + " "), std::string::npos) << Case.Field << Reply;
  }
}

TEST_F(HTTPServerThreadTest, KeepAliveServesPipelinedRequestsOnOneConnection)
{
  const int Descriptor = ConnectTo(PlainPort);
  ASSERT_GE(Descriptor, 0);
  // The Connection field is what keeps the connection open here; the last request below leaves it
  // out and so ends the exchange.
  const std::string KeepAlive = "GET /exec?module=report HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n";
  // Three in one send; the last one asks to close.
  SendText(Descriptor, KeepAlive + KeepAlive + "GET /exec?module=report HTTP/1.1\r\n\r\n");
  bool Closed = false;
  const std::string Reply = ReadUntilClosed(Descriptor, 5000, &Closed);
  ::close(Descriptor);
  EXPECT_TRUE(Closed);
  // All three requests may arrive in a single read. Bytes beyond the first request must therefore
  // be kept for the next round, or fewer replies would come back.
  EXPECT_EQ(Occurrences(Reply, "HTTP/1.1 200 OK"), 3u) << Reply;
  // HTTP/1.1 without the field closes after its reply.
  const int Second = ConnectTo(PlainPort);
  // The second request is already on its way when the first one is answered, and must still get no
  // reply.
  SendText(Second, "GET /exec?module=report HTTP/1.1\r\n\r\n" + KeepAlive);
  const std::string One = ReadUntilClosed(Second, 5000, &Closed);
  ::close(Second);
  EXPECT_TRUE(Closed);
  EXPECT_EQ(Occurrences(One, "HTTP/1.1 200 OK"), 1u) << One;
}

TEST_F(HTTPServerThreadTest, ALargeBodyIsDispatchedBeforeItIsComplete)
{
  const int Descriptor = ConnectTo(PlainPort);
  ASSERT_GE(Descriptor, 0);
  // Only 20000 of the announced 100000 bytes are ever sent. A server that waited for the rest
  // would run into the 2000 ms body bound and answer 408.
  SendText(Descriptor, "POST /exec?module=report HTTP/1.1\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Length: 100000\r\n\r\n" +
                           std::string(20000, 'b'));
  const std::string Reply = ReadUntilClosed(Descriptor, 5000);
  ::close(Descriptor);
  EXPECT_EQ(StatusLine(Reply), "HTTP/1.1 200 OK");
  const size_t At = Reply.find("body=");
  ASSERT_NE(At, std::string::npos) << Reply;
  // The number starts five characters on, after "body=". It must exceed 16384, yet stay below the
  // announced length, which shows that the module ran on a partial body.
  const int64_t Seen = std::stoll(Reply.substr(At + 5));
  EXPECT_GT(Seen, 16384);
  EXPECT_LT(Seen, 100000);
}

TEST_F(HTTPServerThreadTest, SlowAndSilentClientsGet408WithinTheirBounds)
{
  struct TCase
  {
    const char* Name;
    std::string First; // sent at once
    int TrickleMs;     // then one byte of "X-Slow: y\r\n" per this many ms
    int AtLeastMs;     // a time-out never comes early; how late it comes on a
                       // busy machine is no fault, so there is no upper bound
  };
  // The head row sends a byte every 100 ms, well inside the idle bound of 600 ms, so only the 3000
  // ms bound for the whole head can end it. The body row announces ten bytes and sends two. Each
  // minimum lies 100 ms below its bound.
  const std::vector<TCase> Cases = {
      {"idle", "", 0, 500},
      {"head", "GET / HTTP/1.1\r\n", 100, 2900},
      {"body", "POST /exec?module=report HTTP/1.1\r\nContent-Length: 10\r\n\r\nab", 0, 1900},
  };
  for (const TCase& Case : Cases)
  {
    const auto Start = std::chrono::steady_clock::now();
    const int Descriptor = ConnectTo(PlainPort);
    ASSERT_GE(Descriptor, 0);
    if (!Case.First.empty())
      SendText(Descriptor, Case.First);
    std::atomic<bool> Stop{false};
    std::thread Trickle(
        [&]()
        {
          const std::string Slow = "X-Slow: y\r\n";
          // With no trickle asked for, the condition is false at once and the thread ends without
          // sending.
          for (size_t I = 0; Case.TrickleMs > 0 && !Stop; ++I)
          {
            std::this_thread::sleep_for(std::chrono::milliseconds(Case.TrickleMs));
            ::send(Descriptor, &Slow[I % Slow.size()], 1, MSG_NOSIGNAL);
          }
        });
    bool Closed = false;
    const std::string Reply = ReadUntilClosed(Descriptor, 30000, &Closed);
    const auto Took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start)
            .count();
    // The thread must be stopped and joined before the descriptor is closed, or it might send on a
    // number that has since been given to another socket.
    Stop = true;
    Trickle.join();
    ::close(Descriptor);
    EXPECT_TRUE(Closed) << Case.Name;
    EXPECT_EQ(StatusLine(Reply), "HTTP/1.1 408 Request Time-out") << Case.Name;
    EXPECT_GE(Took, Case.AtLeastMs) << Case.Name;
  }
}

TEST_F(HTTPServerThreadTest, ASlowClientDoesNotHoldOthersUp)
{
  const int Slow = ConnectTo(PlainPort);
  // The blank line that would end the head is missing, so the server has to go on waiting for this
  // client.
  SendText(Slow, "GET / HTTP/1.1\r\n");
  EXPECT_EQ(StatusLine(Exchange("GET /exec?module=report HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  // Served while the slow client still waits for its head time-out, not
  // after it: the slow connection is still open.
  char Byte;
  // A closed connection would give 0 here. With MSG_DONTWAIT, -1 and EAGAIN mean that it is open
  // and has nothing to read.
  EXPECT_EQ(::recv(Slow, &Byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(Slow);
}

TEST_F(HTTPServerThreadTest, PeersBeyondTheirSlotsOrTheThreadCapAreClosedAtAccept)
{
  struct TCase
  {
    const char* Name;
    int32_t WebLimit;  // the limiter's per-peer web limit
    int32_t ThreadCap; // the listener's cap
    int32_t Admitted;  // connections served at once
    bool ByLimiter;
  };
  // Each row sets the other bound far out of reach, so only one of the two can refuse. Under a web
  // limit of 1 two connections are served and the third is refused; under a cap of 3 it is the
  // fourth.
  for (const TCase& Case : {TCase{"limiter", 1, 100, 2, true}, TCase{"cap", 25, 3, 3, false}})
  {
    // A connection left over from the row before would still take up a slot and shift the count.
    ASSERT_TRUE(WaitForNoConnections()) << Case.Name;
    Limiter.SetKindLimit(ckWeb, Case.WebLimit);
    Listener.SetMaxConnectionThreads(Case.ThreadCap);
    // The counters run on from row to row, so the refusal is measured as a difference.
    const int64_t RefusedBefore = Case.ByLimiter ? Listener.RefusedByLimiter() : Listener.RefusedOverCap();
    // These connections send nothing, so each keeps its place only until the 600 ms idle time-out.
    // Anything slow added before the refusal is checked would free places too early.
    std::vector<int> Held;
    for (int32_t I = 0; I < Case.Admitted; ++I)
    {
      Held.push_back(ConnectTo(PlainPort));
      // Each is admitted before the next arrives.
      for (int Wait = 0; Wait < 200 && Listener.ConnectionThreads() <= I; ++Wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Listener.ConnectionThreads(), Case.Admitted) << Case.Name;
    const int Refused = ConnectTo(PlainPort);
    // The reset may come before this send: its result tells nothing.
    const std::string Request = "GET /exec?module=report HTTP/1.1\r\n\r\n";
    (void)::send(Refused, Request.data(), Request.size(), MSG_NOSIGNAL);
    bool Closed = false;
    // Refusal happens at accept: the client sees no status line, just the close.
    EXPECT_EQ(ReadUntilClosed(Refused, 3000, &Closed), "") << Case.Name;
    EXPECT_TRUE(Closed) << Case.Name;
    ::close(Refused);
    EXPECT_EQ((Case.ByLimiter ? Listener.RefusedByLimiter() : Listener.RefusedOverCap()) - RefusedBefore, 1)
        << Case.Name;
    // One closes: the next is served.
    ::close(Held.back());
    Held.pop_back();
    // The server notices the close in its own time. Connecting before the count drops would meet
    // the full limit again.
    for (int Wait = 0; Wait < 200 && Listener.ConnectionThreads() >= Case.Admitted; ++Wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(StatusLine(Exchange("GET /exec?module=report HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK")
        << Case.Name;
    for (int Descriptor : Held)
      ::close(Descriptor);
    EXPECT_TRUE(WaitForNoConnections()) << Case.Name << ": slots or places leaked";
    // Puts the usual limits back for the next row, which shares this fixture's limiter and
    // listener.
    Limiter.SetKindLimit(ckWeb, 25);
    Listener.SetMaxConnectionThreads(THTTPServerListenerThread::DefaultMaxConnectionThreads);
  }
}

TEST_F(HTTPServerThreadTest, AChannelGreetingIsHandedOverWithItsSocket)
{
  const int Descriptor = ConnectTo(PlainPort);
  SendText(Descriptor, "VERSION 7\r\n");
  std::string Reply;
  // The server keeps this connection open, so each call runs its full 100 ms unless the connection
  // ends. The loop stops at the first complete line, after 50 rounds at most.
  for (int Wait = 0; Wait < 50 && Reply.find("\r\n") == std::string::npos; ++Wait)
    Reply += ReadUntilClosed(Descriptor, 100);
  EXPECT_EQ(Reply, "+OK took VERSION 7\r\n");
  // The web thread has ended without closing the socket it gave away.
  ASSERT_TRUE(WaitForNoConnections());
  // Starts as true, so the false expected below can only have been written by the call.
  bool Closed = true;
  ReadUntilClosed(Descriptor, 200, &Closed);
  EXPECT_FALSE(Closed);
  ::close(Descriptor);
}

// A TLS client of the library, with or without a server name.
struct TTLSClient
{
  explicit TTLSClient(uint16_t Port, const char* ServerName)
  {
    Context = SSL_CTX_new(TLS_client_method());
    Connection = SSL_new(Context);
    Descriptor = ConnectTo(Port);
    SSL_set_fd(Connection, Descriptor);
    if (ServerName)
      SSL_set_tlsext_host_name(Connection, ServerName);
    // A failed handshake is recorded and not treated as a test failure, since one test expects it
    // to fail.
    Open = SSL_connect(Connection) == 1;
  }
  ~TTLSClient()
  {
    // SSL_set_fd leaves the descriptor to the caller, so freeing the connection does not close it
    // and that is done separately.
    SSL_free(Connection);
    SSL_CTX_free(Context);
    ::close(Descriptor);
  }
  std::string PeerCommonName() const
  {
    // The get1 call returns a reference of its own, which has to be freed on the way out.
    X509* Certificate = SSL_get1_peer_certificate(Connection);
    if (!Certificate)
      return "";
    // Zero-filled, so a certificate without a common name gives an empty string.
    char Name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(Certificate), NID_commonName, Name, sizeof(Name));
    X509_free(Certificate);
    return Name;
  }
  std::string Exchange(const std::string& Request)
  {
    SSL_write(Connection, Request.data(), static_cast<int>(Request.size()));
    std::string Out;
    char Buffer[4096];
    // Reads until the server ends the connection, so the request should not ask for keep-alive;
    // otherwise this would last until the idle time-out.
    for (int Got; (Got = SSL_read(Connection, Buffer, sizeof(Buffer))) > 0;)
      Out.append(Buffer, static_cast<size_t>(Got));
    return Out;
  }
  SSL_CTX* Context;
  SSL* Connection;
  int Descriptor;
  bool Open;
};

TEST_F(HTTPServerThreadTest, TLSPortsChooseTheHostByTheServerName)
{
  struct TCase
  {
    const char* ServerName;
    std::string CommonName;
    std::string Host;
  };
  // A known server name selects that host and its certificate. A missing or unknown one gets the
  // default host's certificate, and the request is then served under an empty host name.
  for (const TCase& Case : {TCase{"alpha.test", "alt.test", "alpha.test"}, TCase{nullptr, "server.test", ""},
                            TCase{"nobody.test", "server.test", ""}})
  {
    const std::string Label = Case.ServerName ? Case.ServerName : "(none)";
    TTLSClient Client(TLSPort, Case.ServerName);
    ASSERT_TRUE(Client.Open) << Label;
    EXPECT_EQ(Client.PeerCommonName(), Case.CommonName) << Label;
    // The Host field chooses nothing on TLS.
    const std::string Reply = Client.Exchange("GET /exec?module=report HTTP/1.1\r\nHost: other.test\r\n\r\n");
    EXPECT_EQ(StatusLine(Reply), "HTTP/1.1 200 OK") << Label;
    EXPECT_NE(Reply.find("host=" + Case.Host + " "), std::string::npos) << Label << Reply;
  }
  // The plain port speaks no TLS.
  TTLSClient Plain(PlainPort, "alpha.test");
  EXPECT_FALSE(Plain.Open);
}

// Answers "report" for the names it is given, and remembers what it was asked.
class TNamedRoute : public TForeignHostRoute
{
public:
  std::string ModuleForForeignHost(std::string_view HostName, const TIPv4orV6Address& Peer,
                                   const TIPv4orV6Address& Local) override
  {
    // The server asks from a thread of its own while the test reads the list from another, so both
    // sides take the lock.
    std::lock_guard Guard(Lock);
    Asked.push_back(std::string(HostName) + " " + AddressToStr(Peer) + " " + AddressToStr(Local));
    // The module is registered as "report"; the capitals show that a routed name is also found in
    // any case. An empty result leaves the request to the usual dispatch.
    return HostName == "other.test" || HostName == "upper.test" ? "REPORT" : "";
  }
  // Returns a copy and leaves the list filled, so counts taken later include the earlier
  // questions.
  std::vector<std::string> TakeAsked()
  {
    std::lock_guard Guard(Lock);
    return Asked;
  }
  std::mutex Lock;
  std::vector<std::string> Asked;
};

TEST_F(HTTPServerThreadTest, AForeignHostRouteTakesPlainRequestsForHostsTheListDoesNotName)
{
  auto Route = std::make_shared<TNamedRoute>();
  Listener.SetForeignHostRoute(Route);
  struct TCase
  {
    const char* Request;
    const char* Status;
    const char* BodyPart;
  };
  // The route comes before the module parameter: "/exec?module=nothere" would get a 404 by itself,
  // but is answered by the report module because its host is routed.
  for (const TCase& Case : {
           // Any path of a routed name, also one of "/exec" naming another module.
           TCase{"GET /some/page HTTP/1.1\r\nHost: other.test\r\n\r\n", "HTTP/1.1 200 OK",
                 "host=other.test "},
           TCase{"GET /exec?module=nothere HTTP/1.1\r\nHost: UPPER.test:8080\r\n\r\n", "HTTP/1.1 200 OK",
                 "host=upper.test "},
           // A name the route leaves alone, a virtual host's name and no name at all: as before.
           TCase{"GET /some/page HTTP/1.1\r\nHost: else.test\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
           TCase{"GET /some/page HTTP/1.1\r\nHost: alpha.test\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
           TCase{"GET /some/page HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
       })
  {
    const std::string Reply = Exchange(Case.Request);
    EXPECT_EQ(StatusLine(Reply), Case.Status) << Case.Request << Reply;
    EXPECT_NE(Reply.find(Case.BodyPart), std::string::npos) << Case.Request << Reply;
  }
  const std::vector<std::string> Asked = Route->TakeAsked();
  // Five requests, but three questions: alpha.test is a virtual host and the last request names no
  // host, so the route is not consulted for either.
  ASSERT_EQ(Asked.size(), 3u);
  EXPECT_EQ(Asked[0], "other.test 127.0.0.1 127.0.0.1");
  EXPECT_EQ(Asked[2], "else.test 127.0.0.1 127.0.0.1");
  // TLS connections chose their host by the server name: never routed.
  TTLSClient Client(TLSPort, "other.test");
  ASSERT_TRUE(Client.Open);
  EXPECT_EQ(StatusLine(Client.Exchange("GET /some/page HTTP/1.1\r\nHost: other.test\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  // Still three, so the TLS request did not reach the route although its host name is one that the
  // route would take.
  EXPECT_EQ(Route->TakeAsked().size(), 3u);
  Listener.SetForeignHostRoute(nullptr);
}

TEST_F(HTTPServerThreadTest, OnlyPort443AndMarkedPortsSpeakTLS)
{
  EXPECT_EQ(Listener.PortKind(443), pkHTTPS);
  EXPECT_EQ(Listener.PortKind(80), pkHTTP);
  EXPECT_EQ(Listener.PortKind(TLSPort), pkHTTPS);
  // Port 443 cannot be turned into a plain port; the attempt has no effect on what PortKind
  // reports.
  Listener.SetPortKind(443, pkHTTP);
  EXPECT_EQ(Listener.PortKind(443), pkHTTPS);
}

} // namespace
} // namespace corvalin
