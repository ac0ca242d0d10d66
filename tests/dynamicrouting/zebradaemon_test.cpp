/*
 * Runs a daemon on real loopback sockets, with a fake kernel behind its control object, and plays
 * the routing daemons that connect to it. A test connects, sends stream messages and watches the
 * route table, the client count or the log. The effects appear on other threads, so results are
 * awaited with WaitUntil rather than checked right after a send.
 */
#include "dynamicrouting/basiczebracontrol.h"
#include "dynamicrouting/zebradaemon.h"
#include "dynamicrouting/zebramessages.h"
#include "dynamicrouting/zebrarouting.h"
#include "foundation/basictcpsocket.h"
#include "foundation/monotonicclock.h"
#include "tests/dynamicrouting/zebrafakekernel.h"
#include "tests/support/capturelog.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace corvalin
{
namespace
{

// The port a listening descriptor was bound to.
uint16_t BoundPort(int Descriptor)
{
  // sockaddr_storage has room for either family; ss_family then decides which layout holds the
  // port.
  sockaddr_storage Local{};
  socklen_t Length = sizeof Local;
  ::getsockname(Descriptor, reinterpret_cast<sockaddr*>(&Local), &Length);
  return Local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(Local).sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in&>(Local).sin_port);
}

// Polls every 5 ms for up to ten seconds. The condition is tested first, so one that already holds
// costs no sleep, and a slow machine only delays the test.
bool WaitUntil(const std::function<bool()>& Done)
{
  const int64_t Deadline = GetMonotonicMilliseconds() + 10000;
  while (!Done())
  {
    if (GetMonotonicMilliseconds() > Deadline)
      return false;
    SleepMilliseconds(5);
  }
  return true;
}

// Kernel is declared before Daemon and therefore outlives it, which the pointer in the settings
// relies on. Control does not own its object: the daemon takes ownership, so the pointer is good
// only while Daemon exists.
struct TDaemonOnLoopback
{
  explicit TDaemonOnLoopback(int32_t MaxClients = 32)
  {
    TZebraControlSettings Settings;
    Settings.Kernel = &Kernel;
    Settings.MaxClients = MaxClients;
    auto OwnControl = std::make_unique<TBasicZebraControl>(Settings);
    Control = OwnControl.get();
    Daemon = std::make_unique<TZebraDaemon>("Dynamic Routing", std::move(OwnControl));
    int32_t Descriptor = 0;
    // Port 0 lets the system pick a free port, which is then read back from the descriptor. Where
    // ::1 cannot be bound, PortV6 stays 0 and the IPv6 part of a test is left out.
    if (Daemon->RequestBind("127.0.0.1", 0, "", Descriptor, true))
      Port = BoundPort(Descriptor);
    if (Daemon->RequestBind("::1", 0, "", Descriptor, true))
      PortV6 = BoundPort(Descriptor);
    Daemon->StartServices();
  }

  std::unique_ptr<TBasicTCPSocket> Connect(bool IPv6 = false)
  {
    auto Socket = std::make_unique<TBasicTCPSocket>(IPv6 ? ::socket(AF_INET6, SOCK_STREAM, 0) : 0);
    TIPv4orV6Address Loopback{};
    // Only the last byte set makes the address ::1.
    Loopback.Bytes[15] = 1;
    // Both connect calls take the port in network byte order. A failed connection gives a null
    // pointer, which callers must test.
    const bool Connected = IPv6 ? Socket->ConnectIPv6(Loopback, htons(PortV6))
                                : Socket->ConnectIPv4(StrToIPv4Value("127.0.0.1"), htons(Port));
    return Connected ? std::move(Socket) : nullptr;
  }

  test::TFakeZebraKernel Kernel = test::TFakeZebraKernel::Appliance();
  TBasicZebraControl* Control = nullptr;
  std::unique_ptr<TZebraDaemon> Daemon;
  uint16_t Port = 0;
  uint16_t PortV6 = 0;
};

void SendStream(TBasicTCPSocket& Socket, const TZebraStream& Stream)
{
  ASSERT_EQ(int32_t(Stream.Size()), Socket.Send(Stream.Data(), int32_t(Stream.Size())));
}

TEST(ZebraDaemon, DaemonsOnBothLoopbackAddressesReachTheControlThread)
{
  // Declared before the daemon so that it is still there when the daemon shuts down.
  test::TCaptureLog Log;
  TDaemonOnLoopback Zebra;
  ASSERT_NE(0, Zebra.Port);
  auto OSPF = Zebra.Connect();
  ASSERT_TRUE(OSPF);
  TZebraStream Message;
  // Type 6 appears in the log as OSPF and type 9 as BGP; the waits on log lines depend on these
  // names.
  WriteDaemonHello(Message, 6);
  SendStream(*OSPF, Message);
  TZebraDaemonRoute Route;
  Route.RouteType = 6;
  Route.MessageFlags = 0x0D;
  Route.PrefixLength = 16;
  StrToAddress("10.2.0.0", Route.Prefix);
  Route.NextHops.push_back({3, {}, 0, ""});
  StrToAddress("192.168.1.254", Route.NextHops[0].Gateway);
  WriteDaemonRouteAdd(Message, Route);
  SendStream(*OSPF, Message);
  EXPECT_TRUE(WaitUntil([&] { return Zebra.Control->DaemonTable().RouteCount() == 1; }));

  if (Zebra.PortV6 != 0)
  {
    auto BGP = Zebra.Connect(true);
    ASSERT_TRUE(BGP);
    WriteDaemonHello(Message, 9);
    SendStream(*BGP, Message);
    EXPECT_TRUE(WaitUntil([&] { return Log.Contains("[Dynamic Routing] BGP registered"); }));
  }

  // The daemon's end takes its routes with it.
  OSPF.reset();
  EXPECT_TRUE(WaitUntil([&] { return Zebra.Control->DaemonTable().RouteCount() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return Log.Contains("[Dynamic Routing] [OSPF] Shutdown"); }));
}

TEST(ZebraDaemon, LoopbackWithoutIPv6IsToldApart)
{
  // A thread of its own in a fresh network namespace, whose loopback is
  // down and has no ::1; the process's namespace is untouched.
  bool Unshared = false;
  // Starts as true, so the final check passes only if the probe really reported false.
  bool Available = true;
  std::thread Probe(
      [&]
      {
        Unshared = ::unshare(CLONE_NEWNET) == 0;
        if (Unshared)
          Available = IPv6LoopbackAvailable();
      });
  // The join must come before the flags are read: they are plain variables written by the other
  // thread.
  Probe.join();
  if (!Unshared)
    GTEST_SKIP() << "no new network namespace here";
  EXPECT_FALSE(Available);
}

TEST(ZebraDaemon, ConnectionsBeyondTheLimitAreDropped)
{
  test::TCaptureLog Log;
  TDaemonOnLoopback Zebra(1);
  auto First = Zebra.Connect();
  ASSERT_TRUE(First);
  // The first client has to be counted before the second connects, or the limit of one might not
  // be reached yet.
  EXPECT_TRUE(WaitUntil([&] { return Zebra.Control->ClientCount() == 1; }));
  auto Second = Zebra.Connect();
  // Connecting succeeds even for a connection that will be dropped, since the system completes the
  // handshake before the daemon accepts it.
  ASSERT_TRUE(Second);
  EXPECT_TRUE(WaitUntil([&] { return Log.Contains(" was dropped"); }));
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] Incoming connection from 127.0.0.1 () to 127.0.0.1:" +
                           std::to_string(Zebra.Port) + " was dropped"));
  char Byte;
  // Closed by the appliance: the end of the stream or a reset.
  const int32_t Received = Second->RecvWithTimeout(&Byte, 1, 5000);
  EXPECT_TRUE(Received < 0 || Second->IsReadShut()) << Received;
  // Dropping the second connection must not disturb the first.
  EXPECT_EQ(1, Zebra.Control->ClientCount());
}

} // namespace
} // namespace corvalin
