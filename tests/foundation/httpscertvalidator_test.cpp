// The refusal texts of the HTTPS certificate check and the trust it starts
// from: the system's CA store plus the bundle file beside the executable.
#include "foundation/httpscertvalidator.h"
#include "foundation/httpstreaming.h"
#include "foundation/logseverity.h"
#include "tests/foundation/httptestservers.h"
#include "tests/support/capturelog.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace corvalin::test
{

namespace
{

TEST(HTTPSCertValidatorTexts, ReasonsInBitOrderEndedByAFullStop)
{
  struct
  {
    uint32_t Reasons;
    const char* Text;
  } Cases[] = {
      {0, ""},
      {vrExpired, "Certificate is expired."},
      {vrIdentityMismatch, "Certificate identity mismatch (not valid for box.example.test)."},
      {vrIdentityMismatch | vrExpired,
       "Certificate is expired; Certificate identity mismatch (not valid for box.example.test)."},
      {vrCAUnauthorized | vrUnknownCA,
       "Certificate is issued by unknown CA; Certificate is unauthorized by the CA."},
      {vrBadData | vrRevoked | vrNotYetValid | vrInvalidSignature | vrCRLNotVerified | vrOCSPNotVerified |
           vrNoKeyUsage | vrBlocked,
       "Bad certificate data; Certificate is revoked; Certificate not yet valid; Certificate has invalid "
       "signature; Certificate is not verified by CRL; Certificate is not verified by OCSP; Certificate does "
       "not use a key; Certificate is blocked."},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(THTTPSCertValidator::ReasonsText(C.Reasons, "box.example.test"), C.Text) << C.Reasons;
}

TIPv4orV6Address Loopback(const std::string& Name)
{
  TIPv4orV6Address Address{};
  if (Name == "localhost")
    StrToAddress("127.0.0.1", Address);
  return Address;
}

THTTPConnectResult Fetch(const TScriptedHTTPServer& Server, std::string& Failure)
{
  THTTPStreamer Streamer(true, Loopback);
  std::string URL = Server.URL("/next", "https://", "localhost");
  const THTTPConnectResult Result = Streamer.SendGetRequest(URL);
  Failure = Streamer.CertificateFailureText();
  return Result;
}

// The process's trusted store only grows, so the one test that widens it
// does everything in order: an unknown CA first, then no bundle, a bundle
// without certificates, and the bundle that names the CA.
TEST(HTTPSCABundle, TheBundleFileBesideTheProgramAddsItsCAs)
{
  const auto& Certificates = THTTPTestCertificates::Get();
  TScriptedHTTPServer Server("B", "bundled");
  std::string Failure;
  EXPECT_EQ(Fetch(Server, Failure), crSSLFailed);
  EXPECT_EQ(Failure, "Certificate is issued by unknown CA.");

  TTempFolder Folder;
  const std::string Bundle = (Folder.Path() / "ca-bundle.pem").string();
  const bool System = LoadHTTPSCABundle();
  EXPECT_EQ(LoadHTTPSCABundleWithFile(Bundle), System);

  TCaptureLog Captured;
  std::ofstream(Bundle) << "no certificate here\n";
  EXPECT_EQ(LoadHTTPSCABundleWithFile(Bundle), System);
  EXPECT_TRUE(
      Captured.Contains("The CA bundle file " + Bundle + " holds no certificate that could be loaded"));
  EXPECT_EQ(Fetch(Server, Failure), crSSLFailed);

  std::ofstream(Bundle) << "a comment line\n" << Certificates.Pem("bundle-ca");
  EXPECT_TRUE(LoadHTTPSCABundleWithFile(Bundle));
  EXPECT_EQ(Fetch(Server, Failure), crConnected) << Failure;
}

} // namespace

} // namespace corvalin::test
