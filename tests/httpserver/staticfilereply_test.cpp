/*
 * Sends requests through a web root fixture and checks the status, header fields and body of the
 * parsed replies for cached files, disk files, redirects and refusals. The fixture's three flags
 * switch the cache, disk serving and the redirect to an index file. The fixture class freezes the
 * wall clock around each test, so Expires can be compared with literal text. Some tests go below
 * the dispatch: they feed a request head from a string stream into a connection, or call the
 * helper under test directly.
 */
#include "httpserver/staticfilereply.h"

#include "foundation/datetime.h"
#include "foundation/md5.h"
#include "tests/httpserver/webrootfixture.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// The Expires literals below are this moment plus a lifetime. 07:08:09 becomes 09:08:09 for a
// cached page kept two hours, 12 March for a cached file kept a week, and 07:18:09 for a disk file
// kept ten minutes. Changing the date here means changing all of them.
TWallClockReading StaticReplyTestClock()
{
  return {EncodeDateTime(2024, 3, 5, 7, 8, 9, 0), 0};
}

class StaticFileReplyTest : public ::testing::Test
{
protected:
  // Installing a source hands back the one in force before. It is kept so that TearDown can
  // restore it; otherwise later tests in the same process would run with a frozen clock.
  void SetUp() override { FPrevious = SetWallClockSource(StaticReplyTestClock); }
  void TearDown() override { SetWallClockSource(FPrevious); }

private:
  TWallClockSource FPrevious = nullptr;
};

// Computes the digest from the received bytes, so the expected tags follow the fixture's content
// and need no stored values.
std::string Md5Hex(const std::string& Bytes)
{
  std::istringstream Stream(Bytes);
  return MD5OfStreamHex(Stream);
}

// Unpacks a gzip body held in memory. On failure it returns a marker text instead of throwing, so
// the comparison at the caller fails and shows what went wrong.
std::string Gunzip(const std::string& Compressed)
{
  z_stream Stream{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper and nothing else, so a body sent
  // as bare deflate data would fail here.
  if (inflateInit2(&Stream, 16 + MAX_WBITS) != Z_OK)
    return "<inflateInit2 failed>";
  std::string Out;
  // zlib declares its input pointer without const by default, although inflate does not write
  // through it. The cast is there for the type.
  Stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Compressed.data()));
  Stream.avail_in = static_cast<uInt>(Compressed.size());
  char Buffer[16384];
  int Result = Z_OK;
  // inflate returns Z_OK as long as it makes progress. Input that is cut short ends in
  // Z_BUF_ERROR, so the loop cannot spin, and the check after it accepts Z_STREAM_END alone.
  while (Result == Z_OK)
  {
    Stream.next_out = reinterpret_cast<Bytef*>(Buffer);
    Stream.avail_out = sizeof(Buffer);
    Result = inflate(&Stream, Z_NO_FLUSH);
    // The part of the buffer that was filled is its size less what is left. A page of 20000 bytes
    // arrives as 16384 and then 3616.
    Out.append(Buffer, sizeof(Buffer) - Stream.avail_out);
  }
  inflateEnd(&Stream);
  return Result == Z_STREAM_END ? Out : "<broken gzip>";
}

