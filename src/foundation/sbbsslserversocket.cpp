/*
 * Builds a server-side TLS socket, giving the engine its storage, session pool and
 * client-authentication setting before the base socket takes it over; the handshake waits for
 * OpenServerSession.
 */
#include "foundation/sbbsslserversocket.h"

namespace corvalin
{

namespace
{
constexpr int32_t CServerBufferSize = 65536;
}

TSBBSSLServerSocket::TSBBSSLServerSocket(int Descriptor, uint8_t Versions, TElMemoryCertStorage* CertStorage,
                                         TElSessionPool* SessionPool, bool ClientAuthentication,
                                         std::unique_ptr<TElSSLServer> Engine)
    : TSBBSSLSocket(Descriptor, CServerBufferSize)
{
  if (!Engine)
    Engine = std::make_unique<TElSecureServer>();
  Engine->SetCertStorage(CertStorage);
  Engine->SetSessionPool(SessionPool);
  Engine->SetClientAuthentication(ClientAuthentication);
  SetEngine(std::move(Engine));
  // Comes after SetEngine, since without an engine it sets no suites or events.
  ConfigureTLS(Versions, false);
}

} // namespace corvalin
