#include "appliance/helmboardlocalservice.h"
#include "appliance/routerlocalservices.h"

#include "config/propertytable.h"
#include "foundation/datetime.h"
#include "foundation/httpscertvalidator.h"
#include "foundation/memorycertstorage.h"
#include "foundation/x509certificate.h"
#include "tests/foundation/tlstestpeer.h"
#include "tests/support/capturelog.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

// Certificates made by the openssl tool, once per program: a CA and a server
// certificate it signed (valid for two days), a self-signed server
// certificate, a 512-bit one, an unrelated key and the server key encrypted
// with "sesame".
class THelmboardTestCertificates
{
public:
  // The first caller pays for making the keys and later ones share the folder. If the constructor
  // throws, the static stays unmade and the next call tries again.
  static const THelmboardTestCertificates& Get()
  {
    static THelmboardTestCertificates Certificates;
    return Certificates;
  }

  std::string Text(const std::string& File) const { return ReadWholeFile(FDir.Path() / File); }

private:
  THelmboardTestCertificates()
  {
    // set -e stops at the first failing command, so the last line is printed only when those
    // before it succeeded. The string is raw: the \n in the printf line reaches the shell as two
    // characters and printf turns it into a line break. The server certificate is marked CA:FALSE
    // and signed by a CA that has keyCertSign, which chain checking looks for.
    const std::string Script = R"(set -e
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Helmboard Test CA" -keyout ca.key -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req -newkey rsa:2048 -nodes -subj /CN=192.168.7.1 -keyout server.key -out server.csr
printf 'subjectAltName=IP:192.168.7.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem \
  -extfile server.ext
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=self -keyout self.key -out self.pem
openssl req -x509 -newkey rsa:512 -nodes -days 2 -subj /CN=weak -keyout weak.key -out weak.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key
openssl pkey -in server.key -aes256 -passout pass:sesame -out encrypted.key
echo CERTIFICATES-DONE
)";
    TPeerProcess Make({"sh", "-c", "cd '" + FDir.Path().string() + "' && " + Script}, 120);
    Make.CloseStdin();
    // The marker alone is not enough. If the cd fails, && skips just set -e and the remaining
    // commands run in the current folder, marker included; looking for a file in the temporary
    // folder catches that.
    if (!Make.WaitForOutput("CERTIFICATES-DONE", 110000) ||
        !std::filesystem::exists(FDir.Path() / "other.key"))
      throw std::runtime_error("making the test certificates failed: " + Make.Output());
  }

  TTempFolder FDir;
};

// Whole seconds, the unit in which the tests give their clock offsets, such as 86400 for a day.
int64_t Now()
{
  return DateTimeToUnixSeconds(NowUTC());
}

// A loaded service with generation off, fed the given texts.
struct TSuppliedService
{
  // ClockOffset is in seconds and is added to the real time at each call, so the service sees a
  // clock that runs on, but early or late.
  explicit TSuppliedService(int64_t ClockOffset = 0) : Service("SER123", &Storage)
  {
    Service.SetAutogenerateCertificate(false);
    Service.SetWallClock([ClockOffset] { return Now() + ClockOffset; });
  }
  // The four texts belong together: the key is tried with the passphrase and against the
  // certificate, and the chain against the CA. They are therefore all set before Loaded has them
  // checked.
  void Load(const std::string& Certificate, const std::string& Key, const std::string& CA = {},
            const std::string& Passphrase = {})
  {
    Service.SetCertificate(Certificate);
    Service.SetPrivateKey(Key);
    Service.SetCACertificate(CA);
    Service.SetPrivateKeyPassphrase(Passphrase);
    Service.Loaded();
  }
  // Declared before Service, which is given its address: members are destroyed in reverse order,
  // so the storage outlives the service.
  TElMemoryCertStorage Storage;
  THelmboardLocalService Service;
};

