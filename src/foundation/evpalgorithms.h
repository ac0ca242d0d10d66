// The OpenSSL algorithms behind the digest helpers, fetched once per process
// (an implicit fetch on every digest would repeat the provider lookup) and
// released at exit. Throw std::runtime_error when the provider lacks one.
#pragma once

#include <openssl/types.h>

#include <memory>

namespace corvalin
{

const EVP_MD* EVPDigestSHA1();
const EVP_MD* EVPDigestMD5();
const EVP_MD* EVPDigestSHA256();
EVP_MAC* EVPMacHMAC();

struct TEVPMDCtxDeleter
{
  void operator()(EVP_MD_CTX* Context) const;
};
using TEVPMDCtxPtr = std::unique_ptr<EVP_MD_CTX, TEVPMDCtxDeleter>;

// A new digest context; throws std::bad_alloc when OpenSSL has no memory.
TEVPMDCtxPtr NewEVPMDCtx();

} // namespace corvalin
