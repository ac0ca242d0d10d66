/*
 * Wraps the OpenSSL calls for one certificate and its private key behind strings and bools. A
 * certificate comes from PEM text or from a shared handle, and a key is accepted only afterwards,
 * because it is checked against that certificate. The text getters return an empty string both for
 * an empty object and when OpenSSL fails.
 */
#include "foundation/x509certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace corvalin
{

namespace
{

TBIOPtr MemoryBIO(std::string_view Text)
{
  // The BIO reads Text in place without copying, so the text must outlive it.
  return TBIOPtr(BIO_new_mem_buf(Text.data(), static_cast<int>(Text.size())));
}

std::string NameText(const X509_NAME* Name)
{
  if (!Name)
    return {};
  TBIOPtr Out(BIO_new(BIO_s_mem()));
  // Without the ESC_MSB flag, bytes above 127 stay as UTF-8 instead of turning into backslash
  // escapes.
  if (!Out || X509_NAME_print_ex(Out.get(), Name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return {};
  char* Data = nullptr;
  long Length = BIO_get_mem_data(Out.get(), &Data);
  return Length > 0 ? std::string(Data, static_cast<size_t>(Length)) : std::string();
}

} // namespace

TElX509Certificate::TElX509Certificate(X509* Certificate)
{
  if (Certificate && X509_up_ref(Certificate) == 1)
    FCertificate.reset(Certificate);
}

bool TElX509Certificate::LoadFromBufferPEM(std::string_view Pem)
{
  // The old key belongs to the certificate being replaced, so it goes even when the new text does
  // not parse.
  FPrivateKey.reset();
  TBIOPtr In = MemoryBIO(Pem);
  FCertificate.reset(In ? PEM_read_bio_X509(In.get(), nullptr, nullptr, nullptr) : nullptr);
  return FCertificate != nullptr;
}

bool TElX509Certificate::LoadKeyFromBufferPEM(std::string_view Pem, const std::string& Passphrase)
{
  if (!FCertificate)
    return false;
  TBIOPtr In = MemoryBIO(Pem);
  // Never a prompt: without a pass phrase an encrypted key fails.
  TEVPPKeyPtr Key(
      In ? PEM_read_bio_PrivateKey(In.get(), nullptr, nullptr, const_cast<char*>(Passphrase.c_str()))
         : nullptr);
  // A key that fails here leaves an earlier accepted key in place.
  if (!Key || X509_check_private_key(FCertificate.get(), Key.get()) != 1)
    return false;
  FPrivateKey = std::move(Key);
  return true;
}

std::string TElX509Certificate::SubjectName() const
{
  return FCertificate ? NameText(X509_get_subject_name(FCertificate.get())) : std::string();
}

std::string TElX509Certificate::IssuerName() const
{
  return FCertificate ? NameText(X509_get_issuer_name(FCertificate.get())) : std::string();
}

std::string TElX509Certificate::CommonName() const
{
  if (!FCertificate)
    return {};
  const X509_NAME* Name = X509_get_subject_name(FCertificate.get());
  // Searching from -1 starts at the first entry, so the first of several common names is taken.
  int Index = X509_NAME_get_index_by_NID(Name, NID_commonName, -1);
  if (Index < 0)
    return {};
  const ASN1_STRING* Value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(Name, Index));
  unsigned char* Utf8 = nullptr;
  int Length = ASN1_STRING_to_UTF8(&Utf8, Value);
  if (Length < 0)
    return {};
  std::string Text(reinterpret_cast<char*>(Utf8), static_cast<size_t>(Length));
  OPENSSL_free(Utf8);
  return Text;
}

std::string TElX509Certificate::DER() const
{
  if (!FCertificate)
    return {};
  int Length = i2d_X509(FCertificate.get(), nullptr);
  if (Length <= 0)
    return {};
  std::string Out(static_cast<size_t>(Length), '\0');
  // i2d_X509 moves the pointer it is given past the written bytes, hence a separate P; the first
  // call, with null, only measured.
  unsigned char* P = reinterpret_cast<unsigned char*>(Out.data());
  i2d_X509(FCertificate.get(), &P);
  return Out;
}

std::string TElX509Certificate::Fingerprint(const char* DigestName) const
{
  if (!FCertificate)
    return {};
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  std::unique_ptr<EVP_MD, TOpenSSLDeleter<EVP_MD_free>> MD(EVP_MD_fetch(nullptr, DigestName, nullptr));
  if (!MD || X509_digest(FCertificate.get(), MD.get(), Digest, &Length) != 1)
    return {};
  // Length is the digest's real size: 20 bytes for SHA1, 32 for SHA256.
  return std::string(reinterpret_cast<char*>(Digest), Length);
}

std::string TElX509Certificate::FingerprintSHA1() const
{
  return Fingerprint("SHA1");
}

std::string TElX509Certificate::FingerprintSHA256() const
{
  return Fingerprint("SHA256");
}

} // namespace corvalin
