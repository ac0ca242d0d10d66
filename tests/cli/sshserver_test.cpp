// The SSH server threads end to end over loopback, with libssh's client side
// as the peer: the three login methods, the refusals with their counts and
// delays, exec and shell channels, the host key update, the handshake time
// limit and the connection limiter.
#include "cli/sshlistener.h"

#include "tests/cli/sshtestclient.h"

#include <gtest/gtest.h>

#include <libssh/libssh.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{
namespace
{

class TSSHServerTest : public TSSHServerFixture, public ::testing::Test
{
};

TEST_F(TSSHServerTest, PasswordLoginAndExecAnswerAsOnTheSocket)
{
  TSSHTestClient Client(Port, "root");
  ASSERT_TRUE(Client.Connected);
  ASSERT_TRUE(Client.Password("root-pw"));
  int Status = -1;
  EXPECT_EQ(Client.Exec("PWD", &Status), "OK 0 lines following; Current path is \r\n");
  EXPECT_EQ(Status, 0);
  for (const char* Line :
       {"[SSHCLI] [<Unknown>@127.0.0.1] Connecting", "[SSHCLI] Server instance is ready",
        "[SSHCLI] [<Unknown>@127.0.0.1] Securing",
        "[SSHCLI] [<Unknown>@127.0.0.1] User requests Password authentication",
        "[SSHCLI] [<Unknown>@127.0.0.1] Authenticating",
        "[SSHCLI] [root@127.0.0.1] User tries Password authentication",
        "[SSHCLI] [root@127.0.0.1] Password authentication succeeded for user",
        "[SSHCLI] [root@127.0.0.1] SSH connection established", "[SSHCLI] [root@127.0.0.1] Active",
        "[SSHCLI] [root@127.0.0.1] Command opened: PWD"})
    EXPECT_TRUE(Logged(Line)) << Line;
  EXPECT_TRUE(Client.Cipher().find("chacha20") != std::string::npos ||
              Client.Cipher().find("aes") != std::string::npos)
      << Client.Cipher();
}

// Everything an exec channel sends until its end.
std::string ExecOn(ssh_channel Channel, const char* Command)
{
  if (ssh_channel_open_session(Channel) != SSH_OK || ssh_channel_request_exec(Channel, Command) != SSH_OK)
    return "(no channel)";
  return TSSHTestClient::ReadToEnd(Channel);
}

// The server closes an exec channel first; the client's EOF and close come
// only after it opened the next channel. They reach a channel the server
// has already let go (a memory checker saw them read and write the freed
// channel before), and the next channel goes on.
TEST_F(TSSHServerTest, ThePeersLateCloseOfAChannelLeavesTheNextOneAlone)
{
  TSSHTestClient Client(Port, "root");
  ASSERT_TRUE(Client.Password("root-pw"));
  for (int Round = 0; Round < 3; ++Round)
  {
    ssh_channel First = ssh_channel_new(Client.Session());
    ASSERT_EQ(ExecOn(First, "PWD"), "OK 0 lines following; Current path is \r\n");
    ssh_channel Second = ssh_channel_new(Client.Session());
    ASSERT_EQ(ssh_channel_open_session(Second), SSH_OK);
    ssh_channel_send_eof(First);
    ssh_channel_close(First);
    ssh_channel_free(First);
    EXPECT_EQ(ExecOn(Second, "PWD"), "OK 0 lines following; Current path is \r\n") << Round;
    ssh_channel_free(Second);
  }
}

TEST_F(TSSHServerTest, PasswordsNeverReachTheLog)
{
  TSSHTestClient Client(Port, "root");
  ASSERT_TRUE(Client.Password("root-pw"));
  Client.Exec("SET VALUES.SECRET new-secret-9\nSHOW VALUES.SECRET");
  EXPECT_TRUE(Logged("Command opened: SET VALUES.SECRET"));
  for (const std::string& Line : Log.Messages())
  {
    EXPECT_EQ(Line.find("root-pw"), std::string::npos) << Line;
    EXPECT_EQ(Line.find("new-secret-9"), std::string::npos) << Line;
  }
}

TEST_F(TSSHServerTest, RefusalsAreCountedDelayedAndForgottenAfterASuccess)
{
  {
    TSSHTestClient Client(Port, "alice");
    ASSERT_TRUE(Client.Connected);
    EXPECT_FALSE(Client.Password("wrong-1"));
    EXPECT_FALSE(Client.Password("wrong-2"));
    EXPECT_FALSE(Client.Password("wrong-3"));
    EXPECT_TRUE(Client.Password("alice-pw"));
  }
  EXPECT_TRUE(
      Logged("[SSHCLI] [alice@127.0.0.1] Rejected wrong password (Number of failed login attempts: 1)"));
  EXPECT_TRUE(
      Logged("[SSHCLI] [alice@127.0.0.1] Rejected wrong password (Number of failed login attempts: 3)"));
  EXPECT_TRUE(Logged("[SSHCLI] [alice@127.0.0.1] Authentication attempt (Password) failed"));
  ASSERT_EQ(Delays.size(), 3u);
  for (size_t I = 0; I < Delays.size(); ++I)
  {
    EXPECT_GE(Delays[I], 2500 * (I + 1));
    EXPECT_LT(Delays[I], 2500 * (I + 1) + 1000);
  }
  EXPECT_EQ(Listener->FailedLogins().Count("[SSHCLI] [alice@127.0.0.1]"), 0u);

  // An unknown user is refused for every method, under its own count.
  TSSHTestClient Stranger(Port, "mallory");
  EXPECT_FALSE(Stranger.Password("x"));
  std::vector<std::string> Prompts;
  EXPECT_FALSE(Stranger.Keyboard({"x"}, Prompts));
  EXPECT_TRUE(
      Logged("[SSHCLI] [mallory@127.0.0.1] Rejected non-existing user (Number of failed login attempts: 2)"));
  for (const auto& [Severity, Message] : Log.Entries())
  {
    if (Message.find("Rejected") != std::string::npos)
    {
      EXPECT_EQ(Severity, lsNotice) << Message;
    }
  }
}

TEST_F(TSSHServerTest, KeyboardInteractiveAsksForThePassword)
{
  TSSHTestClient Client(Port, "bob");
  std::vector<std::string> Prompts;
  EXPECT_TRUE(Client.Keyboard({"bob-pw"}, Prompts));
  EXPECT_EQ(Prompts, std::vector<std::string>{"Password: "});
  EXPECT_TRUE(Logged("[SSHCLI] [bob@127.0.0.1] Keyboard-interactive authentication succeeded for user"));
  EXPECT_EQ(Client.Exec("user bob"), "ERROR 104 You are already logged in\r\n");
}

TEST_F(TSSHServerTest, PublicKeyIsComparedByTheWholeKey)
{
  const std::string Private = NewHostKey();
  const std::string Other = NewHostKey();
  Config->SetValue("ADMINRIGHTS.USERS.CAROL.PUBLICKEY", SSHPublicKeyOfHostKey(Private) + " carol@laptop");
  {
    TSSHTestClient Client(Port, "carol");
    EXPECT_FALSE(Client.PublicKey(Other));
    EXPECT_TRUE(Client.PublicKey(Private));
  }
  EXPECT_TRUE(
      Logged("[SSHCLI] [carol@127.0.0.1] Rejected wrong public key (Number of failed login attempts: 1)"));
  EXPECT_TRUE(Logged("[SSHCLI] [carol@127.0.0.1] PublicKey authentication succeeded for user"));
  // A user without a stored key is refused without a count or a delay.
  Delays.clear();
  TSSHTestClient NoKey(Port, "bob");
  EXPECT_FALSE(NoKey.PublicKey(Private));
  EXPECT_TRUE(Delays.empty());
  EXPECT_EQ(Listener->FailedLogins().Count("[SSHCLI] [bob@127.0.0.1]"), 0u);
}

TEST_F(TSSHServerTest, ShellEditsEchoesCompletesAndPrompts)
{
  TSSHTestClient Client(Port, "root");
  ASSERT_TRUE(Client.Password("root-pw"));
  ASSERT_TRUE(Client.Shell());
  EXPECT_EQ(Client.ReadUntil("]# "), "[root@gw1]# ");
  Client.Type("li\t");
  EXPECT_EQ(Client.ReadUntil("LIST"), "li\x1b[2D\x1b[2PLIST");
  Client.Type("\x03pwd\r");
  EXPECT_EQ(Client.ReadUntil("]# "),
            "\x1b[4D\x1b[4Ppwd\r\nOK 0 lines following; Current path is \r\n[root@gw1]# ");
  Client.Type("exit\r");
  EXPECT_EQ(Client.ReadUntil("bye\r\n"), "exit\r\nOK 0 lines following; Good bye\r\n");
  EXPECT_TRUE(Client.ChannelClosed());
}

TEST_F(TSSHServerTest, NewHostKeyServesLaterConnectionsOnly)
{
  TSSHTestClient Before(Port, "root");
  ASSERT_TRUE(Before.Password("root-pw"));
  const std::string First = Before.HostKey();
  EXPECT_EQ("ssh-ed25519 " + First, SSHPublicKeyOfHostKey(HostKey));
  const std::string Second = NewHostKey();
  Listener->UpdateHostKey(Second);
  std::string Seen;
  for (int I = 0; I < 50 && Seen != SSHPublicKeyOfHostKey(Second); ++I)
  {
    TSSHTestClient After(Port, "root");
    Seen = "ssh-ed25519 " + After.HostKey();
  }
  EXPECT_EQ(Seen, SSHPublicKeyOfHostKey(Second));
  EXPECT_EQ(Before.Exec("PWD"), "OK 0 lines following; Current path is \r\n");
}

TEST_F(TSSHServerTest, CiphersOfferedAndRefused)
{
  TSSHTestClient OldClient(Port, "root", "aes128-cbc");
  EXPECT_TRUE(OldClient.Connected);
  EXPECT_EQ(OldClient.Cipher(), "aes128-cbc");
  TSSHTestClient Ctr(Port, "root", "aes256-ctr");
  EXPECT_TRUE(Ctr.Connected);
  TSSHTestClient Weak(Port, "root", "3des-cbc");
  EXPECT_FALSE(Weak.Connected);
}

TEST_F(TSSHServerTest, DelayedRefusalHoldsUpOnlyItsOwnConnection)
{
  {
    std::lock_guard Lock(DelayMutex);
    HoldDelays = true;
  }
  std::thread Refused(
      [this]
      {
        TSSHTestClient Client(Port, "alice");
        EXPECT_FALSE(Client.Password("wrong"));
      });
  {
    std::unique_lock Lock(DelayMutex);
    ASSERT_TRUE(DelayChanged.wait_for(Lock, std::chrono::seconds(10), [this] { return !Delays.empty(); }));
  }
  TSSHTestClient Other(Port, "root");
  EXPECT_TRUE(Other.Password("root-pw"));
  EXPECT_EQ(Other.Exec("NOP"), "OK 0 lines following; Idle time reset\r\n");
  {
    std::lock_guard Lock(DelayMutex);
    HoldDelays = false;
  }
  DelayChanged.notify_all();
  Refused.join();
}

// A raw TCP connection: what the server sends until it closes (or 5 s pass).
std::string RawConnection(int Port, const std::string& Send, int64_t& ClosedAfterMs)
{
  const int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(Port));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto Start = std::chrono::steady_clock::now();
  std::string Received;
  if (::connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0)
  {
    ::send(Socket, Send.data(), Send.size(), MSG_NOSIGNAL);
    timeval Timeout{5, 0};
    ::setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
    char Buffer[1024];
    ssize_t Count;
    while ((Count = ::recv(Socket, Buffer, sizeof Buffer, 0)) > 0)
      Received.append(Buffer, static_cast<size_t>(Count));
  }
  ClosedAfterMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
  ::close(Socket);
  return Received;
}

