// The VPN certificate settings: generation, reuse, supplied chains, the pass
// phrase rules, the certificate as openssl x509 sees it, and the tunnel
// session cache.
#include "foundation/datetime.h"
#include "foundation/memorycertstorage.h"
#include "foundation/randomgenerator.h"
#include "foundation/selfsignedcertificate.h"
#include "foundation/sslserverenvironment.h"
#include "foundation/x509certificate.h"
#include "tests/foundation/tlstestpeer.h"
#include "tests/support/capturelog.h"
#include "tests/support/tempfolder.h"
#include "tunnels/sbbsslvpnsocket.h"
#include "tunnels/tunnelsessionpool.h"
#include "tunnels/vpncert.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <future>
#include <regex>

namespace corvalin::test
{

namespace
{

constexpr int64_t Now = 1800000000; // 2027-01-15 08:00:00 UTC

// Returns the same reading at each call, so the validity dates of a generated certificate can be
// compared as fixed texts. Now is in seconds and the conversion takes milliseconds, hence the
// factor 1000.
TWallClockReading FixedWallClock()
{
  return {UnixMillisecondsToDateTime(Now * 1000), 0};
}

// Gives the tests a stopped clock, one certificate storage, a folder for files and a log capture.
// Certificates made by Make within a test share the storage, and loading one replaces what the one
// before it had put there, which is why the counts below do not add up over several objects.
class VPNCertTest : public ::testing::Test
{
protected:
  // The wall clock source is global to the process. The previous one is kept and put back in the
  // destructor, so tests that run later do not see the fixed time.
  VPNCertTest() : FPreviousWallClock(SetWallClockSource(&FixedWallClock)) {}
  ~VPNCertTest() override { SetWallClockSource(FPreviousWallClock); }

  // Autogeneration is left at its default, which is on; tests that supply their own texts switch
  // it off first.
  std::unique_ptr<TVPNCert> Make()
  {
    auto Cert = std::make_unique<TVPNCert>(&Storage);
    Cert->SetHubMode(true);
    return Cert;
  }

  // What `openssl x509` prints about a PEM certificate with Options.
  std::string X509Tool(const std::string& Pem, const std::vector<std::string>& Options)
  {
    std::filesystem::path File = Dir.Path() / "cert.pem";
    // The stream is a temporary, closed at the end of this statement, so the text is completely on
    // disk before openssl opens the file. A later call overwrites it.
    std::ofstream(File) << Pem;
    std::vector<std::string> Arguments = {"openssl", "x509", "-in", File.string(), "-noout"};
    Arguments.insert(Arguments.end(), Options.begin(), Options.end());
    TPeerProcess Tool(Arguments);
    Tool.CloseStdin();
    return Tool.DrainOutput(10000);
  }

