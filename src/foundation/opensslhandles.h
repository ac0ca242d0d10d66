// Owning handles for the OpenSSL objects of the TLS layer, so that every
// early return releases what was made before it.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace corvalin {

template <auto FreeFunction>
struct TOpenSSLDeleter
{
  template <typename T>
  void operator()(T* Object) const
  {
    FreeFunction(Object);
  }
};

using TSSLCtxPtr = std::unique_ptr<SSL_CTX, TOpenSSLDeleter<SSL_CTX_free>>;
using TSSLPtr = std::unique_ptr<SSL, TOpenSSLDeleter<SSL_free>>;
using TSSLSessionPtr = std::unique_ptr<SSL_SESSION, TOpenSSLDeleter<SSL_SESSION_free>>;
using TX509Ptr = std::unique_ptr<X509, TOpenSSLDeleter<X509_free>>;
using TEVPPKeyPtr = std::unique_ptr<EVP_PKEY, TOpenSSLDeleter<EVP_PKEY_free>>;
using TEVPPKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, TOpenSSLDeleter<EVP_PKEY_CTX_free>>;
using TBIOPtr = std::unique_ptr<BIO, TOpenSSLDeleter<BIO_free_all>>;

} // namespace corvalin
