/*
 * Tests tokens made by encoding random bytes as URL-safe Base64, with the byte source either
 * passed in or the default one.
 */
#include "foundation/randomtoken.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace corvalin
{

TEST(RandomToken, URLSafeBase64OfTheDrawnBytes)
{
  const std::string Token = RandomToken(
      [](uint8_t* Buffer, size_t Length)
      {
        for (size_t I = 0; I < Length; ++I)
          Buffer[I] = static_cast<uint8_t>(I);
      });
  // The bytes 0 to 17 are 144 bits, or 24 characters of 6 bits, so no padding is needed.
  EXPECT_EQ(Token, "AAECAwQFBgcICQoLDA0ODxAR");
  const std::string High =
      RandomToken([](uint8_t* Buffer, size_t Length) { std::fill_n(Buffer, Length, 0xFB); });
  // Three bytes 0xFB split into 62, 63, 47, 59, which covers "-" and "_".
  EXPECT_EQ(High, "-_v7-_v7-_v7-_v7-_v7-_v7");
}

TEST(RandomToken, SystemTokensAreDistinctAndURLSafe)
{
  std::set<std::string> Seen;
  for (int I = 0; I < 1000; ++I)
  {
    const std::string Token = RandomToken();
    ASSERT_EQ(Token.size(), 24u);
    ASSERT_EQ(Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << Token;
    Seen.insert(Token);
  }
  EXPECT_EQ(Seen.size(), 1000u);
}

TEST(RandomToken, FailingSourceGivesNoToken)
{
  // The source's exception must reach the caller.
  EXPECT_THROW(RandomToken([](uint8_t*, size_t) { throw std::runtime_error("no entropy"); }),
               std::runtime_error);
}

} // namespace corvalin
