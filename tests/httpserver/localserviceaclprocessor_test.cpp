// The local services' access lists where connections meet them: the routing
// core's per-packet question (warnings rate-limited, refusals counted), the
// web listener's accept gate, and re-applying lists while packets are asked.
#include "httpserver/localserviceaclprocessor.h"

#include "appliance/localserviceacls.h"
#include "foundation/connectionlimiter.h"
#include "foundation/ipaddress.h"
#include "httpserver/httpserverlistener.h"
#include "httpserver/sessionlist.h"
#include "tests/appliance/servicerules.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// Rules are given as network, VLAN (-1 for any), LAN side and VPN side. A packet to a guarded port
// passes when an allow entry fits its address, VLAN and side and no deny entry does; a port
// without a service is open.
TEST(LocalServiceACLProcessor, PacketVerdictsOfTheLists)
{
  TLocalServiceRules Rules;
  TManualClock Clock;
  TLocalServiceACLProcessor Processor(Rules, Clock);
  Rules.ReplaceService("SSHCLI", 6, 22, false,
                       {test::ServiceRule("10.0.0.0/8", -1, true, true),
                        test::ServiceRule("192.168.5.0/24", 5, true, false),
                        test::ServiceRule("2001:db8::/32", -1, false, true),
                        test::ServiceRule("172.16.0.0/12", -1, false, false)},
                       {test::ServiceRule("10.0.1.0/24", -1, true, true)});
  Rules.ReplaceService("DNS", 0, 53, false, {test::ServiceRule("0.0.0.0/0", -1, true, false)}, {});
  // An empty allow list closes the port to everybody, which differs from having no service there
  // at all.
  Rules.ReplaceService("SNMP", 17, 161, false, {}, {});
  struct TCase
  {
    uint8_t Protocol;
    uint16_t Port;
    const char* Peer;
    uint16_t VLAN;
    bool FromLAN;
    bool Allowed;
  } Cases[] = {
      {6, 22, "10.2.3.4", 0, true, true},
      {6, 22, "10.0.1.7", 0, true, false},     // the deny entry wins over 10/8
      {6, 22, "192.168.5.9", 5, true, true},   // VLAN 5, LAN
      {6, 22, "192.168.5.9", 0, true, false},  // untagged is not VLAN 5
      {6, 22, "192.168.5.9", 5, false, false}, // LAN only
      {6, 22, "2001:db8::7", 0, false, true},  // IPv6, VPN only
      {6, 22, "2001:db8::7", 0, true, false},
      {6, 22, "172.16.1.1", 0, true, false}, // neither side set: nobody
      {6, 22, "172.16.1.1", 0, false, false},
      {6, 22, "64:ff9b::a02:304", 0, true, false}, // an IPv4 entry holds no IPv6 peer
      {1, 22, "8.8.8.8", 0, false, true},          // ICMP
      {58, 9, "2001:db9::1", 0, false, true},      // ICMPv6
      {17, 53, "8.8.8.8", 3, true, true},          // protocol 0 guards every protocol
      {6, 53, "8.8.8.8", 0, false, false},
      {17, 161, "10.2.3.4", 0, true, false}, // an empty allow list
      {17, 22, "10.0.1.7", 0, true, true},   // no service on UDP 22: open
  };
  // Summed from the table itself, so a new row needs no second number; the rows here give 9
  // refusals.
  uint64_t Refused = 0;
  for (const TCase& Case : Cases)
  {
    const TIPv4orV6Address Address = test::ServicePeer(Case.Peer);
    EXPECT_EQ(Case.Allowed,
              Processor.IsAccessAllowed(Case.Protocol, Case.Port, Address.Bytes, Case.VLAN, Case.FromLAN))
        << Case.Peer << " " << int(Case.Protocol) << "/" << Case.Port << " vlan " << Case.VLAN
        << (Case.FromLAN ? " LAN" : " VPN");
    Refused += Case.Allowed ? 0 : 1;
  }
  EXPECT_EQ(Refused, Processor.RefusedPackets());
}

