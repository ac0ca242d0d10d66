/*
 * Seals and opens TLS records of CBC suites (MAC, then padding, then encryption) with keys from a
 * finished session or a given key block. Both factories end in Init, which builds the cipher and
 * MAC contexts in FState; Seal and Open refuse while it is null. SealWithRoom takes the stitched
 * cipher when there is one and the record is short enough, else Seal. The caller supplies each
 * record's sequence number. The contexts run on from record to record, so calls that share one
 * must not overlap.
 */
#include "tunnels/recordprotection.h"

#include "foundation/sslengine.h"
#include "tunnels/recordivgenerator.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

namespace corvalin
{

namespace
{

using TCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, TOpenSSLDeleter<EVP_CIPHER_CTX_free>>;
using TMACCtxPtr = std::unique_ptr<EVP_MAC_CTX, TOpenSSLDeleter<EVP_MAC_CTX_free>>;
using TMACPtr = std::unique_ptr<EVP_MAC, TOpenSSLDeleter<EVP_MAC_free>>;
using TCipherPtr = std::unique_ptr<EVP_CIPHER, TOpenSSLDeleter<EVP_CIPHER_free>>;
using TDigestPtr = std::unique_ptr<EVP_MD, TOpenSSLDeleter<EVP_MD_free>>;

constexpr int32_t CMaxBlock = 16;
// Seal asks for a whole cipher block in one call, and Next refuses more than MaxBlock.
static_assert(CMaxBlock <= int32_t(TRecordIVGenerator::MaxBlock));
constexpr int32_t CMaxMAC = EVP_MAX_MD_SIZE;
constexpr int32_t CMACHeaderSize = 13;
// The stitched ciphers read the record's length from a 16-bit field.
constexpr int32_t COnePassMaxBody = 0xFFFF;

void PutBigEndian16(uint8_t* Out, uint32_t Value)
{
  Out[0] = static_cast<uint8_t>(Value >> 8);
  Out[1] = static_cast<uint8_t>(Value);
}

} // namespace

const char* RecordRefusalText(TRecordRefusal Refusal)
{
  switch (Refusal)
  {
  case rrNone:
    return "accepted";
  case rrBadLength:
    return "record length does not fit the cipher";
  case rrBadMAC:
    return "record integrity check failed";
  case rrCipherFailed:
    return "record could not be decrypted";
  }
  // Reached only by a value outside the enumeration; without a default case the compiler can warn
  // about an enumerator that has no text.
  return "record refused";
}

struct TRecordProtection::TState
{
  TCipherCtxPtr Encrypt;
  TCipherCtxPtr Decrypt;
  TMACCtxPtr WriteMAC;
  TMACCtxPtr ReadMAC;
  // The library's stitched AES-CBC with HMAC (one sweep for both, where the
  // CPU has the instructions); null where it is not offered. Only sealing
  // takes it: CBC decryption runs its blocks side by side already, and the
  // stitched check is slower than the two sweeps on small records.
  TCipherCtxPtr OnePassEncrypt;
  // The random first block of every sealed record.
  TRecordIVGenerator IVs;
};

TRecordProtection::~TRecordProtection() = default;

std::unique_ptr<TRecordProtection> TRecordProtection::FromEngine(const TElSSLEngine& Engine, std::string& Why)
{
  SSL* Connection = Engine.Handle();
  if (!Connection || !SSL_is_init_finished(Connection))
  {
    Why = "no open session";
    return nullptr;
  }
  if (SSL_version(Connection) != TLS1_1_VERSION)
  {
    Why =
        std::string("records of ") + SSL_get_version(Connection) + " sessions are not supported in data mode";
    return nullptr;
  }
  const SSL_CIPHER* Cipher = SSL_get_current_cipher(Connection);
  const EVP_CIPHER* Algorithm = Cipher ? EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(Cipher)) : nullptr;
  const EVP_MD* Digest = Cipher ? EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(Cipher)) : nullptr;
  if (!Algorithm || !Digest || EVP_CIPHER_get_mode(Algorithm) != EVP_CIPH_CBC_MODE)
  {
    Why = std::string("the suite ") + (Cipher ? SSL_CIPHER_get_name(Cipher) : "?") +
          " is not a block-cipher suite with an HMAC";
    return nullptr;
  }
  int32_t MACKeySize = EVP_MD_get_size(Digest);
  int32_t KeySize = EVP_CIPHER_get_key_length(Algorithm);
  uint8_t KeyBlock[2 * (CMaxMAC + EVP_MAX_KEY_LENGTH)];
  // Two MAC keys and two cipher keys, no IVs: AES-128 with SHA-1 asks for 2 * (20 + 16) = 72
  // bytes.
  if (!Engine.ExportKeyBlock(KeyBlock, static_cast<size_t>(2 * (MACKeySize + KeySize))))
  {
    Why = "the session's keys could not be derived";
    return nullptr;
  }
  std::unique_ptr<TRecordProtection> Protection(new TRecordProtection());
  Protection->FVersionMajor = 3;
  Protection->FVersionMinor = 2;
  bool Made = Protection->Init(EVP_CIPHER_get0_name(Algorithm), EVP_MD_get0_name(Digest), KeyBlock,
                               MACKeySize, KeySize, Engine.IsServer());
  // The contexts hold their own copies of the keys, so the block is wiped before the result is
  // looked at, on failure too.
  OPENSSL_cleanse(KeyBlock, sizeof KeyBlock);
  if (!Made)
  {
    Why = "the record cipher could not be set up";
    return nullptr;
  }
  return Protection;
}

