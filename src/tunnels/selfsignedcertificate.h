// A self-signed certificate made on the device: RSA 2048 signed with
// SHA-256, subject and issuer of six PrintableString entries each.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

struct TCertificateName
{
  std::string Country;
  std::string State;
  std::string Locality;
  std::string Organization;
  std::string OrganizationalUnit;
  std::string CommonName;
};

struct TSelfSignedRequest
{
  TCertificateName Subject;
  TCertificateName Issuer;
  // Raw bytes of the serial number (a positive number of at most 20 bytes
  // is made of it, see MakeCertificateSerial).
  std::string SerialText;
  // Seconds since the epoch.
  int64_t NotBefore = 0;
  int64_t NotAfter = 0;
};

struct TSelfSignedCertificate
{
  std::string CertificatePEM;
  // Unencrypted PKCS#8.
  std::string PrivateKeyPEM;
};

// False (Error set) when the library fails.
bool GenerateSelfSignedCertificate(const TSelfSignedRequest& Request, TSelfSignedCertificate& Out,
                                   std::string& Error);

// The serial number's bytes: the text's own bytes when they make a positive
// number of at most 20 bytes (the most a certificate may carry), else the
// SHA-1 digest of the text with its top bit cleared.
std::string MakeCertificateSerial(const std::string& Text);

} // namespace corvalin
