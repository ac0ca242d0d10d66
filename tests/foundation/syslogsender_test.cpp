/*
 * Tests the syslog sender over real UDP sockets on the loopback address. TReceiver binds a
 * collector to a port chosen by the system; a test points a TSyslogSender at that port, sends, and
 * compares the datagram received byte for byte. The SyslogToCollector fixture does this setup for
 * IPv4. Messages carry the fixed time March5, passed to Send directly or, for entries that come
 * through the log, supplied by a replaced wall clock.
 */
#include "foundation/syslogsender.h"

#include "foundation/datetime.h"
#include "foundation/log.h"
#include "foundation/logging.h"
#include "foundation/uniquedescriptor.h"

#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace corvalin
{
namespace
{

// A collector on a loopback address and a port of its own.
class TReceiver
{
public:
  // On failure the socket is left invalid instead of throwing, so a test has to check Valid()
  // before it uses the port.
  explicit TReceiver(int Family)
  {
    FSocket.Reset(::socket(Family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!FSocket.Valid())
      return;
    // Large and aligned enough for both address families. Zeroing it leaves the port 0, which
    // makes bind choose a free one; getsockname then writes the real port back into the same
    // variable.
    sockaddr_storage address{};
    socklen_t length;
    if (Family == AF_INET6)
    {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      length = sizeof(in6);
    }
    else
    {
      auto& in = reinterpret_cast<sockaddr_in&>(address);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(in);
    }
    if (::bind(FSocket.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(FSocket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
      FSocket.Reset();
      return;
    }
    FPort = ntohs(Family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                     : reinterpret_cast<sockaddr_in&>(address).sin_port);
    // Only so that a missing datagram fails the test instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(FSocket.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }

  bool Valid() const { return FSocket.Valid(); }
  uint16_t Port() const { return FPort; }

  std::string Receive()
  {
    char buffer[4096];
    // One recv takes one whole datagram, and the buffer is well above the 1024 bytes a message is
    // cut to. A timeout gives "<nothing>", which shows up in the failed comparison.
    const ssize_t n = ::recv(FSocket.Get(), buffer, sizeof(buffer), 0);
    return n < 0 ? std::string("<nothing>") : std::string(buffer, size_t(n));
  }

private:
  TUniqueDescriptor FSocket;
  uint16_t FPort = 0;
};

const TDateTime March5 = EncodeDateTime(2024, 3, 5, 7, 8, 9, 0);

// A sender pointed at a collector on 127.0.0.1.
class SyslogToCollector : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A fatal failure in SetUp keeps the test body from running, so no test sends to port 0.
    ASSERT_TRUE(Collector.Valid());
    Sender.SetPort(Collector.Port());
    Sender.SetServer("127.0.0.1");
  }

  TReceiver Collector{AF_INET};
  TSyslogSender Sender;
};

TEST(SyslogSender, DefaultsSendNothingUntilAServerIsSet)
{
  TSyslogSender sender;
  EXPECT_EQ(sender.Server(), "");
  EXPECT_EQ(sender.HostName(), "unknown");
  EXPECT_EQ(sender.Facility(), 23);
  EXPECT_FALSE(sender.RFC3164());
  EXPECT_GE(sender.Socket(), 0);

  TReceiver receiver(AF_INET);
  ASSERT_TRUE(receiver.Valid());
  sender.SetPort(receiver.Port());
  EXPECT_FALSE(sender.Send(lsError, "before", March5));
  sender.SetServer("127.0.0.1");
  EXPECT_TRUE(sender.Send(lsError, "after", March5));
  // Datagrams wait in order of arrival, so a "before" that had gone out would be read here first.
  EXPECT_EQ(receiver.Receive(), "<187> unknown: after") << "the refused message was never sent";
}

TEST_F(SyslogToCollector, CollectorReceivesTheExactDatagramsOfBothForms)
{
  Sender.SetHostName("gw1");
  // The number in brackets is facility * 8 + severity: with facility 23 that is 184, plus 3 for an
  // error gives 187, plus 7 for debug 191. In the timestamped form the day is padded with a space
  // ("Mar  5") and no colon follows the host name.
  struct TCase
  {
    bool RFC3164;
    TLogSeverity Severity;
    std::string Datagram;
  } cases[] = {
      {false, lsError, "<187> gw1: tunnel down"},
      {false, lsDebug, "<191> gw1: tunnel down"},
      {false, lsEmergency, "<184> gw1: tunnel down"},
      {true, lsError, "<187>Mar  5 07:08:09 gw1 tunnel down"},
      {true, lsInformational, "<190>Mar  5 07:08:09 gw1 tunnel down"},
  };
  for (const TCase& c : cases)
  {
    Sender.SetTimestampFormat(c.RFC3164);
    // ASSERT, because after a failed send Receive would sit out its ten-second limit.
    ASSERT_TRUE(Sender.Send(c.Severity, "tunnel down", March5));
    EXPECT_EQ(Collector.Receive(), c.Datagram);
  }
}

TEST_F(SyslogToCollector, LongMessageIsCutTo1024Bytes)
{
  for (bool rfc3164 : {false, true})
  {
    Sender.SetTimestampFormat(rfc3164);
    ASSERT_TRUE(Sender.Send(lsNotice, std::string(2000, 'm'), March5));
    const std::string datagram = Collector.Receive();
    // The limit covers the whole datagram, header included, so fewer than 1024 of the 2000
    // characters arrive.
    EXPECT_EQ(datagram.size(), 1024u);
    // 189 is 184 plus 5 for a notice. The sixth byte tells the forms apart: the M of "Mar" or the
    // space before the host name.
    EXPECT_EQ(datagram.substr(0, 6), "<189>" + std::string(rfc3164 ? "M" : " "));
  }
}

TEST(SyslogSender, IPv6CollectorIsReachedOverIPv6)
{
  TReceiver receiver(AF_INET6);
  if (!receiver.Valid())
    GTEST_SKIP() << "no IPv6 loopback here";
  TSyslogSender sender;
  sender.SetHostName("hub");
  sender.SetServer("::1");
  sender.SetPort(receiver.Port());
  ASSERT_TRUE(sender.Send(lsWarning, "over six", March5));
  EXPECT_EQ(receiver.Receive(), "<188> hub: over six");

  // And back to an IPv4 collector on the same sender.
  TReceiver receiver4(AF_INET);
  ASSERT_TRUE(receiver4.Valid());
  // The address family changes here, so a sender that kept using its IPv6 setup would not reach
  // this collector.
  sender.SetServer("127.0.0.1");
  sender.SetPort(receiver4.Port());
  ASSERT_TRUE(sender.Send(lsWarning, "over four", March5));
  EXPECT_EQ(receiver4.Receive(), "<188> hub: over four");
}

TEST(SyslogSender, UnusableAddressesSendNothing)
{
  struct TCase
  {
    const char* Address;
    // Whether the failed send leaves a log entry: an address that cannot be used does, an empty
    // one just means that no server is set.
    bool Logged;
  } cases[] = {{"0.0.0.0", true}, {"::", true}, {"syslog.example", true}, {"", false}};
  for (const TCase& c : cases)
  {
    // A new capture for each case, so the count below covers this case alone.
    test::TCaptureLog log;
    TSyslogSender sender;
    sender.SetServer(c.Address);
    EXPECT_EQ(sender.Server(), c.Address);
    EXPECT_FALSE(sender.Send(lsError, "lost", March5)) << c.Address;
    const auto entries = log.Entries();
    // ASSERT also guards the access to entries[0].
    ASSERT_EQ(entries.size(), c.Logged ? 1u : 0u) << c.Address;
    if (c.Logged)
    {
      EXPECT_EQ(entries[0].first, lsError);
      EXPECT_NE(entries[0].second.find(std::string("\"") + c.Address + "\""), std::string::npos);
    }
  }
}

TEST_F(SyslogToCollector, FailedSendIsRetriedOnANewSocket)
{
  // Stands in for a socket that has gone bad. The one Send call must open a new socket and still
  // deliver, with the server and port kept.
  Sender.CloseSocket();
  EXPECT_EQ(Sender.Socket(), -1);
  EXPECT_TRUE(Sender.Send(lsError, "again", March5));
  EXPECT_GE(Sender.Socket(), 0);
  EXPECT_EQ(Collector.Receive(), "<187> unknown: again");
}

TWallClockReading March5WallClock()
{
  return {March5, 60};
}

TEST_F(SyslogToCollector, LogEntriesAtTheCallbackLevelReachTheCollector)
{
  Sender.SetHostName("gw1");
  Sender.SetTimestampFormat(true);
  // The clock source is shared by the whole process, so the old one is put back at the end. The
  // checks in between are EXPECTs, since an ASSERT would return early and leave the clock fixed
  // for later tests.
  const TWallClockSource previousClock = SetWallClockSource(&March5WallClock);
  {
    TLogging logging;
    Sender.InstallAsLogCallback(logging);
    logging.SetCallbackLevel(lsNotice);
    logging.SetCallbackEnabled(true);
    // Less severe than lsNotice, so it must not be sent; if it were, Receive would return it
    // first.
    Log(lsInformational, "below the level");
    Log(lsWarning, "[VPN] tunnel down");
    EXPECT_EQ(Collector.Receive(), "<188>Mar  5 07:08:09 gw1 [VPN] tunnel down");
    // The callback is taken out while the logging object still exists; the end of the block
    // destroys it.
    logging.SetCallback(nullptr);
  }
  SetWallClockSource(previousClock);
}

// Not a unit test: tests/integration/syslog_test.sh runs it in a sandbox
// whose network holds a collector on port 514 of SYSLOG_TEST_COLLECTOR, and
// checks the datagrams the collector got.
TEST(SyslogCollector, DISABLED_SendTheReferenceDatagrams)
{
  // The DISABLED_ prefix keeps this out of normal runs; without the variable it skips even when
  // disabled tests are asked for.
  const char* collector = std::getenv("SYSLOG_TEST_COLLECTOR");
  if (collector == nullptr)
    GTEST_SKIP() << "SYSLOG_TEST_COLLECTOR is not set";
  TSyslogSender sender;
  // SetPort is not called, so this also covers the sender's default port.
  sender.SetServer(collector);
  sender.SetHostName("gw1");
  EXPECT_TRUE(sender.Send(lsError, "tunnel down", March5));
  sender.SetTimestampFormat(true);
  EXPECT_TRUE(sender.Send(lsError, "tunnel down", March5));
  // Back to the form without a timestamp for the last datagram, whose 2000 characters exceed the
  // limit and are cut.
  sender.SetTimestampFormat(false);
  EXPECT_TRUE(sender.Send(lsDebug, std::string(2000, 'm'), March5));
}

} // namespace
} // namespace corvalin
