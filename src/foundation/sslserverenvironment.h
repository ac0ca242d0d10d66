// The process-wide settings every TLS server engine shares: the
// Diffie-Hellman group of the DHE suites. Only the group parameters (P, G) are
// kept; each handshake makes a fresh key pair from them.
#pragma once

#include "foundation/opensslhandles.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace corvalin
{

class TElSSLServerEnvironment
{
public:
  // Text of the form <DHKeyValue><P>base64</P><G>base64</G></DHKeyValue>; a
  // Y child, when present, is ignored. nullptr when P or G is missing or
  // malformed.
  static std::unique_ptr<TElSSLServerEnvironment> CreateFromDHKeyValue(std::string_view Text);

  // Parameters only (no key); shared with every server context.
  EVP_PKEY* DHParameters() const { return FParameters.get(); }
  int32_t PrimeBits() const;

private:
  explicit TElSSLServerEnvironment(TEVPPKeyPtr Parameters) : FParameters(std::move(Parameters)) {}

  TEVPPKeyPtr FParameters;
};

// The built-in group: the 2048-bit MODP group of RFC 3526 (group 14), G = 2.
std::string_view BuiltInTLSDHKeyValue();

// Creates the shared environment from the built-in group, once per process;
// later and concurrent calls return when it exists.
void LoadTLSDHParameters();

// The shared environment, nullptr before LoadTLSDHParameters. Server engines
// without it offer no DHE suite.
const TElSSLServerEnvironment* TLSServerEnvironment();

} // namespace corvalin
