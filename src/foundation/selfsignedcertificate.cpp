/*
 * Makes an RSA 2048 key and a version 3 X.509 certificate signed with it, and hands both out as
 * PEM text. GenerateSelfSignedCertificate works in a fixed order (key, names, serial number,
 * fields, extensions, signature, encoding) and stops at the first failure. The issuer name may
 * differ from the subject although the same key signs. The validity times are taken from the
 * request as they are, so SetGeneratedValidity or the caller fills them in first.
 * GenerateLoadedCertificate then parses the PEM texts into a certificate object.
 */
#include "foundation/selfsignedcertificate.h"

#include "foundation/opensslhandles.h"
#include "foundation/x509certificate.h"

#include <algorithm>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvalin
{

namespace
{

using TBNPtr = std::unique_ptr<BIGNUM, TOpenSSLDeleter<BN_free>>;
using TX509NamePtr = std::unique_ptr<X509_NAME, TOpenSSLDeleter<X509_NAME_free>>;

constexpr size_t CMaxSerialBytes = 20;
// Below 2^159: fits the 20 bytes of a positive serial number.
constexpr size_t CMaxSerialDigits = 40;

bool AddEntry(X509_NAME* Name, int Nid, const std::string& Value)
{
  return X509_NAME_add_entry_by_NID(Name, Nid, V_ASN1_PRINTABLESTRING,
                                    reinterpret_cast<const unsigned char*>(Value.c_str()),
                                    static_cast<int>(Value.size()), -1, 0) == 1;
}

TX509NamePtr MakeName(const TCertificateName& N)
{
  // The order of the entries is part of the encoded name. One failed entry discards the whole
  // name.
  TX509NamePtr Name(X509_NAME_new());
  if (!Name || !AddEntry(Name.get(), NID_countryName, N.Country) ||
      !AddEntry(Name.get(), NID_stateOrProvinceName, N.State) ||
      !AddEntry(Name.get(), NID_localityName, N.Locality) ||
      !AddEntry(Name.get(), NID_organizationName, N.Organization) ||
      !AddEntry(Name.get(), NID_organizationalUnitName, N.OrganizationalUnit) ||
      !AddEntry(Name.get(), NID_commonName, N.CommonName))
    return nullptr;
  return Name;
}

std::string BIOText(BIO* Bio)
{
  char* Data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long Length = BIO_get_mem_data(Bio, &Data);
  return Length > 0 ? std::string(Data, static_cast<size_t>(Length)) : std::string();
}

std::string LibraryError(const char* Step)
{
  // Takes the oldest queued error off the queue. With nothing queued, or no text for the code, the
  // result is the step alone, such as "signing".
  unsigned long Code = ERR_get_error();
  const char* Reason = Code ? ERR_reason_error_string(Code) : nullptr;
  return std::string(Step) + (Reason ? std::string(": ") + Reason : std::string());
}

bool AddExtension(X509* Certificate, int Nid, const std::string& Value)
{
  X509V3_CTX Context;
  X509V3_set_ctx_nodb(&Context);
  X509V3_set_ctx(&Context, Certificate, Certificate, nullptr, nullptr, 0);
  X509_EXTENSION* Extension = X509V3_EXT_conf_nid(nullptr, &Context, Nid, Value.c_str());
  if (!Extension)
    return false;
  // X509_add_ext stores a copy, so this extension is freed whether or not the call succeeded.
  const bool Added = X509_add_ext(Certificate, Extension, -1) == 1;
  X509_EXTENSION_free(Extension);
  return Added;
}

bool IsAddressText(const std::string& Name)
{
  ASN1_OCTET_STRING* Address = a2i_IPADDRESS(Name.c_str());
  ASN1_OCTET_STRING_free(Address);
  return Address != nullptr;
}

// A name with a comma or control character would change the meaning of the
// extension's text form: refused. The certificate signs itself, so it may
// sign certificates (clients check that of an issuer, itself included).
bool AddServerExtensions(X509* Certificate, const std::vector<std::string>& Names)
{
  std::string AlternativeNames;
  for (const std::string& Name : Names)
  {
    if (Name.empty() || Name.find(',') != std::string::npos ||
        std::any_of(Name.begin(), Name.end(), [](char C) { return static_cast<unsigned char>(C) < 0x20; }))
      return false;
    // Names "a" and "b" give "DNS:a,DNS:b"; an address is listed twice, as DNS and as IP.
    AlternativeNames += (AlternativeNames.empty() ? "DNS:" : ",DNS:") + Name;
    if (IsAddressText(Name))
      AlternativeNames += ",IP:" + Name;
  }
  return AddExtension(Certificate, NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") &&
         AddExtension(Certificate, NID_ext_key_usage, "serverAuth") &&
         AddExtension(Certificate, NID_subject_alt_name, AlternativeNames);
}

} // namespace

std::string MakeCertificateSerial(const std::string& Text)
{
  // The first byte must be 0x01 to 0x7F: a set top bit would need an extra zero byte to stay
  // positive, and a leading zero would be lost in the number. "A1" is kept as the bytes 0x41 0x31,
  // while an empty text goes on to the digest.
  if (!Text.empty() && Text.size() <= CMaxSerialBytes && static_cast<unsigned char>(Text[0]) < 0x80 &&
      Text[0] != 0)
    return Text;
  unsigned char Digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(Text.data()), Text.size(), Digest);
  // A digest that starts with 0x80 is masked to 0x00 and then raised to 0x01, so the number takes
  // exactly 20 bytes.
  Digest[0] &= 0x7F;
  if (Digest[0] == 0)
    Digest[0] = 1;
  return std::string(reinterpret_cast<char*>(Digest), sizeof Digest);
}

bool GenerateSelfSignedCertificate(const TSelfSignedRequest& Request, TSelfSignedCertificate& Out,
                                   std::string& Error)
{
  // Errors left on this thread's queue by earlier calls would otherwise show up in Error.
  ERR_clear_error();
  TEVPPKeyPtr Key(EVP_RSA_gen(2048));
  if (!Key)
    return Error = LibraryError("key generation"), false;
  TX509Ptr Certificate(X509_new());
  TX509NamePtr Subject = MakeName(Request.Subject);
  TX509NamePtr Issuer = MakeName(Request.Issuer);
  TBNPtr SerialNumber;
  if (!Request.SerialDecimal.empty())
  {
    BIGNUM* Number = nullptr;
    // BN_dec2bn returns how many characters it read, so "12x" gives 2 against a size of 3 and is
    // refused. The number allocated by then has to be freed, and SerialNumber stays null for the
    // check below to report.
    if (Request.SerialDecimal.size() <= CMaxSerialDigits &&
        BN_dec2bn(&Number, Request.SerialDecimal.c_str()) == static_cast<int>(Request.SerialDecimal.size()))
      SerialNumber.reset(Number);
    else
      BN_free(Number);
  }
  else
  {
    std::string Serial = MakeCertificateSerial(Request.SerialText);
    SerialNumber.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(Serial.data()),
                                 static_cast<int>(Serial.size()), nullptr));
  }
  if (!Certificate || !Subject || !Issuer || !SerialNumber)
    return Error = LibraryError("certificate fields"), false;
  // The names are copied and the key is shared by reference, so the local handles still free their
  // own. The serial number and the times are written straight into the certificate's fields.
  if (X509_set_version(Certificate.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(SerialNumber.get(), X509_get_serialNumber(Certificate.get())) ||
      X509_set_subject_name(Certificate.get(), Subject.get()) != 1 ||
      X509_set_issuer_name(Certificate.get(), Issuer.get()) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(Certificate.get()), static_cast<time_t>(Request.NotBefore)) ||
      !ASN1_TIME_set(X509_getm_notAfter(Certificate.get()), static_cast<time_t>(Request.NotAfter)) ||
      X509_set_pubkey(Certificate.get(), Key.get()) != 1)
    return Error = LibraryError("certificate fields"), false;
  if (!Request.AlternativeNames.empty() && !AddServerExtensions(Certificate.get(), Request.AlternativeNames))
    return Error = LibraryError("certificate extensions"), false;
  // Signing comes after all fields and extensions are set because the signature covers them.
  // X509_sign returns the signature's length, so success is a positive value, not 1.
  if (X509_sign(Certificate.get(), Key.get(), EVP_sha256()) <= 0)
    return Error = LibraryError("signing"), false;

  TBIOPtr CertificateText(BIO_new(BIO_s_mem()));
  TBIOPtr KeyText(BIO_new(BIO_s_mem()));
  if (!CertificateText || !KeyText || PEM_write_bio_X509(CertificateText.get(), Certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(KeyText.get(), Key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Error = LibraryError("PEM encoding"), false;
  // Out is written only here, so a failed call leaves it as it was.
  Out.CertificatePEM = BIOText(CertificateText.get());
  Out.PrivateKeyPEM = BIOText(KeyText.get());
  return true;
}

void SetGeneratedValidity(TSelfSignedRequest& Request, int64_t Now)
{
  constexpr int64_t OneHour = 3600;
  constexpr int64_t OneDay = 86400;
  // The end is counted from NotBefore, so the span is exactly GeneratedCertificateDays. Now =
  // 1000000 gives 996400 to 308580400.
  Request.NotBefore = Now - OneHour;
  Request.NotAfter = Request.NotBefore + GeneratedCertificateDays * OneDay;
}

std::shared_ptr<TElX509Certificate> GenerateLoadedCertificate(const TSelfSignedRequest& Request,
                                                              TSelfSignedCertificate& Out, std::string& Error)
{
  if (!GenerateSelfSignedCertificate(Request, Out, Error))
    return nullptr;
  auto Certificate = std::make_shared<TElX509Certificate>();
  // Out is already filled at this point and keeps both texts even when loading fails.
  if (!Certificate->LoadFromBufferPEM(Out.CertificatePEM) ||
      !Certificate->LoadKeyFromBufferPEM(Out.PrivateKeyPEM))
  {
    Error = "the generated certificate does not load";
    return nullptr;
  }
  return Certificate;
}

} // namespace corvalin
