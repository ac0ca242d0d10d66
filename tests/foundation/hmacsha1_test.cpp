/*
 * Checks HMAC-SHA1 against fixed digests, both through the call that returns hex text and through
 * the one that fills a raw buffer of SHA1HashSize bytes. The remaining tests pin the handling of
 * keys around the block size and of null pointers.
 */
#include "foundation/hmacsha1.h"

#include "foundation/hextext.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace corvalin
{

TEST(HMACSHA1, RFC2202TestCases)
{
  // The 25 bytes 0x01 to 0x19, built in a loop.
  std::string Key4;
  for (int Byte = 1; Byte <= 25; ++Byte)
    Key4 += static_cast<char>(Byte);
  const struct
  {
    std::string Key;
    std::string Message;
    const char* Digest;
  } Cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {Key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& Case : Cases)
  {
    // The message comes before the key. Both are strings, so swapping them would still compile.
    EXPECT_EQ(HMACSHA1Hex(Case.Message, Case.Key), Case.Digest);
    uint8_t Raw[SHA1HashSize];
    HMACSHA1(Case.Message.data(), Case.Message.size(), Case.Key.data(), Case.Key.size(), Raw);
    // Raw has no terminating zero and may contain zero bytes, so the length must be given.
    EXPECT_EQ(StringToHex(std::string(reinterpret_cast<char*>(Raw), SHA1HashSize)), Case.Digest);
  }
}

TEST(HMACSHA1, KeysLongerThanABlockCountAsTheirDigest)
{
  // 65 bytes is one more than SHA-1's block of 64, the shortest key that gets hashed first.
  std::string Key65;
  for (int I = 0; I < 65; ++I)
    Key65 += static_cast<char>('A' + I % 26);
  EXPECT_EQ(HMACSHA1Hex("challenge", Key65), HMACSHA1Hex("challenge", SHA1OfString(Key65)));
  // A key of exactly one block is used as it is.
  const std::string Key64 = Key65.substr(0, 64);
  EXPECT_NE(HMACSHA1Hex("challenge", Key64), HMACSHA1Hex("challenge", SHA1OfString(Key64)));
}

TEST(HMACSHA1, NullPointerWithLengthIsRefused)
{
  uint8_t Raw[SHA1HashSize];
  EXPECT_THROW(HMACSHA1(nullptr, 3, "k", 1, Raw), std::invalid_argument);
  EXPECT_THROW(HMACSHA1("m", 1, nullptr, 3, Raw), std::invalid_argument);
  // Null is accepted when the length is 0 and gives the digest of an empty message under an empty
  // key.
  HMACSHA1(nullptr, 0, nullptr, 0, Raw);
  EXPECT_EQ(StringToHex(std::string(reinterpret_cast<char*>(Raw), SHA1HashSize)),
            "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

} // namespace corvalin
