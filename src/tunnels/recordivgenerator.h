// The random first block of every record a channel seals (the explicit IV of
// TLS 1.1 CBC records). It must be unpredictable, not more: the receiver
// throws it away. Drawing it from the library's generator for each record
// made one getpid call per record (the generator's fork check); this object
// draws a key and a starting counter from that generator once and then
// serves blocks from AES-128 in counter mode, one cipher call per 32 blocks.
//
// A forked child never reuses its parent's blocks: a fork handler moves a
// process-wide generation on, and a generator of another generation seeds
// itself again before its next block. It also seeds again after every
// ReseedBlocks blocks.
//
// One object per session; one thread at a time.
#pragma once

#include "foundation/opensslhandles.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvalin
{

class TRecordIVGenerator
{
public:
  // Fills Length bytes with secret random bytes; false when it could not.
  using TSeedFill = bool (*)(uint8_t* Buffer, size_t Length);
  static constexpr size_t MaxBlock = 16;
  static constexpr uint64_t ReseedBlocks = uint64_t(1) << 22;

  // Seed defaults to the library's generator (RAND_bytes).
  explicit TRecordIVGenerator(TSeedFill Seed = nullptr);
  ~TRecordIVGenerator();
  TRecordIVGenerator(const TRecordIVGenerator&) = delete;
  TRecordIVGenerator& operator=(const TRecordIVGenerator&) = delete;

  // Writes the next Length (at most MaxBlock) bytes; false when seeding or
  // the cipher failed, with nothing to go on with.
  bool Next(uint8_t* Block, size_t Length);

private:
  bool Reseed();
  bool Refill();

  std::unique_ptr<EVP_CIPHER_CTX, TOpenSSLDeleter<EVP_CIPHER_CTX_free>> FCipher;
  TSeedFill FSeed;
  uint32_t FGeneration = 0;
  bool FSeeded = false;
  uint64_t FBlocksSinceSeed = 0;
  size_t FUsed;
  uint8_t FBuffer[32 * MaxBlock];
};

} // namespace corvalin