// Refusals are counted whether or not they are logged, and the log lines are limited per time
// window while the count is not.
TEST(LocalServiceACLProcessor, WarningsOnlyWhenAskedAndRateLimited)
{
  TLocalServiceRules Rules;
  TManualClock Clock;
  TLocalServiceACLProcessor Processor(Rules, Clock);
  Rules.ReplaceService("SNMP", 17, 161, false, {}, {});
  Rules.ReplaceService("SSHCLI", 6, 22, true, {}, {});
  const TIPv4orV6Address Address = test::ServicePeer("10.0.0.9");
  test::TCaptureLog Captured;
  // SNMP was registered with logging off, so this refusal leaves no line but is still the first of
  // the 51 counted below.
  EXPECT_FALSE(Processor.IsAccessAllowed(17, 161, Address.Bytes, 0, true));
  EXPECT_FALSE(Captured.Contains("[ACL]"));
  // The manual clock stands still during the loop, so the 50 refusals fall into one window: 10
  // lines are written and 40 held back.
  for (int I = 0; I < 50; ++I)
    EXPECT_FALSE(Processor.IsAccessAllowed(6, 22, Address.Bytes, 0, false));
  EXPECT_EQ(51u, Processor.RefusedPackets());
  const std::string Line =
      "[ACL] Blocked unauthorized attempt to access SSHCLI by IP 10.0.0.9, coming in from the VPN";
  const std::vector<std::string> Messages = Captured.Messages();
  // Compares whole messages, so a line with other wording or another side would not be counted.
  EXPECT_EQ(10, std::count(Messages.begin(), Messages.end(), Line));
  // The next window tells how many lines were held back.
  Clock.Advance(1500);
  // The first refusal of the new window brings the summary of the 40 held back as well as its own
  // line, now naming the LAN.
  EXPECT_FALSE(Processor.IsAccessAllowed(6, 22, Address.Bytes, 0, true));
  EXPECT_TRUE(Captured.Contains("40 similar lines were suppressed"));
  EXPECT_TRUE(Captured.Contains(
      "[ACL] Blocked unauthorized attempt to access SSHCLI by IP 10.0.0.9, coming in from the LAN"));
}

// At accept only the peer address and the port kind are known, not the VLAN or the side. The gate
// therefore admits a peer when some VLAN and side would let it in, and refuses it only when none
// would.
TEST(LocalServiceACLProcessor, WebGateAsksTheListsOfThePortKind)
{
  TLocalServiceRules Rules;
  TManualClock Clock;
  TLocalServiceACLProcessor Processor(Rules, Clock);
  Rules.ReplaceService("Helmboard HTTP", 6, 80, true, {test::ServiceRule("192.168.1.0/24", 0, true, false)},
                       {});
  Rules.ReplaceService(
      "Helmboard HTTPS", 6, 443, true,
      {test::ServiceRule("0.0.0.0/0", 7, true, false), test::ServiceRule("10.0.0.0/8", -1, false, true)},
      {test::ServiceRule("10.6.0.0/16", -1, true, true)});
  struct TCase
  {
    const char* Peer;
    bool HTTPS;
    bool Admitted;
  } Cases[] = {
      {"192.168.1.5", false, true}, {"192.168.2.5", false, false},
      {"8.8.8.8", true, true},   // admitted on VLAN 7 from the LAN (the VLAN is not known here)
      {"10.1.1.1", true, true},  // from the VPN
      {"10.6.1.1", true, false}, // denied on both sides
      {"192.168.2.5", true, true},
  };
  test::TCaptureLog Captured;
  for (const TCase& Case : Cases)
    EXPECT_EQ(Case.Admitted, Processor.AdmitWebConnection(test::ServicePeer(Case.Peer), Case.HTTPS))
        << Case.Peer << (Case.HTTPS ? " HTTPS" : " HTTP");
  EXPECT_EQ(2u, Processor.RefusedConnections());
  EXPECT_TRUE(Captured.Contains(
      "[ACL] Blocked unauthorized attempt to access Helmboard HTTPS by IP 10.6.1.1 at the web listener"));
  // Without lists the web ports stay open.
  TLocalServiceRules None;
  // The address denied above is used again, so the answer can come only from the empty table.
  TLocalServiceACLProcessor Open(None, Clock);
  EXPECT_TRUE(Open.AdmitWebConnection(test::ServicePeer("10.6.1.1"), true));
}