// Returns what openssl prints for the certificate, so the tests compare against a reader other
// than the service's own code.
std::string OpenSSLText(const std::string& Pem)
{
  TTempFolder Dir;
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // openssl opens it.
  std::ofstream(Dir.Path() / "c.pem") << Pem;
  TPeerProcess Tool({"openssl", "x509", "-noout", "-text", "-in", (Dir.Path() / "c.pem").string()});
  Tool.CloseStdin();
  // The signature is printed after the subject, key and extensions, so once it shows up the parts
  // the tests search for have been read.
  Tool.WaitForOutput("Signature Value", 10000);
  Tool.WaitExit(5000);
  return Tool.Output();
}

// What openssl verify says of a certificate trusted as its own CA.
std::string OpenSSLVerifyAgainstItself(const std::string& Pem)
{
  TTempFolder Dir;
  const std::string File = (Dir.Path() / "c.pem").string();
  std::ofstream(File) << Pem;
  // The same file serves as trust anchor and as the certificate to check, so OK needs a
  // self-signed certificate whose signature and extensions openssl accepts.
  TPeerProcess Tool({"openssl", "verify", "-CAfile", File, File});
  Tool.CloseStdin();
  // Returns at the end of the output when the verdict is another.
  Tool.WaitForOutput(": OK\n", 10000);
  return Tool.Output();
}

TEST(HelmboardCertificate, ValidityReasonsAreJoinedWithoutTheLastComma)
{
  // Two flags give one comma, one flag gives none, and no flags must give an empty text although
  // there is no last comma to drop.
  EXPECT_EQ("expired,unknown CA", CertificateValidityReasons(vrExpired | vrUnknownCA));
  EXPECT_EQ("bad data", CertificateValidityReasons(vrBadData));
  EXPECT_EQ("", CertificateValidityReasons(0));
  EXPECT_EQ("chain unvalidated", CertificateValidityText(cvChainUnvalidated));
}

TEST(HelmboardLocalService, GeneratesForTheHostNamesAndRenewsOnlyWhenTheyChange)
{
  TCaptureLog Captured;
  TElMemoryCertStorage Storage;
  THelmboardLocalService Service("SER123", &Storage);
  // The LAN settings hand over the address with its prefix.
  Service.SetCertificateHostNames("192.168.7.1/24");
  Service.Loaded();
  EXPECT_TRUE(Captured.Contains("Generating HTTPS SSL certificate for 192.168.7.1, previous  - the "
                                "HTTPS web interface will be unavailable until the certificate is ready!"));
  EXPECT_TRUE(Captured.Contains("Done generating HTTPS SSL certificate"));
  ASSERT_EQ(1, Storage.Count());
  EXPECT_TRUE(Storage.Certificate(0)->HasPrivateKey());
  const std::string First = Service.GetCertificate();
  const std::string Text = OpenSSLText(First);
  // An address is expected twice among the alternative names, once as a DNS name and once as an IP
  // address, and again as the common name.
  for (const char* Expected : {"Public-Key: (2048 bit)", "DNS:192.168.7.1", "IP Address:192.168.7.1",
                               "O = Corvalin SER123", "OU = Auto-generated self-signed certificate",
                               "CN = 192.168.7.1", "TLS Web Server Authentication", "Key Encipherment"})
    EXPECT_NE(std::string::npos, Text.find(Expected)) << Expected << "\n" << Text;

  EXPECT_NE(std::string::npos, OpenSSLVerifyAgainstItself(First).find(": OK"))
      << OpenSSLVerifyAgainstItself(First);

  // Applying again without a change presents the stored certificate.
  Captured.Clear();
  // The log was cleared just before, since the line from the first making would otherwise still be
  // found and fail the next check.
  Service.SetApplySettings(true);
  EXPECT_FALSE(Captured.Contains("Generating HTTPS SSL certificate"));
  EXPECT_TRUE(Captured.Contains("The supplied LAN SSL certificate/private key is self signed"));
  EXPECT_EQ(First, Service.GetCertificate());
  ASSERT_EQ(1, Storage.Count());

  // A new LAN name takes effect at the next apply.
  Service.SetCertificateHostNames("router.example");
  // The setter by itself must leave the certificate in use alone; the renewal belongs to the apply
  // that follows.
  EXPECT_EQ(First, Service.GetCertificate());
  Service.SetApplySettings(true);
  // The previous name is logged without its /24, in the form it was used for the certificate.
  EXPECT_TRUE(Captured.Contains("Generating HTTPS SSL certificate for router.example, previous 192.168.7.1"));
  EXPECT_NE(First, Service.GetCertificate());
  EXPECT_NE(std::string::npos, OpenSSLText(Service.GetCertificate()).find("DNS:router.example"));
  EXPECT_EQ("router.example", Service.HostNamesInUse());
  // PEM key headers, encrypted or not, contain these words, so a key text that slipped into a log
  // line would be found here.
  for (const std::string& Line : Captured.Messages())
    EXPECT_EQ(std::string::npos, Line.find("PRIVATE KEY")) << Line;
}

