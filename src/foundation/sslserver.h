// The server side of the TLS engine: the certificate from its storage, the
// shared Diffie-Hellman group, the session pool and optional requests for a
// client certificate.
#pragma once

#include "foundation/sslengine.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace corvalin
{

class TElSessionPool;
class TElSSLServer;

// The first host_name entry of a server_name extension's body (RFC 6066:
// a 2-byte list length, then entries of type, 2-byte length and name).
// False for a body that does not parse, has no host_name entry or names an
// empty, overlong (over 255 bytes) or NUL-holding name.
bool ParseServerNameList(const uint8_t* Data, size_t Length, std::string& Name);

// Called once the client's hello has arrived, before the certificate and
// the session pool are used, with the host name the client asked for
// (empty without one); the handler may change both (SetCertStorage,
// SetSessionPool). A certificate store changed there is presented instead.
using TSSLClientHelloEvent = std::function<void(TElSSLServer& Server, const std::string& ServerName)>;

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

  TSSLClientHelloEvent OnClientHello;

protected:
  bool ConfigureContext(SSL_CTX* Context) override;

private:
  static int NewSessionCallback(SSL* Connection, SSL_SESSION* Session);
  static SSL_SESSION* GetSessionCallback(SSL* Connection, const unsigned char* ID, int Length, int* Copy);
  static void RemoveSessionCallback(SSL_CTX* Context, SSL_SESSION* Session);
  static int ClientHelloCallback(SSL* Connection, int* Alert, void* Argument);
  bool UseCertificate(SSL_CTX* Context);
  // The storage's certificate on this connection only (after the hello).
  bool UseCertificate(SSL* Connection);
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
