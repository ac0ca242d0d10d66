/*
 * Checks the three streams that rebuild an image from a base and a diff: a decompressor for blocks
 * of zeros, stored bytes and coded bytes, a window on a slice of a parent stream, and the diff
 * stream that applies control records to the base. Valid input comes from the encoder or is
 * assembled by hand from the helpers; damaged input is made by hand or by patching a sound diff.
 * Results are read in pieces of several sizes, so that reads and block borders fall differently.
 * Failures are compared by their error text, which ErrorOf extracts.
 */
#include "bonding/rangecoder.h"
#include "foundation/md5.h"
#include "foundation/streams.h"
#include "monitoring/imagediff.h"
#include "monitoring/imagediffchunk.h"
#include "monitoring/imagediffdecompression.h"
#include "tools/imgdiff/imgdiffencoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace corvalin
{
namespace
{

using imgdiff::AppendBlock;
using imgdiff::AppendInt32;
using imgdiff::TControlRecord;

// Everything Stream delivers, read in pieces of Piece bytes.
std::string ReadToEnd(TStream& Stream, int64_t Piece)
{
  std::string Out;
  std::string Buffer(size_t(Piece), '\0');
  for (;;)
  {
    const int64_t N = Stream.Read(Buffer.data(), Piece);
    // A short read does not end the loop, since a stream may deliver less than asked for before
    // its end; just 0 or less does.
    if (N <= 0)
      break;
    Out.append(Buffer, 0, size_t(N));
  }
  return Out;
}

// Declared is the decoded size the caller promises; decoding stops there even if the blocks hold
// more. The default piece of 1 MiB takes a small result in one read.
std::string DecodeAll(const std::string& Blocks, int64_t Declared, int64_t Piece = 1 << 20)
{
  TMemoryStream Source(Blocks);
  TDecompressionStream Stream(Source, Declared);
  return ReadToEnd(Stream, Piece);
}

// The error text a function raises, "" when it raises none.
std::string ErrorOf(const std::function<void()>& Work)
{
  // Only stream errors become text. Another exception type leaves this function and fails the
  // test.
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

// A block begins with two 32-bit numbers: how many zeros to produce, then the payload's kind and
// size. A negative code means that many stored bytes, a positive one that many coded bytes, and 0
// no payload.
std::string Header(int32_t Zeros, int32_t Code)
{
  std::string Out;
  AppendInt32(Out, Zeros);
  AppendInt32(Out, Code);
  return Out;
}

// A coded payload written bit by bit with the coder's model: a literal 'a',
// then a match (Repeat: at the last distance, before any was set), then
// the end marker.
std::string HandCodedMatch(uint32_t Distance, uint32_t Length, bool Repeat)
{
  std::vector<uint32_t> Model(803, RangeProbabilityStart);
  std::vector<uint8_t> Out(64);
  TRangeEncoder E(Out.data(), int32_t(Out.size()));
  E.EncodeTree(Model.data(), 35, 8, 'a', 4);
  E.Encode(Model[0], 5, 1); // a match after a literal
  E.Encode(Model[2], 5, Repeat ? 1 : 0);
  uint32_t Bonus = 0;
  if (!Repeat)
  {
    // The distance less one is split into a slot and four low bits. Distance 1 gives slot 2 and
    // low bits 0; distance 17 gives slot 3 and low bits 0.
    const uint64_t Slot = ((Distance - 1) >> 4) + 2;
    E.EncodeGamma(Model.data(), 291, Slot);
    E.EncodeTree(Model.data(), Slot == 2 ? 3 : 19, 4, (Distance - 1) & 15, 5);
    // Far matches have an implied extra length, one from 96 and another from 2048, which is taken
    // off before coding. Length 5 at distance 100 is coded as 4. A repeated distance gets no such
    // bonus here.
    Bonus = (Distance >= 96 ? 1 : 0) + (Distance >= 2048 ? 1 : 0);
  }
  E.EncodeGamma(Model.data(), 547, Length - Bonus);
  E.Encode(Model[1], 5, 1); // the end marker: a match whose slot wraps to 0
  E.EncodeGamma(Model.data(), 291, uint64_t(1) << 32);
  E.Finish();
  return std::string(reinterpret_cast<const char*>(Out.data()), size_t(E.Length()));
}

// The decoded length stands between the header and the payload and is not counted in the payload
// size. Payload and Decoded are independent, so a test can make them disagree.
std::string CodedBlock(int32_t Zeros, const std::string& Payload, int32_t Decoded)
{
  std::string Out = Header(Zeros, int32_t(Payload.size()));
  AppendInt32(Out, Decoded);
  return Out + Payload;
}

TEST(DecompressionStream, ZeroRunsStoredAndCodedBlocksDecodeAsTheFormatSays)
{
  std::string Coded;
  const std::string Text = "the quick brown fox jumps over the lazy dog; the quick brown fox jumps again";
  AppendBlock(Coded, 2, reinterpret_cast<const uint8_t*>(Text.data()), int32_t(Text.size()));
  ASSERT_GT(int32_t(uint8_t(Coded[4])), 0) << "the text must have been coded, not stored";
  struct TCase
  {
    const char* Name;
    std::string Blocks;
    int64_t Declared;
    std::string Expected;
  };
  // The hand-coded match copies the byte just written five times after its literal, so source and
  // target overlap and give six letters. In the last case 3 zeros and 3 stored bytes make 6, but
  // the declared 4 cuts the result after the first letter.
  const std::vector<TCase> Cases = {
      {"zeros and stored bytes", Header(5, -3) + "abc", 8, std::string(5, '\0') + "abc"},
      {"zeros alone, then the next block", Header(4, 0) + Header(0, -2) + "xy", 6,
       std::string(4, '\0') + "xy"},
      {"coded", Coded, int64_t(Text.size()) + 2, std::string(2, '\0') + Text},
      {"a literal and a match at distance 1", CodedBlock(0, HandCodedMatch(1, 5, false), 6), 6, "aaaaaa"},
      {"the declared size ends the stream", Header(3, -3) + "abc", 4, std::string(3, '\0') + "a"},
  };
  for (const TCase& Case : Cases)
    for (int64_t Piece : {int64_t(1), int64_t(3), int64_t(1) << 20})
      EXPECT_EQ(DecodeAll(Case.Blocks, Case.Declared, Piece), Case.Expected)
          << Case.Name << " in pieces of " << Piece;
}

TEST(DecompressionStream, ABlockWithNeitherZerosNorPayloadEndsTheReadShort)
{
  // Three blocks: one stored byte, an empty block, one stored byte.
  TMemoryStream Source(Header(0, -1) + "p" + Header(0, 0) + Header(0, -1) + "q");
  TDecompressionStream Stream(Source, 2);
  char Buffer[4] = {};
  // The empty block stops this read after one byte though four were asked for. The stream is not
  // at its end: the next read goes on with the third block.
  EXPECT_EQ(Stream.Read(Buffer, 4), 1);
  EXPECT_EQ(Stream.Read(Buffer + 1, 4), 1);
  EXPECT_EQ(std::string(Buffer, 2), "pq");
}

TEST(DecompressionStream, EveryBlockThatDoesNotFitItsBuffersIsAReadError)
{
  // Decodes to 6 bytes, a literal and a match of 5. The cases below declare 5 or 7 for it, one off
  // in either direction.
  const std::string Match = HandCodedMatch(1, 5, false);
  struct TCase
  {
    const char* Name;
    std::string Blocks;
  };
  // The size limit is 65536, so 65537 is the first size refused. Those oversized blocks carry all
  // their bytes, which leaves the limit as the reason for the error and not missing data.
  // INT32_MIN is there because its negation does not fit 32 bits. The cut to 14 bytes keeps the 12
  // bytes of lengths and two of the payload.
  const std::vector<TCase> Cases = {
      {"header cut", std::string("\x01\x00\x00", 3)},
      {"negative zero count", Header(-1, 0)},
      {"stored block of 65537", Header(0, -65537) + std::string(65537, 's')},
      {"stored block of INT32_MIN", Header(0, INT32_MIN)},
      {"stored bytes missing", Header(0, -4) + "ab"},
      {"coded block of 65537", Header(0, 65537) + std::string(65541, 'c')},
      {"decoded length 0", CodedBlock(0, Match, 0)},
      {"decoded length 65537", CodedBlock(0, Match, 65537)},
      {"payload shorter than 4", CodedBlock(0, "abc", 3)},
      {"coded bytes missing", CodedBlock(0, Match, 6).substr(0, 14)},
      {"end marker one byte early", CodedBlock(0, Match, 7)},
      {"one byte more than declared", CodedBlock(0, Match, 5)},
      {"a match before the first byte", CodedBlock(0, HandCodedMatch(2, 4, false), 5)},
      {"a repeated distance before any", CodedBlock(0, HandCodedMatch(1, 4, true), 5)},
      {"no end marker", CodedBlock(0, Match.substr(0, 5), 6)},
  };
  // The declared size of 1 MiB is larger than what the blocks could produce, so the stream cannot
  // end cleanly before it meets the bad one.
  for (const TCase& Case : Cases)
    EXPECT_EQ(ErrorOf([&] { DecodeAll(Case.Blocks, 1 << 20); }), "Read error") << Case.Name;
}

TEST(DecompressionStream, SizeIsTheDeclaredSizeAndNothingButReadIsSupported)
{
  TMemoryStream Source(Header(5, 0));
  TDecompressionStream Stream(Source, 5);
  EXPECT_EQ(Stream.Size(), 5);
  char Byte = 0;
  // Even a seek to the current position is refused here, unlike in TFileDiffStream.
  EXPECT_EQ(ErrorOf([&] { Stream.Seek(0, soBeginning); }), "Seek not implemented");
  EXPECT_EQ(ErrorOf([&] { Stream.Write(&Byte, 1); }), "Write not implemented");
  EXPECT_EQ(ErrorOf([&] { Stream.SetSize(1); }), "SetSize not implemented");
}

TEST(ChunkStream, AWindowKeepsToItsSliceAndRefusesSlicesThatDoNotExist)
{
  TMemoryStream Parent(std::string("0123456789"));
  // Covers the parent's bytes 2 to 6. Positions in the window count from 0 at the parent's byte 2.
  TChunkStream Window(&Parent, 2, 5);
  char Buffer[16] = {};
  Parent.Seek(9, soBeginning); // the window seeks its parent itself
  EXPECT_EQ(Window.Read(Buffer, 16), 5);
  EXPECT_EQ(std::string(Buffer, 5), "23456");
  EXPECT_EQ(Window.Read(Buffer, 16), 0);
  // Two back from the end of 5 is position 3, which is the parent's byte 5.
  EXPECT_EQ(Window.Seek(-2, soEnd), 3);
  EXPECT_EQ(Window.Read(Buffer, 1), 1);
  EXPECT_EQ(Buffer[0], '5');
  EXPECT_EQ(Window.Size(), 5);
  // Setting the size it already has is accepted; a different size is an error.
  Window.SetSize(5);
  EXPECT_EQ(ErrorOf([&] { Window.SetSize(4); }), "Stream set size error");
  EXPECT_EQ(ErrorOf([&] { Window.Seek(6, soBeginning); }), "Stream seek error");
  EXPECT_EQ(ErrorOf([&] { Window.Seek(-1, soBeginning); }), "Stream seek error");

  // 7 + 3 is exactly the parent's size of 10, the last slice that still fits.
  TChunkStream Copy(&Parent, 7, 3, true);
  EXPECT_EQ(Copy.Read(Buffer, 16), 3);
  EXPECT_EQ(std::string(Buffer, 3), "789");

  // {8, 3} ends one past the parent. INT64_MAX with 2 would overflow if offset and length were
  // simply added, so it must be caught without that sum. The bindings are copied into named
  // captures because older C++ standards do not let a lambda capture structured bindings.
  for (auto [Offset, Length] :
       std::vector<std::pair<int64_t, int64_t>>{{-1, 2}, {8, 3}, {0, -1}, {INT64_MAX, 2}})
    EXPECT_EQ(ErrorOf([&, Offset = Offset, Length = Length] { TChunkStream(&Parent, Offset, Length); }),
              "Stream slice error");
  EXPECT_EQ(ErrorOf([] { TChunkStream(nullptr, 0, 0); }), "Stream slice error");
  // ErrorOf compares just the text. This checks that the slice error also has its own type, which
  // callers can catch apart from other stream errors.
  try
  {
    TChunkStream(&Parent, 8, 3);
    ADD_FAILURE();
  }
  catch (const EChunkStream&)
  {
  }
}

std::string Rebuild(const std::string& Base, const std::string& Diff, int64_t Piece = 1 << 20)
{
  TMemoryStream BaseStream(Base);
  TMemoryStream DiffStream(Diff);
  TFileDiffStream Image(BaseStream, DiffStream);
  return ReadToEnd(Image, Piece);
}

std::string RandomBytes(std::mt19937& Random, size_t Size)
{
  std::string Out(Size, '\0');
  for (char& C : Out)
    C = char(Random());
  return Out;
}

TEST(FileDiffStream, ImagesRoundTripThroughTheEncoderWhateverThePieces)
{
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 Random(7);
  // The zeros in the middle are longer than one block of 65536, while the random parts hardly
  // compress.
  const std::string Base =
      RandomBytes(Random, 300000) + std::string(100000, '\0') + RandomBytes(Random, 50000);
  std::string New = Base;
  // The value XORed in is 1 to 255 and never 0, so each step really alters its byte.
  for (int I = 0; I < 200; ++I)
    New[Random() % New.size()] ^= char(1 + Random() % 255);                   // scattered changes
  New.insert(1000, RandomBytes(Random, 777));                                 // an insertion
  New.erase(200000, 5000);                                                    // a deletion
  New += RandomBytes(Random, 3000);                                           // a new tail
  // Bytes 250000 to 259999 are put in at 50000 and the rest follows on, which gives the encoder
  // reason to jump ahead in the base and back again.
  New = New.substr(0, 50000) + New.substr(250000, 10000) + New.substr(50000); // a moved part
  // Besides the edited image: no change at all, an empty base, an empty result, and two short
  // strings with little in common.
  for (const std::pair<std::string, std::string>& Pair : std::vector<std::pair<std::string, std::string>>{
           {Base, New}, {Base, Base}, {"", New}, {Base, ""}, {"short", "other"}})
  {
    const std::string Diff = imgdiff::EncodeImageDiff(Pair.first, Pair.second);
    for (int64_t Piece : {int64_t(1 << 20), int64_t(4097), int64_t(7)})
      EXPECT_EQ(Rebuild(Pair.first, Diff, Piece), Pair.second)
          << Pair.first.size() << " -> " << Pair.second.size() << " in pieces of " << Piece;
  }
  const std::string Diff = imgdiff::EncodeImageDiff(Base, New);
  // The result is over 450000 bytes, and random data does not compress, so a diff this small shows
  // that the encoder found the shifted parts in the base.
  EXPECT_LT(Diff.size(), 20000u) << "the diff of similar images is small";
  TMemoryStream BaseStream(Base);
  TMemoryStream DiffStream(Diff);
  TFileDiffStream Image(BaseStream, DiffStream);
  EXPECT_EQ(Image.Size(), int64_t(New.size())) << "before anything is read";
  TMemoryStream Expected(New);
  EXPECT_EQ(MD5OfStreamHex(Image), MD5OfStreamHex(Expected));
}

TEST(FileDiffStream, BaseBytesOutsideTheBaseCountAsZeros)
{
  const std::string Base = "ABC";
  // Back two before the base, add five, copy "!", on past the end.
  const std::vector<TControlRecord> Records = {{0, 0, -2}, {5, 1, 10}, {2, 0, 0}};
  const std::string Diff = imgdiff::WriteImageDiff(8, Records, std::string(7, '\x01'), "!");
  EXPECT_EQ(Rebuild(Base, Diff), "\x01\x01"
                                 "BCD!\x01\x01");
}

TEST(FileDiffStream, TheHeaderIsCheckedButItsEighthByteIsNot)
{
  const std::string Good = imgdiff::EncodeImageDiff("base", "based");
  // One flipped bit in any of the first seven bytes is refused, while the same flip in the eighth
  // still rebuilds the image.
  for (int Byte = 0; Byte < 8; ++Byte)
  {
    std::string Diff = Good;
    Diff[Byte] ^= 0x20;
    EXPECT_EQ(ErrorOf([&] { Rebuild("base", Diff); }), Byte < 7 ? "Corrupt or invalid diff file" : "")
        << "byte " << Byte;
  }
  // The header is 64 bytes long, so 63 bytes fail while it is being read.
  EXPECT_EQ(ErrorOf([&] { Rebuild("base", Good.substr(0, 63)); }), "Read error");
}

TEST(FileDiffStream, DiffsThatLieAreErrorsBeforeAnyByteGoesAstray)
{
  using imgdiff::WriteImageDiff;
  using imgdiff::WriteImageDiffSections;
  // Returns a copy of the diff with one 64-bit header field replaced, lowest byte first. D is
  // taken by value, so Sound stays intact for the next case.
  auto SetInt64 = [](std::string D, size_t At, int64_t V)
  {
    for (int I = 0; I < 8; ++I)
      D[At + I] = char(uint64_t(V) >> (8 * I));
    return D;
  };
  const std::string Sound = WriteImageDiff(4, {{4, 0, 0}}, "\x01\x01\x01\x01", "");
  struct TCase
  {
    const char* Name;
    std::string Diff;
    const char* Error;
  };
  // The error tells how far a diff got: bad header numbers are "Corrupt or invalid", sections that
  // do not fit the file are slice errors, a damaged block is a read error, and records that break
  // the rules are "Invalid or corrupt". The patched offsets are 8 for the new size, 24 and 32 for
  // the control section's stored and decoded length, and 56 for the extra section's stored length.
  // In the 64-bit case the second seek would add 2 to INT64_MAX.
  const std::vector<TCase> Cases = {
      {"add past the new size", WriteImageDiff(4, {{5, 0, 0}}, "\x01\x01\x01\x01\x01", ""),
       "Invalid or corrupt diff file"},
      {"copy past the new size", WriteImageDiff(4, {{0, 5, 0}}, "", "12345"), "Invalid or corrupt diff file"},
      {"negative add length", WriteImageDiff(4, {{-1, 4, 0}}, "", "1234"), "Invalid or corrupt diff file"},
      {"negative copy length", WriteImageDiff(4, {{4, -1, 0}}, "\x01\x01\x01\x01", ""),
       "Invalid or corrupt diff file"},
      {"control records end early", WriteImageDiff(8, {{4, 0, 0}}, "\x01\x01\x01\x01", ""),
       "Invalid or corrupt diff file"},
      {"diff bytes end early", WriteImageDiff(4, {{4, 0, 0}}, "\x01\x01", ""),
       "Invalid or corrupt diff file"},
      {"extra bytes end early", WriteImageDiff(4, {{0, 4, 0}}, "", "12"), "Invalid or corrupt diff file"},
      {"seek past 64 bits", WriteImageDiff(4, {{0, 0, INT64_MAX}, {0, 0, 2}, {4, 0, 0}}, "1234", ""),
       "Invalid or corrupt diff file"},
      {"records that produce nothing", WriteImageDiff(4, std::vector<TControlRecord>(17, {0, 0, 1}), "", ""),
       "Invalid or corrupt diff file"},
      {"negative new size", SetInt64(Sound, 8, -1), "Corrupt or invalid diff file"},
      {"new size of 2^62", SetInt64(Sound, 8, int64_t(1) << 62), "Corrupt or invalid diff file"},
      {"negative decoded length", SetInt64(Sound, 32, -4), "Corrupt or invalid diff file"},
      {"negative stored length", SetInt64(Sound, 24, -1), "Corrupt or invalid diff file"},
      {"control stored length past the file", SetInt64(Sound, 24, 1 << 20), "Stream slice error"},
      {"extra stored length past the file", SetInt64(Sound, 56, INT64_MAX), "Stream slice error"},
      {"a corrupt block", WriteImageDiffSections(4, Header(0, 5), 24, "", 0, "", 0), "Read error"},
  };
  // The unpatched diff must work first, adding 1 to each base byte; otherwise the patched copies
  // could fail for another reason.
  EXPECT_EQ(Rebuild("abcd", Sound), "bcde");
  for (const TCase& Case : Cases)
    EXPECT_EQ(ErrorOf([&] { Rebuild("abcd", Case.Diff); }), Case.Error) << Case.Name;
}

TEST(FileDiffStream, OnlyReadingAndASeekByZeroAreSupported)
{
  TMemoryStream Base(std::string("abcd"));
  TMemoryStream Diff(imgdiff::EncodeImageDiff("abcd", "abce"));
  TFileDiffStream Image(Base, Diff);
  char Byte = 0;
  // A seek by zero from the current position just reports that position, which lets a caller ask
  // where the stream stands.
  EXPECT_EQ(Image.Seek(0, soCurrent), 0);
  EXPECT_EQ(ErrorOf([&] { Image.Seek(1, soBeginning); }), "Seek not implemented");
  EXPECT_EQ(ErrorOf([&] { Image.Write(&Byte, 1); }), "Write not implemented");
  EXPECT_EQ(ErrorOf([&] { Image.SetSize(4); }), "SetSize not implemented");
}

} // namespace
} // namespace corvalin