// After a restart the stored certificate counts as made for its common name:
// LAN names that arrive before or after the load renew it only when they differ.
TEST(HelmboardLocalService, ARestartKeepsTheCertificateUnlessTheLANNameChanged)
{
  std::string Certificate;
  std::string Key;
  {
    // Without a storage the service still generates, and the getters hand out the texts. They are
    // copied to the outer strings because First ends with this block, as the program would at a
    // restart.
    THelmboardLocalService First("SER123", nullptr);
    First.SetCertificateHostNames("192.168.7.1");
    First.Loaded();
    Certificate = First.GetCertificate();
    Key = First.GetPrivateKey();
  }
  struct TCase
  {
    const char* What;
    const char* NamesBeforeLoad;
    // nullptr means that no names arrive after the load and no apply follows. An empty
    // NamesBeforeLoad means that the names are not yet known when the certificate is loaded.
    const char* NamesAfterLoad;
    bool Renewed;
  } Cases[] = {
      {"same name before the load", "192.168.7.1", nullptr, false},
      {"same name after the load", "", "192.168.7.1", false},
      {"new name before the load", "10.0.0.1", nullptr, true},
      {"new name after the load", "", "10.0.0.1", true},
  };
  for (const TCase& Case : Cases)
  {
    TElMemoryCertStorage Storage;
    THelmboardLocalService Service("SER123", &Storage);
    Service.SetCertificate(Certificate);
    Service.SetPrivateKey(Key);
    Service.SetCertificateHostNames(Case.NamesBeforeLoad);
    Service.Loaded();
    if (Case.NamesAfterLoad)
    {
      Service.SetCertificateHostNames(Case.NamesAfterLoad);
      Service.SetApplySettings(true);
    }
    EXPECT_EQ(Case.Renewed, Service.GetCertificate() != Certificate) << Case.What;
    // A renewed certificate takes the place of the old one in the storage and is not added beside
    // it.
    EXPECT_EQ(1, Storage.Count()) << Case.What;
  }
}

TEST(HelmboardLocalService, GeneratedCertificateIsValidForItsDaysWithATwentyDigitSerial)
{
  TElMemoryCertStorage Storage;
  THelmboardLocalService Service("SER123", &Storage);
  const int64_t Start = Now();
  // The clock stands still at Start, which lets the validity and the one-hour lead be compared to
  // the second.
  Service.SetWallClock([Start] { return Start; });
  Service.SetCertificateHostNames("10.1.2.3");
  Service.Loaded();
  ASSERT_EQ(1, Storage.Count());
  // Handle and the get0 functions lend pointers that must not be freed here. The big number, its
  // decimal text and the ASN1_TIME made further down are new objects and are freed by the test.
  X509* Certificate = Storage.Certificate(0)->Handle();
  int Days = 0;
  int Seconds = 0;
  ASSERT_EQ(
      1, ASN1_TIME_diff(&Days, &Seconds, X509_get0_notBefore(Certificate), X509_get0_notAfter(Certificate)));
  EXPECT_EQ(3560, Days);
  EXPECT_EQ(0, Seconds);
  EXPECT_EQ(0, X509_NAME_cmp(X509_get_issuer_name(Certificate), X509_get_subject_name(Certificate)))
      << "issued by itself";
  BIGNUM* Serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(Certificate), nullptr);
  char* Decimal = BN_bn2dec(Serial);
  // Four parts of five digits; leading zeros vanish in the number.
  EXPECT_LE(std::string(Decimal).size(), 20u);
  // A first part of 00042 leaves 2 + 15 = 17 digits. The lower bound of 15 allows for five leading
  // zeros in all.
  EXPECT_GE(std::string(Decimal).size(), 15u);
  OPENSSL_free(Decimal);
  BN_free(Serial);
  // The start is an hour before the making.
  ASN1_TIME* Made = ASN1_TIME_set(nullptr, static_cast<time_t>(Start));
  // ASN1_TIME_diff gives the second time minus the first, split into days and seconds, so a start
  // one hour before Start reads as 0 days and 3600 seconds.
  ASSERT_EQ(1, ASN1_TIME_diff(&Days, &Seconds, X509_get0_notBefore(Certificate), Made));
  ASN1_TIME_free(Made);
  EXPECT_EQ(0, Days);
  EXPECT_EQ(3600, Seconds);
}

