/*
 * Checks server certificates with OpenSSL against one trusted store that the whole process shares.
 * Both checks run X509_verify_cert with a callback that turns each fault into a vr* bit and lets
 * the check continue, so the collected bits, not OpenSSL's return value alone, decide the outcome.
 * The validator also has the host name checked and keeps the bits as text. The loading functions
 * at the end add certificates to the same store, so what they add counts for later checks by every
 * validator.
 */
#include "foundation/httpscertvalidator.h"

#include "foundation/inputvalidation.h"
#include "foundation/log.h"
#include "foundation/x509certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace corvalin
{

namespace
{

using TX509StorePtr = std::unique_ptr<X509_STORE, TOpenSSLDeleter<X509_STORE_free>>;
using TX509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, TOpenSSLDeleter<X509_STORE_CTX_free>>;

// The store locks itself for additions and lookups, so the connection
// threads share it.
X509_STORE* TrustedStore()
{
  // Built once, on the first call from any thread, and kept until the process ends. If
  // X509_STORE_new fails, the null pointer stays for good, which is why the callers test for it.
  static TX509StorePtr Store = []
  {
    TX509StorePtr S(X509_STORE_new());
    if (S)
      X509_STORE_set_default_paths(S.get());
    return S;
  }();
  return Store.get();
}

// The index is the bit number of the vr* constant: vrExpired is 1 << 3 and its text stands at
// index 3. A new reason needs its text at the matching place.
const char* const ReasonTexts[] = {
    "Bad certificate data",
    "Certificate is revoked",
    "Certificate not yet valid",
    "Certificate is expired",
    "Certificate has invalid signature",
    "Certificate is issued by unknown CA",
    "Certificate is unauthorized by the CA",
    "Certificate is not verified by CRL",
    "Certificate is not verified by OCSP",
    nullptr, // the identity mismatch names the host
    "Certificate does not use a key",
    "Certificate is blocked",
};

// Folds OpenSSL's many verify errors into the few reasons shown to users. An error without a case
// of its own still gives a bit, vrBadData, so no fault can end up as 0, which means valid.
uint32_t ReasonOf(int Error)
{
  switch (Error)
  {
  case X509_V_ERR_CERT_REVOKED:
    return vrRevoked;
  case X509_V_ERR_CERT_NOT_YET_VALID:
    return vrNotYetValid;
  case X509_V_ERR_CERT_HAS_EXPIRED:
    return vrExpired;
  case X509_V_ERR_CERT_SIGNATURE_FAILURE:
  case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
  case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    return vrInvalidSignature;
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
  case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
  case X509_V_ERR_CERT_UNTRUSTED:
    return vrUnknownCA;
  case X509_V_ERR_INVALID_CA:
  case X509_V_ERR_PATH_LENGTH_EXCEEDED:
  case X509_V_ERR_INVALID_PURPOSE:
  case X509_V_ERR_CERT_REJECTED:
  case X509_V_ERR_INVALID_NON_CA:
    return vrCAUnauthorized;
  case X509_V_ERR_UNABLE_TO_GET_CRL:
  case X509_V_ERR_CRL_SIGNATURE_FAILURE:
  case X509_V_ERR_CRL_HAS_EXPIRED:
  case X509_V_ERR_CRL_NOT_YET_VALID:
    return vrCRLNotVerified;
  case X509_V_ERR_HOSTNAME_MISMATCH:
  case X509_V_ERR_IP_ADDRESS_MISMATCH:
  case X509_V_ERR_EMAIL_MISMATCH:
    return vrIdentityMismatch;
  case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
  case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
  case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    return vrNoKeyUsage;
  default:
    return vrBadData;
  }
}

// Notes every fault of the chain and lets the check go on, so that the
// failure text lists them all.
int CollectReason(int Ok, X509_STORE_CTX* Context)
{
  // The application data points to the caller's Reasons variable, which must therefore live until
  // X509_verify_cert returns.
  if (!Ok)
    if (auto* Reasons = static_cast<uint32_t*>(X509_STORE_CTX_get_app_data(Context)))
      *Reasons |= ReasonOf(X509_STORE_CTX_get_error(Context));
  // 1 tells OpenSSL to go on as if the fault had not happened, so X509_verify_cert can return 1
  // for a bad chain. Callers must look at the collected bits.
  return 1;
}

} // namespace

uint32_t VerifyCertificateChain(X509* Certificate, X509_STORE* Trusted, STACK_OF(X509) * Untrusted,
                                int64_t AtTime)
{
  TX509StoreCtxPtr Context(X509_STORE_CTX_new());
  if (!Certificate || !Trusted || !Context ||
      X509_STORE_CTX_init(Context.get(), Trusted, Certificate, Untrusted) != 1)
    return vrBadData;
  // Demands a chain fit for a TLS server; a certificate issued for another use fails with a
  // purpose error.
  X509_STORE_CTX_set_purpose(Context.get(), X509_PURPOSE_SSL_SERVER);
  // Replaces the current time in the validity checks, so a chain can be judged for another moment.
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(Context.get()), static_cast<time_t>(AtTime));
  uint32_t Reasons = 0;
  X509_STORE_CTX_set_app_data(Context.get(), &Reasons);
  X509_STORE_CTX_set_verify_cb(Context.get(), &CollectReason);
  // A failure that never passed through the callback, such as running out of memory, must not come
  // out as 0.
  if (X509_verify_cert(Context.get()) != 1 && Reasons == 0)
    Reasons = vrBadData;
  return Reasons;
}

THTTPSCertValidator::THTTPSCertValidator(std::string HostName) : FHostName(std::move(HostName)) {}

