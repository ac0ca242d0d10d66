/*
 * Checks MD5OfStreamHex in two ways: by known digests, and by how it takes bytes from its stream.
 * The stream buffers below wrap a string and change one thing each. Two override xsgetn, which
 * istream::read uses for bulk reads, to record or cut short what is asked for, and the third
 * leaves seeking unsupported.
 */
#include "foundation/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace corvalin
{

namespace
{

// Records the size of every read the digest asks for.
class TRecordingBuffer : public std::stringbuf
{
public:
  explicit TRecordingBuffer(const std::string& Bytes) : std::stringbuf(Bytes, std::ios::in) {}
  std::vector<std::streamsize> Reads;

protected:
  std::streamsize xsgetn(char* Buffer, std::streamsize Count) override
  {
    // Keeps the size asked for, not the size delivered, so a request past the end would show up as
    // a number that is too large.
    Reads.push_back(Count);
    return std::stringbuf::xsgetn(Buffer, Count);
  }
};

// Its size counts all bytes, but reading stops after Limit of them, as with a
// file that shrinks while it is read.
class TShortBuffer : public std::stringbuf
{
public:
  TShortBuffer(const std::string& Bytes, std::streamsize Limit)
      : std::stringbuf(Bytes, std::ios::in), FLeft(Limit)
  {
  }

protected:
  std::streamsize xsgetn(char* Buffer, std::streamsize Count) override
  {
    // Once FLeft is used up this returns 0, which istream::read reports as end of file. Seeking is
    // inherited unchanged, so the size found that way is still the full string.
    const std::streamsize Got = std::stringbuf::xsgetn(Buffer, std::min(Count, FLeft));
    FLeft -= Got;
    return Got;
  }

private:
  std::streamsize FLeft;
};

// Cannot seek, so it has no size.
class TPipeBuffer : public std::streambuf
{
public:
  explicit TPipeBuffer(std::string Bytes) : FBytes(std::move(Bytes))
  {
    // The get area must point into the member, not into the moved-from parameter. The inherited
    // underflow reports end of file after the last byte, and the inherited seekoff fails.
    setg(FBytes.data(), FBytes.data(), FBytes.data() + FBytes.size());
  }

private:
  std::string FBytes;
};

std::string PatternBytes(size_t Length)
{
  // The factor 7 is odd, so the values 3, 10, 17 and so on pass through all 256 bytes before they
  // repeat.
  std::string Bytes(Length, '\0');
  for (size_t I = 0; I < Length; ++I)
    Bytes[I] = static_cast<char>((I * 7 + 3) & 0xFF);
  return Bytes;
}

} // namespace

TEST(MD5OfStreamHex, RFC1321TestSuite)
{
  const struct
  {
    std::string Message;
    const char* Digest;
  } Cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& Case : Cases)
  {
    std::istringstream Stream(Case.Message);
    EXPECT_EQ(MD5OfStreamHex(Stream), Case.Digest) << Case.Message;
  }
}

TEST(MD5OfStreamHex, LargeStreamIsReadIn64KiBPieces)
{
  const std::string Bytes = PatternBytes(200000);
  TRecordingBuffer Buffer(Bytes);
  std::istream Stream(&Buffer);
  EXPECT_EQ(MD5OfStreamHex(Stream), "d7f02347e9fd18d5b486e864a9d37c08");
  // Three full pieces make 196608 bytes, so exactly 3392 of the 200000 are left for the last
  // request.
  EXPECT_EQ(Buffer.Reads, (std::vector<std::streamsize>{65536, 65536, 65536, 3392}));

  TPipeBuffer Pipe(Bytes);
  std::istream Unsized(&Pipe);
  EXPECT_EQ(MD5OfStreamHex(Unsized), "d7f02347e9fd18d5b486e864a9d37c08") << "read to the end without a size";
}

TEST(MD5OfStreamHex, StartsAtTheCurrentPosition)
{
  std::istringstream Stream("xyzabc");
  Stream.seekg(3);
  EXPECT_EQ(MD5OfStreamHex(Stream), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5OfStreamHex, ShortStreamGivesNoDigest)
{
  // The stream claims 70000 bytes. After a full 65536 byte piece 4464 remain to be asked for, but
  // just 4364 arrive, and the result must be empty instead of a digest of the shorter data.
  TShortBuffer Buffer(PatternBytes(70000), 69900);
  std::istream Stream(&Buffer);
  EXPECT_EQ(MD5OfStreamHex(Stream), "");
}

} // namespace corvalin
