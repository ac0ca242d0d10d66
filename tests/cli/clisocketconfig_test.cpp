/*
 * Runs the CLI listener on a loopback port and talks to it through real TCP connections.
 * StartListener binds and starts it, LoggedIn opens a client and passes the welcome and the login,
 * and the tests then compare whole replies byte for byte. The session count and the
 * configuration's values are checked beside the replies, to show what the server did as well as
 * what it said.
 */
#include "cli/clisocketconfig.h"

#include "tests/cli/clifixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

namespace corvalin::test
{
namespace
{

// The 3 in the first line counts the text lines after it, so adding or removing one changes both.
const std::string SocketWelcome =
    "OK 3 lines following; Welcome\r\n"
    "Welcome to the Corvalin CLI\r\n"
    "This system requires authentication. Use the user and password commands to\r\n"
    "log in. Type help to get a list of available commands.\r\n";

// The listener binds port 0, for which the kernel picks a free port; the socket itself is asked
// which one it got.
uint16_t LocalPortOf(int Descriptor)
{
  sockaddr_in Address{};
  socklen_t Length = sizeof Address;
  ::getsockname(Descriptor, reinterpret_cast<sockaddr*>(&Address), &Length);
  return ntohs(Address.sin_port);
}

class TClient
{
public:
  explicit TClient(uint16_t Port) : FSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
  {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = ::connect(FSocket.Get(), reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
  }

  // Without MSG_NOSIGNAL, sending on a connection the server has closed would raise SIGPIPE and
  // end the whole test program.
  void Send(const std::string& Text) { ::send(FSocket.Get(), Text.data(), Text.size(), MSG_NOSIGNAL); }
  // Reads until the text received ends with Ending, the peer closes or 5 s
  // pass.
  std::string ReadUntil(const std::string& Ending)
  {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Ending has to be the last text the server sends for now. If more arrives in the same chunk,
    // ends_with fails and the loop waits on until the deadline.
    while (!FReceived.ends_with(Ending) && std::chrono::steady_clock::now() < Deadline)
    {
      pollfd Poll{FSocket.Get(), POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop look at the deadline even when nothing arrives.
      if (::poll(&Poll, 1, 100) <= 0)
        continue;
      char Buffer[4096];
      const ssize_t Count = ::recv(FSocket.Get(), Buffer, sizeof Buffer, 0);
      // Zero is an orderly close and a negative count an error such as a reset; both count as
      // closed.
      if (Count <= 0)
      {
        Closed = true;
        break;
      }
      FReceived.append(Buffer, static_cast<size_t>(Count));
    }
    // Hands out the text and empties the buffer, so the next call sees only later replies.
    return std::exchange(FReceived, std::string());
  }
  // True when the server closed (or reset) the connection within 5 s.
  bool WaitClosed()
  {
    // No reply ends with this text, so the read stops only at the close or the deadline; what
    // arrives meanwhile is thrown away.
    ReadUntil("\x01never");
    return Closed;
  }

  bool Connected = false;
  bool Closed = false;

private:
  TUniqueDescriptor FSocket;
  std::string FReceived;
};

class CLISocketTest : public TCLIFixture, public ::testing::Test
{
protected:
  void StartListener(int32_t MaxSessions = TCLISocketConfigListenerThread::DefaultMaxSessions)
  {
    Listener = std::make_unique<TCLISocketConfigListenerThread>(*Config, Admin(), MaxSessions);
    // A login delay that does nothing keeps the tests with refused passwords fast.
    Listener->SetLoginDelay([](uint32_t) {});
    int32_t Descriptor = 0;
    ASSERT_TRUE(Listener->RequestBind("127.0.0.1", 0, "", Descriptor, true));
    Port = LocalPortOf(Descriptor);
    ASSERT_TRUE(Listener->Start());
  }
  std::unique_ptr<TClient> LoggedIn()
  {
    auto Client = std::make_unique<TClient>(Port);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a client.
    EXPECT_EQ(Client->ReadUntil(SocketWelcome), SocketWelcome);
    Client->Send("USER alice\nPASSWORD alice-pw\n");
    EXPECT_EQ(Client->ReadUntil("Password accepted\r\n"),
              "OK 0 lines following; User name accepted\r\nOK 0 lines following; Password accepted\r\n");
    return Client;
  }
  // The listener works on the fixture's configuration, so it ends while that still exists.
  void TearDown() override { Listener.reset(); }

  std::unique_ptr<TCLISocketConfigListenerThread> Listener;
  uint16_t Port = 0;
};

TEST_F(CLISocketTest, ServesASessionFromWelcomeToGoodBye)
{
  StartListener();
  TClient Client(Port);
  ASSERT_TRUE(Client.Connected);
  EXPECT_EQ(Client.ReadUntil(SocketWelcome), SocketWelcome);
  Client.Send("USER alice\n");
  EXPECT_EQ(Client.ReadUntil("\r\n"), "OK 0 lines following; User name accepted\r\n");
  Client.Send("USER alice\r\n");
  EXPECT_EQ(Client.ReadUntil("\r\n"), "OK 0 lines following; User name accepted\r\n")
      << "CR LF and LF end a line alike";
  Client.Send("PASSWORD alice-pw\r\nSHOW VALUES.NAME\r\n");
  EXPECT_EQ(Client.ReadUntil("alpha\r\n"),
            "OK 0 lines following; Password accepted\r\nOK 1 line following; Showing value\r\nalpha\r\n")
      << "two lines in one segment get two replies in order";
  Client.Send("SET VALUES.NAME changed\n");
  EXPECT_EQ(Client.ReadUntil("\r\n"), "OK 0 lines following; Property value set\r\n");
  EXPECT_EQ(Values().FName, "changed");
  // A line of blanks is answered too, so a client can use it to keep its session alive.
  Client.Send("   \n");
  EXPECT_EQ(Client.ReadUntil("\r\n"), "OK 0 lines following; Idle time reset\r\n");
  Client.Send("EXIT\n");
  EXPECT_EQ(Client.ReadUntil("\r\n"), "OK 0 lines following; Good bye\r\n");
  EXPECT_TRUE(Client.WaitClosed());
}

TEST_F(CLISocketTest, ALineArrivingInPiecesIsOneCommand)
{
  StartListener();
  auto Client = LoggedIn();
  Client->Send("SHOW VAL");
  // The pause leaves half a command waiting at the server. Nothing may be run or refused before
  // the line feed arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  Client->Send("UES.COUNT\n");
  EXPECT_EQ(Client->ReadUntil("5\r\n"), "OK 1 line following; Showing value\r\n5\r\n");
}

TEST_F(CLISocketTest, AnOverlongLineIsRefusedAndTheSessionGoesOn)
{
  StartListener();
  auto Client = LoggedIn();
  // The whole line gets one error, not one for each buffer full, and PWD behind its line feed is
  // answered as usual.
  Client->Send("SET VALUES.NAME " + std::string(TCLISocketConfigThread::MaxLineLength * 3, 'x') + "\nPWD\n");
  EXPECT_EQ(Client->ReadUntil("Current path is \r\n"),
            "ERROR 132 The given command parameter is invalid\r\nOK 0 lines following; Current path is \r\n");
  EXPECT_EQ(Values().FName, "alpha");
}

TEST_F(CLISocketTest, SessionsBeyondTheBoundAreTurnedAway)
{
  StartListener(2);
  auto First = LoggedIn();
  auto Second = LoggedIn();
  // The refusal shows as a closed connection, while the count stays at 2.
  TClient Third(Port);
  EXPECT_TRUE(Third.WaitClosed());
  EXPECT_EQ(Listener->SessionCount(), 2);
  First->Send("EXIT\n");
  EXPECT_TRUE(First->WaitClosed());
  // The client can see the close before the listener has counted the session out, so this waits up
  // to 50 times 20 ms, one second.
  for (int I = 0; I < 50 && Listener->SessionCount() != 1; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Listener->SessionCount(), 1);
  auto Fourth = LoggedIn();
}

TEST_F(CLISocketTest, TooManyRefusedLoginsEndTheConnection)
{
  StartListener();
  TClient Client(Port);
  Client.ReadUntil(SocketWelcome);
  // The right password comes fourth in the same send; the third refusal has to end the connection
  // all the same.
  Client.Send("USER alice\nPASSWORD a\nPASSWORD b\nPASSWORD c\nPASSWORD alice-pw\n");
  EXPECT_EQ(Client.ReadUntil(
                "ERROR 103 Wrong password\r\nERROR 103 Wrong password\r\nERROR 103 Wrong password\r\n"),
            "OK 0 lines following; User name accepted\r\nERROR 103 Wrong password\r\n"
            "ERROR 103 Wrong password\r\nERROR 103 Wrong password\r\n");
  EXPECT_TRUE(Client.WaitClosed());
}

TEST_F(CLISocketTest, ListenerEndStopsItsSessions)
{
  StartListener();
  auto Client = LoggedIn();
  EXPECT_EQ(Listener->SessionCount(), 1);
  // Ends the listener while the client is still logged in; the reset in TearDown then finds an
  // empty pointer.
  Listener.reset();
  EXPECT_TRUE(Client->WaitClosed());
}

} // namespace
} // namespace corvalin::test