// Re-applying the lists through the settings: a thread asking all along
// never sees the denied peer admitted nor the allowed one refused.
TEST(LocalServiceACLProcessor, ReapplyingNeverAdmitsADeniedPeer)
{
  // The settings object is not handed a table, so the processor has to ask the shared one that
  // applying the settings fills, not a local one as in the other tests.
  TLocalServiceRules& Rules = LocalServiceRules();
  TManualClock Clock;
  TLocalServiceACLProcessor Processor(Rules, Clock);
  TLocalServiceACLs ACLs(6, 2299, "Reapply");
  for (int I = 0; I < 20; ++I)
  {
    auto* Item =
        static_cast<TLocalServiceACLItem*>(ACLs.GetAllowACL()->AddNewItem("allow" + std::to_string(I), true));
    Item->SetNetwork("10." + std::to_string(I) + ".0.0/16");
  }
  auto* Deny = static_cast<TLocalServiceACLItem*>(ACLs.GetDenyACL()->AddNewItem("bad", true));
  Deny->SetNetwork("10.3.3.0/24");
  // Has to come before the thread starts: an unregistered port is open, and the denied peer would
  // be counted as wrong.
  ACLs.SetApplySettings(true);
  const TIPv4orV6Address Denied = test::ServicePeer("10.3.3.3");
  const TIPv4orV6Address Allowed = test::ServicePeer("10.4.4.4");
  std::atomic<bool> Stop{false};
  std::atomic<int> Wrong{0};
  // Captures the locals by reference, so it must be joined before they go out of scope.
  std::thread Asker(
      [&]
      {
        while (!Stop.load())
        {
          if (Processor.IsAccessAllowed(6, 2299, Denied.Bytes, 0, true))
            Wrong.fetch_add(1);
          if (!Processor.IsAccessAllowed(6, 2299, Allowed.Bytes, 0, true))
            Wrong.fetch_add(1);
        }
      });
  for (int Apply = 0; Apply < 300; ++Apply)
    ACLs.SetApplySettings(true);
  // Must be set before the join, which would otherwise wait forever.
  Stop = true;
  Asker.join();
  EXPECT_EQ(0, Wrong.load());
  // The table is not the test's own, so what was done to port 2299 would otherwise carry over into
  // whatever runs next.
  Rules.RegisterService("Reapply", 6, 2299, false);
}

TEST(LocalServiceRules, TablesAreBounded)
{
  TLocalServiceRules Rules;
  test::TCaptureLog Captured;
  // Exactly the limit, which is still accepted; the push_back below makes it one too many.
  std::vector<TLocalServiceRules::TRule> Long(TLocalServiceRules::MaxRulesPerList,
                                              test::ServiceRule("10.0.0.0/8", -1, true, true));
  ASSERT_TRUE(Rules.ReplaceService("Big", 6, 22, false, Long, {}));
  Long.push_back(test::ServiceRule("10.0.0.0/8", -1, true, true));
  // One entry too many: refused, the rules applied before stay.
  EXPECT_FALSE(Rules.ReplaceService("Big", 6, 22, false, {}, Long));
  EXPECT_TRUE(Captured.Contains("[ACL] Access lists of Big not applied"));
  EXPECT_TRUE(Rules.IsAccessAllowed(6, 22, test::ServicePeer("10.1.1.1"), 0, true));
  // The allow list of Big is full from the first call, so a single added rule is turned away too.
  Rules.AddRule(6, 22, test::ServiceRule("10.0.0.0/8", -1, true, true), true);
  EXPECT_TRUE(Captured.Contains("[ACL] Rule for Big not added"));
  // Big holds one place already, so ports 1 to MaxServices - 1 fill the table exactly.
  for (uint16_t Port = 1; Port < TLocalServiceRules::MaxServices; ++Port)
    ASSERT_TRUE(Rules.ReplaceService("S", 17, Port, false, {}, {})) << Port;
  EXPECT_FALSE(Rules.ReplaceService("One too many", 17, 9999, false, {}, {}));
  // A refused service must leave no trace, since a registered one with empty lists would close the
  // port.
  EXPECT_FALSE(Rules.IsRegistered(17, 9999));
  // A registered service is still replaced in place.
  EXPECT_TRUE(Rules.ReplaceService("S", 17, 1, false, {}, {}));
}

