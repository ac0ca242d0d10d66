// The RC4 stream cipher of the backup blob format. Kept here because the
// file format needs it and current crypto libraries only offer it behind a
// legacy switch; nothing new should be encrypted with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvalin
{

class TRC4
{
public:
  // Key schedule for a key of 1 to 256 bytes; an empty key is taken as one
  // zero byte so that the state is always defined.
  explicit TRC4(const std::string& Key);

  // XORs the next Length keystream bytes into Buffer; the same call decrypts.
  void Crypt(uint8_t* Buffer, size_t Length);
  std::string Crypt(const std::string& Data);

private:
  uint8_t FState[256];
  uint8_t FI = 0;
  uint8_t FJ = 0;
};

} // namespace corvalin
