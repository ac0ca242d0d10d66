// The outgoing TLS sockets of the HTTP clients (and, through the soft
// engine, of the node's channels): made around a connected descriptor,
// OpenSession runs the handshake, Send and Recv carry application data.
#pragma once

#include "foundation/sbbsslsocket.h"
#include "foundation/sslclient.h"

#include <memory>
#include <string_view>

namespace corvalin
{

class TElMemoryCertStorage;

class TSBBSSLClientSocket : public TSBBSSLSocket
{
public:
  // Storages are not owned. A non-empty ServerName is sent as the one
  // host_name entry of the server_name extension.
  TSBBSSLClientSocket(std::unique_ptr<TElSSLClient> Engine, int Descriptor, uint8_t Versions,
                      bool SingleSuite, TElMemoryCertStorage* CertStorage,
                      TSSLValidationCallback ValidationCallback, std::string_view ServerName,
                      TElMemoryCertStorage* ClientCertStorage);

  // Starts the handshake, offering the previous session when Resume is set
  // and one is resumable, and pumps it. True when the session is open.
  bool OpenSession(bool Resume);
  TElSSLClient* ClientEngine() const { return static_cast<TElSSLClient*>(Engine()); }

protected:
  // For sockets that make their engine once the socket exists.
  explicit TSBBSSLClientSocket(int Descriptor);
  void Init(std::unique_ptr<TElSSLClient> Engine, uint8_t Versions, bool SingleSuite,
            TElMemoryCertStorage* CertStorage, TSSLValidationCallback ValidationCallback,
            std::string_view ServerName, TElMemoryCertStorage* ClientCertStorage);
};

// A client socket whose engine comes from the soft engine factory, in
// single-suite mode.
class TSBBSSLSoftClientSocket : public TSBBSSLClientSocket
{
public:
  TSBBSSLSoftClientSocket(int Descriptor, uint8_t Versions, TElMemoryCertStorage* CertStorage,
                          TSSLValidationCallback ValidationCallback, std::string_view ServerName,
                          TElMemoryCertStorage* ClientCertStorage);
};

// Programs a client engine as every client socket does: the storages, the
// host name of the server_name extension (when not empty) and a debug line
// when the server asks for a client certificate.
void PrepareClientEngine(TElSSLClient& Engine, TElMemoryCertStorage* CertStorage, std::string_view ServerName,
                         TElMemoryCertStorage* ClientCertStorage);

// Makes the engine of every soft client socket. The channel code installs
// the factory of its own engine class at start-up; until then the sockets
// get a plain TElSecureClient, which behaves the same outside data mode.
using TSoftClientEngineFactory = std::unique_ptr<TElSSLClient> (*)(TSBBSSLSocket& Owner);
void SetSoftClientEngineFactory(TSoftClientEngineFactory Factory);

// Soft: a TSBBSSLSoftClientSocket (single suite); otherwise a
// TSBBSSLClientSocket with a plain engine and the full suite list.
std::unique_ptr<TSBBSSLClientSocket> CreateSSLClientSocket(int Descriptor, uint8_t Versions, bool Soft,
                                                           TElMemoryCertStorage* CertStorage,
                                                           TSSLValidationCallback ValidationCallback,
                                                           std::string_view ServerName,
                                                           TElMemoryCertStorage* ClientCertStorage);

} // namespace corvalin