TEST_F(TSSHServerTest, StalledHandshakeIsDropped)
{
  Listener->SetHandshakeTimeout(300);
  int64_t ClosedAfter = 0;
  const std::string Received = RawConnection(Port, "SSH-2.0-stalled\r\n", ClosedAfter);
  EXPECT_EQ(Received.substr(0, 15), "SSH-2.0-SSHCLI\r");
  EXPECT_LT(ClosedAfter, 4000);
  EXPECT_TRUE(Logged("[SSHCLI] [<Unknown>@127.0.0.1] No login within 0 seconds, connection dropped"));
}

TEST_F(TSSHServerTest, ConnectionsBeyondTheLimiterAreRefused)
{
  TConnectionLimiter Limiter;
  Limiter.SetKindLimit(ckSSH, 0);
  TPublishGuard<TConnectionLimiter> Published(ProcessConnectionLimiter(), &Limiter);
  TSSHTestClient First(Port, "root");
  ASSERT_TRUE(First.Password("root-pw"));
  int64_t ClosedAfter = 0;
  EXPECT_EQ(RawConnection(Port, "", ClosedAfter), "");
  EXPECT_EQ(First.Exec("NOP"), "OK 0 lines following; Idle time reset\r\n");
  EXPECT_EQ(Limiter.Count(IPv4ToAddress(htonl(INADDR_LOOPBACK)), ckSSH), 1);
  // The connections give their slots back to this limiter as they end: they
  // end before it goes.
  Listener.reset();
  EXPECT_EQ(Limiter.Count(IPv4ToAddress(htonl(INADDR_LOOPBACK)), ckSSH), 0);
}

} // namespace
} // namespace corvalin::test
