// Protection of the data-mode records of a channel: TLS 1.1 block-cipher
// records (explicit IV, HMAC over sequence number, type, version and length,
// then CBC over plaintext, MAC and padding) under the keys the session's
// handshake negotiated. The session's own record layer is left behind once a
// channel enters data mode, because its records hold at most 16 KiB, so the
// channel protects its larger records with this object instead.
//
// One object per session, made after the handshake; one thread at a time.
#pragma once

#include "foundation/opensslhandles.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TElSSLEngine;

constexpr uint8_t RecordTypeAlert = 21;
constexpr uint8_t RecordTypeApplicationData = 23;
// Application data whose protected payload needs a 24-bit length.
constexpr uint8_t RecordTypeLarge = 223;
constexpr int32_t RecordHeaderSize = 5;

// Why a record was refused (RecordRefusalText gives the log text).
enum TRecordRefusal : uint8_t
{
  rrNone = 0,
  rrBadLength,
  // Padding and MAC failures look alike on purpose: telling them apart
  // would help an attacker who probes the CBC padding.
  rrBadMAC,
  rrCipherFailed,
};
const char* RecordRefusalText(TRecordRefusal Refusal);

class TRecordProtection
{
public:
  ~TRecordProtection();
  TRecordProtection(const TRecordProtection&) = delete;
  TRecordProtection& operator=(const TRecordProtection&) = delete;

  // The protection of Engine's open session, for its side (a server writes
  // with the server's keys). nullptr with Why set when the session cannot be
  // carried this way: not TLS 1.1, or not a CBC suite with an HMAC.
  static std::unique_ptr<TRecordProtection> FromEngine(const TElSSLEngine& Engine, std::string& Why);
  // The same from raw parts (tests, benchmarks, fuzzing). CipherName and
  // DigestName are library names ("AES-256-CBC", "SHA1"); KeyBlock is client
  // MAC key, server MAC key, client key, server key.
  static std::unique_ptr<TRecordProtection> FromKeyBlock(const char* CipherName, const char* DigestName,
                                                         const uint8_t* KeyBlock, bool Server,
                                                         uint8_t VersionMajor, uint8_t VersionMinor);

  // Bytes a record of Length plaintext bytes takes, header included.
  int32_t RecordLength(int32_t PlaintextLength) const;
  // The largest overhead a record adds (header, IV, MAC, padding).
  int32_t MaxOverhead() const;

  // Writes one complete record of Type holding (application data of more than
  // 65535 protected bytes in the large form) Plaintext to Record (room for
  // RecordLength(Length) bytes) and returns its length, 0 on a library failure.
  // Sequence is the record's write sequence number.
  int32_t Seal(uint8_t Type, const uint8_t* Plaintext, int32_t Length, uint8_t* Record, uint64_t Sequence);
  // The same record, for a plaintext with SealRoom writable bytes in front of
  // it (a socket's queue): the record's random block goes there, so that the
  // one-pass cipher reads block and plaintext as one run.
  static constexpr int32_t SealRoom = 16;
  int32_t SealWithRoom(uint8_t Type, uint8_t* Plaintext, int32_t Length, uint8_t* Record, uint64_t Sequence);
  // Checks and decrypts a record's Length payload bytes in place. On success
  // Plaintext and PlaintextLength give the record's contents.
  TRecordRefusal Open(uint8_t* Payload, int32_t Length, uint64_t Sequence, uint8_t*& Plaintext,
                      int32_t& PlaintextLength);

  // Whether SealWithRoom makes records of up to 64 KiB on the one-pass road
  // (cipher and MAC in one sweep over the data, where the library offers it
  // for this CPU).
  bool OnePass() const;
  // Off: every record is sealed in two sweeps (for comparisons); on again
  // only where the one-pass road exists.
  void SetOnePass(bool Allowed) { FOnePassAllowed = Allowed; }

  uint8_t VersionMajor() const { return FVersionMajor; }
  uint8_t VersionMinor() const { return FVersionMinor; }
  int32_t BlockSize() const { return FBlockSize; }
  int32_t MACSize() const { return FMACSize; }

private:
  TRecordProtection() = default;
  bool Init(const char* CipherName, const char* DigestName, const uint8_t* KeyBlock, int32_t MACKeySize,
            int32_t KeySize, bool Server);
  // HMAC of sequence number, type, version, length and Data into Out.
  bool MACRecord(EVP_MAC_CTX* Context, uint64_t Sequence, uint8_t Type, const uint8_t* Data, int32_t Length,
                 uint8_t* Out) const;
  void InitOnePass(const char* CipherName, const uint8_t* WriteKey, const uint8_t* WriteMACKey,
                   int32_t MACKeySize);
  // The 13 bytes the MAC covers before the data.
  void MACHeader(uint64_t Sequence, uint8_t Type, int32_t Length, uint8_t* Header) const;
  void WriteRecordHeader(uint8_t Type, int32_t Total, uint8_t* Record) const;
  int32_t SealOnePass(uint8_t Type, uint8_t* Block, int32_t Length, uint8_t* Record, uint64_t Sequence);

  struct TState;
  std::unique_ptr<TState> FState;
  int32_t FBlockSize = 16;
  int32_t FMACSize = 20;
  uint8_t FVersionMajor = 3;
  uint8_t FVersionMinor = 2;
  bool FOnePassAllowed = true;
};

} // namespace corvalin