TEST(HelmboardLocalService, SuppliedChainsAreCheckedAndPresented)
{
  const auto& Files = THelmboardTestCertificates::Get();
  struct TCase
  {
    std::string Certificate;
    std::string CA;
    std::string Line;
    // How many certificates the storage must hold: the server certificate plus its CA makes 2.
    // Without a CA text it is 1, and an unknown CA alone does not keep a certificate from being
    // presented.
    int32_t Presented;
  };
  const std::vector<TCase> Cases = {
      {"server.pem", "ca.pem", "The supplied LAN SSL certificate/private key is valid", 2},
      {"self.pem", "", "The supplied LAN SSL certificate/private key is self signed", 1},
      {"server.pem", "",
       "The supplied LAN SSL certificate/private key is chain unvalidated, Reason(s): unknown CA", 1},
  };
  for (const TCase& Case : Cases)
  {
    TCaptureLog Captured;
    TSuppliedService Supplied;
    const std::string Key = Case.Certificate == "self.pem" ? "self.key" : "server.key";
    Supplied.Load(Files.Text(Case.Certificate), Files.Text(Key), Case.CA.empty() ? "" : Files.Text(Case.CA));
    EXPECT_TRUE(Captured.Contains(Case.Line)) << Case.Certificate << " " << Case.CA;
    // Fatal on a mismatch because the next check reads entry 0, which must be the certificate that
    // owns the key and not the CA.
    ASSERT_EQ(Case.Presented, Supplied.Storage.Count()) << Case.Certificate;
    EXPECT_TRUE(Supplied.Storage.Certificate(0)->HasPrivateKey());
    EXPECT_FALSE(Supplied.Service.GetCertificate().empty());
  }
}

