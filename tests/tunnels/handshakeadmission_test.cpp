// The bound on hub handshakes in progress: the limit, the refusals it counts
// and logs once a minute, and the fair share between addresses (a newcomer
// pushes out the busiest address's oldest unproven handshake).
#include "foundation/vthread.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"
#include "tunnels/handshakeadmission.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// A thread object that is never started: only its Terminate flag is read.
class TNeverStartedThread : public TVThread
{
public:
  TNeverStartedThread() : TVThread("TNeverStartedThread") {}

protected:
  void Execute() override {}
};

constexpr uint32_t PeerA = 0x0100000a; // 10.0.0.1
constexpr uint32_t PeerB = 0x0200000a;
constexpr uint32_t PeerC = 0x0300000a;
constexpr uint32_t PeerD = 0x0400000a;

size_t CountAdmissionLines(const test::TCaptureLog& Capture, const std::string& Fragment)
{
  size_t N = 0;
  for (const std::string& Line : Capture.Messages())
    N += Line.find(Fragment) != std::string::npos;
  return N;
}

struct THeldPlace
{
  int32_t Place;
  std::unique_ptr<TNeverStartedThread> Thread;
};

class HandshakeAdmissionTest : public ::testing::Test
{
protected:
  THeldPlace Enter(uint32_t Address)
  {
    THeldPlace Held{Admission.Enter(Address), std::make_unique<TNeverStartedThread>()};
    if (Held.Place >= 0)
      Admission.Attach(Held.Place, Held.Thread.get());
    return Held;
  }

  TManualClock Clock;
  test::TCaptureLog Capture;
  THandshakeAdmission Admission{4, 2, &Clock};
};

TEST_F(HandshakeAdmissionTest, OneAddressFillsTheLimitAndIsRefusedBeyondIt)
{
  std::vector<THeldPlace> Held;
  for (int I = 0; I < 4; ++I)
  {
    Held.push_back(Enter(PeerA));
    ASSERT_GE(Held.back().Place, 0);
  }
  // Nobody holds more than this address itself: nothing is pushed out.
  EXPECT_LT(Enter(PeerA).Place, 0);
  EXPECT_LT(Enter(PeerA).Place, 0);
  EXPECT_EQ(Admission.Refused(), 2);
  EXPECT_EQ(Admission.Held(), 4);
  for (const THeldPlace& H : Held)
    EXPECT_FALSE(H.Thread->Terminated());
  // One line for the first refusal of the minute, the next after it.
  EXPECT_EQ(CountAdmissionLines(Capture, "all channel handshake places are taken (4)"), 1u);
  Clock.Advance(THandshakeAdmission::NoticeIntervalMs);
  EXPECT_LT(Enter(PeerA).Place, 0);
  EXPECT_EQ(CountAdmissionLines(Capture, "all channel handshake places are taken (4)"), 2u);
  EXPECT_TRUE(Capture.Contains("[VPN-Init] Incoming connection from 10.0.0.1 refused: all channel handshake "
                               "places are taken (4); 2 connection(s) refused since the last such line"));
  // A place given back is free again.
  Admission.Leave(Held[0].Place);
  EXPECT_GE(Enter(PeerA).Place, 0);
}

TEST_F(HandshakeAdmissionTest, NewcomersPushOutTheBusiestAddressesOldestUnprovenHandshake)
{
  std::vector<THeldPlace> A;
  for (int I = 0; I < 3; ++I)
    A.push_back(Enter(PeerA));
  THeldPlace B = Enter(PeerB);
  // A holds 3, the newcomer's address none: A's oldest goes.
  THeldPlace C = Enter(PeerC);
  ASSERT_GE(C.Place, 0);
  EXPECT_TRUE(A[0].Thread->Terminated());
  EXPECT_FALSE(A[1].Thread->Terminated());
  EXPECT_FALSE(B.Thread->Terminated());
  EXPECT_EQ(Admission.Evicted(), 1);
  // A handshake that proved a password is never pushed out.
  Admission.MarkAuthenticated(A[1].Place);
  THeldPlace D = Enter(PeerD);
  ASSERT_GE(D.Place, 0);
  EXPECT_FALSE(A[1].Thread->Terminated());
  EXPECT_TRUE(A[2].Thread->Terminated());
  // The spare places are used up until the pushed-out handshakes leave;
  // the bound is the limit plus the spares.
  EXPECT_EQ(Admission.Held(), 6);
  EXPECT_LT(Enter(PeerC).Place, 0);
  Admission.Leave(A[0].Place);
  Admission.Leave(A[2].Place);
  EXPECT_EQ(Admission.Held(), 4);
  // Now every address holds at most one more than C: no one is pushed out.
  EXPECT_LT(Enter(PeerB).Place, 0);
  EXPECT_EQ(Admission.Evicted(), 2);
}

} // namespace
} // namespace corvalin
