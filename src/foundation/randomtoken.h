// Unguessable tokens for session identifiers, authentication challenges and
// multipart boundaries: URL-safe Base64 text without padding.
#pragma once

#include "foundation/randomgenerator.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace corvalin
{

// Fills Length bytes with random data.
using TRandomFill = std::function<void(uint8_t* Buffer, size_t Length)>;

// The operating system's cryptographic random source. Throws
// std::runtime_error when it fails: callers never go on with weak bytes.
void FillSecureRandom(uint8_t* Buffer, size_t Length);

// Draws from the operating system's cryptographic random source, for secrets
// that a peer must not guess (hash seeds); the process-wide generator starts
// from a known state. Throws std::runtime_error like FillSecureRandom.
class TSecureRandomSource : public TRandomSource
{
public:
  uint32_t NextInRange(uint32_t Low, uint32_t High) const override;
  static const TSecureRandomSource& Instance();
};

// Number of random bytes behind one token; the text is 24 characters long.
constexpr size_t RandomTokenBytes = 18;

// A token drawn from the operating system's cryptographic random source.
// Throws std::runtime_error when that source fails: a weak token is worse than
// none.
std::string RandomToken();
// The same from a given source of bytes.
std::string RandomToken(const TRandomFill& Fill);

} // namespace corvalin
