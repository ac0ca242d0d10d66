// The server side of the TLS engine: the certificate from its storage, the
// shared Diffie-Hellman group, the session pool and optional requests for a
// client certificate.
#pragma once

#include "foundation/sslengine.h"

#include <string>

namespace corvalin
{

class TElSessionPool;

class TElSSLServer : public TElSSLEngine
{
public:
  TElSSLServer();
  ~TElSSLServer() override;

  // Not owned; nullptr: sessions are never resumed.
  void SetSessionPool(TElSessionPool* Pool) { FSessionPool = Pool; }
  TElSessionPool* SessionPool() const { return FSessionPool; }
  // Asks the client for a certificate (without requiring one); a certificate
  // sent goes through the validation event.
  void SetClientAuthentication(bool Value) { FClientAuthentication = Value; }
  bool ClientAuthentication() const { return FClientAuthentication; }

  // Readies the server side; the handshake moves on as the ClientHello arrives.
  bool Open();
  // The host name of the client's server_name extension; empty without one.
  std::string RequestedServerName() const;

protected:
  bool ConfigureContext(SSL_CTX* Context) override;

private:
  static int NewSessionCallback(SSL* Connection, SSL_SESSION* Session);
  static SSL_SESSION* GetSessionCallback(SSL* Connection, const unsigned char* ID, int Length, int* Copy);
  static void RemoveSessionCallback(SSL_CTX* Context, SSL_SESSION* Session);
  bool UseCertificate(SSL_CTX* Context);
  void ConfigureSessionCache(SSL_CTX* Context);

  TElSessionPool* FSessionPool = nullptr;
  bool FClientAuthentication = false;
};

class TElSecureServer : public TElSSLServer
{
public:
  using TElSSLServer::TElSSLServer;
};

} // namespace corvalin
