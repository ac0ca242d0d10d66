/*
 * Turns bytes from OpenSSL's generator, or from a supplied fill function, into range numbers and
 * URL-safe token text, letting a failure of the source escape as an exception.
 */
#include "foundation/randomtoken.h"

#include "foundation/base64.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace corvalin
{

void FillSecureRandom(uint8_t* Buffer, size_t Length)
{
  if (RAND_bytes(Buffer, static_cast<int>(Length)) != 1)
    throw std::runtime_error("The random source failed to deliver random bytes");
}

uint32_t TSecureRandomSource::NextInRange(uint32_t Low, uint32_t High) const
{
  uint32_t value = 0;
  FillSecureRandom(reinterpret_cast<uint8_t*>(&value), sizeof value);
  // The same multiply-shift mapping as the process generator.
  return Low + static_cast<uint32_t>((static_cast<uint64_t>(value) * (High - Low)) >> 32);
}

const TSecureRandomSource& TSecureRandomSource::Instance()
{
  static const TSecureRandomSource Source;
  return Source;
}

std::string RandomToken()
{
  return RandomToken(FillSecureRandom);
}

std::string RandomToken(const TRandomFill& Fill)
{
  // The string serves as a writable byte buffer. 18 bytes are six groups of three, so Base64
  // yields 24 characters with no padding needed.
  std::string Bytes(RandomTokenBytes, '\0');
  Fill(reinterpret_cast<uint8_t*>(Bytes.data()), Bytes.size());
  return Base64URLEncode(Bytes, true);
}

} // namespace corvalin
