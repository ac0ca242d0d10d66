/*
 * Runs the SNMP agent's server thread against real UDP sockets on loopback and checks its replies,
 * counters and log lines. TTestAgent overrides the hooks for registering and refreshing values so
 * that tests can count them or make one fail, and TTestManager plays the client. The socket is
 * opened and closed asynchronously, so tests poll with WaitUntil, mostly for a nonzero
 * GetBoundPort, before they send anything. The last test needs no running thread: it registers the
 * values and hands a datagram to the agent itself.
 */
#include "monitoring/snmpserverthread.h"
#include "tests/monitoring/snmpagenttestsupport.h"
#include "tests/monitoring/snmptestmessages.h"
#include "tests/support/capturelog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace corvalin
{
namespace
{

// In network byte order, as both sockaddr_in and the agent's binding take it.
const uint32_t Loopback = htonl(INADDR_LOOPBACK);

// Waits up to Ms for Condition, in small steps.
template <typename TCondition>
bool WaitUntil(TCondition Condition, int Ms)
{
  // The steady clock keeps the deadline right when the system time is changed.
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (std::chrono::steady_clock::now() < End)
  {
    if (Condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look, so that a condition met during the final sleep still counts.
  return Condition();
}

// A manager's socket on loopback.
class TTestManager
{
public:
  TTestManager()
  {
    // Never bound explicitly: the kernel assigns a port at the first send, and replies come back
    // to it.
    FSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
    // One second. Without a receive timeout, a test that expects silence would block forever in
    // Ask.
    timeval Timeout{1, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));
  }
  ~TTestManager() { ::close(FSocket); }
  void Send(uint16_t Port, const std::string& Request)
  {
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_addr.s_addr = Loopback;
    To.sin_port = htons(Port);
    ::sendto(FSocket, Request.data(), Request.size(), 0, reinterpret_cast<const sockaddr*>(&To), sizeof(To));
  }
  // The reply, empty after a second without one.
  std::string Ask(uint16_t Port, const std::string& Request)
  {
    Send(Port, Request);
    char Buffer[4096];
    // Takes the first datagram in the queue without matching it to the request. A timeout gives
    // -1, which becomes the empty string.
    const ssize_t Received = ::recv(FSocket, Buffer, sizeof(Buffer), 0);
    return Received > 0 ? std::string(Buffer, static_cast<size_t>(Received)) : std::string();
  }

private:
  int FSocket;
};

class TTestAgent : public TSNMPServerThread
{
public:
  // Port 0 lets the kernel pick a free port, so tests do not compete for a fixed one and must ask
  // GetBoundPort where to send.
  TTestAgent() : TSNMPServerThread(Loopback, 0, 0, "public") {}
  // The thread has to end here, while the overrides and the members below still exist; in the base
  // destructor they would already be gone.
  ~TTestAgent() override { StopThread(); }
  std::atomic<int> RegisterCalls{0};
  std::atomic<bool> RefreshThrows{false};
  std::atomic<int> RefreshCalls{0};
  // Set before Start: the bind lines it held at the first refresh are kept.
  test::TCaptureLog* Log = nullptr;
  // -1 stands for "not recorded", so that a count of 0 proves the first refresh did look at the
  // log.
  std::atomic<int> BindLinesAtFirstRefresh{-1};

protected:
  void RegisterBaseValues() override
  {
    ++RegisterCalls;
    RegisterSystemGroup();
  }
  bool Refresh() override
  {
    // The increment comes first in the condition, so refreshes are counted without a log as well.
    if (++RefreshCalls == 1 && Log != nullptr)
    {
      int Lines = 0;
      for (const auto& Message : Log->Messages())
        Lines += Message.find("Bound SNMP listener socket") != std::string::npos;
      BindLinesAtFirstRefresh = Lines;
    }
    // The exchange clears the flag as it reads it: one refresh fails and the next succeeds.
    if (RefreshThrows.exchange(false))
      throw std::runtime_error("refresh failed");
    return true;
  }
};

// Returns the name, or a text in angle brackets for silence, an unreadable reply or an error
// status. An agent with an empty name therefore still differs from one that does not answer.
std::string GetSysName(TTestManager& Manager, uint16_t Port, const std::string& Community = "public")
{
  const test::TTestResponse Response = test::ParseSNMPResponse(
      Manager.Ask(Port, test::BuildSNMPRequest(1, Community, stGetRequest, 1, {test::SysNameName})));
  if (!Response.Valid || Response.Bindings.size() != 1)
    return "<no reply>";
  if (Response.ErrorStatus != 0)
    return "<error " + std::to_string(Response.ErrorStatus) + ">";
  return Response.Bindings[0].Content;
}

TEST(SNMPServerThread, ServesOnceEnabledAndClosesWhenDisabled)
{
  TTestAgent Agent;
  Agent.SetSysName("edge");
  Agent.Start();
  // The values are registered even while the agent is disabled.
  ASSERT_TRUE(WaitUntil([&] { return Agent.RegisterCalls.load() == 1; }, 2000));
  // Disabled from the start: no socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Agent.GetBoundPort(), 0);

  Agent.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return Agent.GetBoundPort() != 0; }, 1500));
  TTestManager Manager;
  const uint16_t Port = Agent.GetBoundPort();
  EXPECT_EQ(GetSysName(Manager, Port), "edge");
  EXPECT_EQ(GetSysName(Manager, Port, "wrong"), "<no reply>");
  Agent.SetCommunity("secret");
  // The same port answers to the new community, so the change needs no new socket.
  EXPECT_EQ(GetSysName(Manager, Port, "secret"), "edge");

  const auto Disabled = std::chrono::steady_clock::now();
  Agent.SetEnabled(false);
  ASSERT_TRUE(WaitUntil([&] { return Agent.GetBoundPort() == 0; }, 1000));
  // Tighter than the wait above, which allows a full second: disabling must take effect promptly,
  // not at some later poll.
  EXPECT_LT(std::chrono::steady_clock::now() - Disabled, std::chrono::milliseconds(500));
  EXPECT_EQ(GetSysName(Manager, Port, "secret"), "<no reply>");
  Agent.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return Agent.GetBoundPort() != 0; }, 1500));
  // The port is read again, since binding to port 0 a second time can give another one.
  EXPECT_EQ(GetSysName(Manager, Agent.GetBoundPort(), "secret"), "edge");
  // Switching off and on reopens the socket but does not register the values again.
  EXPECT_EQ(Agent.RegisterCalls.load(), 1);
}

