/*
 * Computes HMAC-SHA1 through OpenSSL's MAC interface, with the shared algorithm from EVPMacHMAC
 * and a context made for each call, so calls share no changing state. HMACSHA1 writes raw bytes
 * into the caller's buffer, and HMACSHA1Hex wraps it to return text.
 */
#include "foundation/hmacsha1.h"

#include "foundation/hextext.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace corvalin
{

namespace
{

struct TEVPMACCtxDeleter
{
  void operator()(EVP_MAC_CTX* Context) const { EVP_MAC_CTX_free(Context); }
};

} // namespace

void HMACSHA1(const void* Message, size_t MessageLength, const void* Key, size_t KeyLength,
              uint8_t Digest[SHA1HashSize])
{
  if ((!Key && KeyLength > 0) || (!Message && MessageLength > 0))
    throw std::invalid_argument("HMAC-SHA1 of missing data");
  // OpenSSL reads a null key as "keep the previous key", so an empty key still
  // needs a real pointer.
  static const unsigned char NoBytes = 0;
  if (KeyLength == 0)
    Key = &NoBytes;
  if (MessageLength == 0)
    Message = &NoBytes;

  std::unique_ptr<EVP_MAC_CTX, TEVPMACCtxDeleter> Context(EVP_MAC_CTX_new(EVPMacHMAC()));
  char DigestName[] = "SHA1";
  // A length of 0 makes OpenSSL measure the name itself. The array refers to DigestName, which
  // must therefore live until the init call.
  const OSSL_PARAM Params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, DigestName, 0),
                               OSSL_PARAM_construct_end()};
  size_t Size = 0;
  // The steps run left to right and stop at the first failure; a result of any other size than
  // SHA1HashSize also throws.
  if (!Context ||
      EVP_MAC_init(Context.get(), static_cast<const unsigned char*>(Key), KeyLength, Params) != 1 ||
      EVP_MAC_update(Context.get(), static_cast<const unsigned char*>(Message), MessageLength) != 1 ||
      EVP_MAC_final(Context.get(), Digest, &Size, SHA1HashSize) != 1 || Size != SHA1HashSize)
    throw std::runtime_error("HMAC-SHA1 failed");
}

std::string HMACSHA1Hex(const std::string& Message, const std::string& Key)
{
  std::string Digest(SHA1HashSize, '\0');
  HMACSHA1(Message.data(), Message.size(), Key.data(), Key.size(), reinterpret_cast<uint8_t*>(Digest.data()));
  return StringToHex(Digest);
}

} // namespace corvalin
