// The strength a peer's certificate must have, checked by the engines
// themselves: their verification replaces the library's chain check, so the
// library's security level never reaches the certificates, and contexts that
// allow TLS 1.0 or 1.1 run at level 0 for the handshake anyway.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace corvalin
{

// The library's security level 2: 112 bits (RSA and DSA of 2048 bits, EC of
// 224 bits, no MD5 or SHA-1 signatures).
constexpr int MinimumCertificateSecurityBits = 112;

// Empty when the certificate's key, and its signature unless it signs
// itself, reach that strength; else why not. A trust anchor's signature on
// itself vouches for nothing, so old roots are not refused for it.
std::string WeakCertificateReason(X509* Certificate);

} // namespace corvalin
