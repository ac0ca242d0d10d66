/*
 * Fetches each OpenSSL algorithm on the first call of its function and hands out a pointer that
 * the function's static keeps owning, so callers must not free it. The language lets one thread
 * run the initialisation while others wait for it. Digest contexts are instead created per call
 * and belong to the caller.
 */
#include "foundation/evpalgorithms.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>
#include <string>

namespace corvalin
{

namespace
{

struct TEVPMDDeleter
{
  void operator()(EVP_MD* Digest) const { EVP_MD_free(Digest); }
};

struct TEVPMACDeleter
{
  void operator()(EVP_MAC* Mac) const { EVP_MAC_free(Mac); }
};

// The check runs after the static is complete, so a failed fetch stays null and is not repeated:
// later calls throw here again.
template <typename T>
T* Available(T* Algorithm, const char* Name)
{
  if (!Algorithm)
    throw std::runtime_error(std::string("OpenSSL provides no ") + Name);
  return Algorithm;
}

} // namespace

// Function-local statics: the fetch initialises OpenSSL before the static is
// complete, so these are released before OpenSSL's own clean-up at exit.
const EVP_MD* EVPDigestSHA1()
{
  static const std::unique_ptr<EVP_MD, TEVPMDDeleter> Digest(EVP_MD_fetch(nullptr, "SHA1", nullptr));
  return Available(Digest.get(), "SHA1");
}

const EVP_MD* EVPDigestMD5()
{
  static const std::unique_ptr<EVP_MD, TEVPMDDeleter> Digest(EVP_MD_fetch(nullptr, "MD5", nullptr));
  return Available(Digest.get(), "MD5");
}

const EVP_MD* EVPDigestSHA256()
{
  static const std::unique_ptr<EVP_MD, TEVPMDDeleter> Digest(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return Available(Digest.get(), "SHA256");
}

EVP_MAC* EVPMacHMAC()
{
  static const std::unique_ptr<EVP_MAC, TEVPMACDeleter> Mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return Available(Mac.get(), "HMAC");
}

void TEVPMDCtxDeleter::operator()(EVP_MD_CTX* Context) const
{
  EVP_MD_CTX_free(Context);
}

TEVPMDCtxPtr NewEVPMDCtx()
{
  TEVPMDCtxPtr Context(EVP_MD_CTX_new());
  if (!Context)
    throw std::bad_alloc();
  return Context;
}

} // namespace corvalin
