/*
 * Pins the byte layout, the error codes and the product checks of encrypted backup blobs. Inner,
 * Seal and Frame rebuild the format by hand: Inner puts a header before the text, Seal encrypts
 * that record and turns it into Base64, and Frame adds the outer header with length and checksum.
 * The tests compare the encoder with that chain, then damage one layer at a time and check which
 * code the decoder returns. Later tests cover the string and stream functions and the pass phrase
 * of user backups.
 */
#include "config/backupblob.h"
#include "config/rc4.h"
#include "foundation/base64.h"
#include "foundation/sha1.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

const std::string OwnCode = "01-10020";

// Writes the lowest byte first, whatever the byte order of the host: LE(0x0100, 2) gives the bytes
// 00 01.
std::string LE(uint32_t Value, int Bytes)
{
  std::string Out;
  for (int I = 0; I < Bytes; ++I)
    Out += static_cast<char>((Value >> (8 * I)) & 0xFF);
  return Out;
}

// The outer frame written from the format's table, independent of the encoder.
std::string Frame(const std::string& Payload, uint16_t Version = 0x0100)
{
  uint32_t Sum = 0x12345678;
  // Each byte is weighted by its position, so swapping two bytes can change the sum; the weight is
  // 0 again at position 65536. For the payload "AB" the terms are 1 * 65 and 2 * 66, and
  // 0x12345678 ^ 0x41 ^ 0x84 gives 0x123456BD.
  for (size_t I = 0; I < Payload.size(); ++I)
    Sum ^= static_cast<uint32_t>((I + 1) % 65536) * static_cast<uint8_t>(Payload[I]);
  // Magic, version, length and checksum take 4 + 2 + 4 + 4 = 14 bytes, the offset at which the
  // tests below find the payload.
  return std::string("\x7A\x84\x4C\x6B", 4) + LE(Version, 2) + LE(static_cast<uint32_t>(Payload.size()), 4) +
         LE(Sum, 4) + Payload;
}

std::string Inner(const std::string& Text, const std::string& Id, uint16_t Version = 0x0100)
{
  // The length byte below takes the size of Id before padding, so Id must have at most eight
  // characters here; "objdmp" gives length 6 and two blanks. The header before the text is 4 + 2 +
  // 4 + 1 + 8 = 19 bytes.
  std::string Field = Id;
  Field.resize(8, ' ');
  return std::string("\x7A\x84\x4C\x6B", 4) + LE(Version, 2) + LE(static_cast<uint32_t>(Text.size()), 4) +
         static_cast<char>(Id.size()) + Field + Text;
}

// The key is the SHA-1 of the password. RC4 advances its state with the bytes it handles, so a
// record needs a fresh cipher that starts at the beginning of the key stream.
std::string Seal(const std::string& Record, const std::string& Password)
{
  TRC4 Cipher(SHA1OfString(Password));
  return Base64EncodeStr(Cipher.Crypt(Record));
}

int32_t Decrypt(const std::string& Blob, const std::string& Password, const std::string& Expected,
                std::string& Text)
{
  return DecryptBackupBlob(Blob, Password, Expected, Text, OwnCode);
}

TEST(BackupBlob, EncoderMatchesTheHandBuiltLayout)
{
  const std::string Text = "<CONFIG>\xC3\xA4</CONFIG>";
  const std::string Blob = Frame(Seal(Inner(Text, OwnCode), "pw"));
  EXPECT_EQ(EncryptBackupBlob(Text, "pw", OwnCode), Blob);
  // The expected value contains the text too, so the function returns the whole inner record and
  // not just its header.
  EXPECT_EQ(BuildBackupHeader(Text, OwnCode), Inner(Text, OwnCode));
  std::string Out;
  EXPECT_EQ(Decrypt(Blob, "pw", OwnCode, Out), bbOK);
  EXPECT_EQ(Out, Text);
}

// A blob computed by a separate implementation of the format (RC4 and SHA-1
// written independently): a short identifier padded with blanks, a UTF-8 text.
TEST(BackupBlob, KnownAnswerBlob)
{
  const std::string Text = "Ab\xC3\xA4";
  // The explicit 14 keeps the zero bytes, which would otherwise end the literal early. The length
  // field holds 0x20 = 32: 19 header bytes and 4 text bytes make 23, which Base64 turns into 32
  // characters.
  const std::string Expected = std::string("\x7A\x84\x4C\x6B\x00\x01\x20\x00\x00\x00\x3C\x5F\x34\x12", 14) +
                               "GHWvToQW5p+RfqMRkt5INLpysvMmdq0=";
  EXPECT_EQ(EncryptBackupBlob(Text, "secret", "objdmp"), Expected);
  std::string Out;
  EXPECT_EQ(DecryptBackupBlob(Expected, "secret", "objdmp", Out, OwnCode), bbOK);
  EXPECT_EQ(Out, Text);
}

