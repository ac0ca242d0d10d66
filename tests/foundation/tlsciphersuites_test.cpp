/*
 * Checks the tables that tie the program's TLS version indexes and cipher suite names to those of
 * OpenSSL, and the suite priorities an engine keeps by these names. TCaptureLog collects the log
 * lines, because a version or suite that cannot be offered has to be reported as well as refused.
 * Which suites were already reported is remembered outside the engine, so that memory is cleared
 * before lines are counted.
 */
#include "foundation/sslclient.h"
#include "foundation/tlsciphersuites.h"
#include "foundation/tlsversions.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace corvalin
{

using corvalin::test::TCaptureLog;

namespace
{

TEST(TLSVersions, NamesAndLibraryNumbers)
{
  const std::tuple<int32_t, const char*, int> Cases[] = {
      {0, "SSLv2", 0},
      {1, "SSLv3", 0},
      {2, "TLS 1.0", TLS1_VERSION},
      {3, "TLS 1.1", TLS1_1_VERSION},
      {4, "TLS 1.2", TLS1_2_VERSION},
      {5, "", 0},
      {-1, "", 0},
  };
  for (const auto& [Index, Name, Protocol] : Cases)
  {
    EXPECT_EQ(TLSVersionName(Index), Name);
    EXPECT_EQ(TLSProtocolOfVersion(Index), Protocol);
    // A protocol of 0 stands for several rows at once, so it cannot be mapped back to one index.
    if (Protocol != 0)
    {
      EXPECT_EQ(TLSVersionOfProtocol(Protocol), Index);
    }
  }
  EXPECT_EQ(TLSVersionOfProtocol(TLS1_3_VERSION), -1);
  EXPECT_EQ(TLSVersionOfProtocol(SSL3_VERSION), -1);
}

TEST(TLSVersions, GoneVersionsAreDroppedWithALine)
{
  TCaptureLog Capture;
  // 28 is 4 + 8 + 16, the bits of indexes 2, 3 and 4 in the table above. Nothing is dropped, so
  // nothing is logged.
  EXPECT_EQ(UsableTLSVersions(28), 28);
  EXPECT_TRUE(Capture.Entries().empty());
  EXPECT_EQ(UsableTLSVersions(TLSVersionsAll), 28);
  EXPECT_EQ(Capture.Messages(),
            (std::vector<std::string>{
                "TLS: protocol version SSLv2 is not supported by the TLS library and is not offered",
                "TLS: protocol version SSLv3 is not supported by the TLS library and is not offered"}));
  EXPECT_TRUE(NeedsLegacySecurityLevel(TLSVersionTLS11));
  EXPECT_FALSE(NeedsLegacySecurityLevel(TLSVersionTLS12));
}

TEST(TLSCipherSuites, NamesMapBothWays)
{
  for (const auto& Suite : TLSCipherSuites())
  {
    EXPECT_EQ(TLSCipherSuites()[static_cast<size_t>(FindTLSCipherSuite(Suite.Name))].Name, Suite.Name);
    if (Suite.LibraryName)
    {
      EXPECT_EQ(TLSCipherSuiteOfLibraryName(Suite.LibraryName), Suite.Name);
      // The library really knows the name.
      const SSL_CIPHER* Cipher = nullptr;
      TSSLCtxPtr Context(SSL_CTX_new(TLS_method()));
      // The default level could filter out weak suites, and the list would then not show whether
      // the library knows the name.
      SSL_CTX_set_security_level(Context.get(), 0);
      SSL_CTX_set_ciphersuites(Context.get(), ""); // no TLS 1.3 suites in front
      EXPECT_EQ(SSL_CTX_set_cipher_list(Context.get(), Suite.LibraryName), 1) << Suite.LibraryName;
      // With the TLS 1.3 suites cleared, the first entry is the suite just set.
      Cipher = sk_SSL_CIPHER_value(SSL_CTX_get_ciphers(Context.get()), 0);
      ASSERT_NE(Cipher, nullptr);
      EXPECT_STREQ(SSL_CIPHER_get_name(Cipher), Suite.LibraryName);
    }
  }
  EXPECT_EQ(FindTLSCipherSuite("NO_SUCH_SUITE"), -1);
  EXPECT_EQ(TLSCipherSuiteOfLibraryName("TLS_AES_128_GCM_SHA256"), "");
}

TEST(TLSCipherSuites, EnginePrioritiesAndRefusals)
{
  // Earlier tests in the same process may have reported these suites already, and their lines
  // would then be missing below.
  ForgetReportedTLSCipherSuites();
  TCaptureLog Capture;
  TElSSLClient Engine;
  EXPECT_TRUE(Engine.EnabledCipherSuites().empty());
  EXPECT_TRUE(Engine.SetCipherSuitePriority("RSA_AES128_SHA256", 3));
  EXPECT_TRUE(Engine.SetCipherSuitePriority("ECDHE_RSA_AES256_SHA", 9));
  EXPECT_TRUE(Engine.SetCipherSuitePriority("DHE_RSA_AES128_SHA", 3));
  EXPECT_TRUE(Engine.SetCipherSuitePriority("RSA_AES256_SHA", 5));
  // Priority 0 switches a suite off, so this one is absent from the list although it was just
  // enabled with 5.
  EXPECT_TRUE(Engine.SetCipherSuitePriority("RSA_AES256_SHA", 0));
  // Ties keep the table's order.
  EXPECT_EQ(
      Engine.EnabledCipherSuites(),
      (std::vector<std::string_view>{"ECDHE_RSA_AES256_SHA", "RSA_AES128_SHA256", "DHE_RSA_AES128_SHA"}));
  EXPECT_EQ(Engine.CipherSuitePriority("ECDHE_RSA_AES256_SHA"), 9);

  // Both calls fail, but only the first writes a line. Switching the suite off with 0 succeeds, as
  // that asks for nothing the library lacks.
  EXPECT_FALSE(Engine.SetCipherSuitePriority("DH_RSA_AES256_SHA256", 10));
  EXPECT_FALSE(Engine.SetCipherSuitePriority("DH_RSA_AES256_SHA256", 10));
  EXPECT_TRUE(Engine.SetCipherSuitePriority("DH_RSA_AES256_SHA256", 0));
  EXPECT_FALSE(Engine.SetCipherSuitePriority("RC4_FOREVER", 1));
  EXPECT_EQ(Capture.Messages(),
            (std::vector<std::string>{
                "TLS: cipher suite DH_RSA_AES256_SHA256 (static Diffie-Hellman) is not supported by "
                "the TLS library and is not offered",
                "TLS: unknown cipher suite RC4_FOREVER"}));
  EXPECT_EQ(Engine.EnabledCipherSuites().size(), 3u);

  Engine.DisableAllCipherSuites();
  EXPECT_TRUE(Engine.EnabledCipherSuites().empty());
  ForgetReportedTLSCipherSuites();
  Engine.SetCipherSuitePriority("DH_RSA_AES256_SHA256", 10);
  // The two lines from before plus a new one: once the memory is cleared, the same suite is
  // reported again.
  EXPECT_EQ(Capture.Messages().size(), 3u);
}

} // namespace

} // namespace corvalin
