/*
 * Packs a configuration text into an encrypted blob and unpacks it again. Going out, the text gets
 * an inner record with its label, the record is encrypted with RC4 and encoded as Base64, and an
 * outer header with length and checksum goes in front. Coming back, the outer header is checked
 * first, then the decrypted record, and the first check that fails decides the result code. The
 * string and stream calls sit on top: they take care of UTF-8 and skip the container when the
 * password is empty.
 */
#include "config/backupblob.h"

#include "config/configtypes.h"
#include "config/deviceidentity.h"
#include "config/productcodes.h"
#include "config/rc4.h"
#include "foundation/base64.h"
#include "foundation/sha1.h"
#include "foundation/stringhashes.h"
#include "foundation/utf8.h"

#include <cstdio>
#include <iterator>

namespace corvalin
{

namespace
{

void PutLE(std::string& Out, uint32_t Value, int Bytes)
{
  for (int I = 0; I < Bytes; ++I)
    Out.push_back(static_cast<char>((Value >> (8 * I)) & 0xFF));
}

// The caller makes sure that Offset + Bytes lies inside In. The highest byte is taken first: the
// bytes 00 01 give 0x01, then 0x0100.
uint32_t GetLE(const std::string& In, size_t Offset, int Bytes)
{
  uint32_t Value = 0;
  for (int I = Bytes - 1; I >= 0; --I)
    Value = (Value << 8) | static_cast<uint8_t>(In[Offset + I]);
  return Value;
}

// Bytes that are no UTF-8 come from a file written in a single-byte code
// page (older plain configurations); read as Latin-1 every byte keeps its
// character, where a replacement character would lose it for good once the
// converted file replaces the old one.
std::string BytesAsText(const std::string& Bytes)
{
  if (IsValidUTF8(Bytes))
    return Bytes;
  std::string Text;
  Text.reserve(Bytes.size() * 2);
  for (unsigned char C : Bytes)
    if (C < 0x80)
      Text.push_back(static_cast<char>(C));
    else
    {
      // 0xE9 becomes 0xC3 0xA9: the top two bits go into the first byte, the low six into the
      // second.
      Text.push_back(static_cast<char>(0xC0 | (C >> 6)));
      Text.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    }
  return Text;
}

std::string RC4WithPassword(const std::string& Data, const std::string& Password)
{
  // RC4 is its own inverse, so this one function encrypts and decrypts. Each call needs a new
  // cipher, because the key stream has to start from its beginning. A wrong password gives noise,
  // not an error.
  TRC4 Cipher(SHA1OfString(Password));
  return Cipher.Crypt(Data);
}

} // namespace

std::string BackupPassPhrase(std::string_view UserPassword)
{
  std::string PassPhrase(BackupPassPhrasePrefix);
  return PassPhrase.append(UserPassword);
}

std::string ObjectBackupContentId(std::string_view Kind)
{
  // Room for eight digits and the closing zero.
  char Text[9];
  std::snprintf(Text, sizeof Text, "%08X",
                static_cast<unsigned>(SuperFastHash(Kind.data(), static_cast<int32_t>(Kind.size()))));
  return Text;
}

std::string BackupResultText(int32_t Code)
{
  switch (Code)
  {
  case bbInvalidFormat:
    return "Decryption error: Invalid file format";
  case bbBadLength:
    return "Decryption error: Invalid file length, file truncated?";
  case bbUnknownFormat:
    return "Decryption error: Backup uses unknown file format, update router firmware first";
  case bbBadChecksum:
    return "Decryption error: Backup file has bad checksum, file corrupted?";
  case bbBadPassword:
    return "Decryption error: Bad password given, unable to decrypt backup";
  case bbNewerVersion:
    return "Decryption error: Backup contains configuration created with a newer firmware version, "
           "update router firmware first.";
  case bbOtherProduct:
    return "Decryption error: Backup contains configuration created for a different router product.";
  default:
    return {};
  }
}

uint32_t BackupChecksum(const std::string& Payload)
{
  uint32_t C = 0x12345678;
  // The weight makes the order of the bytes count: "AB" gives 0x12345678 ^ 0x41 ^ 0x84 =
  // 0x123456BD, while "BA" gives 0x123456B8.
  for (size_t I = 0; I < Payload.size(); ++I)
    C ^= static_cast<uint32_t>((I + 1) % 65536) * static_cast<uint8_t>(Payload[I]);
  return C;
}

std::string BuildBackupHeader(const std::string& Text, const std::string& ContentId)
{
  const std::string Id = ContentId.substr(0, BackupContentIdSize);
  std::string Record;
  Record.reserve(BackupInnerHeaderSize + Text.size());
  PutLE(Record, BackupBlobMagic, 4);
  PutLE(Record, BackupBlobVersion, 2);
  PutLE(Record, static_cast<uint32_t>(Text.size()), 4);
  // The length byte lets the reader drop the padding again: "ABC" is stored as 3, the three
  // letters and five blanks. It sits at offset 10, the identifier at 11 and the text at 19; the
  // decoder relies on these places.
  Record.push_back(static_cast<char>(Id.size()));
  Record += Id;
  Record.append(BackupContentIdSize - Id.size(), ' ');
  Record += Text;
  return Record;
}

std::string EncryptBackupBlob(const std::string& Text, const std::string& Password,
                              const std::string& ContentId)
{
  const std::string Payload = Base64EncodeStr(RC4WithPassword(BuildBackupHeader(Text, ContentId), Password));
  std::string Blob;
  Blob.reserve(BackupOuterHeaderSize + Payload.size());
  PutLE(Blob, BackupBlobMagic, 4);
  PutLE(Blob, BackupBlobVersion, 2);
  // Length and checksum cover the Base64 form, so a reader can check them without the password.
  PutLE(Blob, static_cast<uint32_t>(Payload.size()), 4);
  PutLE(Blob, BackupChecksum(Payload), 4);
  return Blob + Payload;
}

int32_t DecryptBackupBlob(const std::string& Blob, const std::string& Password, const std::string& ExpectedId,
                          std::string& Text, const std::string& OwnProductCode)
{
  Text.clear();
  if (Blob.size() <= BackupOuterHeaderSize || GetLE(Blob, 0, 4) != BackupBlobMagic)
    return bbInvalidFormat;
  // The field is read as signed and added in 64 bits, so a huge value cannot wrap into a match. A
  // blob of 40 bytes needs 26 here.
  const int64_t Length = static_cast<int32_t>(GetLE(Blob, 6, 4));
  if (Length + static_cast<int64_t>(BackupOuterHeaderSize) != static_cast<int64_t>(Blob.size()))
    return bbBadLength;
  const uint32_t Version = GetLE(Blob, 4, 2);
  if (Version < BackupBlobVersion)
    return bbInvalidFormat;
  if (Version > BackupBlobVersion)
    return bbUnknownFormat;
  const std::string Payload = Blob.substr(BackupOuterHeaderSize);
  // Checked before decryption, so that damage is not mistaken for a wrong password.
  if (BackupChecksum(Payload) != GetLE(Blob, 10, 4))
    return bbBadChecksum;
  const std::string Inner = RC4WithPassword(Base64DecodeStr(Payload), Password);
  if (Inner.size() < BackupInnerHeaderSize)
    return bbInvalidFormat;
  const int64_t TextLength = static_cast<int32_t>(GetLE(Inner, 6, 4));
  // The magic number and the length serve as the password test: a wrong key leaves noise that is
  // very unlikely to match both.
  if (GetLE(Inner, 0, 4) != BackupBlobMagic ||
      TextLength != static_cast<int64_t>(Inner.size() - BackupInnerHeaderSize))
    return bbBadPassword;
  // A damaged length byte cannot reach past the field.
  const size_t IdLength = std::min<size_t>(static_cast<uint8_t>(Inner[10]), BackupContentIdSize);
  const std::string Id = Inner.substr(11, IdLength);
  if (Id != ExpectedId && (OwnProductCode.empty() || !AreProductCodesCompatible(Id, OwnProductCode)))
    return bbOtherProduct;
  // An older inner version passes here; only a newer one is refused.
  if (GetLE(Inner, 4, 2) > BackupBlobVersion)
    return bbNewerVersion;
  Text = Inner.substr(BackupInnerHeaderSize);
  return bbOK;
}

int32_t DecryptBackupBlob(const std::string& Blob, const std::string& Password, const std::string& ExpectedId,
                          std::string& Text)
{
  return DecryptBackupBlob(Blob, Password, ExpectedId, Text, DeviceIdentity().ProductCode);
}

std::string EncodeBackupString(const std::string& Text, const std::string& Password,
                               const std::string& ContentId)
{
  const std::string UTF8 = AnsiToUTF8(Text);
  if (Password.empty())
    return UTF8;
  return EncryptBackupBlob(UTF8, Password, ContentId);
}

int32_t DecodeBackupString(const std::string& Data, const std::string& Password,
                           const std::string& ExpectedId, std::string& Text)
{
  return DecodeBackupString(Data, Password, ExpectedId, Text, DeviceIdentity().ProductCode);
}

int32_t DecodeBackupString(const std::string& Data, const std::string& Password,
                           const std::string& ExpectedId, std::string& Text,
                           const std::string& OwnProductCode)
{
  std::string Bytes;
  int32_t Code = bbOK;
  // Plain text carries no label, so ExpectedId is not checked and the result stays bbOK.
  if (Password.empty())
    Bytes = Data;
  else
    Code = DecryptBackupBlob(Data, Password, ExpectedId, Bytes, OwnProductCode);
  Text = Code < 0 ? std::string() : BytesAsText(Bytes);
  return Code;
}

void EncodeBackupStream(const std::string& Text, const std::string& Password, const std::string& ContentId,
                        std::ostream& Stream)
{
  const std::string Data = EncodeBackupString(Text, Password, ContentId);
  Stream.write(Data.data(), static_cast<std::streamsize>(Data.size()));
}

int32_t DecodeBackupStream(std::istream& Stream, const std::string& Password, const std::string& ExpectedId,
                           std::string& Text)
{
  // These iterators take the raw bytes; formatted reading would drop white space.
  const std::string Data{std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
  return DecodeBackupString(Data, Password, ExpectedId, Text);
}

} // namespace corvalin