TEST(HelmboardLocalService, UntrustedTextsAreRefusedAndNothingIsPresented)
{
  const auto& Files = THelmboardTestCertificates::Get();
  const std::string Prefix =
      "An error occured while trying to load the supplied LAN SSL certificate/private key: ";
  struct TCase
  {
    const char* What;
    std::string Certificate;
    std::string Key;
    std::string Passphrase;
    int64_t ClockOffset;
    std::string Message;
  };
  // 300 characters keep the BEGIN line but lose the END line, so the text is no PEM block. The
  // certificates are valid for two days from their making: a clock three days ahead is past the
  // end, and one a day behind is before the start.
  const std::vector<TCase> Cases = {
      {"garbage", "garbage", Files.Text("server.key"), "", 0, "the certificate is not a PEM certificate"},
      {"truncated", Files.Text("server.pem").substr(0, 300), Files.Text("server.key"), "", 0,
       "the certificate is not a PEM certificate"},
      {"mismatched key", Files.Text("server.pem"), Files.Text("other.key"), "", 0,
       "the private key does not load (is the passphrase right?) or does not belong to the certificate"},
      {"wrong passphrase", Files.Text("server.pem"), Files.Text("encrypted.key"), "open", 0,
       "the private key does not load (is the passphrase right?) or does not belong to the certificate"},
      {"512-bit", Files.Text("weak.pem"), Files.Text("weak.key"), "", 0, "the certificate is too weak"},
      {"expired", Files.Text("server.pem"), Files.Text("server.key"), "", 3 * 86400,
       "the certificate is not valid now"},
      {"not yet valid", Files.Text("server.pem"), Files.Text("server.key"), "", -86400,
       "the certificate is not valid now"},
  };
  for (const TCase& Case : Cases)
  {
    TCaptureLog Captured;
    TSuppliedService Supplied(Case.ClockOffset);
    // The CA goes along in each case, so that a refusal of server.pem comes from the fault under
    // test and not from an unknown issuer.
    Supplied.Load(Case.Certificate, Case.Key, Files.Text("ca.pem"), Case.Passphrase);
    EXPECT_TRUE(Captured.Contains(Prefix + Case.Message)) << Case.What;
    // No host names are set in these cases, so no generated certificate steps in and the storage
    // must stay empty.
    EXPECT_EQ(0, Supplied.Storage.Count()) << Case.What;
    // Kept for the administrator to mend.
    EXPECT_EQ(Case.Certificate, Supplied.Service.GetCertificate()) << Case.What;
    EXPECT_EQ(Case.Key, Supplied.Service.GetPrivateKey()) << Case.What;
    for (const std::string& Line : Captured.Messages())
      EXPECT_EQ(std::string::npos, Line.find("PRIVATE KEY")) << Case.What << ": " << Line;
  }
  {
    TCaptureLog Captured;
    // The expired case once more, for the other line it logs: besides the refusal, the verdict
    // with its reasons is written.
    TSuppliedService Supplied(3 * 86400);
    Supplied.Load(Files.Text("server.pem"), Files.Text("server.key"), Files.Text("ca.pem"));
    EXPECT_TRUE(
        Captured.Contains("The supplied LAN SSL certificate/private key is invalid, Reason(s): expired"));
  }
}

TEST(HelmboardLocalService, EncryptedKeyLoadsWithItsPassphrase)
{
  const auto& Files = THelmboardTestCertificates::Get();
  TSuppliedService Supplied;
  Supplied.Load(Files.Text("server.pem"), Files.Text("encrypted.key"), Files.Text("ca.pem"), "sesame");
  // The server certificate and its CA, as with the unencrypted key.
  ASSERT_EQ(2, Supplied.Storage.Count());
  EXPECT_TRUE(Supplied.Storage.Certificate(0)->HasPrivateKey());
}

TEST(HelmboardLocalService, OversizedTextsAreRefusedAndTheOldOneStays)
{
  const auto& Files = THelmboardTestCertificates::Get();
  TCaptureLog Captured;
  TSuppliedService Supplied;
  Supplied.Load(Files.Text("self.pem"), Files.Text("self.key"));
  // 10 MiB, or 10485760 bytes, against a limit of 65536.
  const std::string Huge(10 * 1024 * 1024, 'A');
  Supplied.Service.SetCertificate(Huge);
  Supplied.Service.SetPrivateKey(Huge);
  // The text begins with a good certificate, so it must be refused for its whole length and not
  // for its content.
  Supplied.Service.SetCACertificate(Files.Text("ca.pem") + Huge);
  EXPECT_TRUE(Captured.Contains("An error occured while trying to load the supplied LAN SSL "
                                "certificate/private key: the text is longer than 65536 bytes"));
  // No apply has run since the oversized texts were set, so it is the setters that refuse them.
  // The CA text was empty before and stays empty.
  EXPECT_EQ(Files.Text("self.pem"), Supplied.Service.GetCertificate());
  EXPECT_EQ(Files.Text("self.key"), Supplied.Service.GetPrivateKey());
  EXPECT_TRUE(Supplied.Service.GetCACertificate().empty());
  // The refused texts must leave no trace for the next apply, which presents the old pair again.
  Supplied.Service.SetApplySettings(true);
  EXPECT_EQ(1, Supplied.Storage.Count());
}

