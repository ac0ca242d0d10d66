/*
 * Tests salted password hashes kept as text with the scheme, iteration count, salt and digest
 * separated by dollar signs. Hashes are made with the current iteration count but verified with
 * the count they carry. That count is global state, so the fixture sets it before each test and
 * restores it afterwards.
 */
#include "config/passwordhash.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin
{
namespace
{

// Uses 16 iterations to keep the tests fast; the destructor restores the default even when a test
// has changed the count itself.
class PasswordHash : public ::testing::Test
{
protected:
  PasswordHash() { SetPasswordHashIterations(16); }
  ~PasswordHash() override { SetPasswordHashIterations(DefaultPasswordHashIterations); }
};

TEST_F(PasswordHash, StandardVectors)
{
  // RFC 7914, section 11 (the first 32 bytes of PBKDF2-HMAC-SHA256).
  EXPECT_EQ(HashPasswordWithSalt("passwd", "salt", 1),
            "$pbkdf2-sha256$1$c2FsdA==$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw=");
  EXPECT_EQ(HashPasswordWithSalt("Password", "NaCl", 80000),
            "$pbkdf2-sha256$80000$TmFDbA==$TdzY9guYviGDDO5e8icB+WQaRBjQTAQUrv8Ih2s0q1Y=");
}

TEST_F(PasswordHash, VerifiesOnlyTheRightPassword)
{
  std::string Stored = HashPassword("Secret#1");
  EXPECT_TRUE(IsPasswordHash(Stored));
  EXPECT_EQ(Stored.rfind("$pbkdf2-sha256$16$", 0), 0u);
  EXPECT_TRUE(VerifyPassword("Secret#1", Stored));
  // Differs from the right password only in the case of the first letter.
  EXPECT_FALSE(VerifyPassword("secret#1", Stored));
  EXPECT_FALSE(VerifyPassword("", Stored));
  EXPECT_FALSE(VerifyPassword("Secret#1", "Secret#1")) << "a plain text is no hash";
  EXPECT_FALSE(VerifyPassword("", ""));
}

TEST_F(PasswordHash, EachHashHasItsOwnSalt)
{
  EXPECT_NE(HashPassword("same"), HashPassword("same"));
  int Calls = 0;
  // Replaces the random salt with the bytes 0, 1, 2 and so on, which makes two hashes of one
  // password equal.
  auto Fill = [&](uint8_t* Buffer, size_t Length)
  {
    ++Calls;
    for (size_t I = 0; I < Length; ++I)
      Buffer[I] = static_cast<uint8_t>(I);
  };
  std::string A = HashPassword("same", Fill);
  EXPECT_EQ(A, HashPassword("same", Fill));
  EXPECT_EQ(Calls, 2);
  EXPECT_TRUE(VerifyPassword("same", A));
}

TEST_F(PasswordHash, OldHashesKeepTheirCost)
{
  std::string Old = HashPassword("pw");
  SetPasswordHashIterations(32);
  // Old was made with 16 iterations and still verifies, though new hashes now use 32.
  EXPECT_TRUE(VerifyPassword("pw", Old));
  EXPECT_EQ(HashPassword("pw").rfind("$pbkdf2-sha256$32$", 0), 0u);
  // A count of 0 is raised to 1.
  SetPasswordHashIterations(0);
  EXPECT_EQ(GetPasswordHashIterations(), 1);
}

TEST_F(PasswordHash, MalformedHashesAreRefused)
{
  const std::string Hash = "VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw=";
  const char* Bad[] = {
      "",
      "$pbkdf2-sha1$1$c2FsdA==$",
      "$pbkdf2-sha256$0$c2FsdA==$",
      "$pbkdf2-sha256$$c2FsdA==$",
      "$pbkdf2-sha256$x1$c2FsdA==$",
      "$pbkdf2-sha256$5000001$c2FsdA==$",
      "$pbkdf2-sha256$1$$",
      "$pbkdf2-sha256$1$c2FsdA==",
      "$pbkdf2-sha256$1$c2FsdA==$c2FsdA==",
      "$pbkdf2-sha256$1$!!!$",
  };
  for (const char* Prefix : Bad)
  {
    // Prefixes longer than 20 characters get a valid digest appended, so the fault lies in the
    // prefix. The empty text and the 18-character one with an empty salt stay as they are.
    std::string Text = std::string(Prefix) + (std::string(Prefix).size() > 20 ? Hash : "");
    EXPECT_FALSE(IsPasswordHash(Text)) << Text;
    EXPECT_FALSE(VerifyPassword("passwd", Text)) << Text;
  }
  // The same digest is accepted behind a well-formed prefix.
  EXPECT_TRUE(IsPasswordHash("$pbkdf2-sha256$1$c2FsdA==$" + Hash));
}

} // namespace
} // namespace corvalin