void THTTPSCertValidator::Validate(TElSSLEngine& Sender, const TElX509Certificate& Certificate, bool& Valid,
                                   uint32_t& Reasons)
{
  Reasons = 0;
  X509_STORE* Store = TrustedStore();
  TX509StoreCtxPtr Context(X509_STORE_CTX_new());
  // The chain still belongs to the SSL connection and is not freed here. Its certificates only
  // help to build a path; trust comes from Store.
  STACK_OF(X509)* Chain = Sender.Handle() ? SSL_get_peer_cert_chain(Sender.Handle()) : nullptr;
  if (Certificate.IsEmpty() || !Store || !Context ||
      X509_STORE_CTX_init(Context.get(), Store, Certificate.Handle(), Chain) != 1)
    Reasons = vrBadData;
  else
  {
    X509_STORE_CTX_set_purpose(Context.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* Parameters = X509_STORE_CTX_get0_param(Context.get());
    // A wildcard must fill its whole label: "*.example.com" may match, "w*.example.com" may not.
    X509_VERIFY_PARAM_set_hostflags(Parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Addresses and names are matched against different entries of the certificate, so the kind of
    // host decides which check is set. An empty host name sets neither and counts as a mismatch
    // below, because OpenSSL would otherwise skip the identity check.
    bool HostSet = IsValidIPAddress(FHostName)
                       ? X509_VERIFY_PARAM_set1_ip_asc(Parameters, FHostName.c_str()) == 1
                       : !FHostName.empty() &&
                             X509_VERIFY_PARAM_set1_host(Parameters, FHostName.data(), FHostName.size()) == 1;
    if (!HostSet)
      Reasons |= vrIdentityMismatch;
    // Set after the host check because Reasons may already hold vrIdentityMismatch; the callback
    // only adds bits to it.
    X509_STORE_CTX_set_app_data(Context.get(), &Reasons);
    X509_STORE_CTX_set_verify_cb(Context.get(), &CollectReason);
    if (X509_verify_cert(Context.get()) != 1 && Reasons == 0)
      Reasons = vrBadData;
  }
  Valid = Reasons == 0;
  FFailureText = ReasonsText(Reasons, FHostName);
}

TSSLValidationCallback THTTPSCertValidator::Callback()
{
  // The lambda holds a bare this and drops the bits; the caller reads the reasons through
  // FailureText().
  return [this](TElSSLEngine& Sender, const TElX509Certificate& Certificate, bool& Valid)
  {
    uint32_t Reasons = 0;
    Validate(Sender, Certificate, Valid, Reasons);
  };
}

std::string THTTPSCertValidator::ReasonsText(uint32_t Reasons, std::string_view HostName)
{
  std::string Text;
  // Bits are taken from the lowest up. vrExpired | vrUnknownCA (bits 3 and 5) gives "Certificate
  // is expired; Certificate is issued by unknown CA; ", whose last two characters then become the
  // full stop.
  for (uint32_t Bit = 0; Bit < std::size(ReasonTexts); ++Bit)
  {
    if ((Reasons & (1u << Bit)) == 0)
      continue;
    if (ReasonTexts[Bit])
      Text += ReasonTexts[Bit];
    else
      Text.append("Certificate identity mismatch (not valid for ").append(HostName).append(")");
    Text += "; ";
  }
  if (!Text.empty())
    Text.replace(Text.size() - 2, 2, ".");
  return Text;
}

bool LoadHTTPSCABundle()
{
  X509_STORE* Store = TrustedStore();
  if (!Store)
    return false;
  bool FileLoaded = X509_STORE_load_file(Store, X509_get_default_cert_file()) == 1;
  // Adding a directory only registers it: OpenSSL looks for an issuer's file there when a check
  // needs it.
  bool PathAdded = X509_STORE_load_path(Store, X509_get_default_cert_dir()) == 1;
  // A missing file leaves its error behind, where the next TLS call of this
  // thread would take it for its own.
  ERR_clear_error();
  return FileLoaded || PathAdded;
}

int32_t AddHTTPSTrustedCertificates(std::string_view Pem)
{
  X509_STORE* Store = TrustedStore();
  // The BIO reads straight from Pem's memory without a copy, so Pem must stay alive until the loop
  // is done.
  TBIOPtr Input(BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size())));
  if (!Store || !Input)
    return 0;
  int32_t Added = 0;
  // The store takes its own reference, so each certificate may be released after its turn. Reading
  // stops at the first block that cannot be parsed; those added before it stay.
  while (TX509Ptr Certificate{PEM_read_bio_X509(Input.get(), nullptr, nullptr, nullptr)})
    if (X509_STORE_add_cert(Store, Certificate.get()) == 1)
      ++Added;
  // The read that ends the loop leaves a "no start line" error behind.
  ERR_clear_error();
  return Added;
}

bool LoadHTTPSCABundleWithFile(const std::string& BundleFile)
{
  const bool System = LoadHTTPSCABundle();
  std::ifstream File(BundleFile, std::ios::binary);
  if (BundleFile.empty() || !File)
    return System;
  constexpr size_t MaxBundleBytes = 4 << 20;
  std::string Pem;
  // One byte more than the limit tells a file of exactly 4,194,304 bytes, which is accepted, from
  // a larger one, which would otherwise be cut off silently.
  Pem.resize(MaxBundleBytes + 1);
  File.read(Pem.data(), static_cast<std::streamsize>(Pem.size()));
  Pem.resize(static_cast<size_t>(File.gcount()));
  const int32_t Added = Pem.size() > MaxBundleBytes ? 0 : AddHTTPSTrustedCertificates(Pem);
  if (Added == 0)
    Log(lsWarning, "The CA bundle file " + BundleFile + " holds no certificate that could be loaded");
  return System || Added > 0;
}

} // namespace corvalin
