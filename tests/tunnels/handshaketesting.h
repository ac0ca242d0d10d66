// Helpers of the handshake tests: a handshake environment on a manual clock
// with fixed identity and randomness, a data plane that keeps what it gets,
// and a TLS connection over loopback whose two sockets are already open.
#pragma once

#include "foundation/memorycertstorage.h"
#include "foundation/sslserverenvironment.h"
#include "tests/foundation/tlstestpeer.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"
#include "tests/tunnels/channeltesting.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/channelhandoff.h"
#include "tunnels/handshakeenvironment.h"

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvalin::test
{

class TFakeDataPlane : public IChannelDataPlane
{
public:
  void QueueNewChannel(std::unique_ptr<TChannelHandOff> Connection) override
  {
    std::lock_guard<std::mutex> G(FLock);
    Connections.push_back(std::move(Connection));
  }
  bool DataPlaneReady() const override { return Ready; }
  void PrepareDataPlane(TCustomTunnel&) override { ++Prepared; }

  std::unique_ptr<TChannelHandOff> Take()
  {
    std::lock_guard<std::mutex> G(FLock);
    if (Connections.empty())
      return nullptr;
    auto C = std::move(Connections.front());
    Connections.erase(Connections.begin());
    return C;
  }
  size_t Count()
  {
    std::lock_guard<std::mutex> G(FLock);
    return Connections.size();
  }

  std::vector<std::unique_ptr<TChannelHandOff>> Connections;
  bool Ready = true;
  int Prepared = 0;

private:
  std::mutex FLock;
};

// Both ends of one TLS connection over loopback, sessions open; the node's
// is the channel client socket, the hub's a server socket.
struct TOpenTLSPair
{
  explicit TOpenTLSPair(TSSLValidationCallback Validation = {})
  {
    LoadTLSDHParameters();
    Certificates.LoadInto(Storage, "server");
    int ClientDescriptor = ConnectLoopback(Listener.Port());
    int ServerDescriptor = Listener.Accept();
    LimitBlocking(ServerDescriptor);
    Hub = TSBBSSLVPNSocket::CreateServerSocket(ServerDescriptor, &Storage, nullptr, false);
    if (!Validation)
      Validation = [](TElSSLEngine&, const TElX509Certificate&, bool& Validate) { Validate = true; };
    Node = TSBBSSLVPNSocket::CreateClientSocket(ClientDescriptor, nullptr, Validation, {}, nullptr);
    auto ServerSide = std::async(std::launch::async, [this] { return Hub->OpenServerSession(); });
    Opened = Node->OpenClientSession(false) && ServerSide.get();
  }

  TTestCertificates Certificates;
  TElMemoryCertStorage Storage;
  TLoopbackListener Listener;
  std::unique_ptr<TSBBSSLVPNSocket> Hub;
  std::unique_ptr<TSBBSSLVPNSocket> Node;
  bool Opened = false;
};

// A tunnel list with the tunnel "hq" (password "secret", channels "wan1"
// and "wan2") and an environment whose delays sleep on a manual clock.
struct THandshakeFixture : TTunnelFixture
{
  THandshakeFixture()
  {
    Environment.Clock = &Clock;
    Environment.Random = &Random;
    Environment.SecureRandom = [](uint8_t* Buffer, size_t Length)
    {
      for (size_t I = 0; I < Length; ++I)
        Buffer[I] = static_cast<uint8_t>(I * 7 + 1);
    };
    Environment.LocalTimeText = [] { return std::string("20261214120000"); };
    Environment.OwnSerial = "1111";
    Environment.OwnBootID = "20261214110000@1111";
    Environment.FirmwareVersion = "7.1";
    Environment.BuildDate = "2026-12-01";
    Environment.LANAddress = [] { return std::string("192.168.7.1"); };
    Environment.Tunnels = List.get();
    Environment.SaveConfiguration = [this] { ++Saves; };
    Environment.ReadTimeoutMs = 100;
    Environment.ChannelWaitStepMs = 1;
    Environment.DataPlane.store(&DataPlane);
    TTunnel& Hub = AddTunnel("hq", {"wan1", "wan2"});
    Hub.SetBootID("20261214110000@1111");
    for (const char* Name : {"wan1", "wan2"})
      Channel(Hub, Name).Setenabled(true);
  }
  ~THandshakeFixture() { Environment.DataPlane.store(nullptr); }

  TTunnel& Hq() { return static_cast<TTunnel&>(*List->FindTunnel("hq")); }

  TManualClock Clock;
  TSeededRandom Random{7};
  TFakeDataPlane DataPlane;
  THandshakeEnvironment Environment;
  int Saves = 0;
};

} // namespace corvalin::test