// The listener's gate: a refused peer's connection is closed before any
// byte is read or answered; an admitted one is served.
TEST(LocalServiceACLProcessor, ListenerClosesRefusedConnectionsAtAccept)
{
  // A gate whose answer the test switches and which counts the questions. The members are atomic
  // because the listener asks from its own thread while the test reads and writes them.
  class TFixedGate : public TWebAccessGate
  {
  public:
    bool AdmitWebConnection(const TIPv4orV6Address&, bool) override
    {
      Asked.fetch_add(1);
      return Admit.load();
    }
    std::atomic<bool> Admit{false};
    std::atomic<int> Asked{0};
  };
  // Sessions and Limiter are declared before the listener that holds pointers to them, so they are
  // destroyed after it.
  TSessionList Sessions;
  TConnectionLimiter Limiter;
  THTTPServerListenerThread Listener{nullptr, &Limiter};
  THTTPVirtualHostSetup Setup;
  Setup.Sessions = &Sessions;
  ASSERT_TRUE(Listener.VirtualHosts().AddHost("", Setup));
  auto Gate = std::make_shared<TFixedGate>();
  // Set before Start, so no connection can be accepted without the gate.
  Listener.SetAccessGate(Gate);
  Listener.Start();
  int32_t Bound = -1;
  // Port 0 lets the system choose a free port; getsockname then reads it from the bound descriptor
  // for the client to connect to.
  ASSERT_TRUE(Listener.RequestBind("127.0.0.1", 0, "", Bound, true));
  sockaddr_in Local{};
  socklen_t Length = sizeof(Local);
  ASSERT_EQ(0, ::getsockname(Bound, reinterpret_cast<sockaddr*>(&Local), &Length));
  // Sends one request and collects the reply until the peer closes or stays silent for 5 seconds.
  auto Exchange = [&]
  {
    const int Descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    // Succeeds for a refused peer as well, because the system completes the handshake before the
    // listener accepts.
    EXPECT_EQ(0, ::connect(Descriptor, reinterpret_cast<const sockaddr*>(&Local), sizeof(Local)));
    // The listener may have closed the connection by the time this is sent, so the result of send
    // is ignored and MSG_NOSIGNAL keeps a broken pipe from ending the test process.
    const std::string Request = "GET /nothing HTTP/1.1\r\n\r\n";
    (void)::send(Descriptor, Request.data(), Request.size(), MSG_NOSIGNAL);
    std::string Reply;
    pollfd Poll{Descriptor, POLLIN, 0};
    while (::poll(&Poll, 1, 5000) > 0)
    {
      char Buffer[4096];
      const ssize_t Got = ::recv(Descriptor, Buffer, sizeof(Buffer), 0);
      // Zero is an orderly close and a negative result a reset; a refused connection may end
      // either way.
      if (Got <= 0)
        break;
      Reply.append(Buffer, static_cast<size_t>(Got));
    }
    ::close(Descriptor);
    return Reply;
  };
  EXPECT_EQ("", Exchange());
  EXPECT_EQ(1, Listener.RefusedByAccessGate());
  Gate->Admit = true;
  // rfind from position 0 tests for a prefix. Even a 404 proves that the request was read and
  // answered.
  EXPECT_EQ(0u, Exchange().rfind("HTTP/1.1 404", 0));
  // One question for each of the two connections.
  EXPECT_EQ(2, Gate->Asked.load());
  Listener.Shutdown(true);
}

} // namespace
} // namespace corvalin
