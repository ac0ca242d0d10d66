/*
 * Computes an MD5 digest piece by piece and returns it as hexadecimal text, for a standard stream
 * or a TStream. Both overloads start a context with NewMD5Context, feed it through Update and
 * close it with FinalHex, and a failing OpenSSL call in Update or FinalHex becomes
 * std::runtime_error. For a standard stream, RemainingSize first decides whether an exact number
 * of bytes is demanded or reading simply runs until nothing more arrives.
 */
#include "foundation/md5.h"

#include "foundation/evpalgorithms.h"
#include "foundation/hextext.h"
#include "foundation/streams.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace corvalin
{

namespace
{

constexpr unsigned int MD5Size = 16;

void Update(EVP_MD_CTX* Context, const char* Data, size_t Length)
{
  if (EVP_DigestUpdate(Context, Data, Length) != 1)
    throw std::runtime_error("MD5 digest failed");
}

// Bytes from the current position to the end, or -1 when the stream cannot seek.
std::streamoff RemainingSize(std::istream& Stream)
{
  const std::streampos Start = Stream.tellg();
  if (Start == std::streampos(-1))
  {
    // Only failbit goes, since the reads that follow would deliver nothing with it set; badbit and
    // eofbit stay.
    Stream.clear(Stream.rdstate() & ~std::ios::failbit);
    return -1;
  }
  Stream.seekg(0, std::ios::end);
  const std::streampos End = Stream.tellg();
  Stream.seekg(Start);
  if (End == std::streampos(-1) || !Stream)
  {
    // A failed stream ignores seekg, so the flags are cleared before the position is restored.
    Stream.clear();
    Stream.seekg(Start);
    return -1;
  }
  return std::max<std::streamoff>(0, End - Start);
}

TEVPMDCtxPtr NewMD5Context()
{
  TEVPMDCtxPtr Context = NewEVPMDCtx();
  if (EVP_DigestInit_ex2(Context.get(), EVPDigestMD5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  return Context;
}

std::string FinalHex(EVP_MD_CTX* Context)
{
  std::string Digest(MD5Size, '\0');
  unsigned int Size = 0;
  if (EVP_DigestFinal_ex(Context, reinterpret_cast<unsigned char*>(Digest.data()), &Size) != 1 ||
      Size != MD5Size)
    throw std::runtime_error("MD5 digest failed");
  return StringToHex(Digest);
}

} // namespace

std::string MD5OfStreamHex(std::istream& Stream)
{
  TEVPMDCtxPtr Context = NewMD5Context();

  std::vector<char> Buffer(MD5StreamChunk);
  std::streamoff Remaining = RemainingSize(Stream);
  if (Remaining < 0)
  {
    // No size to go by: read to the end.
    while (Stream.read(Buffer.data(), MD5StreamChunk) || Stream.gcount() > 0)
      Update(Context.get(), Buffer.data(), static_cast<size_t>(Stream.gcount()));
  }
  else
  {
    while (Remaining > 0)
    {
      // 150000 remaining bytes are read as 65536, 65536 and 18928; data appended after the size
      // was taken is left out.
      const auto Chunk = static_cast<std::streamsize>(std::min<std::streamoff>(Remaining, MD5StreamChunk));
      Stream.read(Buffer.data(), Chunk);
      if (Stream.gcount() != Chunk)
        return std::string();
      Update(Context.get(), Buffer.data(), static_cast<size_t>(Chunk));
      Remaining -= Chunk;
    }
  }

  return FinalHex(Context.get());
}

std::string MD5OfStreamHex(TStream& Stream)
{
  TEVPMDCtxPtr Context = NewMD5Context();
  std::vector<char> Buffer(MD5StreamChunk);
  for (;;)
  {
    const int64_t N = Stream.Read(Buffer.data(), MD5StreamChunk);
    if (N <= 0)
      break;
    Update(Context.get(), Buffer.data(), static_cast<size_t>(N));
  }
  return FinalHex(Context.get());
}

} // namespace corvalin
