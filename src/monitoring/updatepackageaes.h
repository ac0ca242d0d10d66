// The payload of an offline update package decrypted on the fly: AES-256, each
// 16-byte block by itself (electronic codebook, no padding), read from the
// source in pieces of 65536 bytes. A last partial block is decrypted together
// with the zero bytes that follow it in the buffer; the package format puts
// only filler there.
#pragma once

#include "foundation/opensslhandles.h"
#include "foundation/streams.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

namespace corvalin
{

constexpr size_t AESKeySize = 32;

class TAESDecryptStream : public TStream
{
public:
  static constexpr int32_t BufferSize = 65536;

  // Source is not owned. Throws EStreamError when OpenSSL refuses the key.
  TAESDecryptStream(const std::array<uint8_t, AESKeySize>& Key, TStream& Source);

  // At most min(Count, 65536) bytes, fewer only when the source is exhausted.
  int64_t Read(void* Buffer, int64_t Count) override;
  // Not supported: both answer -1.
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

private:
  void Refill();

  using TCipherPtr = std::unique_ptr<EVP_CIPHER_CTX, TOpenSSLDeleter<EVP_CIPHER_CTX_free>>;
  TCipherPtr FCipher;
  TStream& FSource;
  std::unique_ptr<std::array<uint8_t, BufferSize>> FBuffer;
  int32_t FStart = 0;
  int32_t FWaiting = 0;
};

} // namespace corvalin
