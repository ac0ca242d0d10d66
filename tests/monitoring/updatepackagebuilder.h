// Builds offline update packages for the tests, straight from the layout:
// manifest lines deflated with zlib, file records of zlib blocks, the payload
// encrypted with AES-256 in ECB mode, optionally signed with a key of the
// test's own. Every field can be spoiled on purpose.
#pragma once

#include "foundation/base64.h"
#include "foundation/evpalgorithms.h"
#include "foundation/hextext.h"
#include "foundation/opensslhandles.h"
#include "monitoring/updatepackage.h"
#include "monitoring/updatepackagesignature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvalin::test
{

// The buffer gets zlib's worst-case size, and compress2 then sets Length to the bytes really used.
// Without the final resize the unused zeros would count as part of the block.
inline std::string Deflate(const std::string& Data, int Level = 6)
{
  uLongf Length = compressBound(uLong(Data.size()));
  std::string Out(Length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(Out.data()), &Length, reinterpret_cast<const Bytef*>(Data.data()),
                uLong(Data.size()), Level) != Z_OK)
    throw std::runtime_error("deflate failed");
  Out.resize(Length);
  return Out;
}

// Appends the lowest byte first. The cast to unsigned makes negative values shift predictably: -8
// becomes F8 FF FF FF.
inline void PutInt32(std::string& Out, int32_t Value)
{
  for (int I = 0; I < 4; ++I)
    Out.push_back(char(uint32_t(Value) >> (8 * I)));
}

// Returns raw bytes, which may include zeros, so the length is passed on explicitly.
inline std::string Digest(const EVP_MD* Algorithm, const std::string& Data)
{
  unsigned char Bytes[EVP_MAX_MD_SIZE];
  unsigned int Size = 0;
  EVP_Digest(Data.data(), Data.size(), Bytes, &Size, Algorithm, nullptr);
  return std::string(reinterpret_cast<const char*>(Bytes), Size);
}

