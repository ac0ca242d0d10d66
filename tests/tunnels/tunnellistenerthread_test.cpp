// The tunnel listener's admission: the limits on concurrent TLS handshakes
// and CPU load (refused with a reset after 250 ms), the per-peer connection
// limit, and the slot a failed handshake gives back.
#include "tests/support/capturelog.h"
#include "tests/tunnels/handshaketesting.h"
#include "tunnels/tunnellistenerthread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <thread>

namespace corvalin::test
{

namespace
{

// Allow decides the answer and the counters record the calls. They are atomic because a slot can
// be released by another thread while the test polls Released.
class TFakeLimiter : public IConnectionLimiter
{
public:
  bool AllowConnection(uint32_t Peer, int32_t Kind) override
  {
    Asked.fetch_add(1);
    LastPeer = Peer;
    LastKind = Kind;
    return Allow;
  }
  void ReleaseConnection(uint32_t, int32_t) override { Released.fetch_add(1); }

  bool Allow = true;
  std::atomic<int> Asked{0};
  std::atomic<int> Released{0};
  uint32_t LastPeer = 0;
  int32_t LastKind = -1;
};

TEST(TunnelAdmissionTest, HandshakeAndLoadLimits)
{
  struct TCase
  {
    int32_t Handshakes;
    int32_t Load;
    TTunnelAdmission Result;
  };
  // A 2-CPU machine: the limit is 4.
  const int32_t Limit = TunnelHandshakeLimit(2);
  ASSERT_EQ(Limit, 4);
  // The two limits differ at their edge: 4 handshakes with a limit of 4 are admitted, but a load
  // of 90 is already refused. With both exceeded, as in the last row, the handshakes are named as
  // the reason.
  const TCase Cases[] = {
      {0, 0, taAdmitted}, {4, 50, taAdmitted}, {5, 0, taTooManyHandshakes},  {0, 89, taAdmitted},
      {0, 90, taCPULoad}, {0, 91, taCPULoad},  {5, 95, taTooManyHandshakes},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(AdmitTunnelConnection(C.Handshakes, Limit, C.Load), C.Result) << C.Handshakes << " " << C.Load;
  // The limit is twice the number of CPUs but at least 4, so one CPU gets 4 and not 2.
  EXPECT_EQ(TunnelHandshakeLimit(1), 4);
  EXPECT_EQ(TunnelHandshakeLimit(8), 16);
}

class TunnelListenerTest : public ::testing::Test, protected THandshakeFixture
{
protected:
  TunnelListenerTest() { Environment.Limiter = &Limiter; }
  // The handshake counter is shared by the whole process, so a count left behind would change the
  // next test's admission.
  ~TunnelListenerTest() override { ConcurrentTLSHandshakes().store(0); }

  // A connected pair: the listener's side is handed to AcceptConnection.
  struct TPair
  {
    // The order of these members matters, as they are initialised from top to bottom: the client
    // needs the listener's port, and Accept needs the client's connection. The destructor closes
    // the client alone, since the server side goes to AcceptConnection.
    TLoopbackListener Listener;
    int Client = ConnectLoopback(Listener.Port());
    int Server = Listener.Accept();
    ~TPair() { close(Client); }
  };
  // What the client sees once the listener is done with its side.
  static bool ClientWasReset(int Client)
  {
    char Byte = 0;
    // An orderly close makes recv return 0; a reset makes it fail with ECONNRESET.
    return recv(Client, &Byte, 1, 0) < 0 && errno == ECONNRESET;
  }

  TCaptureLog Capture;
  TFakeLimiter Limiter;
  int32_t Load = 0;
};

TEST_F(TunnelListenerTest, TooManyHandshakesIsRefusedWithAReset)
{
  TTunnelListenerThread Listener(
      Environment, nullptr, [this] { return Load; }, 2);
  // One more than the limit of 4 that the listener derives from its 2 CPUs.
  ConcurrentTLSHandshakes().store(5);
  TPair Pair;
  EXPECT_FALSE(Listener.AcceptConnection(Pair.Server, htonl(INADDR_LOOPBACK)));
  EXPECT_TRUE(ClientWasReset(Pair.Client));
  EXPECT_EQ(Clock.Sleeps, (std::vector<uint32_t>{250}));
  // The refusal comes before the limiter is asked, so there is no slot to give back.
  EXPECT_EQ(Limiter.Asked.load(), 0);
  EXPECT_TRUE(
      Capture.Contains("[VPN-Init] Incoming connection from 127.0.0.1 is temporarily rejected due to a "
                       "high number of concurrent TLS handshakes (5)"));
}

TEST_F(TunnelListenerTest, HighCPULoadIsRefused)
{
  TTunnelListenerThread Listener(
      Environment, nullptr, [this] { return Load; }, 2);
  Load = 91;
  TPair Pair;
  EXPECT_FALSE(Listener.AcceptConnection(Pair.Server, htonl(INADDR_LOOPBACK)));
  EXPECT_TRUE(ClientWasReset(Pair.Client));
  EXPECT_TRUE(
      Capture.Contains("[VPN-Init] Incoming connection from 127.0.0.1 is temporarily rejected as the CPU "
                       "load is too high (91%)"));
}

TEST_F(TunnelListenerTest, PeerOverItsLimitGetsNoThread)
{
  TTunnelListenerThread Listener(Environment, nullptr, {}, 2);
  Limiter.Allow = false;
  TPair Pair;
  EXPECT_FALSE(Listener.AcceptConnection(Pair.Server, htonl(INADDR_LOOPBACK)));
  EXPECT_EQ(Limiter.Asked.load(), 1);
  EXPECT_EQ(Limiter.LastKind, TunnelConnectionKind);
  EXPECT_EQ(Listener.GetClientThreadCount(), 0);
  char Byte = 0;
  // A reset and an orderly close are both accepted here; the client just must not receive data.
  EXPECT_LE(recv(Pair.Client, &Byte, 1, 0), 0);
}

TEST_F(TunnelListenerTest, AdmittedPeerWhoseHandshakeFailsGivesItsSlotBack)
{
  TTunnelListenerThread Listener(Environment, nullptr, {}, 2);
  // Exactly the limit, so the connection is still admitted.
  ConcurrentTLSHandshakes().store(4);
  TPair Pair;
  // Not a TLS client: the handshake fails at once.
  close(Pair.Client);
  // The destructor's close then fails harmlessly and cannot hit a descriptor that has been given
  // the same number in the meantime.
  Pair.Client = -1;
  // True means admitted. The handshake fails afterwards, on the client's own thread.
  EXPECT_TRUE(Listener.AcceptConnection(Pair.Server, htonl(INADDR_LOOPBACK)));
  EXPECT_EQ(Limiter.Asked.load(), 1);
  // Waits up to 500 times 10 ms, so 5 seconds, and stops as soon as the slot is back.
  for (int I = 0; I < 500 && Limiter.Released.load() == 0; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Limiter.Released.load(), 1);
  EXPECT_TRUE(
      Capture.Contains("[VPN-Init] Connection from 127.0.0.1 (127.0.0.1) aborted during TLS handshake"));
}

} // namespace

} // namespace corvalin::test
