/*
 * Grades a certificate by the security bits OpenSSL reports, the key first and then the signature,
 * and answers with the first shortfall found.
 */
#include "foundation/certificatestrength.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

namespace corvalin
{

std::string WeakCertificateReason(X509* Certificate)
{
  if (!Certificate)
    return "no certificate";
  EVP_PKEY* Key = X509_get0_pubkey(Certificate);
  if (!Key)
    return "the certificate's key cannot be read";
  if (EVP_PKEY_get_security_bits(Key) < MinimumCertificateSecurityBits)
    return "the certificate's key of " + std::to_string(EVP_PKEY_get_bits(Key)) + " bits is too weak";
  if ((X509_get_extension_flags(Certificate) & EXFLAG_SS) != 0)
    return {};
  int SecurityBits = 0;
  uint32_t Flags = 0;
  // A failed query counts as weak, so a signature whose strength cannot be determined is refused.
  if (X509_get_signature_info(Certificate, nullptr, nullptr, &SecurityBits, &Flags) != 1 ||
      SecurityBits < MinimumCertificateSecurityBits)
    return "the certificate's signature is too weak";
  return {};
}

} // namespace corvalin