// KeyBlock must hold two MAC keys as long as the digest, then two cipher keys; it is neither kept
// nor wiped here. The result is null when a name is unknown or the set-up fails.
std::unique_ptr<TRecordProtection> TRecordProtection::FromKeyBlock(const char* CipherName,
                                                                   const char* DigestName,
                                                                   const uint8_t* KeyBlock, bool Server,
                                                                   uint8_t VersionMajor, uint8_t VersionMinor)
{
  TCipherPtr Cipher(EVP_CIPHER_fetch(nullptr, CipherName, nullptr));
  TDigestPtr Digest(EVP_MD_fetch(nullptr, DigestName, nullptr));
  if (!Cipher || !Digest)
    return nullptr;
  std::unique_ptr<TRecordProtection> Protection(new TRecordProtection());
  Protection->FVersionMajor = VersionMajor;
  Protection->FVersionMinor = VersionMinor;
  if (!Protection->Init(CipherName, DigestName, KeyBlock, EVP_MD_get_size(Digest.get()),
                        EVP_CIPHER_get_key_length(Cipher.get()), Server))
    return nullptr;
  return Protection;
}

bool TRecordProtection::Init(const char* CipherName, const char* DigestName, const uint8_t* KeyBlock,
                             int32_t MACKeySize, int32_t KeySize, bool Server)
{
  TCipherPtr Cipher(EVP_CIPHER_fetch(nullptr, CipherName, nullptr));
  TMACPtr MAC(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!Cipher || !MAC || EVP_CIPHER_get_block_size(Cipher.get()) > CMaxBlock || MACKeySize > CMaxMAC)
    return false;
  FBlockSize = EVP_CIPHER_get_block_size(Cipher.get());
  FMACSize = MACKeySize;
  // The block holds client MAC key, server MAC key, client cipher key and server cipher key. With
  // 20-byte MAC keys and 16-byte cipher keys they start at 0, 20, 40 and 56. One side writes with
  // the keys the other reads with, hence the swap by Server.
  const uint8_t* ClientMACKey = KeyBlock;
  const uint8_t* ServerMACKey = KeyBlock + MACKeySize;
  const uint8_t* ClientKey = KeyBlock + 2 * MACKeySize;
  const uint8_t* ServerKey = ClientKey + KeySize;
  const uint8_t* WriteMACKey = Server ? ServerMACKey : ClientMACKey;
  const uint8_t* ReadMACKey = Server ? ClientMACKey : ServerMACKey;
  const uint8_t* WriteKey = Server ? ServerKey : ClientKey;
  const uint8_t* ReadKey = Server ? ClientKey : ServerKey;

  // The chaining value of the first record does not matter: every record
  // begins with a random block that the receiver throws away.
  uint8_t IV[CMaxBlock];
  if (RAND_bytes(IV, sizeof IV) != 1)
    return false;
  auto State = std::make_unique<TState>();
  State->Encrypt.reset(EVP_CIPHER_CTX_new());
  State->Decrypt.reset(EVP_CIPHER_CTX_new());
  State->WriteMAC.reset(EVP_MAC_CTX_new(MAC.get()));
  State->ReadMAC.reset(EVP_MAC_CTX_new(MAC.get()));
  if (!State->Encrypt || !State->Decrypt || !State->WriteMAC || !State->ReadMAC)
    return false;
  if (EVP_EncryptInit_ex2(State->Encrypt.get(), Cipher.get(), WriteKey, IV, nullptr) != 1 ||
      EVP_DecryptInit_ex2(State->Decrypt.get(), Cipher.get(), ReadKey, IV, nullptr) != 1)
    return false;
  // Seal adds the padding and Open checks it. With the library's padding on, decryption would hold
  // back the last block of the record.
  EVP_CIPHER_CTX_set_padding(State->Encrypt.get(), 0);
  EVP_CIPHER_CTX_set_padding(State->Decrypt.get(), 0);
  OSSL_PARAM Params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(DigestName), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(State->WriteMAC.get(), WriteMACKey, static_cast<size_t>(MACKeySize), Params) != 1 ||
      EVP_MAC_init(State->ReadMAC.get(), ReadMACKey, static_cast<size_t>(MACKeySize), Params) != 1)
    return false;
  // Set only when all steps before it worked, so a failed Init leaves FState null. InitOnePass
  // stores into it and must come after; if that finds no stitched cipher, Seal does the work.
  FState = std::move(State);
  InitOnePass(CipherName, WriteKey, WriteMACKey, MACKeySize);
  return true;
}

