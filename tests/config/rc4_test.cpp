/*
 * Checks the RC4 stream cipher and the SHA-1 digest against known results. A cipher object is set
 * up from a key and then holds a running state that each Crypt call moves on, so the tests compare
 * the raw keystream, whole texts and a text given in pieces. Encrypting and decrypting are the
 * same operation started from the same key.
 */
#include "config/rc4.h"
#include "foundation/sha1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

std::string Hex(const std::string& Bytes)
{
  static const char Digits[] = "0123456789abcdef";
  std::string Out;
  // Reading the bytes as unsigned keeps the index within 0 to 15; a negative char would shift to a
  // negative one.
  for (unsigned char C : Bytes)
  {
    Out += Digits[C >> 4];
    Out += Digits[C & 15];
  }
  return Out;
}

std::string Keystream(const std::string& Key, size_t Skip, size_t Length)
{
  TRC4 Cipher(Key);
  // Each byte is XORed with the keystream, so zeros bring out the keystream itself. The skipped
  // bytes still pass through the cipher to reach the offset.
  std::string Zero(Skip + Length, '\0');
  return Cipher.Crypt(Zero).substr(Skip);
}

// Test vectors of RFC 6229 (40- and 128-bit keys, keystream offsets 0 and 16)
// and the customary text examples.
TEST(TRC4, KeystreamVectors)
{
  const std::string Key40("\x01\x02\x03\x04\x05", 5);
  EXPECT_EQ(Hex(Keystream(Key40, 0, 16)), "b2396305f03dc027ccc3524a0a1118a8");
  EXPECT_EQ(Hex(Keystream(Key40, 16, 16)), "6982944f18fc82d589c403a47a0d0919");
  std::string Key128;
  for (int I = 1; I <= 16; ++I)
    Key128 += static_cast<char>(I);
  EXPECT_EQ(Hex(Keystream(Key128, 0, 16)), "9ac7cc9a609d1ef7b2932899cde41b97");
}

TEST(TRC4, TextVectorsAndSymmetry)
{
  struct TCase
  {
    const char* Key;
    const char* Plain;
    const char* Cipher;
  };
  const std::vector<TCase> Cases = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const TCase& C : Cases)
  {
    TRC4 Encrypt(C.Key);
    const std::string Cipher = Encrypt.Crypt(C.Plain);
    EXPECT_EQ(Hex(Cipher), C.Cipher) << C.Key;
    // Encrypt has already moved on, so decrypting needs a fresh object.
    TRC4 Decrypt(C.Key);
    EXPECT_EQ(Decrypt.Crypt(Cipher), C.Plain);
  }
}

TEST(TRC4, StreamContinuesAcrossCalls)
{
  TRC4 Whole("Secret");
  const std::string All = Whole.Crypt(std::string("Attack at dawn"));
  TRC4 Pieces("Secret");
  // Kept in its own statement because the operands of + may be evaluated in either order.
  const std::string First = Pieces.Crypt(std::string("Attack"));
  EXPECT_EQ(First + Pieces.Crypt(std::string(" at dawn")), All);
}

// The blob cipher is keyed by SHA-1 of the password: the standard digests.
TEST(TRC4, SHA1DigestsOfTheKey)
{
  EXPECT_EQ(Hex(SHA1OfString("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(SHA1OfString("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

} // namespace
} // namespace corvalin