// A manager guessing communities gets silence; the agent counts every guess
// and logs its source a few times, never the community tried.
TEST(SNMPServerThread, WrongCommunitiesAreCountedAndLoggedAtALimitedRate)
{
  test::TCaptureLog Captured;
  TTestAgent Agent;
  Agent.SetSysName("edge");
  Agent.SetEnabled(true);
  Agent.Start();
  ASSERT_TRUE(WaitUntil([&] { return Agent.GetBoundPort() != 0; }, 2000));
  TTestManager Manager;
  const uint16_t Port = Agent.GetBoundPort();
  for (int I = 0; I < 40; ++I)
    Manager.Send(
        Port, test::BuildSNMPRequest(1, "guess-" + std::to_string(I), stGetRequest, I, {test::SysNameName}));
  // Waiting for the full count makes sure the guesses have been handled before the log is
  // examined.
  ASSERT_TRUE(WaitUntil([&] { return Agent.Counters().InBadCommunityNames.load() == 40; }, 3000));
  EXPECT_EQ(GetSysName(Manager, Port), "edge");
  int Lines = 0;
  for (const std::string& Message : Captured.Messages())
  {
    EXPECT_EQ(std::string::npos, Message.find("guess-")) << Message;
    Lines += Message.find("SNMP request with a wrong community from 127.0.0.1:") != std::string::npos;
  }
  // Forty guesses from one source leave five lines; the counter, not the log, holds the true
  // number.
  EXPECT_EQ(5, Lines);
}