TEST(BackupBlob, DefectsMapToTheirCodes)
{
  const std::string Good = EncryptBackupBlob("some configuration text", "pw", OwnCode);
  std::string ChangedPayload = Good;
  // Byte 20 is the seventh payload character. Another Base64 letter in its place keeps length and
  // alphabet valid, so the checksum has to catch the change.
  ChangedPayload[20] = ChangedPayload[20] == 'A' ? 'B' : 'A';
  std::string WrongMagic = Good;
  WrongMagic[0] = 0;
  const std::string Payload = Good.substr(14);
  struct TCase
  {
    const char* Name;
    std::string Blob;
    std::string Password;
    int32_t Code;
  };
  // 0xFFFFFFF2 is -14 as a signed number, so added to the 14 header bytes it would give 0. A
  // length mismatch inside shares its code with a wrong password. Version 0x00FF is refused in the
  // outer header but accepted in the inner one.
  const std::vector<TCase> Cases = {
      {"exactly 14 bytes", Good.substr(0, 14), "pw", bbInvalidFormat},
      {"empty", "", "pw", bbInvalidFormat},
      {"wrong outer magic", WrongMagic, "pw", bbInvalidFormat},
      {"one byte cut off", Good.substr(0, Good.size() - 1), "pw", bbBadLength},
      {"one byte added", Good + "A", "pw", bbBadLength},
      {"outer version below", Frame(Payload, 0x00FF), "pw", bbInvalidFormat},
      {"outer version above", Frame(Payload, 0x0101), "pw", bbUnknownFormat},
      {"changed payload byte", ChangedPayload, "pw", bbBadChecksum},
      {"other password", Good, "other", bbBadPassword},
      {"payload not Base64", Frame("not*base64"), "pw", bbInvalidFormat},
      {"negative length field", Good.substr(0, 6) + LE(0xFFFFFFF2u, 4) + Good.substr(10), "pw", bbBadLength},
      {"inner record too short", Frame(Seal("short", "pw")), "pw", bbInvalidFormat},
      {"inner length mismatch", Frame(Seal(Inner("abc", OwnCode) + "x", "pw")), "pw", bbBadPassword},
      {"inner version above", Frame(Seal(Inner("abc", OwnCode, 0x0101), "pw")), "pw", bbNewerVersion},
      {"inner version below", Frame(Seal(Inner("abc", OwnCode, 0x00FF), "pw")), "pw", bbOK},
      {"foreign identifier", EncryptBackupBlob("abc", "pw", "qoscnf01"), "pw", bbOtherProduct},
  };
  for (const TCase& C : Cases)
  {
    // Old content in the output shows that a failed decode clears it.
    std::string Text = "stale";
    EXPECT_EQ(Decrypt(C.Blob, C.Password, OwnCode, Text), C.Code) << C.Name;
    if (C.Code != bbOK)
    {
      EXPECT_EQ(Text, "") << C.Name;
    }
  }
}

TEST(BackupBlob, ProductCodesDecideForeignIdentifiers)
{
  struct TCase
  {
    std::string Written;
    std::string Own;
    int32_t Code;
  };
  // 01-10010 and 01-10020 share a family; 01-10070 belongs to another one;
  // custom firmware projects ("7x") only accept their own code.
  const std::vector<TCase> Cases = {
      {"01-10010", "01-10020", bbOK},           {"01-10070", "01-10020", bbOtherProduct},
      {"71-10020", "01-10020", bbOtherProduct}, {"61-10020", "01-10020", bbOK},
      {"61-10020", "62-10020", bbOtherProduct},
  };
  for (const TCase& C : Cases)
  {
    std::string Text;
    // C.Own is both the expected identifier and the own code, so a blob written under another code
    // can pass by the product-code comparison alone. The last two rows share the digits 10020 and
    // differ in the prefix: 61 is accepted on 01 but refused on 62.
    EXPECT_EQ(DecryptBackupBlob(EncryptBackupBlob("x", "pw", C.Written), "pw", C.Own, Text, C.Own), C.Code)
        << C.Written << " on " << C.Own;
  }
}