TEST_F(StaticFileReplyTest, CachedFilesCarryTheirTypeCachingAndTag)
{
  test::TWebRootFixture Web(true, false, false);
  struct TCase
  {
    const char* Target;
    const char* ContentType;
    const char* CacheControl;
    const char* Expires;
  };
  // Two groups: the text types must be revalidated and expire after two hours, while the others
  // may be kept for 604800 seconds, which is 7 days of 86400 and matches the Expires date of 12
  // March.
  const TCase Cases[] = {
      {"/index.html", "text/html; charset=UTF-8", "no-cache, no-store, must-revalidate",
       "Tue, 05 Mar 2024 09:08:09 GMT"},
      {"/style.css", "text/css; charset=UTF-8", "no-cache, no-store, must-revalidate",
       "Tue, 05 Mar 2024 09:08:09 GMT"},
      {"/latin1.html", "text/html; charset=ISO-8859-1", "no-cache, no-store, must-revalidate",
       "Tue, 05 Mar 2024 09:08:09 GMT"},
      // text/plain is no text type of the MIME table: no charset, kept a week.
      {"/empty.txt", "text/plain", "private, max-age=604800", "Tue, 12 Mar 2024 07:08:09 GMT"},
      {"/image.png", "image/png", "private, max-age=604800", "Tue, 12 Mar 2024 07:08:09 GMT"},
      {"/app.js", "application/javascript", "private, max-age=604800", "Tue, 12 Mar 2024 07:08:09 GMT"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Target);
    const test::TWebReply Reply = Web.Get(Case.Target);
    // The cache entry supplies the size to compare with. The check for null must stop the test,
    // because File is dereferenced below.
    const TCachedHTTPFile* File = Web.Static.FindFile(Case.Target);
    ASSERT_NE(File, nullptr);
    EXPECT_EQ(Reply.Status, 200);
    EXPECT_EQ(Reply.Field("Content-Type"), Case.ContentType);
    EXPECT_EQ(Reply.Field("Cache-Control"), Case.CacheControl);
    EXPECT_EQ(Reply.Field("Expires"), Case.Expires);
    // Expected on the plain reply too: the same address has a second, compressed form, and a cache
    // in between must know that the request's Accept-Encoding chooses between them.
    EXPECT_EQ(Reply.Field("Vary"), "Accept-Encoding");
    EXPECT_EQ(Reply.Field("ETag"), "\"" + Md5Hex(Reply.Body) + "\"");
    EXPECT_EQ(Reply.Field("Content-Length"), std::to_string(File->Size()));
    EXPECT_EQ(static_cast<int64_t>(Reply.Body.size()), File->Size());
    EXPECT_FALSE(Reply.Has("Content-Encoding"));
  }
}

TEST_F(StaticFileReplyTest, GzipCopyOnlyForClientsThatTakeIt)
{
  test::TWebRootFixture Web(true, false, false);
  const test::TWebReply Plain = Web.Get("/index.html");
  // The coding is written in capitals and stands second in the list, so neither its case nor its
  // position may matter.
  const test::TWebReply Zipped = Web.Get("/index.html", "Accept-Encoding: deflate, GZIP\r\n");
  EXPECT_EQ(Zipped.Field("Content-Encoding"), "gzip");
  EXPECT_LT(Zipped.Body.size(), Plain.Body.size());
  EXPECT_EQ(Gunzip(Zipped.Body), Web.IndexPage);
  // The digest is that of the unpacked page, not of the compressed bytes. The suffix inside the
  // quotes is what keeps the tags of the two forms apart.
  EXPECT_EQ(Zipped.Field("ETag"), "\"" + Md5Hex(Web.IndexPage) + "-gzip\"");
  // A picture that does not shrink has no copy: plain bytes, plain tag.
  const test::TWebReply Picture = Web.Get("/image.png", "Accept-Encoding: gzip\r\n");
  EXPECT_FALSE(Picture.Has("Content-Encoding"));
  EXPECT_EQ(Picture.Field("ETag"), "\"" + Md5Hex(Picture.Body) + "\"");
}

