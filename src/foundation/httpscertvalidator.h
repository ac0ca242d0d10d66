// The check of a TLS server's certificate by the HTTPS clients: the chain the
// server sent must lead to a trusted CA, be valid now and name the host that
// was asked for. The trusted CAs are the system's CA store plus whatever the
// process adds; a validator keeps the reasons of its last refusal as text.
#pragma once

#include "foundation/sbbsslsocket.h"

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

// Reasons for refusing a certificate, one bit each.
constexpr uint32_t vrBadData = 1u << 0;
constexpr uint32_t vrRevoked = 1u << 1;
constexpr uint32_t vrNotYetValid = 1u << 2;
constexpr uint32_t vrExpired = 1u << 3;
constexpr uint32_t vrInvalidSignature = 1u << 4;
constexpr uint32_t vrUnknownCA = 1u << 5;
constexpr uint32_t vrCAUnauthorized = 1u << 6;
constexpr uint32_t vrCRLNotVerified = 1u << 7;
constexpr uint32_t vrOCSPNotVerified = 1u << 8;
constexpr uint32_t vrIdentityMismatch = 1u << 9;
constexpr uint32_t vrNoKeyUsage = 1u << 10;
constexpr uint32_t vrBlocked = 1u << 11;

// The reasons (vr* bits) a chain check of Certificate finds at AtTime
// (seconds since the epoch), with Trusted as the trust anchors and Untrusted
// (may be null) as the intermediates sent with it; no host name is checked.
// 0: the chain is valid.
uint32_t VerifyCertificateChain(X509* Certificate, X509_STORE* Trusted, STACK_OF(X509) * Untrusted,
                                int64_t AtTime);

class THTTPSCertValidator
{
public:
  // HostName: a DNS name or an IP address text, matched against the
  // certificate's subject alternative names.
  explicit THTTPSCertValidator(std::string HostName);
  virtual ~THTTPSCertValidator() = default;
  THTTPSCertValidator(const THTTPSCertValidator&) = delete;
  THTTPSCertValidator& operator=(const THTTPSCertValidator&) = delete;

  // Sets Valid and Reasons for the server certificate Certificate, with the
  // chain the server sent taken from Sender's connection. A refusal also
  // sets the failure text.
  virtual void Validate(TElSSLEngine& Sender, const TElX509Certificate& Certificate, bool& Valid,
                        uint32_t& Reasons);
  // Validate as the validation callback of a TLS socket; the validator must
  // outlive the socket.
  TSSLValidationCallback Callback();

  // The reasons of the last refusal, "Certificate is expired; Certificate is
  // issued by unknown CA."; empty when the last certificate was accepted.
  const std::string& FailureText() const { return FFailureText; }
  const std::string& HostName() const { return FHostName; }

  static std::string ReasonsText(uint32_t Reasons, std::string_view HostName);

private:
  std::string FHostName;
  std::string FFailureText;
};

// Loads the system's CA certificates into the trusted store of the HTTPS
// clients (the store does so itself on first use); false when none could be
// read.
bool LoadHTTPSCABundle();
// Adds the CA certificates of a PEM text to that store; the number added.
int32_t AddHTTPSTrustedCertificates(std::string_view Pem);
// The name of the optional bundle file beside the executable: PEM CA
// certificates trusted in addition to the system's.
inline constexpr std::string_view HTTPSCABundleFileName = "ca-bundle.pem";
// The system's CA certificates and, when BundleFile exists, the CA
// certificates it holds (a file of at most 4 MiB); true when either gave
// any. A bundle file that exists but holds none is logged.
bool LoadHTTPSCABundleWithFile(const std::string& BundleFile);

} // namespace corvalin
