/*
 * Supplies the client-only parts of a TLS connection through the hooks that OpenConnection calls.
 * ConfigureContext installs verification and the certificate callback, ConfigureConnection adds
 * the server name and the session to resume, and HandshakeCompleted stores the session for the
 * next Open. FSession outlives the connection it came from, which makes resumption across two Open
 * calls possible.
 */
#include "foundation/sslclient.h"

#include "foundation/memorycertstorage.h"
#include <openssl/ssl.h>

namespace corvalin
{

TElSSLClient::TElSSLClient() : TElSSLEngine(false) {}

bool TElSSLClient::Open(bool Resume)
{
  FResume = Resume;
  return OpenConnection();
}

bool TElSSLClient::HasResumableSession() const
{
  return FSession && SSL_SESSION_is_resumable(FSession.get()) == 1;
}

bool TElSSLClient::ConfigureContext(SSL_CTX* Context)
{
  // Every server certificate goes through the validation event.
  SSL_CTX_set_verify(Context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_client_cert_cb(Context, &TElSSLClient::ClientCertificateCallback);
  return true;
}

void TElSSLClient::ConfigureConnection(SSL* Connection)
{
  if (FServerName.Enabled && !FServerName.ServerName.empty())
    SSL_set_tlsext_host_name(Connection, FServerName.ServerName.c_str());
  if (FResume && HasResumableSession())
    SSL_set_session(Connection, FSession.get());
}

void TElSSLClient::HandshakeCompleted()
{
  // SSL_get1_session adds a reference that FSession then owns, so the session survives the freeing
  // of this connection.
  FSession.reset(SSL_get1_session(Handle()));
}

int TElSSLClient::ClientCertificateCallback(SSL* Connection, X509** Certificate, EVP_PKEY** Key)
{
  auto* Client = static_cast<TElSSLClient*>(static_cast<TElSSLEngine*>(SSL_get_app_data(Connection)));
  try
  {
    if (Client->OnCertificateNeeded)
      Client->OnCertificateNeeded();
    if (!Client->FClientCertStorage)
      return 0;
    for (const auto& Candidate : Client->FClientCertStorage->Snapshot())
      if (Candidate->HasPrivateKey() && X509_up_ref(Candidate->Handle()) == 1)
      {
        // On a return of 1 the library takes over one reference to each object, so both counts are
        // raised first and the certificate's is given back if the key's cannot be.
        if (EVP_PKEY_up_ref(Candidate->PrivateKey()) != 1)
        {
          X509_free(Candidate->Handle());
          return 0;
        }
        *Certificate = Candidate->Handle();
        *Key = Candidate->PrivateKey();
        return 1;
      }
  }
  catch (...)
  {
  }
  return 0;
}

} // namespace corvalin
