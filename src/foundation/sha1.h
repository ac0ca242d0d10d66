// SHA-1 with the context interface of RFC 3174 (reset, input, result), for
// callers that feed a digest piece by piece, and a one-shot form. The hashing
// itself runs in OpenSSL; the context keeps the message length and the error
// state so that misuse is reported the same way as with the RFC's interface.
#pragma once

#include "foundation/evpalgorithms.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvalin
{

constexpr size_t SHA1HashSize = 20;

// Error codes of the context functions.
constexpr int shaSuccess = 0;
constexpr int shaNull = 1;       // missing data, or the message grew beyond 2^64 - 1 bits
constexpr int shaStateError = 3; // input after the result was taken

struct TSHA1Context
{
  TSHA1Context(); // ready for input, as after SHA1Reset
  TSHA1Context(TSHA1Context&&) = default;
  TSHA1Context& operator=(TSHA1Context&&) = default;

  // Message length in bits.
  uint32_t LengthLow = 0;
  uint32_t LengthHigh = 0;
  // The result has been taken; Digest holds it.
  bool Computed = false;
  // shaSuccess or the error that stopped the context.
  int Corrupted = shaSuccess;
  uint8_t Digest[SHA1HashSize] = {};
  TEVPMDCtxPtr Hash;
};

// Starts a new message; shaSuccess.
int SHA1Reset(TSHA1Context& Context);
// Appends Length bytes. 0 bytes: shaSuccess at once. Data missing: shaNull.
// After SHA1Result: shaStateError, kept in the context. A context with an
// error returns that error.
int SHA1Input(TSHA1Context& Context, const void* Data, size_t Length);
// Writes the 20-byte digest, computing it on the first call; a context with
// an error returns it and writes nothing.
int SHA1Result(TSHA1Context& Context, uint8_t Digest[SHA1HashSize]);

// The raw 20-byte digest of Text. Throws std::runtime_error when OpenSSL fails.
std::string SHA1OfString(const std::string& Text);

} // namespace corvalin