TEST(SNMPServerThread, AFailingBindIsLoggedAndRetriedAtTheNextRebind)
{
  test::TCaptureLog Log;
  TTestAgent Agent;
  // An address this machine does not have.
  Agent.SetBinding(htonl(0xC0000201), 0, 0);
  Agent.SetEnabled(true);
  Agent.Start();
  ASSERT_TRUE(WaitUntil([&] { return Log.Contains("SNMP agent cannot bind to 192.0.2.1:0"); }, 2000));
  // Time enough for a retry loop to show itself as a second line.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Tried once, not in a loop.
  int Lines = 0;
  for (const auto& Message : Log.Messages())
    Lines += Message.find("cannot bind") != std::string::npos;
  EXPECT_EQ(Lines, 1);
  EXPECT_FALSE(Log.Contains("Bound SNMP listener socket")) << "no bind line for a bind that failed";
  // The new binding is itself the rebind request. A second request here would
  // let the loop bind a port, publish it and then bind another one (port 0),
  // and the manager would ask a port nobody holds any more.
  Agent.SetBinding(Loopback, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return Agent.GetBoundPort() != 0; }, 1500));
  // The port the kernel gave, not the 0 that was asked for.
  EXPECT_TRUE(
      Log.Contains("Bound SNMP listener socket to 127.0.0.1:" + std::to_string(Agent.GetBoundPort())));
  TTestManager Manager;
  // No name was set, so the answer is empty; silence would read "<no reply>".
  EXPECT_EQ(GetSysName(Manager, Agent.GetBoundPort()), "");
}

// Counts successful binds. The port alone shows where the agent listens now, not how often it was
// bound.
int BindLines(const test::TCaptureLog& Log)
{
  int Lines = 0;
  for (const auto& Message : Log.Messages())
    Lines += Message.find("Bound SNMP listener socket") != std::string::npos;
  return Lines;
}

// A new binding given to an agent that is switched on (idle without an
// address, or serving) is taken with one bind: a second one would close the
// socket the first managers' requests were queued on.
TEST(SNMPServerThread, ANewBindingIsTakenWithOneBind)
{
  test::TCaptureLog Log;
  TTestAgent Agent;
  Agent.SetSysName("edge");
  Agent.SetBinding(0, 0, 0);
  Agent.SetEnabled(true);
  Agent.Start();
  ASSERT_TRUE(WaitUntil([&] { return Agent.RegisterCalls.load() == 1; }, 2000));
  TTestManager Manager;
  uint16_t Previous = 0;
  for (int Round = 1; Round <= 4; ++Round)
  {
    SCOPED_TRACE(Round);
    // Port 0: each bind gets another port from the kernel, so a second bind
    // would show as a moved port as well.
    Agent.SetBinding(Loopback, 0, 0);
    // From the second round on, the old port is still nonzero until the agent rebinds, so the port
    // alone would end the wait too early.
    ASSERT_TRUE(WaitUntil([&] { return BindLines(Log) == Round && Agent.GetBoundPort() != 0; }, 2000));
    const uint16_t Port = Agent.GetBoundPort();
    EXPECT_NE(Port, Previous);
    EXPECT_EQ(GetSysName(Manager, Port), "edge");
    // Leaves room for an unwanted second bind, which would add a line or move the port.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(BindLines(Log), Round);
    EXPECT_EQ(Agent.GetBoundPort(), Port);
    if (Previous != 0)
    {
      EXPECT_EQ(GetSysName(Manager, Previous), "<no reply>") << "the old socket is closed";
    }
    Previous = Port;
  }
}

