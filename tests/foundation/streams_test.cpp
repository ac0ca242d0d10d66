/*
 * Tests the stream classes: reading, writing, seeking and resizing in memory and in files, the
 * errors of the base class, and MD5 over a stream. StreamErrorOf turns a thrown EStreamError into
 * its message, so that failures are compared as plain text.
 */
#include "foundation/md5.h"
#include "foundation/streams.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvalin
{
namespace
{

// Gives an empty string when Work throws nothing; an exception of another type passes through and
// fails the test.
std::string StreamErrorOf(const std::function<void()>& Work)
{
  try
  {
    Work();
  }
  catch (const EStreamError& E)
  {
    return E.what();
  }
  return "";
}

TEST(MemoryStream, ReadsWritesSeeksAndResizesWithinItsBlock)
{
  TMemoryStream Stream(std::string("hello"));
  char Buffer[8] = {};
  EXPECT_EQ(Stream.Read(Buffer, 8), 5);
  EXPECT_EQ(std::string(Buffer, 5), "hello");
  EXPECT_EQ(Stream.Read(Buffer, 8), 0);
  // Two back from the end of 5 bytes is 3. "p!" then overwrites "lo", and "?" is written at the
  // end and grows the stream to 6.
  EXPECT_EQ(Stream.Seek(-2, soEnd), 3);
  EXPECT_EQ(Stream.Write("p!", 2), 2);
  EXPECT_EQ(Stream.Write("?", 1), 1);
  EXPECT_EQ(Stream.Size(), 6);
  EXPECT_EQ(std::string(Stream.Data().begin(), Stream.Data().end()), "help!?");
  Stream.SetSize(2);
  // The position was 6 and is pulled back to the new end. Three back from 2 would be -1, hence the
  // seek error.
  EXPECT_EQ(Stream.Position(), 2);
  EXPECT_EQ(StreamErrorOf([&] { Stream.Seek(-3, soCurrent); }), "Seek error");
  EXPECT_EQ(StreamErrorOf([&] { Stream.ReadBuffer(Buffer, 1); }), "Read error");
}

TEST(FileStream, CreatesWritesAndReadsWholeFiles)
{
  TTempFolder Folder;
  const std::string Path = Folder.File("data.bin");
  {
    TFileStream Out = TFileStream::Create(Path);
    Out.WriteBuffer("0123456789", 10);
    EXPECT_EQ(Out.Size(), 10);
  }
  TFileStream In = TFileStream::OpenRead(Path);
  char Buffer[16] = {};
  EXPECT_EQ(In.Seek(4, soBeginning), 4);
  // From position 4 only 6 of the 10 bytes remain: Read returns the short count, where ReadBuffer
  // would throw.
  EXPECT_EQ(In.Read(Buffer, 16), 6);
  EXPECT_EQ(std::string(Buffer, 6), "456789");
  // rfind(text, 0) == 0 tests only how the message begins, so what follows is left open.
  EXPECT_EQ(StreamErrorOf([&] { In.Write("x", 1); }).rfind("Write error", 0), 0u);
  EXPECT_EQ(StreamErrorOf([&] { TFileStream::OpenRead(Folder.File("missing")); })
                .rfind("Cannot open file " + Folder.File("missing"), 0),
            0u);
}

// A stream that only reads: the base's defaults answer the rest.
class TReadOnlyStream : public TStream
{
public:
  int64_t Read(void*, int64_t) override { return 0; }
};

TEST(Stream, TheBaseRefusesWhatAStreamDoesNotImplement)
{
  TReadOnlyStream Stream;
  EXPECT_EQ(StreamErrorOf([&] { Stream.Write("x", 1); }), "Write not implemented");
  EXPECT_EQ(StreamErrorOf([&] { Stream.Seek(0, soCurrent); }), "Seek not implemented");
  EXPECT_EQ(StreamErrorOf([&] { Stream.SetSize(0); }), "SetSize not implemented");
}

TEST(Stream, TheDigestOfAByteStreamEqualsThatOfTheSameBytesAsAStdStream)
{
  std::string Bytes(200000, '\0');
  // 31 is odd, so the bytes (7, 38, 69 and so on) run through all 256 values before they repeat.
  for (size_t I = 0; I < Bytes.size(); ++I)
    Bytes[I] = char(I * 31 + 7);
  TMemoryStream Stream(Bytes);
  std::istringstream Std(Bytes);
  EXPECT_EQ(MD5OfStreamHex(Stream), MD5OfStreamHex(Std));
  TMemoryStream Empty;
  EXPECT_EQ(MD5OfStreamHex(Empty), "d41d8cd98f00b204e9800998ecf8427e");
}

} // namespace
} // namespace corvalin
