/*
 * Writes each byte as two digits, high half first: 0xA3 becomes a3.
 */
#include "foundation/hextext.h"

namespace corvalin
{

std::string StringToHex(const std::string& Bytes)
{
  static constexpr char Digits[] = "0123456789abcdef";
  std::string Result(Bytes.size() * 2, '\0');
  for (size_t I = 0; I < Bytes.size(); ++I)
  {
    // Unsigned, because a negative char would index outside Digits.
    const auto Byte = static_cast<unsigned char>(Bytes[I]);
    Result[2 * I] = Digits[Byte >> 4];
    Result[2 * I + 1] = Digits[Byte & 15];
  }
  return Result;
}

} // namespace corvalin