TEST_F(StaticFileReplyTest, ConditionalRequestsAreComparedAsText)
{
  test::TWebRootFixture Web(true, false, false);
  const test::TWebReply First = Web.Get("/index.html");
  const test::TWebReply Zipped = Web.Get("/index.html", "Accept-Encoding: gzip\r\n");
  const std::string Tag = First.Field("ETag");
  const std::string ZipTag = Zipped.Field("ETag");
  const std::string Modified = First.Field("Last-Modified");
  // Must stop the test: with an empty date the substr(5) below would throw, and the date cases
  // would prove nothing.
  ASSERT_FALSE(Modified.empty());
  struct TCase
  {
    const char* Name;
    std::string Fields;
    int Status;
  };
  // Dates are matched as text, not ordered. Cutting the first five characters, such as "Tue, ",
  // leaves the same time but gives 200. A tag counts when it belongs to the form this request
  // would get, so the gzip tag needs Accept-Encoding beside it. When both fields are present the
  // date decides alone: "yesterday" does not match, so the correct tag is ignored.
  const TCase Cases[] = {
      {"same date text", "If-Modified-Since: " + Modified + "\r\n", 304},
      {"same time written otherwise", "If-Modified-Since: " + Modified.substr(5) + "\r\n", 200},
      {"older date", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n", 200},
      {"tag", "If-None-Match: " + Tag + "\r\n", 304},
      {"gzip tag without gzip", "If-None-Match: " + ZipTag + "\r\n", 200},
      {"gzip tag with gzip", "Accept-Encoding: gzip\r\nIf-None-Match: " + ZipTag + "\r\n", 304},
      {"tag among others", "If-None-Match: \"abc\", " + Tag + " , \"def\"\r\n", 304},
      {"weak form of the tag", "If-None-Match: W/" + Tag + "\r\n", 304},
      {"star", "If-None-Match: *\r\n", 304},
      {"other tags", "If-None-Match: \"abc\", \"def\"\r\n", 200},
      {"tag without quotes", "If-None-Match: " + Tag.substr(1, Tag.size() - 2) + "\r\n", 200},
      {"a date decides over a tag", "If-Modified-Since: yesterday\r\nIf-None-Match: " + Tag + "\r\n", 200},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    const test::TWebReply Reply = Web.Get("/index.html", Case.Fields);
    EXPECT_EQ(Reply.Status, Case.Status);
    if (Case.Status == 304)
    {
      // A 304 tells the client to use its own copy, so neither a body nor a length for one may
      // follow the head.
      EXPECT_TRUE(Reply.Body.empty());
      EXPECT_FALSE(Reply.Has("Content-Length"));
      EXPECT_EQ(Reply.Field("Connection"), "close"); // the request asked for no keep-alive
    }
    else
      EXPECT_EQ(Reply.Body, Case.Name == std::string("gzip tag with gzip") ? Zipped.Body : Web.IndexPage);
  }
  // A 10 MB field never reaches the comparison: the head's bound refuses it.
  EXPECT_EQ(Web.Get("/index.html", "If-None-Match: " + std::string(10 * 1048576, 'a') + "\r\n").Status, 431);
}

TEST_F(StaticFileReplyTest, IndexFilesAndRedirects)
{
  // Location and BodyHas are null where a row does not check them; the 404 rows leave both null
  // and test the status alone.
  struct TCase
  {
    const char* Name;
    bool Cache;
    bool Redirect;
    const char* Target;
    int Status;
    const char* Location; // for 302
    const char* BodyHas;  // for 200
  };
  // The redirect flag turns an index page into a 302 to its full name, with or without the closing
  // slash in the request. With the flag off the same page is sent at once with 200. A folder that
  // has no index is 404 and gets no listing, and a slash after a file's name does not lead to that
  // file.
  const TCase Cases[] = {
      {"cached root, redirect", true, true, "/", 302, "/index.html", nullptr},
      {"cached root", true, false, "/", 200, nullptr, "front page"},
      {"cached folder with slash, redirect", true, true, "/sub/", 302, "/sub/index.html", nullptr},
      {"cached folder without slash", true, false, "/sub", 200, nullptr, "sub folder"},
      {"cached folder without slash, redirect", true, true, "/sub", 302, "/sub/index.html", nullptr},
      {"cached folder without index", true, false, "/sub/deeper/", 404, nullptr, nullptr},
      {"disk root, redirect", false, true, "/", 302, "/index.html", nullptr},
      {"disk root", false, false, "/", 200, nullptr, "front page"},
      {"disk folder", false, false, "/sub", 200, nullptr, "sub folder"},
      {"disk folder, redirect", false, true, "/sub", 302, "/sub/index.html", nullptr},
      {"disk folder with slash, redirect", false, true, "/sub/", 302, "/sub/index.html", nullptr},
      {"disk folder without index", false, false, "/sub/deeper", 404, nullptr, nullptr},
      {"disk file with a slash after it", false, false, "/app.js/", 404, nullptr, nullptr},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    // Exactly one source is switched on, so a reply from the cache cannot hide a failure of the
    // disk road, or the other way round.
    test::TWebRootFixture Web(Case.Cache, !Case.Cache, Case.Redirect);
    const test::TWebReply Reply = Web.Get(Case.Target);
    EXPECT_EQ(Reply.Status, Case.Status);
    if (Case.Location != nullptr)
    {
      EXPECT_EQ(Reply.Field("Location"), Case.Location);
      EXPECT_TRUE(Reply.Body.empty());
    }
    if (Case.BodyHas != nullptr)
    {
      EXPECT_NE(Reply.Body.find(Case.BodyHas), std::string::npos);
    }
  }
}

TEST_F(StaticFileReplyTest, DiskFilesTypeDateAndHead)
{
  test::TWebRootFixture Web(false, true, false);
  struct TCase
  {
    const char* Target;
    const char* ContentType;
  };
  // These types differ from the cached ones for the same names: image.png has no charset when it
  // comes from the cache but has one here. The two tables must not be merged.
  const TCase Cases[] = {
      {"/sub/data.unknownext", "application/octet-stream"},
      {"/image.png", "image/png; charset=ISO-8859-1"}, // a known type gets its charset, text or not
      {"/style.css", "text/css; charset=UTF-8"},
      {"/empty.txt", "text/plain"},
      {"/Upper.TXT", "text/plain; charset=UTF-8"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Target);
    const test::TWebReply Reply = Web.Get(Case.Target);
    EXPECT_EQ(Reply.Status, 200);
    EXPECT_EQ(Reply.Field("Content-Type"), Case.ContentType);
    // Ten minutes after the frozen clock, the same for each type, where cached files get two hours
    // or a week.
    EXPECT_EQ(Reply.Field("Expires"), "Tue, 05 Mar 2024 07:18:09 GMT");
    // Disk replies carry no tag, so a client can revalidate them by date alone. The next request
    // does that.
    EXPECT_FALSE(Reply.Has("ETag"));
    EXPECT_EQ(Reply.Field("Content-Length"), std::to_string(Reply.Body.size()));
    // Sends the server's own Last-Modified text back unchanged, which has to give 304.
    const test::TWebReply Again =
        Web.Get(Case.Target, "If-Modified-Since: " + Reply.Field("Last-Modified") + "\r\n");
    EXPECT_EQ(Again.Status, 304);
    EXPECT_TRUE(Again.Body.empty());
    // HEAD must announce the length that GET sent while leaving the body out.
    const test::TWebReply Head = Web.Get(Case.Target, "", "HEAD");
    EXPECT_EQ(Head.Status, 200);
    EXPECT_EQ(Head.Field("Content-Length"), std::to_string(Reply.Body.size()));
    EXPECT_TRUE(Head.Body.empty());
  }
  // Larger than the connection's first buffer: streamed whole.
  std::string Big(3 * 1048576 + 17, 'b');
  // Written after the fixture was built, so it has to be found on disk at the time of the request.
  // The size is 3145745, an odd number, so with a buffer of any even size the last piece is a
  // partial one.
  Web.Folder.WriteFile("root/big.bin", Big);
  EXPECT_EQ(Web.Get("/big.bin").Body, Big);
}

TEST_F(StaticFileReplyTest, HeadOfACachedFile)
{
  test::TWebRootFixture Web(true, false, false);
  const test::TWebReply Head = Web.Get("/index.html", "Accept-Encoding: gzip\r\n", "HEAD");
  const TCachedHTTPFile* File = Web.Static.FindFile("/index.html");
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(Head.Status, 200);
  // HEAD makes the same choice of form as GET: the client takes gzip, so the length is that of the
  // compressed copy and not File->Size().
  EXPECT_EQ(Head.Field("Content-Length"), std::to_string(File->GzipSize()));
  EXPECT_TRUE(Head.Body.empty());
}

TEST_F(StaticFileReplyTest, CachedNamesKeepTheirCaseAndMissingFilesGet404)
{
  test::TWebRootFixture Web(true, false, false);
  // This pair shows that the lookup respects case: the exact name is found, and its lower case
  // form is not.
  EXPECT_EQ(Web.Get("/Upper.TXT").Status, 200);
  EXPECT_EQ(Web.Get("/upper.txt").Status, 404);
  EXPECT_EQ(Web.Get("/missing.html").Status, 404);
  // Not serving from disk: a file that is not cached is not read either.
  EXPECT_EQ(Web.Get("/link-out.txt").Status, 404);
  // %79 is the letter y, so the path decodes to /style.css. The lookup and the choice of type both
  // have to work on the decoded path.
  const test::TWebReply Encoded = Web.Get("/st%79le.css");
  EXPECT_EQ(Encoded.Status, 200);
  EXPECT_EQ(Encoded.Field("Content-Type"), "text/css; charset=UTF-8");
}

TEST_F(StaticFileReplyTest, WebsocketUpgradesAreRecognised)
{
  // Upgrade stands second in the Connection list and WebSocket is in mixed case, so the first row
  // also covers list parsing and case. The version is left out for each row to add.
  const std::string Upgrade = "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct TCase
  {
    const char* Name;
    std::string Method;
    std::string Fields;
    bool Upgrade;
  };
  // Each row that expects false breaks one condition the first row meets: the version, the method,
  // the key, the protocol asked for, or Upgrade as a whole token. In the last row x-upgrade merely
  // contains the word.
  const TCase Cases[] = {
      {"version 13", "GET", Upgrade + "Sec-WebSocket-Version: 13\r\n", true},
      {"version 8", "GET", Upgrade + "Sec-WebSocket-Version: 8\r\n", false},
      {"POST", "POST", Upgrade + "Sec-WebSocket-Version: 13\r\n", false},
      {"no key", "GET", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", false},
      {"other upgrade", "GET",
       "Connection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Key: a\r\n"
       "Sec-WebSocket-Version: 13\r\n",
       false},
      {"upgrade only inside another token", "GET",
       "Connection: keep-alive, x-upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a\r\n"
       "Sec-WebSocket-Version: 13\r\n",
       false},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TStringByteStream Stream(Case.Method + " / HTTP/1.1\r\nHost: a\r\n" + Case.Fields + "\r\n");
    THTTPConnection Connection(Stream, nullptr);
    // Must hold before the next check, which reads the method and fields that the parsed head
    // supplies.
    ASSERT_EQ(Connection.ReceiveHead(1000), hvAccepted);
    EXPECT_EQ(IsWebSocketUpgrade(Connection), Case.Upgrade);
  }
  // Through the dispatch: an upgrade with no subprotocol registered is 404;
  // one that is not an upgrade falls through to the files.
  test::TWebRootFixture Web(true, false, false);
  const test::TWebReply Refused =
      Web.Get("/", Upgrade + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n");
  EXPECT_EQ(Refused.Status, 404);
  // The text tells this 404 from that of a missing file, so it proves that the request went to the
  // upgrade road.
  EXPECT_NE(Refused.Body.find("Websocket protocol chat not found"), std::string::npos);
  EXPECT_EQ(Web.Get("/", Upgrade + "Sec-WebSocket-Version: 8\r\n").Status, 200);
}

TEST_F(StaticFileReplyTest, EntityTagLists)
{
  struct TCase
  {
    const char* Field;
    // The views point into string literals, which live as long as the program, so the table may
    // hold them without copies.
    std::vector<std::string_view> Tags;
  };
  // Blanks and tabs round an item are cut, empty items between commas are dropped and the quotes
  // stay. W/ is removed, which is why the weak form of a tag gives 304 above, and a star is kept
  // as an item of its own.
  const TCase Cases[] = {
      {"", {}},
      {"\"a\"", {"\"a\""}},
      {" \"a\" ,\t\"b\",,", {"\"a\"", "\"b\""}},
      {"W/\"a\", *", {"\"a\"", "*"}},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(EntityTagList(Case.Field), Case.Tags) << Case.Field;
}

// Every way of naming a file outside the web root, on every road (cached,
// disk, both); none reaches the secret beside the root.
TEST_F(StaticFileReplyTest, NothingOutsideTheWebRootIsReached)
{
  // Escapes stand for the dot (%2e), slash (%2f), backslash (%5c) and colon (%3a). %252e decodes
  // once to the text %2e, so a second decoding would show up here. The last five names contain no
  // step upwards, so their spelling gives no ground to refuse them; that has to come from what
  // they lead to.
  const char* Targets[] = {
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/%252e%252e/secret.txt",
      "/..%2fsecret.txt",
      "/..%2Fsecret.txt",
      "/%2e%2e%2fsecret.txt",
      "/.%2e/secret.txt",
      "/sub/../../secret.txt",
      "/..\\secret.txt",
      "/%5c..%5csecret.txt",
      "/..%5csecret.txt",
      "/C:/secret.txt",
      "/sub%3a/../secret.txt",
      "/secret.txt%00.html",
      "/index.html%00/../../secret.txt",
      "//../secret.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "/..;/secret.txt",
      "/sub/..%252f..%252fsecret.txt",
      "/link-out.txt",
      "/relative-link.txt",
      "/linkdir/index.html",
      "/linkdir/",
      "/pipe.txt",
  };
  // Disk serving stays on in both passes and the cache alone is switched, so in the first pass a
  // name the cache lacks can still be looked for on disk.
  for (const bool Cache : {true, false})
  {
    test::TWebRootFixture Web(Cache, true, false);
    for (const char* Target : Targets)
    {
      SCOPED_TRACE(std::string(Target) + (Cache ? " (cached)" : " (disk)"));
      const test::TWebReply Reply = Web.Get(Target);
      // Both codes are right: 400 when the target is refused while it is parsed, 404 when it is
      // parsed but leads to no file that may be served.
      EXPECT_TRUE(Reply.Status == 400 || Reply.Status == 404) << Reply.Status;
      // Searches the fixture's raw output instead of the parsed body, so the outcome does not
      // depend on how the reply was split up.
      EXPECT_EQ(Web.LastOutput.find(test::OutsideSecret), std::string::npos);
    }
  }
}

TEST_F(StaticFileReplyTest, FileReplyWithoutAStreamIsAnError)
{
  // Has to exist before the call below, so that the message it logs is captured.
  test::TCaptureLog Log;
  TStringByteStream Stream("GET /x HTTP/1.1\r\n\r\n");
  THTTPConnection Connection(Stream, nullptr);
  ASSERT_EQ(Connection.ReceiveHead(1000), hvAccepted);
  std::vector<char> Buffer;
  // Called straight after the head was read, with no file chosen for the connection. That has to
  // end in a 500 and a log entry instead of a crash.
  SendFileStreamReply(Connection, Buffer);
  EXPECT_EQ(test::ParseWebReply(Stream.Output()).Status, 500);
  EXPECT_TRUE(Log.Contains("2389A2323B238ACE"));
  EXPECT_TRUE(Log.Contains("Filestream not assigned"));
}

} // namespace
} // namespace corvalin
