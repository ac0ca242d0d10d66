// VPN client accounts on a hub: the address pool's allocation and release
// and the account lookup of a handshake at 10,000 accounts, each beside a
// std container doing the same job, and whole client logins (TLS session,
// account, proof, address, routes, DNS) against the hub's handshake thread
// over loopback, from 1 to 64 clients at once.
#include "foundation/memorycertstorage.h"
#include "foundation/selfsignedcertificate.h"
#include "foundation/sslserverenvironment.h"
#include "tests/foundation/tlstestpeer.h"
#include "tunnels/clientaddresspool.h"
#include "tunnels/clienttunnel.h"
#include "tunnels/handshakeenvironment.h"
#include "tunnels/masterchannelauththread.h"
#include "tunnels/vpnclientdialogue.h"
#include "tunnels/vpnclientsettings.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{

using namespace corvalin;

constexpr int32_t Accounts = 10000;

std::string AccountName(int32_t I)
{
  return "user" + std::to_string(I);
}

// 10,000 accounts over a /18 pool; made once.
TVPNClientSettings& Settings()
{
  static TVPNClientSettings* Made = []
  {
    auto* S = new TVPNClientSettings(TVPNClientSettingsLinks());
    S->Loaded();
    S->SetIPPool("10.64.0.0/18");
    for (int32_t I = 0; I < Accounts; ++I)
    {
      auto* Client = static_cast<TClientTunnel*>(S->GetAccounts()->AddNewItem(AccountName(I), true));
      Client->Setpassword("secret-" + std::to_string(I));
    }
    return S;
  }();
  return *Made;
}

// Take every address of 10,000 clients, then give them all back.
void BM_PoolAllocateRelease(benchmark::State& State)
{
  TClientAddressPool Pool;
  Pool.SetRange("10.64.0.0/18");
  std::vector<uint32_t> Taken(Accounts);
  for (auto _ : State)
  {
    for (uint32_t& Address : Taken)
      Pool.Allocate(Address);
    for (uint32_t Address : Taken)
      Pool.Release(Address);
  }
  State.SetItemsProcessed(State.iterations() * Accounts);
}
BENCHMARK(BM_PoolAllocateRelease);

// Baseline: the lowest free address from a std::set of free ones.
void BM_PoolAllocateReleaseStdSet(benchmark::State& State)
{
  std::set<uint32_t> Free;
  for (uint32_t I = 2; I < (1u << 14) - 1; ++I)
    Free.insert(I);
  std::vector<uint32_t> Taken(Accounts);
  for (auto _ : State)
  {
    for (uint32_t& Address : Taken)
    {
      Address = *Free.begin();
      Free.erase(Free.begin());
    }
    for (uint32_t Address : Taken)
      Free.insert(Address);
  }
  State.SetItemsProcessed(State.iterations() * Accounts);
}
BENCHMARK(BM_PoolAllocateReleaseStdSet);

void BM_AccountLookup(benchmark::State& State)
{
  TVPNClientSettings& S = Settings();
  std::vector<std::string> Names;
  for (int32_t I = 0; I < Accounts; I += 97)
    Names.push_back(AccountName(I));
  for (auto _ : State)
    for (const std::string& Name : Names)
      benchmark::DoNotOptimize(S.FindClient(Name));
  State.SetItemsProcessed(State.iterations() * static_cast<int64_t>(Names.size()));
}
BENCHMARK(BM_AccountLookup);

// Baseline: a hash map of lower-cased names (names are case-insensitive).
void BM_AccountLookupStdUnorderedMap(benchmark::State& State)
{
  std::unordered_map<std::string, int32_t> Map;
  for (int32_t I = 0; I < Accounts; ++I)
    Map.emplace(AccountName(I), I);
  std::vector<std::string> Names;
  for (int32_t I = 0; I < Accounts; I += 97)
    Names.push_back(AccountName(I));
  for (auto _ : State)
    for (const std::string& Name : Names)
    {
      std::string Key = Name;
      std::transform(Key.begin(), Key.end(), Key.begin(), [](unsigned char C) { return std::tolower(C); });
      benchmark::DoNotOptimize(Map.find(Key));
    }
  State.SetItemsProcessed(State.iterations() * static_cast<int64_t>(Names.size()));
}
BENCHMARK(BM_AccountLookupStdUnorderedMap);

