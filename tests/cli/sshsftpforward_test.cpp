// The "sftp" subsystem and remote forwarding of the SSH server end to end over
// loopback, with libssh's client side: listings and dumps fetched whole, also
// larger than the channel's windows, writes refused; forwardings that listen,
// carry bytes both ways, end with either side, refuse what may not be asked,
// are cancelled and end with the connection.
#include "cli/sshforwarding.h"

#include "config/backupblob.h"
#include "tests/cli/sshtestclient.h"

#include <gtest/gtest.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{
namespace
{

class TSSHSFTPForwardTest : public TSSHServerFixture, public ::testing::Test
{
};

// A client's SFTP session on a logged-in connection.
class TSFTPTestClient
{
public:
  explicit TSFTPTestClient(ssh_session Session) : FSession(sftp_new(Session))
  {
    Ready = FSession && sftp_init(FSession) == SSH_OK;
  }
  ~TSFTPTestClient()
  {
    if (FSession)
      sftp_free(FSession);
  }
  std::vector<std::string> List(const std::string& Path)
  {
    std::vector<std::string> Names;
    sftp_dir Directory = sftp_opendir(FSession, Path.c_str());
    if (!Directory)
      return {"error " + std::to_string(sftp_get_error(FSession))};
    while (sftp_attributes Entry = sftp_readdir(FSession, Directory))
    {
      Names.emplace_back(Entry->name);
      sftp_attributes_free(Entry);
    }
    sftp_closedir(Directory);
    return Names;
  }
  // The whole file, or "error N".
  std::string Fetch(const std::string& Path)
  {
    sftp_file File = sftp_open(FSession, Path.c_str(), O_RDONLY, 0);
    if (!File)
      return "error " + std::to_string(sftp_get_error(FSession));
    std::string Content;
    char Buffer[32768];
    ssize_t Count;
    while ((Count = sftp_read(File, Buffer, sizeof Buffer)) > 0)
      Content.append(Buffer, static_cast<size_t>(Count));
    sftp_close(File);
    return Content;
  }
  int OpenError(const std::string& Path, int Flags)
  {
    sftp_file File = sftp_open(FSession, Path.c_str(), Flags, 0600);
    if (File)
    {
      sftp_close(File);
      return 0;
    }
    return sftp_get_error(FSession);
  }
  int RemoveError(const std::string& Path)
  {
    return sftp_unlink(FSession, Path.c_str()) == 0 ? 0 : sftp_get_error(FSession);
  }

  bool Ready = false;

private:
  sftp_session FSession;
};

int ConnectTo(int Port)
{
  const int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(Port));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0)
  {
    ::close(Socket);
    return -1;
  }
  return Socket;
}

// What the socket receives until Count bytes came, it closed or nothing came
// for StallSeconds.
std::string ReceiveFromSocket(int Socket, size_t Count, int StallSeconds = 30)
{
  std::string Received;
  char Buffer[65536];
  auto LastByte = std::chrono::steady_clock::now();
  while (Received.size() < Count &&
         std::chrono::steady_clock::now() - LastByte < std::chrono::seconds(StallSeconds))
  {
    pollfd Wait{Socket, POLLIN, 0};
    if (::poll(&Wait, 1, 200) <= 0)
      continue;
    const ssize_t Got = ::recv(Socket, Buffer, sizeof Buffer, 0);
    if (Got <= 0)
      break;
    Received.append(Buffer, static_cast<size_t>(Got));
    LastByte = std::chrono::steady_clock::now();
  }
  return Received;
}

// The client takes the next forwarded connection's channel (none within 10 s).
ssh_channel AcceptForwarded(ssh_session Session)
{
  int Destination = 0;
  char* Originator = nullptr;
  int OriginatorPort = 0;
  ssh_channel Channel =
      ssh_channel_open_forward_port(Session, 10000, &Destination, &Originator, &OriginatorPort);
  ssh_string_free_char(Originator);
  return Channel;
}

std::string ReadChannel(ssh_channel Channel, size_t Count)
{
  std::string Received;
  char Buffer[65536];
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Received.size() < Count && std::chrono::steady_clock::now() < Deadline)
  {
    const int Got = ssh_channel_read_timeout(Channel, Buffer, sizeof Buffer, 0, 200);
    if (Got < 0 || (Got == 0 && ssh_channel_is_eof(Channel)))
      break;
    Received.append(Buffer, static_cast<size_t>(Got));
  }
  return Received;
}

std::string Pattern(size_t Size, char Seed)
{
  std::string Text(Size, ' ');
  for (size_t I = 0; I < Size; ++I)
    Text[I] = static_cast<char>(Seed + I % 61);
  return Text;
}

