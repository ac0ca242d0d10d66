/*
 * Serves random blocks out of a 512-byte stretch of AES-128 key stream. Next seeds when there is
 * no valid seed, when the process has forked or when the block limit is reached, then refills the
 * buffer if it runs short, and copies from it. FUsed marks the first unused byte. FSeeded drops
 * when seeding or the cipher fails, so the following call starts with a new seed.
 */
#include "tunnels/recordivgenerator.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace corvalin
{

namespace
{

// Moved on in every child the process forks; read before every block.
std::atomic<uint32_t> GForkGeneration{1};

void CountFork()
{
  // Relaxed order is enough, as the counter guards no other data.
  GForkGeneration.fetch_add(1, std::memory_order_relaxed);
}

bool LibrarySeed(uint8_t* Buffer, size_t Length)
{
  return RAND_bytes(Buffer, static_cast<int>(Length)) == 1;
}

constexpr size_t CKeyBytes = 16;
constexpr size_t CCounterBytes = 16;

} // namespace

TRecordIVGenerator::TRecordIVGenerator(TSeedFill Seed)
    : FSeed(Seed != nullptr ? Seed : LibrarySeed), FUsed(sizeof FBuffer)
{
  static std::once_flag Registered;
  std::call_once(Registered, [] { pthread_atfork(nullptr, nullptr, CountFork); });
}

TRecordIVGenerator::~TRecordIVGenerator()
{
  OPENSSL_cleanse(FBuffer, sizeof FBuffer);
}

bool TRecordIVGenerator::Reseed()
{
  FSeeded = false;
  // Marks the buffer as spent, so that no byte made with the old key is served after the new seed.
  FUsed = sizeof FBuffer;
  if (!FCipher)
    FCipher.reset(EVP_CIPHER_CTX_new());
  uint8_t Seed[CKeyBytes + CCounterBytes];
  const bool Drawn = FCipher && FSeed(Seed, sizeof Seed);
  const bool Keyed =
      Drawn && EVP_EncryptInit_ex2(FCipher.get(), EVP_aes_128_ctr(), Seed, Seed + CKeyBytes, nullptr) == 1;
  // The context holds its own copy of the key by now; the one on the stack is wiped, on failure
  // too.
  OPENSSL_cleanse(Seed, sizeof Seed);
  if (!Keyed)
    return false;
  FGeneration = GForkGeneration.load(std::memory_order_relaxed);
  FBlocksSinceSeed = 0;
  FSeeded = true;
  return true;
}

bool TRecordIVGenerator::Refill()
{
  // The key stream is the encryption of zeros: clear the buffer first.
  std::memset(FBuffer, 0, sizeof FBuffer);
  int Written = 0;
  if (EVP_EncryptUpdate(FCipher.get(), FBuffer, &Written, FBuffer, static_cast<int>(sizeof FBuffer)) != 1 ||
      Written != static_cast<int>(sizeof FBuffer))
  {
    FSeeded = false;
    return false;
  }
  FUsed = 0;
  return true;
}

bool TRecordIVGenerator::Next(uint8_t* Block, size_t Length)
{
  if (Length > MaxBlock)
    return false;
  if (!FSeeded || FGeneration != GForkGeneration.load(std::memory_order_relaxed) ||
      FBlocksSinceSeed >= ReseedBlocks)
  {
    if (!Reseed())
      return false;
  }
  // A rest too short for Length is dropped. With 16-byte blocks one refill serves 32 calls.
  if (FUsed + Length > sizeof FBuffer && !Refill())
    return false;
  std::memcpy(Block, FBuffer + FUsed, Length);
  FUsed += Length;
  ++FBlocksSinceSeed;
  return true;
}

} // namespace corvalin