// The hub: its certificate, a listener on loopback and an accept loop that
// starts one handshake thread per connection, as the tunnel listener does.
struct THub
{
  THub()
  {
    LoadTLSDHParameters();
    TSelfSignedRequest Request;
    Request.Subject.CommonName = Request.Issuer.CommonName = "hub.bench";
    Request.SerialText = "bench";
    Request.NotBefore = std::time(nullptr) - 3600;
    Request.NotAfter = Request.NotBefore + 86400;
    TSelfSignedCertificate Made;
    std::string Error;
    GenerateSelfSignedCertificate(Request, Made, Error);
    Storage.LoadFromBufferPEM(Made.CertificatePEM, Made.PrivateKeyPEM);
    Environment.OwnSerial = "hub-1";
    Environment.Clients = &Settings();
    Environment.CertStorage = &Storage;
    Port = Listener.Port();
    Acceptor = std::thread([this] { Accept(); });
  }
  ~THub()
  {
    Stop = true;
    Acceptor.join();
  }
  void Accept()
  {
    std::vector<std::unique_ptr<TMasterChannelAuthThread>> Threads;
    while (!Stop)
    {
      const int Descriptor = Listener.Accept(200);
      if (Descriptor < 0)
        continue;
      auto Thread = std::make_unique<TMasterChannelAuthThread>(Environment, "client", "127.0.0.1", 0,
                                                               htonl(INADDR_LOOPBACK), Descriptor);
      Thread->Start();
      Threads.push_back(std::move(Thread));
      // Finished handshakes are let go as the loop goes on.
      std::erase_if(Threads, [](const auto& T) { return T->Finished(); });
    }
  }

  TElMemoryCertStorage Storage;
  THandshakeEnvironment Environment;
  test::TLoopbackListener Listener;
  uint16_t Port = 0;
  std::atomic<bool> Stop{false};
  std::thread Acceptor;
};

THub& Hub()
{
  static THub* Made = new THub();
  return *Made;
}

// One login of the account: true when the hub granted an address.
bool LogIn(uint16_t Port, int32_t Account)
{
  const int Descriptor = test::ConnectLoopback(Port);
  if (Descriptor < 0)
    return false;
  TVPNClientChat Chat("127.0.0.1");
  Chat.SetSocket(TSBBSSLVPNSocket::CreateClientSocket(
      Descriptor, nullptr, [](TElSSLEngine&, const TElX509Certificate&, bool& Validate) { Validate = true; },
      {}, nullptr));
  if (!Chat.Socket()->OpenClientSession(false))
    return false;
  TVPNClientRequest Request;
  Request.Account = AccountName(Account);
  Request.Password = "secret-" + std::to_string(Account);
  Request.Serial = "bench-" + std::to_string(Account);
  Request.EnterDataMode = false;
  TVPNClientGrant Grant;
  const bool Granted = RunVPNClientDialogue(Chat, Request, Grant, 10000).empty();
  Chat.Socket()->Close();
  return Granted;
}

// Each benchmark thread is one client after another; the hub serves them all.
void BM_ClientLogins(benchmark::State& State)
{
  const uint16_t Port = Hub().Port;
  int64_t Failed = 0;
  int32_t Account = State.thread_index();
  for (auto _ : State)
  {
    if (!LogIn(Port, Account))
      ++Failed;
    Account = (Account + State.threads()) % Accounts;
  }
  State.SetItemsProcessed(State.iterations());
  State.counters["failed"] = static_cast<double>(Failed);
}
BENCHMARK(BM_ClientLogins)->ThreadRange(1, 64)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
