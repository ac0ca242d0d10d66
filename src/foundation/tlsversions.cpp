/*
 * Translates between version index, name and library protocol number through two arrays that share
 * the bit numbers of the version set as their index. A protocol of 0 marks a version the library
 * cannot speak.
 */
#include "foundation/tlsversions.h"

#include "foundation/log.h"

#include <openssl/ssl.h>

namespace corvalin
{

namespace
{
constexpr std::string_view CVersionNames[TLSVersionCount] = {"SSLv2", "SSLv3", "TLS 1.0", "TLS 1.1",
                                                             "TLS 1.2"};
constexpr int CProtocols[TLSVersionCount] = {0, 0, TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION};
} // namespace

std::string_view TLSVersionName(int32_t Index)
{
  return Index >= 0 && Index < TLSVersionCount ? CVersionNames[Index] : std::string_view();
}

int TLSProtocolOfVersion(int32_t Index)
{
  return Index >= 0 && Index < TLSVersionCount ? CProtocols[Index] : 0;
}

int32_t TLSVersionOfProtocol(int Protocol)
{
  // Skipping the zero rows makes protocol 0 give -1 rather than the index of SSL 2.
  for (int32_t I = 0; I < TLSVersionCount; ++I)
    if (CProtocols[I] != 0 && CProtocols[I] == Protocol)
      return I;
  return -1;
}

// A set of 31 comes back as 28 with two log lines, a set of 3 as 0. Bits above 4 are dropped
// without a log line.
uint8_t UsableTLSVersions(uint8_t Versions)
{
  uint8_t Usable = 0;
  for (int32_t I = 0; I < TLSVersionCount; ++I)
  {
    if ((Versions & (1u << I)) == 0)
      continue;
    if (CProtocols[I] != 0)
      Usable |= static_cast<uint8_t>(1u << I);
    else
      LogFmt(lsWarning, "TLS: protocol version ", CVersionNames[I],
             " is not supported by the TLS library and is not offered");
  }
  return Usable;
}

} // namespace corvalin
