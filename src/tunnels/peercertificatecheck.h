// How a node judges the hub's certificate. During a full TLS handshake the
// certificate's subject says whether its fingerprint can be pinned; after
// the handshake the pinned fingerprint of the tunnel is compared with it.
//
//   expected  received   decision
//   empty     empty      go on, warn (old peer, nothing to pin)
//   empty     set        learn it: it is pinned from now on
//   set       empty      downgrade?  abort when RequireValidFingerprint
//   set       other      mismatch    abort when RequireValidFingerprint
//   set       same       go on
//
// Nothing the peer sends switches the pinning off: only the tunnel's own
// setting decides whether a failed check ends the connection.
#pragma once

#include <string>

namespace corvalin
{

class TElX509Certificate;

// Texts of the maker's own certificates that a node recognises.
constexpr const char* MakerShortName = "Corvalin";
constexpr const char* MakerDomainName = "vpn.corvalin.example";
constexpr const char* MakerOldDeviceUnit = "Corvalin Appliance";

struct TPeerCertificateSubject
{
  std::string Organization;
  std::string OrganizationalUnit;
  std::string CommonName;
  std::string Fingerprint;
};

enum TPeerCertificateKind
{
  pkForeign,       // another issuer: pinned by fingerprint
  pkOutdatedMaker, // an old device of the maker: cannot be verified
  pkGenerated,     // a hub's generated certificate: pinned by fingerprint
  pkMakerDevice,   // another certificate of the maker: nothing to pin
  pkLANInterface,  // the maker's web interface certificate: wrong address
};

TPeerCertificateSubject ReadPeerCertificateSubject(const TElX509Certificate& Certificate);
TPeerCertificateKind ClassifyPeerCertificate(const TPeerCertificateSubject& Subject);
// The fingerprint to check, or empty when the certificate gives none.
std::string ReceivedFingerprint(const TPeerCertificateSubject& Subject);

enum TFingerprintDecision
{
  fdNoFingerprints,
  fdLearn,
  fdMissing,
  fdMismatch,
  fdMatch,
};

TFingerprintDecision DecideFingerprint(const std::string& Expected, const std::string& Received);

} // namespace corvalin
