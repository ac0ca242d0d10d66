/*
 * Frees OpenSSL objects for the owning handles, the pointer's type choosing the library function
 * that matches it.
 */
#include "foundation/opensslhandles.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace corvalin
{

void TOpenSSLFree::operator()(SSL_CTX* Object) const
{
  SSL_CTX_free(Object);
}

void TOpenSSLFree::operator()(SSL* Object) const
{
  SSL_free(Object);
}

void TOpenSSLFree::operator()(SSL_SESSION* Object) const
{
  SSL_SESSION_free(Object);
}

void TOpenSSLFree::operator()(X509* Object) const
{
  X509_free(Object);
}

void TOpenSSLFree::operator()(EVP_PKEY* Object) const
{
  EVP_PKEY_free(Object);
}

void TOpenSSLFree::operator()(EVP_PKEY_CTX* Object) const
{
  EVP_PKEY_CTX_free(Object);
}

void TOpenSSLFree::operator()(BIO* Object) const
{
  // Frees the whole chain, so a handle on the head owns every BIO linked behind it; none of those
  // may have a second owner.
  BIO_free_all(Object);
}

} // namespace corvalin
