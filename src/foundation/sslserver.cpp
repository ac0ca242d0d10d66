/*
 * Supplies the server-only parts of a TLS connection: its certificate and chain, Diffie-Hellman
 * parameters, client authentication and resumption from a shared session pool. ConfigureContext
 * sets these on the new context before the handshake. When the ClientHello arrives, OnClientHello
 * may switch the certificate storage to suit the requested name. The session callbacks then carry
 * sessions between the library and FSessionPool, finding the server through the app data that the
 * engine stored.
 */
#include "foundation/sslserver.h"

#include "foundation/memorycertstorage.h"
#include "foundation/sslserverenvironment.h"
#include "foundation/tlssessionpool.h"

#include <algorithm>
#include <openssl/ssl.h>
#include <string_view>
#include <vector>

namespace corvalin
{

namespace
{

// Each connection has its own SSL_CTX, and the library resumes a session only under the same
// context identifier, so this value must be equal for all servers sharing a pool.
constexpr std::string_view CSessionContext = "corvalin";

TElSSLServer* ServerOf(const SSL* Connection)
{
  return static_cast<TElSSLServer*>(static_cast<TElSSLEngine*>(SSL_get_app_data(Connection)));
}

// The view points into Session and is valid only as long as the session is.
std::string_view SessionID(SSL_SESSION* Session)
{
  unsigned int Length = 0;
  const unsigned char* ID = SSL_SESSION_get_id(Session, &Length);
  return std::string_view(reinterpret_cast<const char*>(ID), Length);
}

// The first certificate of Storage with a private key (nullptr without);
// Chain gets the others.
TX509CertificateRef OwnCertificate(TElMemoryCertStorage* Storage, std::vector<TX509CertificateRef>& Chain)
{
  Chain.clear();
  TX509CertificateRef Own;
  if (!Storage)
    return Own;
  for (TX509CertificateRef& Certificate : Storage->Snapshot())
  {
    // Once Own is set, later certificates go to the chain even if they have a private key. A
    // storage of an issuer, a leaf with a key and another with a key yields the leaf, with the
    // other two as chain.
    if (!Own && Certificate->HasPrivateKey())
      Own = std::move(Certificate);
    else
      Chain.push_back(std::move(Certificate));
  }
  return Own;
}

} // namespace

TElSSLServer::TElSSLServer() : TElSSLEngine(true) {}

// While the pool pointer is still there for the callbacks of the freeing.
TElSSLServer::~TElSSLServer()
{
  ResetConnection();
}

bool TElSSLServer::Open()
{
  return OpenConnection();
}

std::string TElSSLServer::RequestedServerName() const
{
  const char* Name = Handle() ? SSL_get_servername(Handle(), TLSEXT_NAMETYPE_host_name) : nullptr;
  return Name ? Name : std::string();
}

bool TElSSLServer::ConfigureContext(SSL_CTX* Context)
{
  if (!UseCertificate(Context))
    return false;
  // Only the group's parameters go to the library: it makes a fresh key
  // pair from them for every handshake.
  if (const TElSSLServerEnvironment* Environment = TLSServerEnvironment())
  {
    // A copy per context: nothing of the shared object is touched by handshakes.
    EVP_PKEY* Parameters = EVP_PKEY_dup(Environment->DHParameters());
    // SSL_CTX_set0_tmp_dh_pkey takes ownership only when it succeeds, so a refused copy must be
    // freed here.
    if (Parameters && SSL_CTX_set0_tmp_dh_pkey(Context, Parameters) != 1)
      EVP_PKEY_free(Parameters);
  }
  // SSL_VERIFY_PEER makes the server request a client certificate, and one that arrives goes
  // through the engine's VerifyCallback.
  SSL_CTX_set_verify(Context, FClientAuthentication ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  ConfigureSessionCache(Context);
  if (OnClientHello)
    SSL_CTX_set_client_hello_cb(Context, &TElSSLServer::ClientHelloCallback, nullptr);
  return true;
}

// Runs before the library looks at the session identifier or the
// certificate, so both the pool and the certificate follow the name.
int TElSSLServer::ClientHelloCallback(SSL* Connection, int* Alert, void*)
{
  TElSSLServer* Server = ServerOf(Connection);
  if (!Server || !Server->OnClientHello)
    return SSL_CLIENT_HELLO_SUCCESS;
  std::string Name;
  const unsigned char* Body = nullptr;
  size_t Length = 0;
  // A missing extension and a malformed one both reach the handler as an empty name.
  if (SSL_client_hello_get0_ext(Connection, TLSEXT_TYPE_server_name, &Body, &Length) == 1 &&
      !ParseServerNameList(Body, Length, Name))
    Name.clear();
  TElMemoryCertStorage* const Before = Server->CertStorage();
  try
  {
    Server->OnClientHello(*Server, Name);
  }
  catch (...)
  {
    *Alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // Only a different storage pointer triggers the switch. Changing the contents of the same
  // storage inside the handler leaves this connection with the certificate chosen when it was
  // opened.
  if (Server->CertStorage() != Before && !Server->UseCertificate(Connection))
  {
    *Alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Unlike the overload for a context this one reports nothing itself: its caller answers false with
// an alert, and the failed handshake is then reported by the engine.
bool TElSSLServer::UseCertificate(SSL* Connection)
{
  std::vector<TX509CertificateRef> Chain;
  const TX509CertificateRef Own = OwnCertificate(CertStorage(), Chain);
  if (!Own || SSL_use_certificate(Connection, Own->Handle()) != 1 ||
      SSL_use_PrivateKey(Connection, Own->PrivateKey()) != 1)
    return false;
  // The connection began with the context's chain, which belongs to the previous certificate and
  // would otherwise be sent along with the new one.
  SSL_clear_chain_certs(Connection);
  for (const auto& Other : Chain)
    SSL_add1_chain_cert(Connection, Other->Handle());
  return true;
}

bool ParseServerNameList(const uint8_t* Data, size_t Length, std::string& Name)
{
  constexpr size_t MaxHostName = 255;
  if (!Data || Length < 2)
    return false;
  const size_t ListLength = (size_t(Data[0]) << 8) | Data[1];
  // Bytes after the list are tolerated, but a list longer than the extension is not. This check
  // keeps every later read inside Data.
  if (ListLength > Length - 2)
    return false;
  size_t At = 2;
  const size_t End = 2 + ListLength;
  // At never passes End, so the unsigned subtraction cannot wrap. For 0 6 0 0 3 followed by three
  // name bytes, End is 8, the entry starts at 2, its type is 0 and its length 3, and the name
  // occupies bytes 5 to 7.
  while (End - At >= 3)
  {
    const uint8_t Type = Data[At];
    const size_t EntryLength = (size_t(Data[At + 1]) << 8) | Data[At + 2];
    At += 3;
    if (EntryLength > End - At)
      return false;
    if (Type == 0)
    {
      // An embedded NUL is refused because the name would appear shorter to code that reads it as
      // a C string. Name is written only on success.
      const std::string_view Candidate(reinterpret_cast<const char*>(Data + At), EntryLength);
      if (Candidate.empty() || Candidate.size() > MaxHostName ||
          Candidate.find('\0') != std::string_view::npos)
        return false;
      Name.assign(Candidate);
      return true;
    }
    At += EntryLength;
  }
  return false;
}

bool TElSSLServer::UseCertificate(SSL_CTX* Context)
{
  std::vector<TX509CertificateRef> Chain;
  const TX509CertificateRef Own = OwnCertificate(CertStorage(), Chain);
  if (!Own)
  {
    ReportError(TLSErrorNoAlert, false, "no server certificate with a private key");
    return false;
  }
  if (SSL_CTX_use_certificate(Context, Own->Handle()) != 1 ||
      SSL_CTX_use_PrivateKey(Context, Own->PrivateKey()) != 1)
  {
    ReportError(TLSErrorNoAlert, false, "the server certificate could not be used");
    return false;
  }
  for (const auto& Other : Chain)
    SSL_CTX_add1_chain_cert(Context, Other->Handle());
  return true;
}

void TElSSLServer::ConfigureSessionCache(SSL_CTX* Context)
{
  // Sessions are resumed by identifier from the pool only: tickets would let
  // clients resume past the pool's lifetime and limits.
  SSL_CTX_set_options(Context, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_id_context(Context, reinterpret_cast<const unsigned char*>(CSessionContext.data()),
                                 static_cast<unsigned int>(CSessionContext.size()));
  // With tickets off as well, a server without a pool does a full handshake every time. The
  // callbacks are installed only if a pool is present now, but they read FSessionPool anew at each
  // call.
  if (!FSessionPool)
  {
    SSL_CTX_set_session_cache_mode(Context, SSL_SESS_CACHE_OFF);
    return;
  }
  // The context lasts for one connection, so a session in its internal cache would be of no use to
  // the next; lookups and storage go to the callbacks alone.
  SSL_CTX_set_session_cache_mode(Context, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  // The library's own expiry must not come before the pool's.
  SSL_CTX_set_timeout(Context, static_cast<long>(FSessionPool->SessionLifetime() / 1000 + 1));
  SSL_CTX_sess_set_new_cb(Context, &TElSSLServer::NewSessionCallback);
  SSL_CTX_sess_set_get_cb(Context, &TElSSLServer::GetSessionCallback);
  SSL_CTX_sess_set_remove_cb(Context, &TElSSLServer::RemoveSessionCallback);
}

int TElSSLServer::NewSessionCallback(SSL* Connection, SSL_SESSION* Session)
{
  TElSSLServer* Server = ServerOf(Connection);
  // The extra reference is for the pool, so the session stays alive there after the connection is
  // freed.
  if (Server && Server->FSessionPool && SSL_SESSION_up_ref(Session) == 1)
  {
    try
    {
      Server->FSessionPool->Add(Session);
    }
    catch (...)
    {
    }
  }
  return 0; // the library keeps its own reference
}

SSL_SESSION* TElSSLServer::GetSessionCallback(SSL* Connection, const unsigned char* ID, int Length, int* Copy)
{
  *Copy = 0; // the reference returned belongs to the library
  TElSSLServer* Server = ServerOf(Connection);
  if (!Server || !Server->FSessionPool || Length <= 0)
    return nullptr;
  try
  {
    // release() gives up the found reference without dropping it, matching the Copy value of 0. A
    // null result makes the library go on with a full handshake.
    return Server->FSessionPool
        ->Find(std::string_view(reinterpret_cast<const char*>(ID), static_cast<size_t>(Length)))
        .release();
  }
  catch (...)
  {
    return nullptr;
  }
}

void TElSSLServer::RemoveSessionCallback(SSL_CTX* Context, SSL_SESSION* Session)
{
  // This callback receives no connection, so the server comes from the context's app data. It can
  // run while ResetConnection frees a connection, which is why the destructor makes that call
  // itself.
  auto* Server = static_cast<TElSSLServer*>(static_cast<TElSSLEngine*>(SSL_CTX_get_app_data(Context)));
  if (!Server || !Server->FSessionPool)
    return;
  try
  {
    Server->FSessionPool->Remove(SessionID(Session));
  }
  catch (...)
  {
  }
}

} // namespace corvalin
