/*
 * Builds small RSA certificates in memory and checks the reason WeakCertificateReason gives for
 * refusing them. An empty string means that the certificate is strong enough. The key size counts
 * for every certificate tried here, while a SHA-1 signature counts only when another key made it.
 */
#include "foundation/certificatestrength.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <memory>

namespace corvalin
{
namespace
{

using TKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using TCertificate = std::unique_ptr<X509, decltype(&X509_free)>;

// Gives a null pointer when generation fails, which the test checks before using the keys.
TKey RSAKey(unsigned Bits)
{
  return TKey(EVP_RSA_gen(Bits), &EVP_PKEY_free);
}

// A certificate for Key, signed by Signer with Digest; self-signed when the
// signer is the key itself.
TCertificate Make(EVP_PKEY* Key, EVP_PKEY* Signer, const EVP_MD* Digest)
{
  TCertificate Certificate(X509_new(), &X509_free);
  // The version field counts from zero, so 2 stands for X.509 version 3.
  X509_set_version(Certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(Certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(Certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(Certificate.get()), 3600);
  X509_set_pubkey(Certificate.get(), Key);
  // Subject belongs to the certificate and is edited in place, so it is not freed here. Issuer
  // below is allocated separately, copied by X509_set_issuer_name and then freed.
  X509_NAME* Subject = X509_get_subject_name(Certificate.get());
  X509_NAME_add_entry_by_txt(Subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(Key == Signer ? "self" : "leaf"), -1, -1,
                             0);
  X509_NAME* Issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(Issuer, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(Key == Signer ? "self" : "ca"), -1, -1,
                             0);
  X509_set_issuer_name(Certificate.get(), Issuer);
  X509_NAME_free(Issuer);
  // Signing comes last because the signature covers all the fields set above.
  EXPECT_GT(X509_sign(Certificate.get(), Signer, Digest), 0);
  return Certificate;
}

TEST(CertificateStrength, KeysAndSignaturesBelowLevelTwoAreRefused)
{
  TKey Strong = RSAKey(2048);
  TKey Weak = RSAKey(1024);
  TKey Issuer = RSAKey(2048);
  ASSERT_TRUE(Strong && Weak && Issuer);
  EXPECT_EQ(WeakCertificateReason(Make(Strong.get(), Issuer.get(), EVP_sha256()).get()), "");
  // Only the part naming the key size is compared, so the rest of the message may change.
  EXPECT_NE(WeakCertificateReason(Make(Weak.get(), Issuer.get(), EVP_sha256()).get()).find("1024 bits"),
            std::string::npos);
  EXPECT_EQ(WeakCertificateReason(Make(Strong.get(), Issuer.get(), EVP_sha1()).get()),
            "the certificate's signature is too weak");
  EXPECT_EQ(WeakCertificateReason(Make(Weak.get(), Weak.get(), EVP_sha256()).get()).empty(), false)
      << "a weak key is weak in a root too";
  EXPECT_EQ(WeakCertificateReason(Make(Strong.get(), Strong.get(), EVP_sha1()).get()), "")
      << "a root's signature on itself vouches for nothing";
  EXPECT_EQ(WeakCertificateReason(nullptr), "no certificate");
}

} // namespace
} // namespace corvalin
