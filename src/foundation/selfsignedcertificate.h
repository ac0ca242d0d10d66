// A self-signed certificate made on the device: RSA 2048 signed with
// SHA-256, subject and issuer of six PrintableString entries each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

// The maker's names in the subject and issuer of certificates made on the
// device.
constexpr const char* MakerCountry = "DE";
constexpr const char* MakerState = "Hamburg";
constexpr const char* MakerLocality = "Hamburg";
constexpr const char* MakerCompanyName = "Corvalin Networks GmbH";
constexpr const char* GeneratedSubjectUnit = "Auto-generated self-signed certificate";
constexpr const char* GeneratedIssuerUnit = "Internal CA";
// Generated certificates are valid from an hour before their making for
// this many days.
constexpr int32_t GeneratedCertificateDays = 3560;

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
  // When not empty: the serial number as a decimal number instead (up to 40
  // digits).
  std::string SerialDecimal;
  // Seconds since the epoch.
  int64_t NotBefore = 0;
  int64_t NotAfter = 0;
  // The host names and addresses a server certificate is for. When not
  // empty, each becomes a DNS subject alternative name (an address also an
  // IP one, which clients match addresses against), and the certificate
  // gets key usages for a TLS server.
  std::vector<std::string> AlternativeNames;
};

struct TSelfSignedCertificate
{
  std::string CertificatePEM;
  // Unencrypted PKCS#8.
  std::string PrivateKeyPEM;
};

class TElX509Certificate;

// Valid from an hour before Now (seconds since the epoch) for
// GeneratedCertificateDays.
void SetGeneratedValidity(TSelfSignedRequest& Request, int64_t Now);

// False (Error set) when the library fails.
bool GenerateSelfSignedCertificate(const TSelfSignedRequest& Request, TSelfSignedCertificate& Out,
                                   std::string& Error);

// GenerateSelfSignedCertificate, with the result loaded as a certificate
// with its private key; null (Error set) on failure.
std::shared_ptr<TElX509Certificate>
GenerateLoadedCertificate(const TSelfSignedRequest& Request, TSelfSignedCertificate& Out, std::string& Error);

// The serial number's bytes: the text's own bytes when they make a positive
// number of at most 20 bytes (the most a certificate may carry), else the
// SHA-1 digest of the text with its top bit cleared.
std::string MakeCertificateSerial(const std::string& Text);

} // namespace corvalin