TEST_F(TSSHSFTPForwardTest, SFTPListsAndFetchesDumpsLargerThanTheWindowsAndRefusesWrites)
{
  // A configuration of some megabytes: more than any window or buffer holds.
  Config->SetValue("VALUES.NOTES", Pattern(3000000, 'A'));
  TSSHTestClient Client(Port, "root");
  ASSERT_TRUE(Client.Password("root-pw"));
  TSFTPTestClient SFTP(Client.Session());
  ASSERT_TRUE(SFTP.Ready);
  const std::vector<std::string> Root = SFTP.List("/");
  ASSERT_EQ(Root.size(), 6u);
  EXPECT_EQ(Root.back(), "S0001_config.bin");
  const std::string Dump = SFTP.Fetch("/S0001_config.bin");
  std::string Text;
  ASSERT_EQ(DecryptBackupBlob(Dump, BackupPassPhrase(""), "01-10020", Text, "01-10020"), bbOK) << Dump.size();
  EXPECT_EQ(Text, Storage.GetText());
  EXPECT_GT(Text.size(), 3000000u);
  // A second SFTP channel of the same connection serves beside the first.
  TSFTPTestClient Second(Client.Session());
  ASSERT_TRUE(Second.Ready);
  EXPECT_EQ(Second.List("/VALUES").size(), 2u);
  EXPECT_EQ(SFTP.OpenError("/S0001_config.bin", O_WRONLY | O_CREAT | O_TRUNC), SSH_FX_FAILURE);
  EXPECT_EQ(SFTP.RemoveError("/S0001_config.bin"), SSH_FX_PERMISSION_DENIED);
  EXPECT_EQ(SFTP.Fetch("/../../etc/passwd"), "error " + std::to_string(SSH_FX_NO_SUCH_FILE));
  EXPECT_TRUE(Logged("[SSHCLI] [root@127.0.0.1] has opened SFTP subsystem version 3"));
  EXPECT_TRUE(Logged("[SSHCLI] [root@127.0.0.1] opened file /S0001_config.bin"));
  // The command line still answers on the same connection.
  EXPECT_EQ(Client.Exec("PWD"), "OK 0 lines following; Current path is \r\n");
}

TEST_F(TSSHSFTPForwardTest, SFTPShowsAUserOnlyWhatTheyMayRead)
{
  TSSHTestClient Client(Port, "bob");
  ASSERT_TRUE(Client.Password("bob-pw"));
  TSFTPTestClient SFTP(Client.Session());
  ASSERT_TRUE(SFTP.Ready);
  EXPECT_EQ(SFTP.List("/"), (std::vector<std::string>{"EXAMPLE", "VALUES"}));
  EXPECT_EQ(SFTP.Fetch("/S0001_config.bin"), "error " + std::to_string(SSH_FX_PERMISSION_DENIED));
  EXPECT_EQ(SFTP.List("/VALUES").size(), 2u);
}

