// corvalin-vpnclient: a software VPN client for the sandbox tests and the
// benchmarks. It logs in to a hub's VPN client account, takes its address,
// routes and DNS servers, enters data mode as one channel and keeps the
// channel alive (it answers the hub's probes) for --hold seconds.
//
//   corvalin-vpnclient --hub A.B.C.D [--port 443] --account NAME
//                      [--password-file PATH] [--serial TEXT] [--source A.B.C.D]
//                      [--cert PEM --key PEM] [--hold SECONDS] [--tun NAME]
//                      [--retry SECONDS] [--no-data]
//   corvalin-vpnclient --print-fingerprint PEM
//
// The password comes from --password-file or the environment variable
// CORVALIN_VPNCLIENT_PASSWORD, never from the command line (which every user
// of the machine can read). Output, one fact a line: "address a.b.c.d/n",
// "route ...", "dns ...", "gateway yes|no", then "connected" once in data
// mode, or "refused: <why>". Exit 0 on success, 2 when the hub refused, 3
// when it could not be reached.
//
// --tun makes a tun device with the address and routes; it is refused outside
// scripts/sandbox and the namespaces a test made. In data mode the device's
// packets are carried through the channel (clientdataplane.h) and the hub's
// come out of it. Data mode ends after --hold seconds, when the hub goes, or
// at SIGTERM or SIGINT; then "ended: <why>" and the counters are printed:
// "sent N packets B bytes", "received N packets B bytes".
#include "foundation/memorycertstorage.h"
#include "foundation/x509certificate.h"
#include "tunnels/sbbsslvpnsocket.h"
#include "tunnels/vpncert.h"
#include "tunnels/vpnclientdialogue.h"
#include "vpnclient/clientdataplane.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace
{

using namespace corvalin;

struct TOptions
{
  std::string Hub;
  uint16_t Port = 443;
  std::string Source;
  TVPNClientRequest Request;
  std::string CertPath;
  std::string KeyPath;
  std::string Tun;
  int Hold = 0;
  // Seconds in which a hub that cannot be reached (or resets the connection
  // before the TLS session opens, as a busy hub's admission does) is tried
  // again.
  int Retry = 0;
};

std::string ReadFile(const std::string& Path)
{
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

int Usage()
{
  std::fprintf(stderr, "usage: corvalin-vpnclient --hub A.B.C.D [--port 443] --account NAME "
                       "[--password-file PATH] [--serial TEXT] [--source A.B.C.D] [--cert PEM --key PEM] "
                       "[--hold SECONDS] [--retry SECONDS] [--tun NAME] [--no-data]\n"
                       "       corvalin-vpnclient --print-fingerprint PEM\n");
  return 64;
}

bool ParseArguments(int Argc, char** Argv, TOptions& O)
{
  O.Request.Serial = "vpnclient-" + std::to_string(getpid());
  for (int I = 1; I < Argc; ++I)
  {
    const std::string A = Argv[I];
    const bool HasValue = I + 1 < Argc;
    if (A == "--no-data")
      O.Request.EnterDataMode = false;
    else if (!HasValue)
      return false;
    else if (A == "--hub")
      O.Hub = Argv[++I];
    else if (A == "--port")
      O.Port = static_cast<uint16_t>(std::atoi(Argv[++I]));
    else if (A == "--account")
      O.Request.Account = Argv[++I];
    else if (A == "--password-file")
    {
      O.Request.Password = ReadFile(Argv[++I]);
      while (!O.Request.Password.empty() &&
             (O.Request.Password.back() == '\n' || O.Request.Password.back() == '\r'))
        O.Request.Password.pop_back();
    }
    else if (A == "--serial")
      O.Request.Serial = Argv[++I];
    else if (A == "--source")
      O.Source = Argv[++I];
    else if (A == "--cert")
      O.CertPath = Argv[++I];
    else if (A == "--key")
      O.KeyPath = Argv[++I];
    else if (A == "--hold")
      O.Hold = std::atoi(Argv[++I]);
    else if (A == "--retry")
      O.Retry = std::atoi(Argv[++I]);
    else if (A == "--tun")
      O.Tun = Argv[++I];
    else
      return false;
  }
  if (O.Request.Password.empty())
    if (const char* FromEnvironment = std::getenv("CORVALIN_VPNCLIENT_PASSWORD"))
      O.Request.Password = FromEnvironment;
  return !O.Hub.empty() && !O.Request.Account.empty() && O.CertPath.empty() == O.KeyPath.empty();
}

int Connect(const TOptions& O)
{
  sockaddr_in Hub{};
  Hub.sin_family = AF_INET;
  Hub.sin_port = htons(O.Port);
  if (inet_pton(AF_INET, O.Hub.c_str(), &Hub.sin_addr) != 1)
    return -1;
  const int Descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Descriptor < 0)
    return -1;
  timeval Limit{10, 0};
  setsockopt(Descriptor, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
  setsockopt(Descriptor, SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof Limit);
  if (!O.Source.empty())
  {
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    if (inet_pton(AF_INET, O.Source.c_str(), &Local.sin_addr) != 1 ||
        bind(Descriptor, reinterpret_cast<sockaddr*>(&Local), sizeof Local) != 0)
    {
      close(Descriptor);
      return -1;
    }
  }
  if (connect(Descriptor, reinterpret_cast<sockaddr*>(&Hub), sizeof Hub) != 0)
  {
    close(Descriptor);
    return -1;
  }
  return Descriptor;
}

// Inside scripts/sandbox, or a network namespace other than pid 1's (the
// machine's own, outside a sandbox).
bool InOwnNetworkNamespace()
{
  if (std::getenv("SANDBOX_STATE"))
    return true;
  struct stat Own
  {
  };
  struct stat Init
  {
  };
  if (stat("/proc/self/ns/net", &Own) != 0 || stat("/proc/1/ns/net", &Init) != 0)
    return false;
  return Own.st_ino != Init.st_ino || Own.st_dev != Init.st_dev;
}

bool RunIP(const std::vector<std::string>& Arguments)
{
  std::vector<std::string> Command = {"ip"};
  Command.insert(Command.end(), Arguments.begin(), Arguments.end());
  std::vector<char*> Argv;
  for (auto& A : Command)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);
  pid_t Pid = -1;
  if (posix_spawnp(&Pid, "ip", nullptr, nullptr, Argv.data(), environ) != 0)
    return false;
  int Status = 0;
  return waitpid(Pid, &Status, 0) == Pid && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

// The device stays while the returned descriptor is open.
int MakeTun(const std::string& Name, const TVPNClientGrant& Grant)
{
  if (Name.empty() || Name.size() >= IFNAMSIZ)
    return -1;
  const int Descriptor = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (Descriptor < 0)
    return -1;
  ifreq Request{};
  Request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(Request.ifr_name, Name.c_str(), Name.size());
  if (ioctl(Descriptor, TUNSETIFF, &Request) != 0)
  {
    close(Descriptor);
    return -1;
  }
  // Every text here was checked by the dialogue to be an IPv4 address or
  // network, and goes to ip as one argument, never through a shell.
  bool Ok = RunIP({"addr", "add", Grant.Address, "dev", Name}) && RunIP({"link", "set", Name, "up"});
  for (const std::string& Route : Grant.Routes)
    Ok = Ok && RunIP({"route", "replace", Route, "dev", Name});
  if (!Ok)
  {
    close(Descriptor);
    return -1;
  }
  return Descriptor;
}

// The channel's side of the data plane: pieces are queued on the TLS socket
// and written as one record whenever the queue would overflow a record or a
// pass ends; what the kernel does not take waits here, and the tun device
// is not read meanwhile.
class TChannelOutput final : public vpnclient::TClientDataPlaneOutput
{
public:
  TChannelOutput(TSBBSSLVPNSocket& Socket, int Tun) : FSocket(Socket), FTun(Tun) {}

  bool SendPiece(const uint8_t* Data, uint32_t Length) override
  {
    if (FSocket.GetSendBufferFree() < int32_t(Length) + 64)
      Flush();
    if (!FPending.empty() || FSocket.GetSendBufferFree() < int32_t(Length) + 64)
      return false;
    return FSocket.QueuePacket(Data, int32_t(Length), 0);
  }
  void DeliverPacket(const uint8_t* Data, uint32_t Length) override
  {
    // A full tun queue drops, as a link would.
    if (FTun >= 0 && ::write(FTun, Data, Length) < 0)
      ++FTunWriteErrors;
  }
  // False once the connection failed.
  bool Flush()
  {
    if (!FPending.empty())
    {
      const ssize_t Sent = ::send(FSocket.Handle(), FPending.data(), FPending.size(), MSG_NOSIGNAL);
      if (Sent < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      FPending.erase(FPending.begin(), FPending.begin() + Sent);
      if (!FPending.empty())
        return true;
    }
    const uint8_t* Out = nullptr;
    const int32_t Count = FSocket.Queued() > 0 ? FSocket.TakeSendData(Out) : 0;
    if (Count <= 0)
      return !FSocket.HasError();
    ssize_t Sent = ::send(FSocket.Handle(), Out, size_t(Count), MSG_NOSIGNAL);
    if (Sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return false;
    Sent = std::max<ssize_t>(Sent, 0);
    FPending.assign(Out + Sent, Out + Count);
    return true;
  }
  bool Blocked() const { return !FPending.empty(); }
  uint64_t TunWriteErrors() const { return FTunWriteErrors; }

private:
  TSBBSSLVPNSocket& FSocket;
  int FTun;
  std::vector<uint8_t> FPending;
  uint64_t FTunWriteErrors = 0;
};

volatile std::sig_atomic_t StopAsked = 0;

void AskStop(int)
{
  StopAsked = 1;
}

// Data mode until the hub goes, Seconds pass or SIGTERM/SIGINT comes: the
// tun device's packets go to the hub, the hub's to the device, probes are
// answered. Prints the counters at the end.
void HoldChannel(TSBBSSLVPNSocket& Socket, int Tun, int Seconds)
{
  TChannelOutput Output(Socket, Tun);
  vpnclient::TClientDataPlane Plane(Output);
  std::vector<uint8_t> Packet(vpnclient::TClientDataPlane::MaxPacketBytes);
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  const char* Ending = "held";
  std::signal(SIGTERM, AskStop);
  std::signal(SIGINT, AskStop);
  while (std::chrono::steady_clock::now() < End)
  {
    if (StopAsked != 0)
    {
      Ending = "stopped";
      break;
    }
    if (Socket.HasError())
    {
      Ending = "hub closed the channel";
      break;
    }
    pollfd Wait[2] = {{Socket.Handle(), short(POLLIN | (Output.Blocked() ? POLLOUT : 0)), 0},
                      {Tun, POLLIN, 0}};
    const nfds_t Count = Tun >= 0 && !Output.Blocked() ? 2 : 1;
    if (!Socket.HasBufferedInput())
      ::poll(Wait, Count, 10);
    if (Socket.HasBufferedInput() || (Wait[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
    {
      const uint8_t* Data = nullptr;
      int32_t Length = 0;
      bool Corrupt = false;
      // A bounded number of units a pass, so the tun device gets its turn.
      for (int Units = 0; Units < 64 && !Corrupt && Socket.ReadUnit(Data, Length); ++Units)
        Corrupt = !Plane.ReceiveUnit(Data, uint32_t(Length));
      if (Corrupt)
      {
        Ending = "corrupt stream from the hub";
        break;
      }
    }
    if (Count == 2 && (Wait[1].revents & POLLIN) != 0)
      for (int Packets = 0; Packets < 64 && !Output.Blocked(); ++Packets)
      {
        const ssize_t Read = ::read(Tun, Packet.data(), Packet.size());
        if (Read <= 0)
          break;
        Plane.SendPacket(Packet.data(), uint32_t(Read));
      }
    Plane.Service();
    if (!Output.Flush())
    {
      Ending = "connection to the hub failed";
      break;
    }
  }
  const vpnclient::TClientDataPlaneCounters& C = Plane.Counters();
  std::printf("ended: %s\n", Ending);
  std::printf("sent %llu packets %llu bytes\n", (unsigned long long)C.SentPackets,
              (unsigned long long)C.SentBytes);
  std::printf("received %llu packets %llu bytes\n", (unsigned long long)C.ReceivedPackets,
              (unsigned long long)C.ReceivedBytes);
  std::printf("dropped %llu not carried, %llu channel full, %llu from the hub, %llu tun writes\n",
              (unsigned long long)C.NotCarried, (unsigned long long)C.ChannelFull,
              (unsigned long long)C.ReceiveDropped, (unsigned long long)Output.TunWriteErrors());
}

int PrintFingerprint(const std::string& Path)
{
  TElX509Certificate Certificate;
  if (!Certificate.LoadFromBufferPEM(ReadFile(Path)))
  {
    std::fprintf(stderr, "no certificate in %s\n", Path.c_str());
    return 1;
  }
  std::printf("%s\n", CertificateFingerprintText(Certificate).c_str());
  return 0;
}

} // namespace

int main(int Argc, char** Argv)
{
  if (Argc == 3 && std::string(Argv[1]) == "--print-fingerprint")
    return PrintFingerprint(Argv[2]);
  TOptions O;
  if (!ParseArguments(Argc, Argv, O))
    return Usage();
  if (!O.Tun.empty() && !InOwnNetworkNamespace())
  {
    std::fprintf(stderr, "--tun is only for a network namespace of its own\n");
    return 64;
  }
  TElMemoryCertStorage ClientCertificate;
  if (!O.CertPath.empty() &&
      ClientCertificate.LoadFromBufferPEM(ReadFile(O.CertPath), ReadFile(O.KeyPath)) != 1)
  {
    std::fprintf(stderr, "certificate or key did not load\n");
    return 64;
  }
  // The hub's certificate is not judged here: the account's password proof
  // is a keyed hash of the hub's challenge, never the password itself.
  TVPNClientChat Chat(O.Hub);
  const auto GiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(O.Retry);
  for (int Wait = 50;; Wait = std::min(Wait * 2, 1000))
  {
    const int Descriptor = Connect(O);
    if (Descriptor >= 0)
    {
      Chat.SetSocket(TSBBSSLVPNSocket::CreateClientSocket(
          Descriptor, nullptr,
          [](TElSSLEngine&, const TElX509Certificate&, bool& Validate) { Validate = true; }, {},
          O.CertPath.empty() ? nullptr : &ClientCertificate));
      if (Chat.Socket() && Chat.Socket()->OpenClientSession(false))
        break;
    }
    if (std::chrono::steady_clock::now() >= GiveUp)
    {
      std::printf("unreachable: no TLS session with %s:%u\n", O.Hub.c_str(), O.Port);
      return 3;
    }
    usleep(static_cast<useconds_t>(Wait) * 1000);
  }
  TVPNClientGrant Grant;
  const std::string Why = RunVPNClientDialogue(Chat, O.Request, Grant, 10000);
  if (!Why.empty())
  {
    std::printf("refused: %s\n", Why.c_str());
    return 2;
  }
  std::printf("address %s\n", Grant.Address.c_str());
  for (const std::string& Route : Grant.Routes)
    std::printf("route %s\n", Route.c_str());
  for (const std::string& Server : Grant.DNSServers)
    std::printf("dns %s\n", Server.c_str());
  std::printf("gateway %s\n", Grant.DefaultGateway ? "yes" : "no");
  int Tun = -1;
  if (!O.Tun.empty() && (Tun = MakeTun(O.Tun, Grant)) < 0)
  {
    std::printf("failed: tun device %s\n", O.Tun.c_str());
    return 1;
  }
  if (!O.Request.EnterDataMode)
    return 0;
  std::printf("connected\n");
  std::fflush(stdout);
  TSBBSSLVPNSocket& Socket = *Chat.Socket();
  Socket.SetNonBlocking();
  Socket.SetTunnelMode(Grant.Unencrypted ? rmUnencrypted : rm64KB);
  if (Tun >= 0)
    fcntl(Tun, F_SETFL, fcntl(Tun, F_GETFL) | O_NONBLOCK);
  HoldChannel(Socket, Tun, O.Hold);
  if (Tun >= 0)
    close(Tun);
  return 0;
}
