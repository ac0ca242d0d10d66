/*
 * Offers SHA-1 as a reset, input and result sequence on top of an OpenSSL digest context. The
 * first error is mostly kept in Corrupted and blocks further input and results until SHA1Reset
 * clears it. SHA1OfString hashes a whole text in one call and shares no state with the contexts.
 */
#include "foundation/sha1.h"

#include <openssl/evp.h>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace corvalin
{

TSHA1Context::TSHA1Context() : Hash(NewEVPMDCtx())
{
  SHA1Reset(*this);
}

int SHA1Reset(TSHA1Context& Context)
{
  Context.LengthLow = 0;
  Context.LengthHigh = 0;
  Context.Computed = false;
  Context.Corrupted = shaSuccess;
  std::memset(Context.Digest, 0, sizeof Context.Digest);
  // A moved-from context has no digest handle; a reset gives it a new one and makes it usable
  // again.
  if (!Context.Hash)
    Context.Hash = NewEVPMDCtx();
  if (EVP_DigestInit_ex2(Context.Hash.get(), EVPDigestSHA1(), nullptr) != 1)
    Context.Corrupted = shaNull;
  return Context.Corrupted;
}

int SHA1Input(TSHA1Context& Context, const void* Data, size_t Length)
{
  // Tested before everything else, so an empty piece succeeds even with null data or a context in
  // error.
  if (Length == 0)
    return shaSuccess;
  if (!Data)
    return shaNull;
  if (Context.Computed)
    Context.Corrupted = shaStateError;
  if (Context.Corrupted != shaSuccess)
    return Context.Corrupted;
  if (!Context.Hash) // moved from
    return shaNull;

  const uint64_t Bits = (uint64_t(Context.LengthHigh) << 32) | Context.LengthLow;
  // Dividing the remaining room by 8 avoids overflow in Length * 8. With 2^64 - 1 - 80 bits left
  // free of the count, that is after 80 bits, 3 more bytes bring it to 104.
  if (Length > (std::numeric_limits<uint64_t>::max() - Bits) / 8)
  {
    Context.Corrupted = shaNull;
    return shaNull;
  }
  const uint64_t NewBits = Bits + uint64_t(Length) * 8;
  Context.LengthLow = static_cast<uint32_t>(NewBits);
  Context.LengthHigh = static_cast<uint32_t>(NewBits >> 32);
  if (EVP_DigestUpdate(Context.Hash.get(), Data, Length) != 1)
    Context.Corrupted = shaNull;
  return Context.Corrupted;
}

int SHA1Result(TSHA1Context& Context, uint8_t Digest[SHA1HashSize])
{
  if (Context.Corrupted != shaSuccess)
    return Context.Corrupted;
  // OpenSSL can finish a digest just once per initialisation, so later calls copy the stored
  // result.
  if (!Context.Computed)
  {
    if (!Context.Hash) // moved from
      return shaNull;
    unsigned int Size = 0;
    if (EVP_DigestFinal_ex(Context.Hash.get(), Context.Digest, &Size) != 1 || Size != SHA1HashSize)
    {
      Context.Corrupted = shaNull;
      return shaNull;
    }
    Context.LengthLow = 0;
    Context.LengthHigh = 0;
    Context.Computed = true;
  }
  std::memcpy(Digest, Context.Digest, SHA1HashSize);
  return shaSuccess;
}

std::string SHA1OfString(const std::string& Text)
{
  std::string Digest(SHA1HashSize, '\0');
  unsigned int Size = 0;
  if (EVP_Digest(Text.data(), Text.size(), reinterpret_cast<unsigned char*>(Digest.data()), &Size,
                 EVPDigestSHA1(), nullptr) != 1 ||
      Size != SHA1HashSize)
    throw std::runtime_error("SHA-1 digest failed");
  return Digest;
}

} // namespace corvalin
