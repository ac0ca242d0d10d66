// A routing daemon's end of a zebra connection over a socket pair, and a
// control thread (not started) that the tests poll by hand.
#pragma once

#include "dynamicrouting/basiczebracontrol.h"
#include "dynamicrouting/corvalinzebraserver.h"
#include "dynamicrouting/zebramessages.h"
#include "dynamicrouting/zebraprotocol.h"
#include "foundation/easypolls.h"
#include "tests/dynamicrouting/zebrafakekernel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace corvalin::test
{

// One message as the daemon received it.
struct TReceivedZebraMessage
{
  uint16_t Command = 0;
  std::vector<uint8_t> Bytes; // header included

  // A stream over the message, positioned behind the header.
  TZebraStream Body() const
  {
    TZebraStream Stream;
    Stream.Assign(Bytes.data(), Bytes.size());
    Stream.SetPosition(ZebraHeaderSize);
    return Stream;
  }
};

class TZebraTestPeer
{
public:
  explicit TZebraTestPeer(int Descriptor) : FDescriptor(Descriptor) {}
  ~TZebraTestPeer() { Close(); }
  TZebraTestPeer(const TZebraTestPeer&) = delete;
  TZebraTestPeer& operator=(const TZebraTestPeer&) = delete;

  void Close()
  {
    if (FDescriptor >= 0)
      ::close(FDescriptor);
    FDescriptor = -1;
  }

  void SendRaw(const void* Data, size_t Length)
  {
    const auto* At = static_cast<const uint8_t*>(Data);
    while (Length > 0)
    {
      const ssize_t Sent = ::send(FDescriptor, At, Length, MSG_NOSIGNAL);
      if (Sent <= 0)
        throw std::runtime_error("the test peer could not send");
      At += Sent;
      Length -= size_t(Sent);
    }
  }
  void Send(const TZebraStream& Stream) { SendRaw(Stream.Data(), Stream.Size()); }
  void Hello(uint8_t RouteType)
  {
    WriteDaemonHello(FOut, RouteType);
    Send(FOut);
  }
  void Request(uint16_t Command)
  {
    WriteDaemonRequest(FOut, Command);
    Send(FOut);
  }
  void Redistribute(uint16_t Command, uint8_t RouteType)
  {
    WriteDaemonRedistribute(FOut, Command, RouteType);
    Send(FOut);
  }
  void RouteAdd(const TZebraDaemonRoute& Route)
  {
    WriteDaemonRouteAdd(FOut, Route);
    Send(FOut);
  }
  void RouteDelete(const TZebraDaemonRoute& Route)
  {
    WriteDaemonRouteDelete(FOut, Route);
    Send(FOut);
  }

  // Every whole message that arrives until WaitMs pass without one.
  std::vector<TReceivedZebraMessage> Receive(int32_t WaitMs = 20)
  {
    std::vector<TReceivedZebraMessage> Messages;
    while (WaitForFd(FDescriptor, WaitMs, false) == WaitReady)
    {
      uint8_t Header[ZebraHeaderSize];
      if (!ReadAll(Header, sizeof Header))
        break;
      TReceivedZebraMessage Message;
      const size_t Length = size_t(Header[0] << 8 | Header[1]);
      Message.Command = uint16_t(Header[6] << 8 | Header[7]);
      Message.Bytes.assign(Header, Header + sizeof Header);
      if (Length > sizeof Header)
      {
        Message.Bytes.resize(Length);
        if (!ReadAll(Message.Bytes.data() + sizeof Header, Length - sizeof Header))
          break;
      }
      Messages.push_back(std::move(Message));
    }
    return Messages;
  }

  // True when the other end has closed (after what it still had sent).
  bool SeesClose(int32_t WaitMs = 20)
  {
    uint8_t Byte;
    while (WaitForFd(FDescriptor, WaitMs, false) == WaitReady)
      if (::recv(FDescriptor, &Byte, 1, 0) <= 0)
        return true;
    return false;
  }

  int Descriptor() const { return FDescriptor; }

private:
  bool ReadAll(uint8_t* Buffer, size_t Length)
  {
    while (Length > 0)
    {
      const ssize_t Got = ::recv(FDescriptor, Buffer, Length, 0);
      if (Got <= 0)
        return false;
      Buffer += Got;
      Length -= size_t(Got);
    }
    return true;
  }

  int FDescriptor;
  TZebraStream FOut;
};

// A control with the appliance's interfaces whose connections are socket pairs.
class TZebraTestWorld
{
public:
  explicit TZebraTestWorld(TZebraControlSettings Settings = {})
      : Control(WithKernel(std::move(Settings), Kernel))
  {
  }

  // A new connection; the server stays valid until the control frees it.
  std::unique_ptr<TZebraTestPeer> Connect(TCorvalinZebraServer** Server = nullptr)
  {
    int Pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
      throw std::runtime_error("no socket pair");
    auto Client = std::make_unique<TCorvalinZebraServer>(std::make_unique<TTCPSocket>(Pair[0]), Control);
    if (Server != nullptr)
      *Server = Client.get();
    if (!Control.AddClient(std::move(Client)))
      throw std::runtime_error("the control refused the connection");
    return std::make_unique<TZebraTestPeer>(Pair[1]);
  }

  // A connection that said hello with the type and asked for the interfaces
  // and the router id, its announcement read.
  std::unique_ptr<TZebraTestPeer> ConnectDaemon(uint8_t RouteType, TCorvalinZebraServer** Server = nullptr)
  {
    auto Peer = Connect(Server);
    Peer->Hello(RouteType);
    Peer->Request(zcInterfaceAdd);
    Peer->Request(zcRouterIDAdd);
    Poll();
    Poll();
    Peer->Receive();
    return Peer;
  }

  void Poll() { Control.PollClients(0); }

  TFakeZebraKernel Kernel = TFakeZebraKernel::Appliance();
  TBasicZebraControl Control;

private:
  static TZebraControlSettings WithKernel(TZebraControlSettings Settings, const TFakeZebraKernel& Kernel)
  {
    Settings.Kernel = &Kernel;
    if (Settings.V6TransferNetwork.empty())
      Settings.V6TransferNetwork = "fd00:23::/112";
    return Settings;
  }
};

// A daemon's IPv4 route with a gateway and the interface index.
inline TZebraDaemonRoute DaemonIPv4Route(uint8_t RouteType, const char* Prefix, uint8_t PrefixLength,
                                         const char* Gateway, uint32_t InterfaceIndex, uint32_t Metric)
{
  TZebraDaemonRoute Route;
  Route.RouteType = RouteType;
  Route.MessageFlags = ZebraMessageNextHop | ZebraMessageDistance | ZebraMessageMetric;
  Route.PrefixLength = PrefixLength;
  StrToAddress(Prefix, Route.Prefix);
  TZebraNextHop Hop;
  Hop.Type = znIPv4InterfaceIndex;
  StrToAddress(Gateway, Hop.Gateway);
  Hop.InterfaceIndex = InterfaceIndex;
  Route.NextHops.push_back(Hop);
  Route.Distance = 110;
  Route.Metric = Metric;
  return Route;
}

} // namespace corvalin::test