// Loaded before the LAN names are known, a refused certificate leaves
// nothing presented until the names arrive and the next apply makes one.
TEST(HelmboardLocalService, RefusedSuppliedCertificateIsReplacedWhenGeneratingIsOn)
{
  TCaptureLog Captured;
  TElMemoryCertStorage Storage;
  // Generating is on unless switched off, which TSuppliedService does and this test does not.
  THelmboardLocalService Service("SER123", &Storage);
  Service.SetCertificate("garbage");
  Service.SetPrivateKey("garbage");
  Service.Loaded();
  EXPECT_TRUE(Captured.Contains("the certificate is not a PEM certificate"));
  EXPECT_EQ(0, Storage.Count());
  Service.SetCertificateHostNames("192.168.7.1");
  Service.SetApplySettings(true);
  EXPECT_TRUE(Captured.Contains("Done generating HTTPS SSL certificate"));
  EXPECT_EQ(1, Storage.Count());
}

// A wrong passphrase loses nothing: a generated certificate is presented
// meanwhile, and the right passphrase alone brings the supplied one back.
TEST(HelmboardLocalService, WrongPassphraseKeepsTheSuppliedKeyAndPresentsAStandIn)
{
  const auto& Files = THelmboardTestCertificates::Get();
  TCaptureLog Captured;
  TSuppliedService Supplied;
  Supplied.Service.SetCertificateHostNames("192.168.7.1");
  Supplied.Load(Files.Text("server.pem"), Files.Text("encrypted.key"), Files.Text("ca.pem"), "open");
  EXPECT_TRUE(Captured.Contains("the private key does not load (is the passphrase right?)"));
  EXPECT_TRUE(Captured.Contains("Presenting a generated HTTPS SSL certificate for 192.168.7.1 until the "
                                "supplied one loads; the supplied one is kept"));
  EXPECT_EQ(Files.Text("server.pem"), Supplied.Service.GetCertificate());
  EXPECT_EQ(Files.Text("encrypted.key"), Supplied.Service.GetPrivateKey());
  EXPECT_EQ(Files.Text("ca.pem"), Supplied.Service.GetCACertificate());
  ASSERT_EQ(1, Supplied.Storage.Count());
  EXPECT_TRUE(Supplied.Storage.Certificate(0)->HasPrivateKey());
  EXPECT_EQ("192.168.7.1", Supplied.Storage.Certificate(0)->CommonName());
  EXPECT_EQ(std::string::npos, Supplied.Storage.Certificate(0)->IssuerName().find("Helmboard Test CA"));

  Supplied.Service.SetPrivateKeyPassphrase("sesame");
  Supplied.Service.SetApplySettings(true);
  ASSERT_EQ(2, Supplied.Storage.Count());
  EXPECT_NE(std::string::npos, Supplied.Storage.Certificate(0)->IssuerName().find("Helmboard Test CA"));
  EXPECT_TRUE(Captured.Contains("The supplied LAN SSL certificate/private key is valid"));
  for (const std::string& Line : Captured.Messages())
    EXPECT_EQ(std::string::npos, Line.find("sesame")) << Line;
}

TEST(HelmboardLocalService, KeyAndPassphraseAreSecrets)
{
  for (const char* Name : {"PrivateKey", "PrivateKeyPassphrase"})
  {
    const TPropertyInfo* Info = THelmboardLocalService::ClassProperties().Find(Name);
    // Fatal, since Info is dereferenced next.
    ASSERT_NE(nullptr, Info) << Name;
    EXPECT_TRUE(Info->IsSecret()) << Name;
  }
  const TPropertyInfo* Certificate = THelmboardLocalService::ClassProperties().Find("Certificate");
  ASSERT_NE(nullptr, Certificate);
  EXPECT_FALSE(Certificate->IsSecret());
}

TEST(HelmboardLocalService, GenerationFailureIsLoggedWithTheServicePrefix)
{
  TCaptureLog Captured;
  TRouterLocalServices Services;
  TElMemoryCertStorage Storage;
  Services.GetHelmboard()->SetStorage(&Storage);
  // A control character cannot be a subject alternative name.
  Services.GetHelmboard()->SetCertificateHostNames("bad\x01name");
  // The failure must not leave Loaded or StartServices as an exception: it is logged, and the
  // storage stays empty.
  Services.GetHelmboard()->Loaded();
  Services.StartServices();
  EXPECT_TRUE(Captured.Contains("Helmboard the HTTPS SSL certificate could not be generated"));
  EXPECT_EQ(0, Storage.Count());
}

} // namespace
} // namespace corvalin::test
