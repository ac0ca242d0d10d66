// Owning handles for the OpenSSL objects of the TLS layer, so that every
// early return releases what was made before it. Only the library's type
// names are needed here; the TLS headers stay in the .cpp files.
#pragma once

#include <openssl/types.h>

#include <memory>

// As <openssl/ssl.h> declares it.
typedef struct ssl_session_st SSL_SESSION;

namespace corvalin
{

struct TOpenSSLFree
{
  void operator()(SSL_CTX* Object) const;
  void operator()(SSL* Object) const;
  void operator()(SSL_SESSION* Object) const;
  void operator()(X509* Object) const;
  void operator()(EVP_PKEY* Object) const;
  void operator()(EVP_PKEY_CTX* Object) const;
  void operator()(BIO* Object) const;
};

using TSSLCtxPtr = std::unique_ptr<SSL_CTX, TOpenSSLFree>;
using TSSLPtr = std::unique_ptr<SSL, TOpenSSLFree>;
using TSSLSessionPtr = std::unique_ptr<SSL_SESSION, TOpenSSLFree>;
using TX509Ptr = std::unique_ptr<X509, TOpenSSLFree>;
using TEVPPKeyPtr = std::unique_ptr<EVP_PKEY, TOpenSSLFree>;
using TEVPPKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, TOpenSSLFree>;
using TBIOPtr = std::unique_ptr<BIO, TOpenSSLFree>;

// For the other objects a .cpp file makes and frees: the file includes the
// header that declares FreeFunction.
template <auto FreeFunction>
struct TOpenSSLDeleter
{
  template <typename T>
  void operator()(T* Object) const
  {
    FreeFunction(Object);
  }
};

} // namespace corvalin