  TWallClockSource FPreviousWallClock;
  TElMemoryCertStorage Storage;
  TTempFolder Dir;
  TCaptureLog Capture;
};

// The first object starts without texts and has to generate. The second is given the first one's
// certificate and key, as a restart with stored settings would do, and must come up with the same
// fingerprint.
TEST_F(VPNCertTest, NewDeviceGeneratesAndTheNextStartReusesIt)
{
  auto First = Make();
  First->Loaded();
  std::string Fingerprint = First->CertificateFingerprint();
  // A SHA-1 digest has 20 bytes, written here as 40 lower-case hexadecimal digits.
  EXPECT_TRUE(std::regex_match(Fingerprint, std::regex("[0-9a-f]{40}"))) << Fingerprint;
  ASSERT_EQ(Storage.Count(), 1);
  EXPECT_TRUE(Storage.Certificate(0)->HasPrivateKey());
  EXPECT_FALSE(First->GetCertificate().empty());
  EXPECT_FALSE(First->GetPrivateKey().empty());
  EXPECT_TRUE(Capture.Contains("Current VPN SSL certificate has fingerprint "));
  EXPECT_TRUE(Capture.Contains("Generating VPN SSL certificate"));
  EXPECT_TRUE(Capture.Contains("Generated VPN SSL certificate has fingerprint " + Fingerprint));

  // Without clearing, the message of the first generation would still be in the log and the check
  // for its absence below would fail.
  Capture.Clear();
  auto Second = Make();
  Second->SetCertificate(First->GetCertificate());
  Second->SetPrivateKey(First->GetPrivateKey());
  Second->Loaded();
  EXPECT_EQ(Second->CertificateFingerprint(), Fingerprint);
  EXPECT_FALSE(Capture.Contains("Generating VPN SSL certificate"));
  // Still one certificate: the second load put its own in place of the first.
  ASSERT_EQ(Storage.Count(), 1);
  EXPECT_TRUE(Storage.Certificate(0)->HasPrivateKey());
}

TEST_F(VPNCertTest, GeneratedCertificateAsOpenSSLSeesIt)
{
  auto Cert = Make();
  Cert->Loaded();
  const std::string Pem = Cert->GetCertificate();
  std::string Names = X509Tool(Pem, {"-subject", "-issuer", "-dates", "-nameopt", "RFC2253"});
  EXPECT_NE(
      Names.find("subject=CN=Corvalin VPN Hub,OU=Auto-generated self-signed certificate,O=Corvalin Networks "
                 "GmbH,L=Hamburg,ST=,C=DE"),
      std::string::npos)
      << Names;
  EXPECT_NE(
      Names.find("issuer=CN=Corvalin VPN Hub,OU=Internal CA,O=Corvalin Networks GmbH,L=Hamburg,ST=,C=DE"),
      std::string::npos)
      << Names;
  // An hour before "now", for 3560 days.
  EXPECT_NE(Names.find("notBefore=Jan 15 07:00:00 2027 GMT"), std::string::npos) << Names;
  // Counted from the shifted start: nine years from January 2027 to January 2036 hold 3287 days
  // with two leap days, and the other 273 days lead to 14 October 2036.
  EXPECT_NE(Names.find("notAfter=Oct 14 07:00:00 2036 GMT"), std::string::npos) << Names;

  std::string Text = X509Tool(Pem, {"-text"});
  EXPECT_NE(Text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(Text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(Text.find("Version: 3"), std::string::npos);

  // openssl's fingerprint is ours in capitals with colons.
  std::string Tool = X509Tool(Pem, {"-fingerprint", "-sha1"});
  std::string Ours;
  // Takes two digits at a time and puts a colon before each pair but the first, so "ab12cd"
  // becomes "ab:12:cd" and, after the capitals, "AB:12:CD".
  for (size_t I = 0; I < Cert->CertificateFingerprint().size(); I += 2)
    Ours += (I ? ":" : "") + Cert->CertificateFingerprint().substr(I, 2);
  std::transform(Ours.begin(), Ours.end(), Ours.begin(), ::toupper);
  EXPECT_NE(Tool.find("sha1 Fingerprint=" + Ours), std::string::npos) << Tool << Ours;

  // Signed with its own key (issuer and subject differ in their unit, so
  // nodes pin it by fingerprint rather than verify a chain); serial at most
  // 20 bytes (40 hexadecimal digits) and positive.
  TElX509Certificate Parsed;
  ASSERT_TRUE(Parsed.LoadFromBufferPEM(Pem));
  // X509_verify only checks the signature against the given key, not the names or the dates, so it
  // succeeds although issuer and subject differ.
  EXPECT_EQ(X509_verify(Parsed.Handle(), X509_get0_pubkey(Parsed.Handle())), 1);
  std::string Serial = X509Tool(Pem, {"-serial"});
  std::smatch Match;
  ASSERT_TRUE(std::regex_search(Serial, Match, std::regex("serial=([0-9A-F]+)"))) << Serial;
  EXPECT_LE(Match[1].length(), 40);
  // A first digit of 8 or above would set the top bit of the leading byte, which makes an ASN.1
  // integer negative. The letters A to F sort after '8' as characters, so they are refused too.
  EXPECT_LT(Match[1].str()[0], '8');
}

TEST_F(VPNCertTest, SerialTextIsKeptWhenItFitsElseDigested)
{
  // Nine characters are within the 20 bytes a serial may have, so the text itself is used.
  EXPECT_EQ(MakeCertificateSerial("A1:hub:42"), "A1:hub:42");
  std::string Long =
      MakeCertificateSerial("0123456789:" + std::string(GeneratedCertificateCommonName) + ":999999");
  EXPECT_EQ(Long.size(), 20u);
  EXPECT_LT(static_cast<unsigned char>(Long[0]), 0x80);
  EXPECT_EQ(Long,
            MakeCertificateSerial("0123456789:" + std::string(GeneratedCertificateCommonName) + ":999999"));
}

// The server's own certificate must come first in the storage and carry the key, since TLS sends
// the chain beginning with it; the intermediate follows without being asked for a key.
TEST_F(VPNCertTest, SuppliedChainIsPresentedInOrder)
{
  TTestCertificates Certificates;
  auto Cert = Make();
  Cert->SetAutogenerateCertificate(false);
  Cert->SetCertificate(ReadWholeFile(Certificates.CertPath("server")));
  Cert->SetPrivateKey(ReadWholeFile(Certificates.KeyPath("server")));
  Cert->SetIntermediateCertificate(ReadWholeFile(Certificates.CertPath("alt")));
  // A CA text that can't be parsed is cleared without an error message and does not keep the rest
  // of the chain from loading, so two certificates remain.
  Cert->SetCACertificate("not a certificate");
  Cert->Loaded();
  ASSERT_EQ(Storage.Count(), 2);
  EXPECT_EQ(Storage.Certificate(0)->CommonName(), "server.test");
  EXPECT_TRUE(Storage.Certificate(0)->HasPrivateKey());
  EXPECT_EQ(Storage.Certificate(1)->CommonName(), "alt.test");
  EXPECT_EQ(Cert->CertificateFingerprint(), CertificateFingerprintText(*Storage.Certificate(0)));
  EXPECT_EQ(Cert->GetCACertificate(), "");
  EXPECT_TRUE(ErrorMessages(Capture).empty());
}

// The blocks share the storage and the log. Each one makes a new object, and the expected counts
// 0, 1, 0 and 1 also show that a load clears away what the block before it left behind.
TEST_F(VPNCertTest, SuppliedTextsThatDoNotServe)
{
  TTestCertificates Certificates;
  {
    // No certificate: nothing to present.
    auto Cert = Make();
    Cert->SetAutogenerateCertificate(false);
    Cert->Loaded();
    EXPECT_EQ(Storage.Count(), 0);
  }
  {
    // A key of another certificate: a warning, and no key to present.
    auto Cert = Make();
    Cert->SetAutogenerateCertificate(false);
    Cert->SetCertificate(ReadWholeFile(Certificates.CertPath("server")));
    Cert->SetPrivateKey(ReadWholeFile(Certificates.KeyPath("alt")));
    Cert->Loaded();
    EXPECT_TRUE(Capture.Contains("The supplied VPN SSL certificate/private key could not be validated."));
    ASSERT_EQ(Storage.Count(), 1);
    // The certificate itself stays in the storage; only the key that does not belong to it is left
    // out.
    EXPECT_FALSE(Storage.Certificate(0)->HasPrivateKey());
  }
  {
    // Unparseable: logged and cleared, so the next apply is quiet.
    auto Cert = Make();
    Cert->SetAutogenerateCertificate(false);
    Cert->SetCertificate("-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n");
    Cert->SetPrivateKey(ReadWholeFile(Certificates.KeyPath("server")));
    Cert->Loaded();
    EXPECT_TRUE(Capture.Contains(
        "An error occured while trying to load the supplied VPN SSL certificate/private key: "));
    EXPECT_EQ(Cert->GetCertificate(), "");
    EXPECT_EQ(Cert->GetPrivateKey(), "");
    EXPECT_EQ(Storage.Count(), 0);
  }
  {
    // Autogeneration with a stored certificate that cannot be used makes a
    // new one at once.
    auto Cert = Make();
    // The same mismatched pair as above, but with autogeneration still on: here it is replaced by
    // a generated certificate rather than kept without its key.
    Cert->SetCertificate(ReadWholeFile(Certificates.CertPath("server")));
    Cert->SetPrivateKey(ReadWholeFile(Certificates.KeyPath("alt")));
    Cert->Loaded();
    ASSERT_EQ(Storage.Count(), 1);
    EXPECT_EQ(Storage.Certificate(0)->CommonName(), GeneratedCertificateCommonName);
    EXPECT_TRUE(Storage.Certificate(0)->HasPrivateKey());
  }
}

// The key file is encrypted by openssl itself, so the test also covers the PEM form that tool
// writes, not just one of our own making.
TEST_F(VPNCertTest, EncryptedKeyWithItsPassphrase)
{
  TTestCertificates Certificates;
  std::filesystem::path Encrypted = Dir.Path() / "encrypted.key";
  TPeerProcess Tool({"openssl", "pkey", "-in", Certificates.KeyPath("server"), "-aes256", "-passout",
                     "pass:Secret-1", "-out", Encrypted.string()});
  Tool.CloseStdin();
  Tool.DrainOutput(10000);
  // The key is read back from the file below, so the tool must have ended before that.
  ASSERT_TRUE(Tool.WaitExit(10000));
  auto Cert = Make();
  Cert->SetAutogenerateCertificate(false);
  Cert->SetCertificate(ReadWholeFile(Certificates.CertPath("server")));
  Cert->SetPrivateKey(ReadWholeFile(Encrypted));
  // Has to be set before Loaded, which is where the encrypted key is opened.
  Cert->SetPrivateKeyPassphrase("Secret-1");
  Cert->Loaded();
  ASSERT_EQ(Storage.Count(), 1);
  EXPECT_TRUE(Storage.Certificate(0)->HasPrivateKey());
}

// Three outcomes: a plain passphrase is taken, one with a semicolon is taken with a warning, and
// one with angle brackets is refused, which leaves the previous value in place rather than an
// empty one.
TEST_F(VPNCertTest, PassphraseRules)
{
  auto Cert = Make();
  Cert->SetPrivateKeyPassphrase("good one");
  EXPECT_EQ(Cert->GetPrivateKeyPassphrase(), "good one");
  Cert->SetPrivateKeyPassphrase("semi;colon");
  EXPECT_EQ(Cert->GetPrivateKeyPassphrase(), "semi;colon");
  EXPECT_TRUE(Capture.Contains("In future firmware releases, this passphrase will no longer be accepted."));
  Cert->SetPrivateKeyPassphrase("<script>");
  EXPECT_EQ(Cert->GetPrivateKeyPassphrase(), "semi;colon");
  EXPECT_TRUE(
      Capture.Contains("The private key passphrase contains illegal characters (angle brackets). These "
                       "characters are not allowed. The passphrase will not be set. Change it NOW!"));
}

// Runs a real handshake over a loopback connection and compares the fingerprint the client sees
// with the one the settings report. This ties the storage filled by Loaded to what the hub's
// socket presents.
TEST_F(VPNCertTest, HubSocketPresentsTheGeneratedCertificate)
{
  LoadTLSDHParameters();
  auto Cert = Make();
  Cert->Loaded();
  TLoopbackListener Listener;
  int ClientDescriptor = ConnectLoopback(Listener.Port());
  int ServerDescriptor = Listener.Accept();
  LimitBlocking(ServerDescriptor);
  auto Server = TSBBSSLVPNSocket::CreateServerSocket(ServerDescriptor, &Storage, nullptr, false);
  std::string Seen;
  // The callback notes the fingerprint and accepts the certificate, as no authority vouches for a
  // self-signed one. Seen is captured by reference and must live as long as the client may call
  // back.
  auto Client = TSBBSSLVPNSocket::CreateClientSocket(
      ClientDescriptor, nullptr,
      [&Seen](TElSSLEngine&, const TElX509Certificate& Certificate, bool& Validate)
      {
        Seen = CertificateFingerprintText(Certificate);
        Validate = true;
      },
      {}, nullptr);
  // Both ends of a handshake wait for each other, so the server needs its own thread while the
  // client runs here. Its result is collected before Seen is compared.
  auto ServerSide = std::async(std::launch::async, [&Server] { return Server->OpenServerSession(); });
  EXPECT_TRUE(Client->OpenClientSession(false));
  EXPECT_TRUE(ServerSide.get());
  EXPECT_EQ(Seen, Cert->CertificateFingerprint());
}

// The pool is shared by the whole process. A second creation with another number leaves the
// existing pool as it is, which the unchanged pointer shows, and only freeing it brings back the
// null pointer.
TEST(TunnelSessionPoolTest, MadeOnceWithItsLimits)
{
  CreateTunnelSessionPool(4);
  TElSessionPool* Pool = TunnelSessionPool();
  ASSERT_NE(Pool, nullptr);
  EXPECT_EQ(Pool->SessionLifetime(), 120000);
  EXPECT_EQ(Pool->MaxSessions(), 80);
  CreateTunnelSessionPool(8);
  EXPECT_EQ(TunnelSessionPool(), Pool);
  FreeTunnelSessionPool();
  EXPECT_EQ(TunnelSessionPool(), nullptr);
}

} // namespace

} // namespace corvalin::test