// Zeros fill the text up to a multiple of 16, so 21 bytes become 32 and 32 stay 32. With OpenSSL's
// own padding off, one update call yields the whole output. Key has to hold 32 bytes, as OpenSSL
// gets no length for it.
inline std::string EncryptECB(const std::string& Key, std::string Plain)
{
  Plain.resize((Plain.size() + 15) / 16 * 16, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, TOpenSSLDeleter<EVP_CIPHER_CTX_free>> Context(EVP_CIPHER_CTX_new());
  std::string Out(Plain.size(), '\0');
  int Length = 0;
  if (EVP_EncryptInit_ex2(Context.get(), EVP_aes_256_ecb(),
                          reinterpret_cast<const unsigned char*>(Key.data()), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(Context.get(), 0) != 1 ||
      EVP_EncryptUpdate(Context.get(), reinterpret_cast<unsigned char*>(Out.data()), &Length,
                        reinterpret_cast<const unsigned char*>(Plain.data()), int(Plain.size())) != 1)
    throw std::runtime_error("encryption failed");
  return Out;
}

// A fresh key pair of the test's own ("ED25519", "EC" or "RSA").
inline TEVPPKeyPtr MakeSigningKey(const char* Type = "ED25519")
{
  // The RSA size is cast because it travels as a variadic argument, which OpenSSL reads as a
  // size_t.
  EVP_PKEY* Key = std::string(Type) == "RSA"  ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                  : std::string(Type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                              : EVP_PKEY_Q_keygen(nullptr, nullptr, Type);
  if (!Key)
    throw std::runtime_error("key generation failed");
  return TEVPPKeyPtr(Key);
}

inline std::string PublicKeyPEM(EVP_PKEY* Key)
{
  TBIOPtr Out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(Out.get(), Key);
  char* Data = nullptr;
  const long Length = BIO_get_mem_data(Out.get(), &Data);
  // Data points into memory the BIO owns, so it is copied before Out is released.
  return std::string(Data, size_t(Length));
}

inline std::string Sign(EVP_PKEY* Key, const std::string& Message)
{
  std::unique_ptr<EVP_MD_CTX, TOpenSSLDeleter<EVP_MD_CTX_free>> Context(EVP_MD_CTX_new());
  // The Edwards curve types hash internally and accept no digest name; the others sign with
  // SHA-256.
  const bool Raw = EVP_PKEY_is_a(Key, "ED25519") || EVP_PKEY_is_a(Key, "ED448");
  size_t Length = 0;
  if (EVP_DigestSignInit_ex(Context.get(), nullptr, Raw ? nullptr : "SHA256", nullptr, nullptr, Key,
                            nullptr) != 1 ||
      EVP_DigestSign(Context.get(), nullptr, &Length, reinterpret_cast<const unsigned char*>(Message.data()),
                     Message.size()) != 1)
    throw std::runtime_error("signing failed");
  std::string Signature(Length, '\0');
  EVP_DigestSign(Context.get(), reinterpret_cast<unsigned char*>(Signature.data()), &Length,
                 reinterpret_cast<const unsigned char*>(Message.data()), Message.size());
  // The first EVP_DigestSign call only gave an upper bound. EC signatures vary in length, so the
  // string is cut to what was written.
  Signature.resize(Length);
  return Signature;
}

// BlockBytes has to be above zero, because FileRecord advances by it.
struct TPackageFile
{
  std::string Name;
  std::string Content;
  // Content bytes per zlib block.
  size_t BlockBytes = 32768;
};

// One file record as the payload holds it.
inline std::string FileRecord(const TPackageFile& File)
{
  std::string Blocks;
  size_t Offset = 0;
  // The loop body runs at least once, so an empty file still gets one block.
  do
  {
    const std::string Block = Deflate(File.Content.substr(Offset, File.BlockBytes));
    PutInt32(Blocks, int32_t(Block.size()));
    Blocks += Block;
    Offset += File.BlockBytes;
  } while (Offset < File.Content.size());
  std::string Record;
  // The record length counts the blocks with their length fields but not itself.
  PutInt32(Record, int32_t(Blocks.size()));
  return Record + Blocks;
}

// Fields are set first, then Build derives everything from them anew, so one builder can be
// changed and built again.
class TPackageBuilder
{
public:
  // Has to stay eight characters long, because Assemble counts a header of 16 bytes.
  std::string Magic = "VUPDATE2";
  std::string Key = std::string(32, '\x5A');
  std::vector<TPackageFile> Files;
  // Lines before Key, Files and the names; "checksum" is added unless given.
  std::vector<std::string> Lines = {"Version=4.3.2", "BuildDate=2026-11-30 12:34:56", "MinVersion=4"};
  bool WithChecksum = true;
  bool WithKey = true;
  // Not owned; the key has to outlive the calls to Build and ManifestText.
  EVP_PKEY* SignWith = nullptr;
  // Replaces the plain payload the files make.
  std::string PlainPayload;
  // Applied to the manifest text before it is deflated.
  std::string ManifestTail;

  TPackageBuilder()
  {
    Files.resize(2);
    Files[0].Name = "rootfs.img";
    // With the "end" below, this makes 300003 bytes, ten blocks at the default block size.
    Files[0].Content.assign(300000, 'r');
    Files[0].Content.append("end");
    Files[1].Name = "install.sh";
    Files[1].Content = "#!/bin/sh\n";
  }

  std::string Plain() const
  {
    if (!PlainPayload.empty())
      return PlainPayload;
    std::string Payload;
    for (const TPackageFile& File : Files)
      Payload += FileRecord(File);
    return Payload;
  }

  // Payload is the encrypted one, since the checksum and the signature cover those bytes. Lines
  // come first so that a test's entry precedes the generated line of the same name.
  std::string ManifestText(const std::string& Payload) const
  {
    std::vector<std::string> All = Lines;
    if (WithChecksum)
      All.push_back("checksum=" + UpdateChecksumText(Digest(EVP_sha1(), Payload)));
    if (WithKey)
      All.push_back("Key=" + StringToHex(Key));
    All.push_back("Files=" + std::to_string(Files.size()));
    for (size_t I = 0; I < Files.size(); ++I)
      All.push_back("File" + std::to_string(I) + "=" + Files[I].Name);
    // The signature is added last because its message is made from the lines collected so far,
    // together with the magic and the payload's SHA-256. ManifestTail stays outside it.
    if (SignWith)
      All.push_back(
          "Signature=" +
          Base64EncodeStr(Sign(SignWith, UpdateSignatureMessage(Magic, All, Digest(EVP_sha256(), Payload)))));
    std::string Text;
    for (const std::string& Line : All)
      Text += Line + "\n";
    return Text + ManifestTail;
  }

  // The whole package around an encrypted payload and a manifest block.
  static std::string Assemble(const std::string& Magic, const std::string& ManifestBlock,
                              const std::string& Payload)
  {
    std::string Out = Magic;
    // 16 is the magic plus two four-byte fields: a manifest block of 200 and a payload of 800
    // bytes give 1016.
    PutInt32(Out, int32_t(16 + ManifestBlock.size() + Payload.size()));
    PutInt32(Out, int32_t(ManifestBlock.size()));
    return Out + ManifestBlock + Payload;
  }

  std::string Build() const
  {
    const std::string Payload = EncryptECB(Key, Plain());
    return Assemble(Magic, Deflate(ManifestText(Payload)), Payload);
  }
};

} // namespace corvalin::test
