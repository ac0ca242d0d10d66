// How a node judges the hub's certificate. During a full TLS handshake the
// certificate's subject says what kind of peer it is (the warnings of the
// maker's older or LAN-side certificates); its fingerprint is pinned or
// checked whatever the kind, since anybody can make a certificate that
// names the maker. After the handshake the pinned fingerprint of the tunnel
// is compared with it:
//
//   expected  received   decision
//   empty     empty      nothing to pin (no certificate was shown); warn
//   empty     set        learn it: it is pinned from now on
//   set       empty      downgrade?
//   set       other      mismatch
//   set       same       go on
//
// With the tunnel's RequireValidFingerprint (the default) only "learn" and
// "go on" let the dialogue start, so the proof of the tunnel password
// (AUTHENTICATE) goes only to a hub whose certificate was pinned now or
// matches the pin; without it the other rows warn and go on. Nothing the
// peer sends switches the pinning off. Trust on first use cannot tell a man
// in the middle at the very first contact from the hub: a fingerprint
// pinned by hand (the hub's OWNFINGERPRINT) closes that gap.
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
  pkForeign,       // another issuer
  pkOutdatedMaker, // names an old device of the maker
  pkGenerated,     // a hub's generated certificate
  pkMakerDevice,   // names another certificate of the maker
  pkLANInterface,  // names the maker's web interface certificate: wrong address?
};

TPeerCertificateSubject ReadPeerCertificateSubject(const TElX509Certificate& Certificate);
TPeerCertificateKind ClassifyPeerCertificate(const TPeerCertificateSubject& Subject);
// The fingerprint to pin or check: the certificate's, of every kind.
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
// Whether the dialogue (and with it the proof of the password) may go on.
bool FingerprintAllowsDialogue(TFingerprintDecision Decision, bool RequireValidFingerprint);

} // namespace corvalin
