/*
 * Reads the identity of a TLS peer from its certificate and decides whether that identity is
 * acceptable. Subject texts serve only to sort certificates into kinds, while the pinning
 * decisions compare fingerprints. The decision functions work on plain values and keep no state,
 * so storing a learned fingerprint or refusing a peer is left to the caller. An empty string
 * stands for "none" throughout, both for a missing certificate and for an unset expectation.
 */
#include "tunnels/peercertificatecheck.h"

#include "foundation/sbbsslsocket.h"
#include "foundation/x509certificate.h"
#include "tunnels/handshaketext.h"
#include "tunnels/vpncert.h"

#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace corvalin
{

namespace
{

// Returns the first entry of the given kind, as the search starts at -1. A missing certificate, a
// missing entry and a failed conversion all give an empty string.
std::string SubjectEntry(X509* Certificate, int NID)
{
  X509_NAME* Name = Certificate ? X509_get_subject_name(Certificate) : nullptr;
  if (!Name)
    return {};
  int Index = X509_NAME_get_index_by_NID(Name, NID, -1);
  if (Index < 0)
    return {};
  ASN1_STRING* Data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(Name, Index));
  unsigned char* Text = nullptr;
  int Length = ASN1_STRING_to_UTF8(&Text, Data);
  if (Length < 0)
    return {};
  // The explicit length keeps embedded zero bytes, so a name with a hidden tail does not compare
  // equal to its visible part. OpenSSL allocated the buffer, hence OPENSSL_free.
  std::string Result(reinterpret_cast<char*>(Text), static_cast<size_t>(Length));
  OPENSSL_free(Text);
  return Result;
}

} // namespace

TPeerCertificateSubject ReadPeerCertificateSubject(const TElX509Certificate& Certificate)
{
  TPeerCertificateSubject Subject;
  Subject.Organization = SubjectEntry(Certificate.Handle(), NID_organizationName);
  Subject.OrganizationalUnit = SubjectEntry(Certificate.Handle(), NID_organizationalUnitName);
  Subject.CommonName = SubjectEntry(Certificate.Handle(), NID_commonName);
  Subject.Fingerprint = CertificateFingerprintText(Certificate);
  return Subject;
}

// The order matters: the outdated unit is tested before the general device case, which excludes
// only GeneratedSubjectUnit.
TPeerCertificateKind ClassifyPeerCertificate(const TPeerCertificateSubject& Subject)
{
  if (Subject.Organization != MakerShortName && Subject.Organization != MakerCompanyName)
    return pkForeign;
  if (Subject.CommonName == MakerDomainName && Subject.OrganizationalUnit == MakerOldDeviceUnit)
    return pkOutdatedMaker;
  if (Subject.CommonName == GeneratedCertificateCommonName)
    return pkGenerated;
  if (Subject.CommonName == MakerDomainName && Subject.OrganizationalUnit != GeneratedSubjectUnit)
    return pkMakerDevice;
  return pkLANInterface;
}

std::string ReceivedFingerprint(const TPeerCertificateSubject& Subject)
{
  // The subject is the peer's to choose: a certificate that only names the
  // maker would otherwise never be pinned, and a man in the middle showing
  // one would get the proof of the password with a warning at most.
  return Subject.Fingerprint;
}

TFingerprintDecision DecideFingerprint(const std::string& Expected, const std::string& Received)
{
  if (Expected.empty())
    return Received.empty() ? fdNoFingerprints : fdLearn;
  if (Received.empty())
    return fdMissing;
  return Expected == Received ? fdMatch : fdMismatch;
}

// When a valid fingerprint is not required, every decision passes, even fdMismatch. Otherwise only
// fdLearn and fdMatch do.
bool FingerprintAllowsDialogue(TFingerprintDecision Decision, bool RequireValidFingerprint)
{
  return Decision == fdLearn || Decision == fdMatch || !RequireValidFingerprint;
}

// Makes notations comparable: "AB:CD 01" becomes "abcd01". Any other character voids the whole
// text.
std::string CanonicalFingerprint(std::string_view Text)
{
  std::string Result;
  Result.reserve(Text.size());
  for (char C : Text)
  {
    if (C >= '0' && C <= '9')
      Result += C;
    else if (C >= 'a' && C <= 'f')
      Result += C;
    else if (C >= 'A' && C <= 'F')
      Result += static_cast<char>(C - 'A' + 'a');
    else if (C != ':' && C != ' ')
      return {};
  }
  return Result;
}

TFingerprintDecision DecideClientFingerprint(std::string_view Expected, std::string_view Received)
{
  if (Expected.empty())
    return Received.empty() ? fdNoFingerprints : fdLearn;
  if (Received.empty())
    return fdMissing;
  const std::string Wanted = CanonicalFingerprint(Expected);
  // An expectation that is malformed or holds only separators becomes empty and never matches, so
  // two unreadable fingerprints cannot count as equal.
  return !Wanted.empty() && ConstantTimeEquals(Wanted, CanonicalFingerprint(Received)) ? fdMatch : fdMismatch;
}

std::string PeerCertificateFingerprint(const TSBBSSLSocket& Socket)
{
  SSL* Connection = Socket.Engine() && Socket.IsSessionOpen() ? Socket.Engine()->Handle() : nullptr;
  // The get0 call lends the certificate without raising its reference count, so it remains the
  // connection's.
  X509* Peer = Connection ? SSL_get0_peer_certificate(Connection) : nullptr;
  if (!Peer)
    return {};
  return CertificateFingerprintText(TElX509Certificate(Peer));
}

} // namespace corvalin
