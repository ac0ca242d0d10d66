/*
 * Checks the text that BytesToBase32Groups makes of raw bytes: five bytes become one group of
 * eight characters, groups are joined by '-', and a length of 0, 4 or 6 gives an empty string.
 */
#include "foundation/base32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvalin
{

// Bit 5 (0x20 in the first byte) is the lowest bit of the second character, hence "AB". Bit 39
// (0x80 in the fifth byte) is the top bit of the eighth, value 16, hence 'S'.
TEST(BytesToBase32Groups, LittleEndianGroupsLowestBitsFirst)
{
  const struct
  {
    std::string Bytes;
    const char* Text;
  } Cases[] = {
      {std::string(5, '\0'), "AAAAAAAA"},
      {std::string("\x01\0\0\0\0", 5), "BAAAAAAA"},
      {std::string("\x20\0\0\0\0", 5), "ABAAAAAA"},
      {std::string("\0\0\0\0\x80", 5), "AAAAAAAS"},
      {std::string(5, '\xFF'), "99999999"},
      {std::string("\x01\0\0\0\0\0\0\0\0\x80", 10), "BAAAAAAA-AAAAAAAS"},
      {std::string(15, '\xFF'), "99999999-99999999-99999999"},
      {std::string(4, '\0'), ""},
      {std::string(6, '\0'), ""},
      {std::string(), ""},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(BytesToBase32Groups(Case.Bytes.data(), Case.Bytes.size()), Case.Text) << Case.Text;
}

TEST(BytesToBase32Groups, EveryCharacterOfTheAlphabetAppears)
{
  EXPECT_EQ(std::string(Base32Alphabet), "ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
  // 0, 1, ..., 31 as consecutive 5-bit fields over four groups.
  std::string Bytes(20, '\0');
  for (int Value = 0; Value < 32; ++Value)
  {
    // Value 9 goes to group 1 at bit 5, the second character there.
    const int Group = Value / 8, Bit = (Value % 8) * 5;
    uint64_t Number = 0;
    for (int I = 4; I >= 0; --I)
      Number = (Number << 8) | static_cast<unsigned char>(Bytes[Group * 5 + I]);
    Number |= uint64_t(Value) << Bit;
    for (int I = 0; I < 5; ++I)
      Bytes[Group * 5 + I] = static_cast<char>(Number >> (8 * I));
  }
  EXPECT_EQ(BytesToBase32Groups(Bytes.data(), Bytes.size()), "ABCDEFGH-JKLMNPQR-STUVWXYZ-23456789");
}

} // namespace corvalin
