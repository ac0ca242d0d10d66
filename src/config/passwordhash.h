// Administrator passwords at rest: salted PBKDF2-HMAC-SHA256, written as
//   $pbkdf2-sha256$<iterations>$<salt, Base64>$<hash, Base64>
// so a hash keeps its own salt and cost, and the cost of new hashes can rise
// without invalidating old ones. Verification compares in constant time.
#pragma once

#include "foundation/randomtoken.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

inline constexpr int32_t DefaultPasswordHashIterations = 310000;
inline constexpr size_t PasswordSaltBytes = 16;

// The cost of hashes made from now on (tests lower it). At least 1.
void SetPasswordHashIterations(int32_t Iterations);
int32_t GetPasswordHashIterations();

// A new hash with a fresh salt from the operating system's cryptographic
// source, or from Fill when given. Throws std::runtime_error when no salt
// or no hash could be made.
std::string HashPassword(std::string_view Password);
std::string HashPassword(std::string_view Password, const TRandomFill& Fill);
// The hash of Password under the given salt and cost.
std::string HashPasswordWithSalt(std::string_view Password, std::string_view Salt, int32_t Iterations);

// Text in the form above with a cost the verifier accepts.
bool IsPasswordHash(std::string_view Text);
// False for an empty Stored or one that is not a hash.
bool VerifyPassword(std::string_view Password, std::string_view Stored);

} // namespace corvalin
