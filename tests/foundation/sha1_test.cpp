/*
 * Checks the SHA-1 code both in one call, through SHA1OfString, and through a context that is fed
 * with SHA1Input and closed with SHA1Result. The context carries a bit count and an error state:
 * once Corrupted is set, further input and results return that error until SHA1Reset. The
 * remaining tests cover repeated results, missing data, length overflow and moved contexts.
 */
#include "foundation/sha1.h"

#include "foundation/hextext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace corvalin
{

namespace
{

struct TVector
{
  std::string Message;
  const char* Digest;
};

// FIPS 180 examples and the RFC 3174 test cases.
const TVector Vectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {[]
     {
       // 80 times 8 characters make 640 bytes, exactly ten 64-byte blocks, so the padding needs a
       // block of its own.
       std::string Text;
       for (int I = 0; I < 80; ++I)
         Text += "01234567";
       return Text;
     }(),
     "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
};

// Feeds Message in chunks of Piece bytes, the last one cut to what is left. An empty message makes
// no SHA1Input call, so its digest comes from an untouched context.
std::string ContextDigest(const std::string& Message, size_t Piece)
{
  TSHA1Context Context;
  for (size_t At = 0; At < Message.size(); At += Piece)
    EXPECT_EQ(SHA1Input(Context, Message.data() + At, std::min(Piece, Message.size() - At)), shaSuccess);
  uint8_t Digest[SHA1HashSize];
  EXPECT_EQ(SHA1Result(Context, Digest), shaSuccess);
  return StringToHex(std::string(reinterpret_cast<char*>(Digest), SHA1HashSize));
}

} // namespace

TEST(SHA1, KnownAnswersOneShot)
{
  for (const auto& Vector : Vectors)
  {
    const std::string Raw = SHA1OfString(Vector.Message);
    EXPECT_EQ(Raw.size(), SHA1HashSize);
    EXPECT_EQ(StringToHex(Raw), Vector.Digest);
  }
}

TEST(SHA1, KnownAnswersFedInPiecesAcrossBlockBoundaries)
{
  for (const auto& Vector : Vectors)
    for (size_t Piece : {1, 3, 55, 56, 63, 64, 65, 1000})
    {
      // The million-byte message would take 1,000,000 calls at size 1 and 333,334 at size 3.
      if (Piece < 55 && Vector.Message.size() > 100000)
        continue;
      EXPECT_EQ(ContextDigest(Vector.Message, Piece), Vector.Digest) << Piece;
    }
}

TEST(SHA1, ResultIsRepeatableAndInputAfterItIsAStateError)
{
  TSHA1Context Context;
  ASSERT_EQ(SHA1Input(Context, "abc", 3), shaSuccess);
  uint8_t First[SHA1HashSize], Second[SHA1HashSize];
  ASSERT_EQ(SHA1Result(Context, First), shaSuccess);
  EXPECT_TRUE(Context.Computed);
  // The first result clears the length, so the second must come from the finished state and not
  // from padding the message again.
  EXPECT_EQ(Context.LengthLow, 0u);
  ASSERT_EQ(SHA1Result(Context, Second), shaSuccess);
  EXPECT_EQ(std::memcmp(First, Second, SHA1HashSize), 0);
  EXPECT_EQ(StringToHex(std::string(reinterpret_cast<char*>(First), SHA1HashSize)),
            "a9993e364706816aba3e25717850c26c9cd0d89d");

  EXPECT_EQ(SHA1Input(Context, "x", 0), shaSuccess) << "no bytes: nothing is looked at";
  EXPECT_EQ(SHA1Input(Context, "d", 1), shaStateError);
  EXPECT_EQ(Context.Corrupted, shaStateError);
  uint8_t Untouched[SHA1HashSize];
  // The fill pattern shows that a refused result writes nothing to the caller's buffer.
  std::memset(Untouched, 0xA5, sizeof Untouched);
  EXPECT_EQ(SHA1Result(Context, Untouched), shaStateError);
  EXPECT_TRUE(std::all_of(Untouched, Untouched + SHA1HashSize, [](uint8_t B) { return B == 0xA5; }));

  EXPECT_EQ(SHA1Reset(Context), shaSuccess);
  EXPECT_EQ(SHA1Input(Context, "abc", 3), shaSuccess);
  ASSERT_EQ(SHA1Result(Context, Second), shaSuccess);
  EXPECT_EQ(std::memcmp(First, Second, SHA1HashSize), 0);
}

TEST(SHA1, MissingDataIsRefusedWithoutSpoilingTheContext)
{
  TSHA1Context Context;
  EXPECT_EQ(SHA1Input(Context, nullptr, 5), shaNull);
  // A null pointer with a length is reported to the caller but not recorded, so the same context
  // can still hash "abc" below.
  EXPECT_EQ(Context.Corrupted, shaSuccess);
  EXPECT_EQ(SHA1Input(Context, nullptr, 0), shaSuccess);
  EXPECT_EQ(SHA1Input(Context, "abc", 3), shaSuccess);
  uint8_t Digest[SHA1HashSize];
  ASSERT_EQ(SHA1Result(Context, Digest), shaSuccess);
  EXPECT_EQ(StringToHex(std::string(reinterpret_cast<char*>(Digest), SHA1HashSize)),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SHA1, BitLengthCarriesIntoHighHalfAndOverflowStopsTheContext)
{
  TSHA1Context Context;
  // One byte adds 8 bits: 0xFFFFFFF8 + 8 wraps to 0 and carries 1 into LengthHigh.
  Context.LengthLow = 0xFFFFFFF8u;
  EXPECT_EQ(SHA1Input(Context, "a", 1), shaSuccess);
  EXPECT_EQ(Context.LengthLow, 0u);
  EXPECT_EQ(Context.LengthHigh, 1u);

  Context.LengthHigh = 0xFFFFFFFFu;
  // The first byte brings the count to 2^64 - 8; the second would need 2^64, and that error then
  // stays in the context.
  Context.LengthLow = 0xFFFFFFF0u;
  EXPECT_EQ(SHA1Input(Context, "a", 1), shaSuccess) << "exactly 2^64 - 8 bits still fit";
  EXPECT_EQ(SHA1Input(Context, "a", 1), shaNull);
  EXPECT_EQ(Context.Corrupted, shaNull);
  EXPECT_EQ(SHA1Input(Context, "a", 1), shaNull);
  uint8_t Digest[SHA1HashSize];
  EXPECT_EQ(SHA1Result(Context, Digest), shaNull);

  TSHA1Context Huge;
  // The length has to be refused before the data is read, as only one byte is really there.
  EXPECT_EQ(SHA1Input(Huge, "a", SIZE_MAX), shaNull) << "a length whose bit count cannot be held";
}

TEST(SHA1, MovedContextCarriesOnAndTheOldOneRefusesInput)
{
  TSHA1Context Context;
  ASSERT_EQ(SHA1Input(Context, "ab", 2), shaSuccess);
  TSHA1Context Moved = std::move(Context);
  ASSERT_EQ(SHA1Input(Moved, "c", 1), shaSuccess);
  uint8_t Digest[SHA1HashSize];
  ASSERT_EQ(SHA1Result(Moved, Digest), shaSuccess);
  EXPECT_EQ(StringToHex(std::string(reinterpret_cast<char*>(Digest), SHA1HashSize)),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Using the moved-from context is intended: it reports shaNull rather than continuing the
  // message that now belongs to Moved.
  EXPECT_EQ(SHA1Input(Context, "c", 1), shaNull);
  EXPECT_EQ(SHA1Result(Context, Digest), shaNull);
  EXPECT_EQ(SHA1Reset(Context), shaSuccess) << "a reset makes it usable again";
}

TEST(SHA1, HexOfRawDigestIsTheStandardText)
{
  EXPECT_EQ(StringToHex(SHA1OfString("The quick brown fox jumps over the lazy dog")),
            "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
  // The explicit length keeps the leading NUL byte; small values must keep their zero digit, and
  // letters are lower case.
  EXPECT_EQ(StringToHex(std::string("\x00\x0F\xA0\xFF", 4)), "000fa0ff");
  EXPECT_EQ(StringToHex(""), "");
}

} // namespace corvalin
