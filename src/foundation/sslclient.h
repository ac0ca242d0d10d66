// The client side of the TLS engine: server-name indication, a client
// certificate on request and resumption of the previous session.
#pragma once

#include "foundation/sslengine.h"

#include <string>

namespace corvalin
{

// The server_name extension (RFC 6066): one entry, of type host_name.
struct TElServerNameSSLExtension
{
  bool Enabled = false;
  std::string ServerName;
};

class TElSSLClient : public TElSSLEngine
{
public:
  TElSSLClient();

  TElServerNameSSLExtension& ServerNameExtension() { return FServerName; }
  // Not owned. Answers a certificate request with its first certificate that
  // has a private key; without one the client sends none.
  void SetClientCertStorage(TElMemoryCertStorage* Storage) { FClientCertStorage = Storage; }
  TElMemoryCertStorage* ClientCertStorage() const { return FClientCertStorage; }
  // The server asked for a client certificate.
  TSSLNotifyEvent OnCertificateNeeded;

  // Starts the handshake; the ClientHello leaves through OnSend. With Resume
  // the session of the previous connection is offered when it is resumable.
  bool Open(bool Resume = false);
  bool HasResumableSession() const;
  void ForgetSession() { FSession.reset(); }

protected:
  bool ConfigureContext(SSL_CTX* Context) override;
  void ConfigureConnection(SSL* Connection) override;
  void HandshakeCompleted() override;

private:
  static int ClientCertificateCallback(SSL* Connection, X509** Certificate, EVP_PKEY** Key);

  TElServerNameSSLExtension FServerName;
  TElMemoryCertStorage* FClientCertStorage = nullptr;
  TSSLSessionPtr FSession;
  bool FResume = false;
};

// The engine of the sockets that check server certificates; the name the
// system's own engine classes derive from.
class TElSecureClient : public TElSSLClient
{
public:
  using TElSSLClient::TElSSLClient;
};

} // namespace corvalin
