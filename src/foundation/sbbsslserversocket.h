// The incoming TLS socket: a server session over an accepted descriptor,
// presenting the first certificate with a private key of its storage.
#pragma once

#include "foundation/sbbsslsocket.h"
#include "foundation/sslserver.h"

#include <memory>

namespace corvalin
{

class TElMemoryCertStorage;
class TElSessionPool;

class TSBBSSLServerSocket : public TSBBSSLSocket
{
public:
  // Storage and pool are not owned; a nullptr pool never resumes sessions.
  // Engine: nullptr for a plain TElSecureServer.
  TSBBSSLServerSocket(int Descriptor, uint8_t Versions, TElMemoryCertStorage* CertStorage,
                      TElSessionPool* SessionPool, bool ClientAuthentication,
                      std::unique_ptr<TElSSLServer> Engine = nullptr);

  TElSSLServer* ServerEngine() const { return static_cast<TElSSLServer*>(Engine()); }
};

} // namespace corvalin
