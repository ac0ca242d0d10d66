// HMAC-SHA1 (RFC 2104) for challenge responses and device keys.
#pragma once

#include "foundation/sha1.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvalin
{

// The 20-byte HMAC-SHA1 of the message under the key; a key longer than the
// 64-byte block counts as its SHA-1. Throws std::invalid_argument for a null
// pointer with a length and std::runtime_error when OpenSSL fails, so that a
// failure can never pass as a value to compare against.
void HMACSHA1(const void* Message, size_t MessageLength, const void* Key, size_t KeyLength,
              uint8_t Digest[SHA1HashSize]);

// HMACSHA1 as 40 lower-case hexadecimal digits.
std::string HMACSHA1Hex(const std::string& Message, const std::string& Key);

} // namespace corvalin
