/*
 * Fills static and dynamic file caches from a temporary folder or from memory and checks what they
 * serve. A static cache finds nothing until Freeze and accepts nothing after it, while a dynamic
 * one serves an entry as soon as it is added. Each entry offers its plain bytes and, where
 * compression pays off, a gzip copy, which the helpers Plain and Gunzip turn back into text for
 * comparison. Links, FIFOs and missing files must be refused and logged.
 */
#include "httpserver/cachedfiles.h"

#include "httpserver/charsets.h"
#include "tests/support/capturelog.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace corvalin
{
namespace
{

// Unpacks a gzip copy in one call. The output buffer holds 1 MiB and inflate must reach the end of
// the stream with it, so larger test content would fail here.
std::string Gunzip(const uint8_t* Data, int64_t Size)
{
  z_stream Stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  EXPECT_EQ(Z_OK, inflateInit2(&Stream, 15 + 16));
  std::string Out(1 << 20, '\0');
  Stream.next_in = const_cast<Bytef*>(Data);
  Stream.avail_in = static_cast<uInt>(Size);
  Stream.next_out = reinterpret_cast<Bytef*>(Out.data());
  Stream.avail_out = static_cast<uInt>(Out.size());
  EXPECT_EQ(Z_STREAM_END, inflate(&Stream, Z_FINISH));
  Out.resize(Stream.total_out);
  inflateEnd(&Stream);
  return Out;
}

// Returns bytes that hardly compress, from a fixed seed so that each run gets the same content.
std::string Noise(size_t Size)
{
  std::mt19937 Generator(7);
  std::string Text(Size, '\0');
  for (char& C : Text)
    C = static_cast<char>(Generator());
  return Text;
}

std::string Plain(const TCachedHTTPFile& File)
{
  // GetContent reads this flag as well as setting it: false asks for the uncompressed bytes, true
  // allows the gzip copy, and afterwards it tells which one Data points to.
  bool Gzip = false;
  int64_t Size = 0;
  const uint8_t* Data = nullptr;
  File.GetContent(Gzip, Size, Data);
  return std::string(reinterpret_cast<const char*>(Data), static_cast<size_t>(Size));
}

// Gives each test a fresh folder of nine files, chosen to differ in type, size, encoding and how
// well they compress. Tests that count entries depend on that number, so a file added here changes
// them too.
class CachedFilesTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Root.WriteFile("index.html", "<html>" + std::string(4000, 'a') + "</html>");
    Root.WriteFile("style.css", "body { color: red; } /* \xc3\xa9 */" + std::string(3000, ' '));
    Root.WriteFile("app.js", std::string(5000, ';'));
    // A lone \xe9 at the end is not valid UTF-8, so this file must be served without a charset.
    Root.WriteFile("latin.txt", std::string(3000, 'x') + "\xe9");
    Root.WriteFile("photo.png", Noise(20000));
    Root.WriteFile("empty.html", "");
    Root.WriteFile("sub/Page.HTML", std::string(2000, 'p'));
    Root.WriteFile(".hidden", "h");
    Root.WriteFile("noext", "n");
  }

  TTempFolder Root;
};

TEST_F(CachedFilesTest, EveryFileOfTheTreeIsCachedWithItsTypeCharsetAndCopy)
{
  TStaticCachedHTTPFiles Cache;
  EXPECT_EQ(9U, Cache.AddDirectory(Root.Path().string(), ""));
  EXPECT_EQ(nullptr, Cache.FindFile("/index.html")); // nothing until frozen
  Cache.Freeze();

  struct TCase
  {
    const char* Name;
    const char* ContentType;
    uint16_t Charset;
    bool Gzip;
  };
  const TCase Cases[] = {
      {"/index.html", "text/html; charset=UTF-8", csUTF8, true},
      {"/style.css", "text/css; charset=UTF-8", csUTF8, true},
      {"/app.js", "application/javascript", csNone, true}, // not a text kind
      {"/latin.txt", "text/plain", csNone, true},
      {"/photo.png", "image/png", csNone, false},  // does not shrink
      {"/empty.html", "text/html", csNone, false}, // the container alone is larger
      {"/sub/Page.HTML", "text/html; charset=UTF-8", csUTF8, true},
      {"/.hidden", "", csNone, false},
      {"/noext", "", csNone, false},
  };
  for (const TCase& Case : Cases)
  {
    const TCachedHTTPFile* File = Cache.FindFile(Case.Name);
    ASSERT_NE(nullptr, File) << Case.Name;
    EXPECT_EQ(Case.Name, File->Name());
    EXPECT_EQ(Case.ContentType, File->ContentTypeHeader()) << Case.Name;
    EXPECT_EQ(Case.Charset, File->Charset()) << Case.Name;
    // A size of 0 means that no gzip copy is kept.
    EXPECT_EQ(Case.Gzip, File->GzipSize() > 0) << Case.Name;
    const std::string Expected = [&]
    {
      // Cache names start with a slash, while the path inside the folder does not, so the first
      // character is dropped.
      std::ifstream In(Root.File(std::string(Case.Name).substr(1)), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(In), {});
    }();
    EXPECT_EQ(Expected, Plain(*File)) << Case.Name;
    bool Gzip = true;
    int64_t Size = 0;
    const uint8_t* Data = nullptr;
    File->GetContent(Gzip, Size, Data);
    EXPECT_EQ(Case.Gzip, Gzip) << Case.Name;
    if (Gzip)
    {
      EXPECT_LT(Size, File->Size());
      EXPECT_EQ(Expected, Gunzip(Data, Size)) << Case.Name;
    }
  }
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Cache.FindFile("/empty.html")->ETag());
  EXPECT_EQ(nullptr, Cache.FindFile("/sub/page.html")); // letter case counts
  EXPECT_EQ(nullptr, Cache.FindFile("/sub"));
}

