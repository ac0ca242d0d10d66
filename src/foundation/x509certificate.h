// One X.509 certificate, optionally with its private key: what a TLS engine
// presents from its certificate storage and what the validation callbacks
// receive for the peer.
#pragma once

#include "foundation/opensslhandles.h"

#include <string>
#include <string_view>

namespace corvalin
{

class TElX509Certificate
{
public:
  TElX509Certificate() = default;
  // Shares Certificate (takes a reference of its own).
  explicit TElX509Certificate(X509* Certificate);
  TElX509Certificate(const TElX509Certificate&) = delete;
  TElX509Certificate& operator=(const TElX509Certificate&) = delete;

  // The first certificate of a PEM text; false (and empty) when there is none.
  bool LoadFromBufferPEM(std::string_view Pem);
  // The PEM private key of this certificate (encrypted keys with
  // Passphrase); false when it does not parse or does not belong to the
  // certificate.
  bool LoadKeyFromBufferPEM(std::string_view Pem, const std::string& Passphrase = {});

  bool IsEmpty() const { return !FCertificate; }
  bool HasPrivateKey() const { return FPrivateKey != nullptr; }
  // One-line distinguished names, "CN=name, O=organisation".
  std::string SubjectName() const;
  std::string IssuerName() const;
  std::string CommonName() const;
  // Raw bytes.
  std::string DER() const;
  std::string FingerprintSHA1() const;
  std::string FingerprintSHA256() const;

  X509* Handle() const { return FCertificate.get(); }
  EVP_PKEY* PrivateKey() const { return FPrivateKey.get(); }

private:
  std::string Fingerprint(const char* DigestName) const;

  TX509Ptr FCertificate;
  TEVPPKeyPtr FPrivateKey;
};

} // namespace corvalin