TEST_F(TSSHSFTPForwardTest, ForwardedConnectionsCarryBytesBothWaysAndEndWithEitherSide)
{
  TSSHTestClient Client(Port, "root");
  ASSERT_TRUE(Client.Password("root-pw"));
  int Bound = 0;
  ASSERT_EQ(ssh_channel_listen_forward(Client.Session(), "127.0.0.1", 0, &Bound), SSH_OK);
  ASSERT_GE(Bound, 1024);
  EXPECT_TRUE(Logged("[SSHCLI] [root@127.0.0.1] Remote forwarding of 127.0.0.1:0 listens on 127.0.0.1:" +
                     std::to_string(Bound)));

  // Into the channel: more than the channel's output and the client's window.
  const int Socket = ConnectTo(Bound);
  ASSERT_GE(Socket, 0);
  int Destination = 0;
  char* Originator = nullptr;
  int OriginatorPort = 0;
  ssh_channel Channel =
      ssh_channel_open_forward_port(Client.Session(), 10000, &Destination, &Originator, &OriginatorPort);
  ASSERT_NE(Channel, nullptr);
  // The forwarding as asked for, and the connecting peer.
  EXPECT_EQ(Destination, Bound);
  sockaddr_in Local{};
  socklen_t Length = sizeof Local;
  ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Local), &Length);
  EXPECT_STREQ(Originator, "127.0.0.1");
  EXPECT_EQ(OriginatorPort, ntohs(Local.sin_port));
  ssh_string_free_char(Originator);
  const std::string Up = Pattern(3000000, 'a');
  std::thread Sender([&]
                     { EXPECT_EQ(::send(Socket, Up.data(), Up.size(), MSG_NOSIGNAL), ssize_t(Up.size())); });
  EXPECT_EQ(ReadChannel(Channel, Up.size()) == Up, true);
  Sender.join();
  // Out of the channel, read slowly: the server holds the client back.
  const std::string Down = Pattern(3000000, 'B');
  std::string Received;
  std::thread Reader(
      [&]
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Received = ReceiveFromSocket(Socket, Down.size());
      });
  size_t Written = 0;
  while (Written < Down.size())
  {
    const int Count =
        ssh_channel_write(Channel, Down.data() + Written,
                          static_cast<uint32_t>(std::min<size_t>(32768, Down.size() - Written)));
    ASSERT_GT(Count, 0);
    Written += static_cast<size_t>(Count);
  }
  Reader.join();
  EXPECT_EQ(Received == Down, true) << Received.size();
  // The TCP side ends: the channel ends.
  ::close(Socket);
  EXPECT_EQ(ReadChannel(Channel, 1), "");
  EXPECT_TRUE(ssh_channel_is_eof(Channel) || ssh_channel_is_closed(Channel));
  ssh_channel_free(Channel);

  // The channel ends: the TCP side ends.
  const int Another = ConnectTo(Bound);
  ASSERT_GE(Another, 0);
  ssh_channel Second = AcceptForwarded(Client.Session());
  ASSERT_NE(Second, nullptr);
  ssh_channel_write(Second, "bye", 3);
  ssh_channel_send_eof(Second);
  ssh_channel_close(Second);
  EXPECT_EQ(ReceiveFromSocket(Another, 100), "bye");
  ssh_channel_free(Second);
  ::close(Another);

  // The TCP side is reset: the channel is closed, not only ended, while the
  // client keeps its own side open.
  const int Reset = ConnectTo(Bound);
  ASSERT_GE(Reset, 0);
  ssh_channel Third = AcceptForwarded(Client.Session());
  ASSERT_NE(Third, nullptr);
  const linger Abort{1, 0};
  ::setsockopt(Reset, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
  ::close(Reset);
  // A read returns at once on a channel at its end without taking in more
  // packets, so the close that follows the end is waited for on the session.
  ssh_event Event = ssh_event_new();
  ASSERT_NE(Event, nullptr);
  ssh_event_add_session(Event, Client.Session());
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ssh_channel_is_closed(Third) && std::chrono::steady_clock::now() < Deadline)
    ssh_event_dopoll(Event, 200);
  ssh_event_remove_session(Event, Client.Session());
  ssh_event_free(Event);
  EXPECT_TRUE(ssh_channel_is_closed(Third));
  ssh_channel_free(Third);
}

// The client's side of "ssh -R" to an echo server: whatever the channel
// brings goes back into it, with at most MaxHeld bytes held while the
// server's window is shut, until Count bytes went back or nothing moved for
// StallSeconds. How many bytes went back.
size_t EchoChannel(ssh_session Session, ssh_channel Channel, size_t Count, size_t MaxHeld,
                   int StallSeconds = 30)
{
  ssh_event Event = ssh_event_new();
  ssh_event_add_session(Event, Session);
  std::string Held;
  size_t Echoed = 0;
  auto LastMove = std::chrono::steady_clock::now();
  char Buffer[16384];
  while (Echoed < Count && std::chrono::steady_clock::now() - LastMove < std::chrono::seconds(StallSeconds))
  {
    bool Moved = false;
    if (Held.size() < MaxHeld)
    {
      const int Got = ssh_channel_read_nonblocking(
          Channel, Buffer, static_cast<uint32_t>(std::min(sizeof Buffer, MaxHeld - Held.size())), 0);
      if (Got < 0)
        break;
      Held.append(Buffer, static_cast<size_t>(Got));
      Moved = Got > 0;
    }
    const size_t Room = std::min<size_t>(Held.size(), ssh_channel_window_size(Channel));
    if (Room > 0)
    {
      const int Written = ssh_channel_write(Channel, Held.data(), static_cast<uint32_t>(Room));
      if (Written < 0)
        break;
      Held.erase(0, static_cast<size_t>(Written));
      Echoed += static_cast<size_t>(Written);
      Moved = Moved || Written > 0;
    }
    if (Moved)
      LastMove = std::chrono::steady_clock::now();
    else
      ssh_event_dopoll(Event, 50);
  }
  ssh_event_remove_session(Event, Session);
  ssh_event_free(Event);
  return Echoed;
}

