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
#include <string_view>

namespace corvalin
{

class TElX509Certificate;
class TSBBSSLSocket;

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

// The hub's view of a VPN client's certificate. The expected fingerprint is
// typed by an administrator, so case and the ':' or ' ' separators other
// tools print are ignored; the comparison takes the same time wherever the
// texts differ. Nothing is learned: an account without a fingerprint
// accepts any certificate or none (fdNoFingerprints or fdLearn), one with a
// fingerprint only fdMatch.
TFingerprintDecision DecideClientFingerprint(std::string_view Expected, std::string_view Received);
// Lower-case hex digits of Text, separators dropped; any other character
// makes the text unusable (empty result) so that it matches nothing.
std::string CanonicalFingerprint(std::string_view Text);
// The fingerprint of the certificate the peer presented in Socket's
// session; empty when it presented none (or no session is open).
std::string PeerCertificateFingerprint(const TSBBSSLSocket& Socket);

} // namespace corvalin
