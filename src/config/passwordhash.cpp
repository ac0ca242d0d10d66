/*
 * Makes and checks password hashes that carry their own cost and salt. HashPassword draws a salt,
 * takes the current cost from GIterations and lets HashPasswordWithSalt derive the key and write
 * the text. VerifyPassword goes the other way: SplitHash takes the stored text apart, DeriveKey
 * repeats the derivation with the stored salt and cost, and the two keys are compared.
 */
#include "config/passwordhash.h"

#include "foundation/base64.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace corvalin
{

namespace
{

constexpr std::string_view HashPrefix = "$pbkdf2-sha256$";
constexpr size_t HashBytes = 32;
// A stored hash with a higher cost would let one file stall every login.
constexpr int64_t MaxPasswordHashIterations = 5000000;

// Atomic because the cost may be changed while other threads hash. Relaxed order is enough, since
// no other data is published through it.
std::atomic<int32_t> GIterations{DefaultPasswordHashIterations};

// Salt and Hash hold the decoded bytes, not the Base64 text.
struct THashParts
{
  int32_t Iterations = 0;
  std::string Salt;
  std::string Hash;
};

bool SplitHash(std::string_view Text, THashParts& Parts)
{
  if (Text.substr(0, HashPrefix.size()) != HashPrefix)
    return false;
  Text.remove_prefix(HashPrefix.size());
  size_t First = Text.find('$');
  // A missing first "$" is passed on as npos, so the one test below covers both separators.
  size_t Second = First == std::string_view::npos ? First : Text.find('$', First + 1);
  // First is also the number of cost digits. It must be 1 to 9, which keeps the sum below at
  // 999999999 or less.
  if (Second == std::string_view::npos || First == 0 || First > 9)
    return false;
  int64_t Iterations = 0;
  for (char C : Text.substr(0, First))
  {
    if (C < '0' || C > '9')
      return false;
    Iterations = Iterations * 10 + (C - '0');
  }
  // The upper limit also makes the cast to int32_t lossless.
  if (Iterations < 1 || Iterations > MaxPasswordHashIterations)
    return false;
  Parts.Iterations = static_cast<int32_t>(Iterations);
  Parts.Salt = Base64DecodeStr(std::string(Text.substr(First + 1, Second - First - 1)));
  Parts.Hash = Base64DecodeStr(std::string(Text.substr(Second + 1)));
  // The length must be exact because VerifyPassword reads HashBytes bytes from Parts.Hash without
  // looking at its size.
  return !Parts.Salt.empty() && Parts.Hash.size() == HashBytes;
}

std::string DeriveKey(std::string_view Password, std::string_view Salt, int32_t Iterations)
{
  std::string Key(HashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(Password.data(), static_cast<int>(Password.size()),
                        reinterpret_cast<const unsigned char*>(Salt.data()), static_cast<int>(Salt.size()),
                        Iterations, EVP_sha256(), static_cast<int>(Key.size()),
                        reinterpret_cast<unsigned char*>(Key.data())) != 1)
    throw std::runtime_error("password hash failed");
  return Key;
}

} // namespace

void SetPasswordHashIterations(int32_t Iterations)
{
  GIterations.store(Iterations < 1 ? 1 : Iterations, std::memory_order_relaxed);
}

int32_t GetPasswordHashIterations()
{
  return GIterations.load(std::memory_order_relaxed);
}

std::string HashPassword(std::string_view Password)
{
  return HashPassword(Password,
                      [](uint8_t* Buffer, size_t Length)
                      {
                        // RAND_bytes reports success with 1 only. Without the throw the salt would
                        // stay the zero bytes it was created with.
                        if (RAND_bytes(Buffer, static_cast<int>(Length)) != 1)
                          throw std::runtime_error("no random salt");
                      });
}

std::string HashPassword(std::string_view Password, const TRandomFill& Fill)
{
  std::string Salt(PasswordSaltBytes, '\0');
  // Fill has to write all of the buffer; the salt is used as it stands afterwards.
  Fill(reinterpret_cast<uint8_t*>(Salt.data()), Salt.size());
  return HashPasswordWithSalt(Password, Salt, GetPasswordHashIterations());
}

std::string HashPasswordWithSalt(std::string_view Password, std::string_view Salt, int32_t Iterations)
{
  return std::string(HashPrefix) + std::to_string(Iterations) + "$" + Base64EncodeStr(std::string(Salt)) +
         "$" + Base64EncodeStr(DeriveKey(Password, Salt, Iterations));
}

bool IsPasswordHash(std::string_view Text)
{
  THashParts Parts;
  return SplitHash(Text, Parts);
}

bool VerifyPassword(std::string_view Password, std::string_view Stored)
{
  THashParts Parts;
  if (!SplitHash(Stored, Parts))
    return false;
  try
  {
    // Cost and salt come from the stored text, so a later SetPasswordHashIterations does not
    // affect existing hashes.
    std::string Key = DeriveKey(Password, Parts.Salt, Parts.Iterations);
    return CRYPTO_memcmp(Key.data(), Parts.Hash.data(), HashBytes) == 0;
  }
  catch (const std::exception&)
  {
    // A derivation that fails counts as a wrong password, so the caller sees a refused login and
    // no exception.
    return false;
  }
}

} // namespace corvalin
