/*
 * Makes client TLS sockets around a descriptor and programs their engines before any handshake.
 * Both kinds of socket end in Init, which prepares the engine, hands it to the base socket and
 * then has ConfigureTLS set versions, suites and events. Soft sockets get their engine through a
 * process-wide factory pointer, read once per socket, so a later change touches only sockets made
 * after it. The handshake waits for OpenSession.
 */
#include "foundation/sbbsslclientsocket.h"

#include "foundation/log.h"

#include <atomic>

namespace corvalin
{

namespace
{

constexpr int32_t CClientBufferSize = 65536;

std::atomic<TSoftClientEngineFactory> GSoftClientEngineFactory{nullptr};

// Owner has no engine yet at this point, so a factory finds its Engine() null.
std::unique_ptr<TElSSLClient> NewSoftClientEngine(TSBBSSLSocket& Owner)
{
  if (TSoftClientEngineFactory Factory = GSoftClientEngineFactory.load(std::memory_order_acquire))
    if (auto Engine = Factory(Owner))
      return Engine;
  // Also reached when the factory returns null, so the result is never null.
  return std::make_unique<TElSecureClient>();
}

} // namespace

void PrepareClientEngine(TElSSLClient& Engine, TElMemoryCertStorage* CertStorage, std::string_view ServerName,
                         TElMemoryCertStorage* ClientCertStorage)
{
  Engine.OnCertificateNeeded = [] { Log(lsDebug, "client cert needed"); };
  Engine.SetCertStorage(CertStorage);
  Engine.SetClientCertStorage(ClientCertStorage);
  if (!ServerName.empty())
  {
    Engine.ServerNameExtension().Enabled = true;
    Engine.ServerNameExtension().ServerName = std::string(ServerName);
  }
}

void SetSoftClientEngineFactory(TSoftClientEngineFactory Factory)
{
  // Pairs with the acquire load: a thread that sees the pointer also sees what was written before
  // the store.
  GSoftClientEngineFactory.store(Factory, std::memory_order_release);
}

// Until Init supplies an engine, Send and Recv return -1 with ENOTCONN and OpenSession returns
// false.
TSBBSSLClientSocket::TSBBSSLClientSocket(int Descriptor) : TSBBSSLSocket(Descriptor, CClientBufferSize) {}

TSBBSSLClientSocket::TSBBSSLClientSocket(std::unique_ptr<TElSSLClient> Engine, int Descriptor,
                                         uint8_t Versions, bool SingleSuite,
                                         TElMemoryCertStorage* CertStorage,
                                         TSSLValidationCallback ValidationCallback,
                                         std::string_view ServerName, TElMemoryCertStorage* ClientCertStorage)
    : TSBBSSLClientSocket(Descriptor)
{
  Init(std::move(Engine), Versions, SingleSuite, CertStorage, std::move(ValidationCallback), ServerName,
       ClientCertStorage);
}

void TSBBSSLClientSocket::Init(std::unique_ptr<TElSSLClient> Engine, uint8_t Versions, bool SingleSuite,
                               TElMemoryCertStorage* CertStorage, TSSLValidationCallback ValidationCallback,
                               std::string_view ServerName, TElMemoryCertStorage* ClientCertStorage)
{
  FValidationCallback = std::move(ValidationCallback);
  if (!Engine)
    Engine = std::make_unique<TElSecureClient>();
  PrepareClientEngine(*Engine, CertStorage, ServerName, ClientCertStorage);
  SetEngine(std::move(Engine));
  // Must follow SetEngine: without an engine it returns before setting suites and events. Called
  // from a constructor, this virtual call does not reach an override in a class derived further.
  ConfigureTLS(Versions, SingleSuite);
}

bool TSBBSSLClientSocket::OpenSession(bool Resume)
{
  // With 30 passes of up to 1000 ms each, a silent peer can hold the caller for about 30 s.
  return OpenClientSession(Resume);
}

TSBBSSLSoftClientSocket::TSBBSSLSoftClientSocket(int Descriptor, uint8_t Versions,
                                                 TElMemoryCertStorage* CertStorage,
                                                 TSSLValidationCallback ValidationCallback,
                                                 std::string_view ServerName,
                                                 TElMemoryCertStorage* ClientCertStorage)
    : TSBBSSLClientSocket(Descriptor)
{
  // Runs in the body, not the initialiser list, because the factory is handed a socket whose base
  // must already be built.
  Init(NewSoftClientEngine(*this), Versions, true, CertStorage, std::move(ValidationCallback), ServerName,
       ClientCertStorage);
}

std::unique_ptr<TSBBSSLClientSocket> CreateSSLClientSocket(int Descriptor, uint8_t Versions, bool Soft,
                                                           TElMemoryCertStorage* CertStorage,
                                                           TSSLValidationCallback ValidationCallback,
                                                           std::string_view ServerName,
                                                           TElMemoryCertStorage* ClientCertStorage)
{
  if (Soft)
    return std::make_unique<TSBBSSLSoftClientSocket>(
        Descriptor, Versions, CertStorage, std::move(ValidationCallback), ServerName, ClientCertStorage);
  return std::make_unique<TSBBSSLClientSocket>(std::make_unique<TElSSLClient>(), Descriptor, Versions, false,
                                               CertStorage, std::move(ValidationCallback), ServerName,
                                               ClientCertStorage);
}

} // namespace corvalin