void TRecordProtection::InitOnePass(const char* CipherName, const uint8_t* WriteKey,
                                    const uint8_t* WriteMACKey, int32_t MACKeySize)
{
  // The stitched ciphers take the explicit block of TLS 1.1 and later only,
  // and AES-CBC with SHA-1 or SHA-256 only.
  if (FVersionMajor != 3 || FVersionMinor < 2 || FBlockSize != 16)
    return;
  const char* Digest = FMACSize == 20 ? "SHA1" : FMACSize == 32 ? "SHA256" : nullptr;
  TCipherPtr Plain(EVP_CIPHER_fetch(nullptr, CipherName, nullptr));
  if (Digest == nullptr || !Plain)
    return;
  const char* AES = EVP_CIPHER_is_a(Plain.get(), "AES-128-CBC")   ? "AES-128-CBC"
                    : EVP_CIPHER_is_a(Plain.get(), "AES-256-CBC") ? "AES-256-CBC"
                                                                  : nullptr;
  if (AES == nullptr)
    return;
  std::string Name = std::string(AES) + "-HMAC-" + Digest;
  TCipherPtr Stitched(EVP_CIPHER_fetch(nullptr, Name.c_str(), nullptr));
  if (!Stitched)
  {
    // A missing stitched cipher is a normal case; its error leaves the thread's queue so that a
    // later SSL_get_error does not take it for its own.
    ERR_clear_error();
    return;
  }
  // The chaining value does not matter: every record begins with a random
  // block that the receiver throws away.
  uint8_t IV[CMaxBlock] = {};
  TCipherCtxPtr Encrypt(EVP_CIPHER_CTX_new());
  bool Made = Encrypt && EVP_EncryptInit_ex2(Encrypt.get(), Stitched.get(), WriteKey, IV, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(Encrypt.get(), EVP_CTRL_AEAD_SET_MAC_KEY, MACKeySize,
                                  const_cast<uint8_t*>(WriteMACKey)) > 0;
  if (!Made)
  {
    ERR_clear_error();
    return;
  }
  FState->OnePassEncrypt = std::move(Encrypt);
}

bool TRecordProtection::OnePass() const
{
  return FOnePassAllowed && FState && FState->OnePassEncrypt;
}

// The padding is 1 to FBlockSize bytes, never 0, because its length byte must fit. With a 20-byte
// MAC and 16-byte blocks, 100 bytes of data make a Body of 120, padding 8 and RecordHeaderSize +
// 144 in all; 108 bytes make 128 and take a whole block of padding.
int32_t TRecordProtection::RecordLength(int32_t PlaintextLength) const
{
  int32_t Body = PlaintextLength + FMACSize;
  int32_t Padding = FBlockSize - Body % FBlockSize;
  return RecordHeaderSize + FBlockSize + Body + Padding;
}

int32_t TRecordProtection::MaxOverhead() const
{
  return RecordHeaderSize + 2 * FBlockSize + FMACSize;
}

void TRecordProtection::MACHeader(uint64_t Sequence, uint8_t Type, int32_t Length, uint8_t* Header) const
{
  for (int I = 0; I < 8; ++I)
    Header[I] = static_cast<uint8_t>(Sequence >> (56 - 8 * I));
  Header[8] = Type;
  Header[9] = FVersionMajor;
  Header[10] = FVersionMinor;
  PutBigEndian16(Header + 11, static_cast<uint32_t>(Length));
}

// Out must have room for CMaxMAC bytes, the size given to the final call, even if the MAC is
// shorter. With Length 0 Data is not read.
bool TRecordProtection::MACRecord(EVP_MAC_CTX* Context, uint64_t Sequence, uint8_t Type, const uint8_t* Data,
                                  int32_t Length, uint8_t* Out) const
{
  uint8_t Header[CMACHeaderSize];
  MACHeader(Sequence, Type, Length, Header);
  size_t Written = 0;
  // A null key restarts the context with the key it already holds.
  return EVP_MAC_init(Context, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(Context, Header, sizeof Header) == 1 &&
         (Length == 0 || EVP_MAC_update(Context, Data, static_cast<size_t>(Length)) == 1) &&
         EVP_MAC_final(Context, Out, &Written, CMaxMAC) == 1 && Written == static_cast<size_t>(FMACSize);
}

// Returns the record's length, or 0 on failure. The MAC and the random block are made before the
// header, so a failure in either leaves Record untouched; a later one leaves it partly written.
// Record needs RecordLength(Length) bytes.
int32_t TRecordProtection::Seal(uint8_t Type, const uint8_t* Plaintext, int32_t Length, uint8_t* Record,
                                uint64_t Sequence)
{
  if (!FState || Length < 0)
    return 0;
  uint8_t Tail[CMaxMAC + CMaxBlock];
  if (!MACRecord(FState->WriteMAC.get(), Sequence, Type, Plaintext, Length, Tail))
    return 0;
  int32_t Padding = FBlockSize - (Length + FMACSize) % FBlockSize;
  // Each padding byte, the length byte included, holds Padding - 1: padding of 8 is eight bytes of
  // 7.
  std::memset(Tail + FMACSize, Padding - 1, static_cast<size_t>(Padding));
  uint8_t Explicit[CMaxBlock];
  if (!FState->IVs.Next(Explicit, size_t(FBlockSize)))
    return 0;

  int32_t Total = RecordLength(Length);
  WriteRecordHeader(Type, Total, Record);
  // One CBC chain over the random block, the plaintext and the MAC with its
  // padding; the cipher keeps partial blocks between the calls.
  EVP_CIPHER_CTX* Cipher = FState->Encrypt.get();
  uint8_t* Out = Record + RecordHeaderSize;
  int N = 0;
  if (EVP_EncryptUpdate(Cipher, Out, &N, Explicit, FBlockSize) != 1)
    return 0;
  Out += N;
  if (Length > 0)
  {
    if (EVP_EncryptUpdate(Cipher, Out, &N, Plaintext, Length) != 1)
      return 0;
    Out += N;
  }
  // For 100 bytes of data the random block gives 16 bytes, the data 96 with 4 kept back, and this
  // call 32: those 4, the 20 of the MAC and 8 of padding.
  if (EVP_EncryptUpdate(Cipher, Out, &N, Tail, FMACSize + Padding) != 1)
    return 0;
  Out += N;
  // No final call is needed: the input is whole blocks, so nothing is left in the cipher, and the
  // context stays ready for the next record.
  return Out - Record == Total ? Total : 0;
}

void TRecordProtection::WriteRecordHeader(uint8_t Type, int32_t Total, uint8_t* Record) const
{
  uint32_t Body = static_cast<uint32_t>(Total - RecordHeaderSize);
  if (Body <= 0xFFFF)
  {
    Record[0] = Type;
    Record[1] = FVersionMajor;
    Record[2] = FVersionMinor;
    PutBigEndian16(Record + 3, Body);
  }
  else
  {
    // A 16-bit length would wrap: the large form carries 24 bits (the MAC
    // still covers the record as application data).
    Record[0] = RecordTypeLarge;
    Record[1] = FVersionMajor;
    // Takes the place of the minor version. A body of 70000 bytes (0x011170) puts 01 here and 11
    // 70 in the next two bytes; a body must stay below 2^24.
    Record[2] = static_cast<uint8_t>(Body >> 16);
    PutBigEndian16(Record + 3, Body & 0xFFFF);
  }
}

// The SealRoom bytes before Plaintext must be the caller's to overwrite: the one-sweep path puts
// the random block there, so that block and data form one run. A negative Length falls through to
// Seal, which answers 0.
int32_t TRecordProtection::SealWithRoom(uint8_t Type, uint8_t* Plaintext, int32_t Length, uint8_t* Record,
                                        uint64_t Sequence)
{
  if (Length >= 0 && OnePass() && RecordLength(Length) - RecordHeaderSize <= COnePassMaxBody)
    return SealOnePass(Type, Plaintext - SealRoom, Length, Record, Sequence);
  return Seal(Type, Plaintext, Length, Record, Sequence);
}

int32_t TRecordProtection::SealOnePass(uint8_t Type, uint8_t* Block, int32_t Length, uint8_t* Record,
                                       uint64_t Sequence)
{
  if (!FState->IVs.Next(Block, size_t(FBlockSize)))
    return 0;
  const int32_t Total = RecordLength(Length);
  const int32_t Body = Total - RecordHeaderSize;
  // The length the cipher is told includes the explicit block; it takes the
  // block off before it computes the MAC, and answers how many bytes of MAC
  // and padding follow the data.
  uint8_t Header[CMACHeaderSize];
  MACHeader(Sequence, Type, FBlockSize + Length, Header);
  EVP_CIPHER_CTX* Cipher = FState->OnePassEncrypt.get();
  // Given anew for each record, as it carries the sequence number and length. For 100 bytes of
  // data the header says 116, the answer with SHA-1 is 28, and 16 + 100 + 28 = 144 equals Body.
  const int Tail = EVP_CIPHER_CTX_ctrl(Cipher, EVP_CTRL_AEAD_TLS1_AAD, CMACHeaderSize, Header);
  if (Tail <= 0 || FBlockSize + Length + Tail != Body)
  {
    ERR_clear_error();
    return 0;
  }
  WriteRecordHeader(Type, Total, Record);
  if (EVP_Cipher(Cipher, Record + RecordHeaderSize, Block, static_cast<unsigned int>(Body)) <= 0)
  {
    ERR_clear_error();
    return 0;
  }
  return Total;
}

// Decrypts in place: Plaintext points into Payload and lives no longer than it. Payload starts at
// the random block, behind the record header, and is overwritten even when the record is then
// refused for its MAC.
TRecordRefusal TRecordProtection::Open(uint8_t* Payload, int32_t Length, uint64_t Sequence,
                                       uint8_t*& Plaintext, int32_t& PlaintextLength)
{
  Plaintext = nullptr;
  PlaintextLength = 0;
  if (!FState)
    return rrCipherFailed;
  // The explicit IV, then at least one block that holds the MAC and the
  // padding-length byte; anything shorter or ragged is not a record of ours.
  int32_t MinBody = ((FMACSize + 1 + FBlockSize - 1) / FBlockSize) * FBlockSize;
  // With a 20-byte MAC and 16-byte blocks MinBody is 32, so the shortest payload is 48 bytes. The
  // check also keeps DataLength from turning negative.
  if (Length < FBlockSize + MinBody || Length % FBlockSize != 0)
    return rrBadLength;
  int N = 0;
  // The first block comes out as garbage that depends on the record opened before. It is skipped
  // below, so records can be opened in any order, given their own sequence numbers.
  if (EVP_DecryptUpdate(FState->Decrypt.get(), Payload, &N, Payload, Length) != 1 || N != Length)
    return rrCipherFailed;
  uint8_t* Body = Payload + FBlockSize;
  int32_t BodyLength = Length - FBlockSize;
  int32_t Padding = Body[BodyLength - 1];
  // Bad padding is checked as if there were none, so that both failures
  // cost the same MAC computation.
  bool PaddingGood = Padding + 1 + FMACSize <= BodyLength;
  if (PaddingGood)
  {
    uint8_t Bad = 0;
    // Gathers the differences of all padding bytes instead of stopping at the first. A last byte
    // of 7 means that the seven bytes before it must be 7 as well.
    for (int32_t I = BodyLength - 1 - Padding; I < BodyLength - 1; ++I)
      Bad |= static_cast<uint8_t>(Body[I] ^ Padding);
    PaddingGood = Bad == 0;
  }
  int32_t DataLength = BodyLength - FMACSize - (PaddingGood ? Padding + 1 : 1);
  uint8_t Expected[CMaxMAC];
  // The type is fixed here, so a record sealed with another type fails the MAC.
  if (!MACRecord(FState->ReadMAC.get(), Sequence, RecordTypeApplicationData, Body, DataLength, Expected))
    return rrCipherFailed;
  bool MACGood = CRYPTO_memcmp(Expected, Body + DataLength, static_cast<size_t>(FMACSize)) == 0;
  // Both failures give the same answer, and the outputs stay null and 0.
  if (!PaddingGood || !MACGood)
    return rrBadMAC;
  Plaintext = Body;
  PlaintextLength = DataLength;
  return rrNone;
}

} // namespace corvalin
