// The protocol versions of the TLS engines as a set of bits: bit 0 SSL 2,
// bit 1 SSL 3, bit 2 TLS 1.0, bit 3 TLS 1.1, bit 4 TLS 1.2. SSL 2 and SSL 3
// are gone from the TLS library underneath; a set that names them has them
// taken out with a log line rather than quietly mapped to something else.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvalin
{

constexpr uint8_t TLSVersionSSL2 = 1;
constexpr uint8_t TLSVersionSSL3 = 2;
constexpr uint8_t TLSVersionTLS10 = 4;
constexpr uint8_t TLSVersionTLS11 = 8;
constexpr uint8_t TLSVersionTLS12 = 16;
constexpr uint8_t TLSVersionsAll = 31;
constexpr int32_t TLSVersionCount = 5;

// "SSLv2", "SSLv3", "TLS 1.0", "TLS 1.1", "TLS 1.2" for 0..4; empty otherwise.
std::string_view TLSVersionName(int32_t Index);

// The library's protocol number (TLS1_2_VERSION ...) of version Index, or 0
// when the library no longer speaks it.
int TLSProtocolOfVersion(int32_t Index);

// The version index of a library protocol number, -1 when it has none here.
int32_t TLSVersionOfProtocol(int Protocol);

// Versions without the bits the library cannot speak; each such bit is
// logged as refused.
uint8_t UsableTLSVersions(uint8_t Versions);

// Versions below TLS 1.2 sign with SHA-1 and MD5, which the library's default
// security level forbids; a context allowing them must lower it to 0.
inline bool NeedsLegacySecurityLevel(uint8_t Versions)
{
  return (Versions & (TLSVersionTLS10 | TLSVersionTLS11)) != 0;
}

} // namespace corvalin
