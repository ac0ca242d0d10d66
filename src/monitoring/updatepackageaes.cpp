/*
 * Presents AES-256 ciphertext from another stream as a forward-only stream of plain bytes. Read
 * copies out of one buffer and calls Refill when that is empty; Refill takes the next piece from
 * the source and decrypts it in place. FStart and FWaiting mark the decrypted bytes not yet handed
 * out, and an FWaiting still at 0 after Refill ends the read.
 */
#include "monitoring/updatepackageaes.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

TAESDecryptStream::TAESDecryptStream(const std::array<uint8_t, AESKeySize>& Key, TStream& Source)
    : FCipher(EVP_CIPHER_CTX_new()), FSource(Source),
      FBuffer(std::make_unique<std::array<uint8_t, BufferSize>>())
{
  if (!FCipher || EVP_DecryptInit_ex2(FCipher.get(), EVP_aes_256_ecb(), Key.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(FCipher.get(), 0) != 1)
    throw EStreamError("AES key set-up failed");
}

int64_t TAESDecryptStream::Write(const void*, int64_t)
{
  return -1;
}

int64_t TAESDecryptStream::Seek(int64_t, TSeekOrigin)
{
  return -1;
}

void TAESDecryptStream::Refill()
{
  uint8_t* Data = FBuffer->data();
  const auto N = static_cast<int32_t>(FSource.Read(Data, BufferSize));
  FStart = 0;
  FWaiting = std::max(N, 0);
  // Rounds up to whole blocks: 20 waiting bytes give 2 blocks with 12 zeros filled in. FWaiting
  // stays 20, so the output past the source's own length is not handed out.
  const int32_t Blocks = (FWaiting + 15) / 16;
  // A last partial block is decrypted with zeros after it.
  std::memset(Data + FWaiting, 0, size_t(Blocks * 16 - FWaiting));
  int Out = 0;
  if (Blocks > 0 &&
      (EVP_DecryptUpdate(FCipher.get(), Data, &Out, Data, Blocks * 16) != 1 || Out != Blocks * 16))
    throw EStreamError("AES decryption failed");
}

int64_t TAESDecryptStream::Read(void* Buffer, int64_t Count)
{
  Count = std::min<int64_t>(Count, BufferSize);
  if (Count <= 0)
    return 0;
  if (FWaiting == 0)
    Refill();
  auto* Out = static_cast<uint8_t*>(Buffer);
  int64_t Done = 0;
  while (Done < Count && FWaiting > 0)
  {
    const int32_t N = static_cast<int32_t>(std::min<int64_t>(FWaiting, Count - Done));
    std::memcpy(Out + Done, FBuffer->data() + FStart, static_cast<size_t>(N));
    FStart += N;
    FWaiting -= N;
    Done += N;
    if (FWaiting == 0 && Done < Count)
      Refill();
  }
  return Done;
}

} // namespace corvalin