TEST_F(CachedFilesTest, ModificationTimeAndETag)
{
  const std::string Path = Root.File("index.html");
  timespec Times[2] = {{1700000000, 0}, {1700000000, 0}}; // 2023-11-14 22:13:20 UTC
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, Path.c_str(), Times, 0));
  TDynamicCachedHTTPFiles Cache;
  ASSERT_TRUE(Cache.AddFile(Path, "/index.html"));
  const TCachedHTTPFile* File = Cache.FindFile("/index.html");
  ASSERT_NE(nullptr, File);
  // Modified counts in days with the time as a fraction: 1700000000 seconds are 19675 whole days
  // and 80000 seconds, about 19675.926 days after the Unix epoch. The tolerance of 1e-9 days is
  // below a tenth of a millisecond.
  EXPECT_NEAR(UnixDateDelta + 1700000000.0 / 86400.0, File->Modified(), 1e-9);
  EXPECT_EQ(32U, File->ETag().size());
  EXPECT_EQ(File->ETag().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(CachedFilesTest, AddingANameAgainLeavesOneEntryWithTheLastContent)
{
  TDynamicCachedHTTPFiles Cache;
  TMemoryStream First(std::string("first"));
  TMemoryStream Second(std::string("second"));
  ASSERT_TRUE(Cache.AddContent(First, "/a.txt", "", 0, true, 0));
  // Taken before the second AddContent, so that the replaced entry can still be read through it
  // below.
  const TCachedHTTPFile* Old = Cache.FindFile("/a.txt");
  ASSERT_TRUE(Cache.AddContent(Second, "/a.txt", "", 0, true, 0));
  EXPECT_EQ(1U, Cache.Count());
  EXPECT_EQ("second", Plain(*Cache.FindFile("/a.txt")));
  EXPECT_EQ("first", Plain(*Old)); // a reader's entry stays valid
  EXPECT_EQ("text/plain", Cache.FindFile("/a.txt")->MimeType());
}

TEST_F(CachedFilesTest, AFrozenCacheTakesNothingMore)
{
  TStaticCachedHTTPFiles Cache;
  TMemoryStream Content(std::string("x"));
  Cache.Freeze();
  EXPECT_FALSE(Cache.AddContent(Content, "/late.txt", "", 0, true, 0));
  EXPECT_FALSE(Cache.AddFile(Root.File("index.html"), "/index.html"));
  EXPECT_EQ(0U, Cache.AddDirectory(Root.Path().string(), ""));
  EXPECT_EQ(0U, Cache.Count());
}

TEST_F(CachedFilesTest, UnreadableFilesLinksAndFIFOsAreLeftOutAndLogged)
{
  test::TCaptureLog Log;
  // Lies beside the test folder, so AddDirectory meets only the link to it. The process id keeps
  // parallel runs apart, and the test has to remove the file itself.
  const std::filesystem::path Outside = Root.Path().parent_path() / ("outside-" + std::to_string(::getpid()));
  {
    std::ofstream(Outside) << "secret";
  }
  std::filesystem::create_symlink(Outside, Root.Path() / "link.html");
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
  // cache that opened it that way would hang the test.
  ASSERT_EQ(0, ::mkfifo(Root.File("pipe.html").c_str(), 0600));

  TStaticCachedHTTPFiles Cache;
  EXPECT_EQ(9U, Cache.AddDirectory(Root.Path().string(), ""));
  EXPECT_FALSE(Cache.AddFile(Root.File("link.html"), "/link.html"));
  EXPECT_FALSE(Cache.AddFile(Root.File("pipe.html"), "/pipe.html"));
  EXPECT_FALSE(Cache.AddFile(Root.File("missing.html"), "/missing.html"));
  Cache.Freeze();
  EXPECT_EQ(nullptr, Cache.FindFile("/link.html"));
  EXPECT_EQ(nullptr, Cache.FindFile("/pipe.html"));
  EXPECT_EQ(nullptr, Cache.FindFile("/missing.html"));
  EXPECT_EQ(9U, Cache.Count());
  std::filesystem::remove(Outside);

  size_t Logged = 0;
  for (const std::string& Line : Log.Messages())
    Logged += Line.find("Not cached") != std::string::npos ? 1 : 0;
  EXPECT_EQ(5U, Logged); // two from the listing, three from AddFile
}

TEST(FileExtensionTest, TheLastSegmentsTextAfterItsLastDot)
{
  EXPECT_EQ("html", FileExtension("/a/b.html"));
  EXPECT_EQ("gz", FileExtension("/a/b.tar.gz"));
  // Only the last segment counts, so the dot in the folder name gives no extension.
  EXPECT_EQ("", FileExtension("/a.d/b"));
  EXPECT_EQ("", FileExtension("/a/b."));
  // A leading dot is treated like any other, so the whole rest of the name is the extension.
  EXPECT_EQ("hidden", FileExtension("/.hidden"));
}

} // namespace
} // namespace corvalin
