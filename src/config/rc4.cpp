/*
 * Shuffles a 256-byte table by the key, then steps through it to make a keystream that is XORed
 * into the data.
 */
#include "config/rc4.h"

#include <utility>

namespace corvalin
{

TRC4::TRC4(const std::string& Key)
{
  const std::string K = Key.empty() ? std::string(1, '\0') : Key.substr(0, 256);
  for (int I = 0; I < 256; ++I)
    FState[I] = static_cast<uint8_t>(I);
  uint8_t J = 0;
  for (int I = 0; I < 256; ++I)
  {
    J = static_cast<uint8_t>(J + FState[I] + static_cast<uint8_t>(K[I % K.size()]));
    std::swap(FState[I], FState[J]);
  }
}

// FI, FJ and FState advance with each byte, so data may be split over several calls. Decrypting
// needs a fresh object with the same key.
void TRC4::Crypt(uint8_t* Buffer, size_t Length)
{
  for (size_t N = 0; N < Length; ++N)
  {
    FI = static_cast<uint8_t>(FI + 1);
    FJ = static_cast<uint8_t>(FJ + FState[FI]);
    std::swap(FState[FI], FState[FJ]);
    Buffer[N] ^= FState[static_cast<uint8_t>(FState[FI] + FState[FJ])];
  }
}

std::string TRC4::Crypt(const std::string& Data)
{
  std::string Out = Data;
  Crypt(reinterpret_cast<uint8_t*>(Out.data()), Out.size());
  return Out;
}

} // namespace corvalin