TEST(SNMPServerThread, TheTablesAreRefreshedBeforeTheSocketIsBound)
{
  test::TCaptureLog Log;
  TTestAgent Agent;
  // Has to precede Start, because the first refresh reads this plain pointer.
  Agent.Log = &Log;
  Agent.SetEnabled(true);
  Agent.Start();
  ASSERT_TRUE(WaitUntil([&] { return Agent.GetBoundPort() != 0; }, 1500));
  EXPECT_EQ(Agent.RefreshCalls.load(), 1) << "the port is published once the tables are fresh";
  EXPECT_EQ(Agent.BindLinesAtFirstRefresh.load(), 0)
      << "a request that comes right after the bind line must not wait behind the refresh";
  EXPECT_TRUE(
      Log.Contains("Bound SNMP listener socket to 127.0.0.1:" + std::to_string(Agent.GetBoundPort())));
}

TEST(SNMPServerThread, AFailureWhileHandlingIsLoggedAndTheAgentServesOn)
{
  test::TCaptureLog Log;
  TTestAgent Agent;
  Agent.SetSysName("edge");
  Agent.SetEnabled(true);
  Agent.Start();
  ASSERT_TRUE(WaitUntil([&] { return Agent.GetBoundPort() != 0; }, 1500));
  TTestManager Manager;
  // Set only after the bind, so that the refresh made at startup does not use up the failure.
  Agent.RefreshThrows = true;
  // The request that meets the exception is dropped without a reply; the one after it is served as
  // usual.
  EXPECT_EQ(GetSysName(Manager, Agent.GetBoundPort()), "<no reply>");
  EXPECT_TRUE(Log.Contains("refresh failed"));
  EXPECT_EQ(GetSysName(Manager, Agent.GetBoundPort()), "edge");
}

TEST(SNMPServerThread, TheSystemGroupIsPublishedWithItsTexts)
{
  TTestAgent Agent;
  Agent.SetSysDescr("Corvalin VPN Router");
  Agent.SetSysObjectID(MakeSNMPOID({1, 3, 6, 1, 4, 1, 32473}));
  Agent.SetSysContact("noc@example.org");
  Agent.SetSysLocation("rack 4");
  ASSERT_TRUE(Agent.RegisterSystemGroup());
  std::vector<std::string> Names;
  {
    // The registry belongs to the agent and is read under its lock. The inner scope releases the
    // lock before the datagram is processed.
    TLockGuard Guard(Agent.AgentLock());
    for (int32_t I = 0; I < Agent.Registry().Count(); ++I)
      Names.push_back(SNMPOIDText(Agent.Registry().At(I).OID));
  }
  EXPECT_EQ(Names, (std::vector<std::string>{"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.3.0",
                                             "1.3.6.1.2.1.1.4.0", "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.6.0",
                                             "1.3.6.1.2.1.1.7.0"}));
  uint8_t Reply[SNMPMaxDatagram];
  // No non-repeaters and seven repetitions, starting from the group's prefix: the walk returns the
  // seven objects in one reply, in registry order.
  const std::string Request =
      test::BuildSNMPRequest(1, "public", stGetBulkRequest, 9, {{1, 3, 6, 1, 2, 1, 1}}, 0, 7);
  const size_t Length = Agent.ProcessDatagram(reinterpret_cast<const uint8_t*>(Request.data()),
                                              Request.size(), Reply, sizeof(Reply));
  const test::TTestResponse Response =
      test::ParseSNMPResponse(std::string(reinterpret_cast<const char*>(Reply), Length));
  ASSERT_EQ(Response.Bindings.size(), 7u);
  EXPECT_EQ(Response.Bindings[0].Content, "Corvalin VPN Router");
  // The first octet packs 1 and 3 as 1 * 40 + 3 = 0x2b. 32473 takes three base-128 digits, 1, 125
  // and 89, with the high bit set on all but the last: 81 fd 59.
  EXPECT_EQ(Response.Bindings[1].Content, std::string("\x2b\x06\x01\x04\x01\x81\xfd\x59", 8));
  EXPECT_EQ(Response.Bindings[3].Content, "noc@example.org");
  EXPECT_EQ(Response.Bindings[5].Content, "rack 4");
  EXPECT_EQ(Response.Bindings[6].Type, stInteger);
}

} // namespace
} // namespace corvalin