TEST(BackupBlob, LongIdentifierIsCutToEight)
{
  // The encoder stores the first eight characters and the length 8, so Inner is given the
  // identifier already cut.
  const std::string Blob = EncryptBackupBlob("x", "pw", "01-10020-LONG");
  EXPECT_EQ(Blob, Frame(Seal(Inner("x", "01-10020"), "pw")));
  std::string Text;
  // The full identifier differs from the stored one; only the product-code
  // test lets the blob through.
  EXPECT_EQ(DecryptBackupBlob(Blob, "pw", "01-10020-LONG", Text, "01-10020"), bbOK);
  // Stored as "objdmp01", the identifier no longer equals its full form and does not pass as a
  // product code either, so even the name it was written under cannot read it back.
  EXPECT_EQ(DecryptBackupBlob(EncryptBackupBlob("x", "pw", "objdmp01-x"), "pw", "objdmp01-x", Text, OwnCode),
            bbOtherProduct);
}

TEST(BackupBlob, ChecksumWeightWrapsAt65536)
{
  // Zero bytes add nothing to the sum, which leaves the two bytes set below as its only inputs.
  std::string Payload(65537, '\0');
  Payload[65535] = '\xFF'; // position 65536: weight 0
  EXPECT_EQ(BackupChecksum(Payload), 0x12345678u);
  Payload[65536] = '\x05'; // position 65537: weight 1
  EXPECT_EQ(BackupChecksum(Payload), 0x12345678u ^ 5u);
}

TEST(BackupBlob, EmptyPasswordMeansPlainUTF8)
{
  const std::string Text = "<CONFIG>\xC3\xA4</CONFIG>";
  EXPECT_EQ(EncodeBackupString(Text, "", OwnCode), Text);
  std::string Out;
  EXPECT_EQ(DecodeBackupString("plain text", "", OwnCode, Out), bbOK);
  EXPECT_EQ(Out, "plain text");
  // An older file in a single-byte code page keeps every character.
  EXPECT_EQ(DecodeBackupString("R\xFC"
                               "ckseite \xB0",
                               "", OwnCode, Out),
            bbOK);
  EXPECT_EQ(Out, "R\xC3\xBC"
                 "ckseite \xC2\xB0");
}

TEST(BackupBlob, StreamsRoundTripFromTheirPosition)
{
  std::stringstream Stream;
  Stream << "HEAD";
  EncodeBackupStream("line one\nline two", "pw", OwnCode, Stream);
  // Skips the four bytes of HEAD. The decoder starts at the read position and would otherwise take
  // them for the start of the blob.
  Stream.seekg(4);
  std::string Out;
  EXPECT_EQ(DecodeBackupStream(Stream, "pw", OwnCode, Out), bbOK);
  EXPECT_EQ(Out, "line one\nline two");
}

TEST(BackupBlob, UserBackupsAreKeyedByTheFixedPrefixAndTheUsersPassword)
{
  EXPECT_EQ(BackupPassPhrasePrefix.size(), 35u);
  EXPECT_EQ(BackupPassPhrase(""), "q8u2Wb19086v0jhku250ohe155tu811ekql");
  EXPECT_EQ(BackupPassPhrase("secret"), "q8u2Wb19086v0jhku250ohe155tu811ekqlsecret");
  // The prefix keeps the pass phrase from being empty even without a user password, so this backup
  // is encrypted and not written as plain text.
  const std::string Blob =
      EncodeBackupString("<TUNNEL/>", BackupPassPhrase(""), ObjectBackupContentId("TUNNEL"));
  std::string Out;
  EXPECT_EQ(Decrypt(Blob, "q8u2Wb19086v0jhku250ohe155tu811ekql", "930F59D1", Out), bbOK);
  EXPECT_EQ(Out, "<TUNNEL/>");
  EXPECT_EQ(Decrypt(Blob, BackupPassPhrase("secret"), "930F59D1", Out), bbBadPassword);
  // An object's backup is for objects of its kind only.
  EXPECT_EQ(Decrypt(Blob, BackupPassPhrase(""), ObjectBackupContentId("USERS"), Out), bbOtherProduct);
  EXPECT_EQ(ObjectBackupContentId("USERS"), "B457638C");
}

TEST(BackupBlob, ResultTexts)
{
  EXPECT_EQ(BackupResultText(bbBadChecksum),
            "Decryption error: Backup file has bad checksum, file corrupted?");
  EXPECT_EQ(BackupResultText(bbOK), "");
}

} // namespace
} // namespace corvalin