// ssh -R to an echo server: both directions flow at once, each held back by
// the other, and nothing stops while the connecting side sends and reads.
TEST_F(TSSHSFTPForwardTest, AnEchoBehindTheForwardingReturnsEveryByteWhileBothDirectionsFlow)
{
  TSSHTestClient Client(Port, "root");
  ASSERT_TRUE(Client.Password("root-pw"));
  int Bound = 0;
  ASSERT_EQ(ssh_channel_listen_forward(Client.Session(), "127.0.0.1", 0, &Bound), SSH_OK);
  for (const size_t MaxHeld : {size_t(4096), size_t(1) << 20})
  {
    const int Socket = ConnectTo(Bound);
    ASSERT_GE(Socket, 0);
    ssh_channel Channel = AcceptForwarded(Client.Session());
    ASSERT_NE(Channel, nullptr);
    const std::string Up = Pattern(4000000, 'e');
    std::string Back;
    std::thread Sender(
        [&] { EXPECT_EQ(::send(Socket, Up.data(), Up.size(), MSG_NOSIGNAL), ssize_t(Up.size())); });
    std::thread Receiver([&] { Back = ReceiveFromSocket(Socket, Up.size()); });
    EXPECT_EQ(EchoChannel(Client.Session(), Channel, Up.size(), MaxHeld), Up.size()) << MaxHeld;
    Receiver.join();
    // A sender still blocked is released.
    ::shutdown(Socket, SHUT_RDWR);
    Sender.join();
    EXPECT_EQ(Back.size(), Up.size()) << MaxHeld;
    EXPECT_EQ(Back == Up, true) << MaxHeld;
    ::close(Socket);
    ssh_channel_free(Channel);
  }
}

TEST_F(TSSHSFTPForwardTest, ForwardingsRefuseWhatMayNotBeAskedAndEndWhenCancelledOrDisconnected)
{
  int Bound = 0;
  {
    TSSHTestClient Client(Port, "root");
    ASSERT_TRUE(Client.Password("root-pw"));
    EXPECT_NE(ssh_channel_listen_forward(Client.Session(), "127.0.0.1", 80, &Bound), SSH_OK);
    EXPECT_NE(ssh_channel_listen_forward(Client.Session(), "0.0.0.0", 0, &Bound), SSH_OK);
    EXPECT_NE(ssh_channel_listen_forward(Client.Session(), "192.0.2.1", 0, &Bound), SSH_OK);
    EXPECT_TRUE(Logged("[SSHCLI] [root@127.0.0.1] Remote forwarding of 127.0.0.1:80 refused: port 80 may not "
                       "be forwarded"));
    ASSERT_EQ(ssh_channel_listen_forward(Client.Session(), "localhost", 0, &Bound), SSH_OK);
    // The port is taken now: a second request for it fails.
    int Again = 0;
    EXPECT_NE(ssh_channel_listen_forward(Client.Session(), "127.0.0.1", Bound, &Again), SSH_OK);
    EXPECT_TRUE(Logged("refused: the address or port cannot be bound"));
    // A connection the client never takes, then a cancel: nothing listens any more.
    const int Pending = ConnectTo(Bound);
    EXPECT_GE(Pending, 0);
    EXPECT_EQ(ssh_channel_cancel_forward(Client.Session(), "localhost", Bound), SSH_OK);
    EXPECT_TRUE(Logged("[SSHCLI] [root@127.0.0.1] Remote forwarding of localhost:" + std::to_string(Bound) +
                       " cancelled"));
    int Closed = 0;
    for (int I = 0; I < 50 && (Closed = ConnectTo(Bound)) >= 0; ++I)
    {
      ::close(Closed);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(Closed, 0);
    // The cancelled port is free again. (Asked without reading a port back:
    // libssh's client reads it from whatever packet came last, and a channel
    // of the pending connection may come after the reply.)
    EXPECT_EQ(ssh_channel_listen_forward(Client.Session(), "127.0.0.1", Bound, nullptr), SSH_OK);
    if (Pending >= 0)
      ::close(Pending);
  }
  // The connection ended: so did its forwarding.
  int Left = 0;
  for (int I = 0; I < 100 && (Left = ConnectTo(Bound)) >= 0; ++I)
  {
    ::close(Left);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(Left, 0);
}

TEST(SSHForwarding, RequestedAddressesAndPorts)
{
  const struct
  {
    std::string Address;
    int32_t Port;
    bool Allowed;
    std::string Bind;
  } Cases[] = {
      {"", 2000, true, "127.0.0.1"},
      {"localhost", 0, true, "127.0.0.1"},
      {"127.0.0.1", 65535, true, "127.0.0.1"},
      {"127.0.0.1", 1023, false, ""},
      {"127.0.0.1", 65536, false, ""},
      {"0.0.0.0", 2000, false, ""},
      {"*", 2000, false, ""},
      {"192.0.2.1", 2000, false, ""},
      {"::1", 2000, false, ""},
      {"example.com", 2000, false, ""},
  };
  for (const auto& Case : Cases)
  {
    std::string Bind, Reason;
    EXPECT_EQ(ResolveForwardingBind(Case.Address, Case.Port, Bind, Reason), Case.Allowed) << Case.Address;
    if (Case.Allowed)
    {
      EXPECT_EQ(Bind, Case.Bind);
    }
    else
    {
      EXPECT_FALSE(Reason.empty());
    }
  }
}

} // namespace
} // namespace corvalin::test
