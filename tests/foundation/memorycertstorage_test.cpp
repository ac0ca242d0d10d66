/*
 * Loads PEM texts into a certificate storage and checks what it holds afterwards.
 * TTestCertificates supplies certificate and key files by name, and the openssl tool serves as an
 * independent source for the fingerprint. The second test covers input that must leave the storage
 * empty.
 */
#include "foundation/memorycertstorage.h"
#include "tests/foundation/tlstestpeer.h"

#include <gtest/gtest.h>

namespace corvalin::test
{

namespace
{

TEST(MemoryCertStorage, LoadsAChainWithTheKeyOfTheFirst)
{
  TTestCertificates Certificates;
  // Order matters: the key passed along is matched with the first certificate, so "server" has to
  // come before "alt".
  std::string Chain =
      ReadWholeFile(Certificates.CertPath("server")) + ReadWholeFile(Certificates.CertPath("alt"));
  TElMemoryCertStorage Storage;
  ASSERT_EQ(Storage.LoadFromBufferPEM(Chain, ReadWholeFile(Certificates.KeyPath("server"))), 2);
  ASSERT_EQ(Storage.Count(), 2);
  EXPECT_TRUE(Storage.Certificate(0)->HasPrivateKey());
  EXPECT_FALSE(Storage.Certificate(1)->HasPrivateKey());
  EXPECT_EQ(Storage.Certificate(0)->CommonName(), "server.test");
  EXPECT_EQ(Storage.Certificate(0)->SubjectName(), "CN = server.test");
  EXPECT_EQ(Storage.Certificate(1)->IssuerName(), "CN = alt.test");
  // An index one past the end gives null.
  EXPECT_EQ(Storage.Certificate(2), nullptr);
  EXPECT_EQ(Storage.Snapshot().size(), 2u);

  // The fingerprint is the one the openssl tool shows.
  TPeerProcess Show(
      {"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", Certificates.CertPath("server")});
  std::string Shown = Show.DrainOutput();
  std::string Expected;
  for (unsigned char Byte : Storage.Certificate(0)->FingerprintSHA1())
  {
    // Two hex digits, a colon and the terminating zero fill the four bytes exactly.
    char Pair[4];
    snprintf(Pair, sizeof Pair, "%02X:", Byte);
    Expected += Pair;
  }
  // The tool prints colons just between the bytes, so the last one has to go. The comparison is a
  // search because the tool writes a label in front.
  Expected.pop_back();
  EXPECT_NE(Shown.find(Expected), std::string::npos) << Shown << " / " << Expected;
  EXPECT_EQ(Storage.Certificate(0)->FingerprintSHA256().size(), 32u);
  EXPECT_FALSE(Storage.Certificate(0)->DER().empty());
}

TEST(MemoryCertStorage, RefusesKeysThatDoNotBelongAndTextsWithoutCertificates)
{
  TTestCertificates Certificates;
  TElMemoryCertStorage Storage;
  EXPECT_EQ(Storage.LoadFromBufferPEM(ReadWholeFile(Certificates.CertPath("server")),
                                      ReadWholeFile(Certificates.KeyPath("alt"))),
            0);
  EXPECT_EQ(Storage.LoadFromBufferPEM("no certificate here"), 0);
  // Add reports a refused certificate with -1, while the loads above report a count of 0.
  EXPECT_EQ(Storage.Add(std::make_shared<TElX509Certificate>()), -1);
  // Checked after all three refusals, so none of them may leave an entry behind, not even the
  // valid certificate that came with the wrong key.
  EXPECT_EQ(Storage.Count(), 0);
  EXPECT_EQ(Storage.LoadFromBufferPEM(ReadWholeFile(Certificates.CertPath("alt"))), 1);
  Storage.Clear();
  EXPECT_EQ(Storage.Count(), 0);
}

} // namespace

} // namespace corvalin::test
