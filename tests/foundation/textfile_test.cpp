/*
 * Checks that streams and files come back as UTF-8 text: a byte order mark selects UTF-8 or either
 * order of UTF-16 and is dropped, and without one the bytes pass unchanged. The stream cases run
 * from memory; the file cases write raw bytes to a temporary folder and read them back by path.
 */
#include "foundation/textfile.h"

#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace corvalin
{

namespace
{

std::string FromStream(const std::string& Bytes)
{
  std::istringstream Stream(Bytes);
  return StreamToText(Stream);
}

// The temporary stream closes at the end of the statement, so the file is complete when the caller
// reads it.
void WriteFile(const std::filesystem::path& Path, const std::string& Bytes)
{
  std::ofstream(Path, std::ios::binary) << Bytes;
}

} // namespace

TEST(StreamToText, ByteOrderMarksSelectTheEncoding)
{
  // Explicit lengths keep the zero bytes that would otherwise end the string. In little-endian
  // order E9 00 is U+00E9 and becomes C3 A9; the pair D83D DE00 gives 0x10000 + 0x3D * 0x400 +
  // 0x200 = 0x1F600.
  const struct
  {
    std::string Bytes;
    std::string Text;
  } Cases[] = {
      {"", ""},
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"\xFF not UTF-8 stays", "\xFF not UTF-8 stays"},
      {"\xEF\xBB\xBF"
       "a\xC3\xA9",
       "a\xC3\xA9"},
      {"\xEF\xBB\xBF", ""},
      {std::string("\xFF\xFE"
                   "A\0\xE9\0\xAC\x20",
                   8),
       "A\xC3\xA9\xE2\x82\xAC"},
      {std::string("\xFE\xFF\0A\0\xE9\x20\xAC", 8), "A\xC3\xA9\xE2\x82\xAC"},
      // A surrogate pair (U+1F600) in both byte orders.
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},
      // Unpaired surrogates and an odd last byte become U+FFFD.
      {std::string("\xFF\xFE\x3D\xD8"
                   "A\0",
                   6),
       "\xEF\xBF\xBD"
       "A"},
      {std::string("\xFF\xFE\x00\xDE", 4), "\xEF\xBF\xBD"},
      {std::string("\xFF\xFE"
                   "A\0B",
                   5),
       "A\xEF\xBF\xBD"},
      {std::string("\xFF\xFE", 2), ""},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(FromStream(Case.Bytes), Case.Text) << ::testing::PrintToString(Case.Bytes);
}

TEST(StreamToText, ReadsFromTheCurrentPosition)
{
  std::istringstream Stream("skip\xEF\xBB\xBFrest");
  // The mark is looked for at the current position, not at the start of the stream.
  Stream.seekg(4);
  EXPECT_EQ(StreamToText(Stream), "rest");
}

TEST(FileToString, ReadsWholeFileAsText)
{
  TTempFolder Dir;
  const std::string Big(200000, 'x');
  WriteFile(Dir.Path() / "big", Big);
  EXPECT_EQ(FileToString((Dir.Path() / "big").string()), Big);
  WriteFile(Dir.Path() / "utf16", std::string("\xFF\xFEh\0i\0", 6));
  EXPECT_EQ(FileToString((Dir.Path() / "utf16").string()), "hi");
  WriteFile(Dir.Path() / "empty", "");
  EXPECT_EQ(FileToString((Dir.Path() / "empty").string()), "");
}

TEST(FileToString, OpenAndReadErrorsReachTheCaller)
{
  TTempFolder Dir;
  try
  {
    FileToString((Dir.Path() / "missing").string());
    FAIL() << "no exception";
  }
  catch (const std::system_error& Error)
  {
    EXPECT_EQ(Error.code().value(), ENOENT);
    EXPECT_NE(std::string(Error.what()).find("missing"), std::string::npos);
  }
  // Linux lets a folder be opened for reading and fails only the read, so this covers the read
  // error.
  EXPECT_THROW(FileToString(Dir.Path().string()), std::system_error) << "a folder is not a file";
}

} // namespace corvalin
