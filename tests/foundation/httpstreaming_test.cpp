// The streaming HTTP client against real servers on loopback: a scripted
// python3 server (plain and TLS), python3's http.server and openssl s_server.
#include "foundation/httpheaderlines.h"
#include "foundation/httpscertvalidator.h"
#include "foundation/httpstreaming.h"
#include "tests/foundation/httptestservers.h"

#include <gtest/gtest.h>

#include <ostream>

#include <netinet/in.h>
#include <sys/socket.h>

namespace corvalin::test
{

namespace
{

// localhost and wrong.test lead to 127.0.0.1; every other name is unknown.
TIPv4orV6Address LoopbackNames(const std::string& Name)
{
  // An address left in its initial state is how a lookup reports an unknown name; the
  // nosuchhost.test case relies on it.
  TIPv4orV6Address Address{};
  if (Name == "localhost" || Name == "wrong.test")
    StrToAddress("127.0.0.1", Address);
  return Address;
}

// The whole body, or "<failed>" when a read failed or it did not end.
std::string ReadWholeBody(THTTPStreamer& Streamer, int32_t PieceSize = 65536)
{
  // A read of 0 bytes has two meanings, the end of the body or nothing received yet, and
  // BodyComplete tells them apart. A negative count is a failure.
  std::string Body;
  std::string Piece(static_cast<size_t>(PieceSize), '\0');
  // Idle counts empty reads in a row and restarts with each piece that arrives. After 20 of them
  // the loop gives up, so a stalled server cannot hang the test.
  for (int Idle = 0; Idle < 20;)
  {
    int32_t Count = Streamer.ReadBody(1000, Piece.data(), PieceSize);
    if (Count > 0)
    {
      Body.append(Piece.data(), static_cast<size_t>(Count));
      Idle = 0;
    }
    else if (Count < 0)
      return "<failed>";
    else if (Streamer.BodyComplete())
      return Body;
    else
      ++Idle;
  }
  return "<failed>";
}

std::string Header(const THTTPStreamer& Streamer, const char* Name)
{
  // Stays empty when the header is absent, so a missing header reads like an empty one.
  std::string Value;
  FindHeaderValue(Streamer.ResponseHeaders(), Name, Value);
  return Value;
}

std::string BytePattern(size_t Length)
{
  // The pattern repeats every 256 bytes: byte 255 is 0xFF and byte 256 is 0 again. Bytes that are
  // lost or doubled shift the rest and show up in a comparison, unless their number is a multiple
  // of 256, when only the length differs.
  std::string Data(Length, '\0');
  for (size_t I = 0; I < Length; ++I)
    Data[I] = static_cast<char>(I & 0xFF);
  return Data;
}

// A loopback port nobody listens on.
uint16_t ClosedPort()
{
  // The port number is read while the listener still exists; the listener is gone once the
  // function has returned.
  TLoopbackListener Listener;
  return Listener.Port();
}

// GoogleTest builds a new fixture for each test, so no connection or header carries over between
// tests. Streamer is declared last and therefore destroyed first, while the server still exists.
class HTTPStreamerTest : public ::testing::Test
{
protected:
  TScriptedHTTPServer Server;
  THTTPStreamer Streamer;
};

TEST_F(HTTPStreamerTest, GetsAFileFromPythonsHTTPServer)
{
  // Declared before FileServer so that the folder outlives the server that serves it.
  TTempFolder Folder;
  const std::string Content = BytePattern(200000);
  std::ofstream(Folder.Path() / "test.bin", std::ios::binary) << Content;
  TPythonHTTPServer FileServer(Folder.Path());

  std::string URL = FileServer.URL("/test.bin");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  EXPECT_EQ(Streamer.StatusCode(), 200);
  EXPECT_TRUE(Streamer.HasContentLength());
  EXPECT_EQ(Streamer.ContentLength(), 200000);
  EXPECT_EQ(Streamer.FileName(), "test.bin");
  EXPECT_TRUE(Streamer.Redirects().empty());
  // Pieces of 7000 bytes do not divide 200000 evenly: at least 29 reads are needed, the last one
  // shorter.
  EXPECT_EQ(ReadWholeBody(Streamer, 7000), Content);
}

TEST_F(HTTPStreamerTest, SendsTheRequestLineAndHeaders)
{
  Streamer.RequestHeaders() = {"X-Test: 1", "Accept: */*"};
  // The server answers /request with the request it received as the body. The part from '#' on
  // must not be sent.
  std::string URL = Server.URL("/request#ignored");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  EXPECT_EQ(
      ReadWholeBody(Streamer),
      "GET /request HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Test: 1\r\nAccept: */*\r\n\r\n");

  URL = Server.URL("/request");
  // The last argument asks to keep the connection open, which changes the Connection header from
  // close to keep-alive.
  ASSERT_EQ(Streamer.SendGetRequest(URL, {}, nullptr, 60000, true), crConnected);
  EXPECT_NE(ReadWholeBody(Streamer).find("\r\nConnection: keep-alive\r\n"), std::string::npos);
}

struct TStreamRedirectCase
{
  const char* Path;
  const char* FinalPath;
  const char* Body;
};

void PrintTo(const TStreamRedirectCase& Case, std::ostream* Out)
{
  *Out << ::testing::PrintToString(std::string(Case.Path));
}

// HTTPStreamerTest already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class HTTPStreamerRedirectTest : public HTTPStreamerTest,
                                 public ::testing::WithParamInterface<TStreamRedirectCase>
{
};

TEST_P(HTTPStreamerRedirectTest, FollowsToTheFinalURL)
{
  std::string URL = Server.URL(GetParam().Path);
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  EXPECT_EQ(Streamer.StatusCode(), 200);
  // SendGetRequest writes the URL it ended at back into its argument, which is why callers pass a
  // named string and set it again before the next request.
  EXPECT_EQ(URL, Server.URL(GetParam().FinalPath));
  // The list holds the targets that were followed, not the URL that was asked for first.
  EXPECT_EQ(Streamer.Redirects(), std::vector<std::string>{URL});
  EXPECT_EQ(ReadWholeBody(Streamer), GetParam().Body);
}

INSTANTIATE_TEST_SUITE_P(Cases, HTTPStreamerRedirectTest,
                         ::testing::Values(TStreamRedirectCase{"/abs", "/next", "next body"},
                                           TStreamRedirectCase{"/a/b", "/a/c", "at c"},
                                           TStreamRedirectCase{"/a/", "/a/c", "at c"}));

TEST_F(HTTPStreamerTest, ARedirectLoopEnds)
{
  std::string URL = Server.URL("/loop");
  // Too many redirects are not an error: the client stops after MaxHTTPRedirects and hands over
  // the last 302 as an ordinary answer. Callers must look at the status code.
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  EXPECT_EQ(Streamer.StatusCode(), 302);
  EXPECT_EQ(Streamer.Redirects().size(), static_cast<size_t>(MaxHTTPRedirects));
}

TEST_F(HTTPStreamerTest, ARedirectToAnotherServerGetsItsAnswer)
{
  TScriptedHTTPServer Other("B");
  // The target is passed in the query, because the port of the other server is known only at run
  // time.
  std::string URL = Server.URL("/to?" + Other.URL("/keep"));
  ASSERT_EQ(Streamer.SendGetRequest(URL, {}, nullptr, 60000, true), crConnected);
  EXPECT_EQ(Header(Streamer, "x-server"), "B");
  EXPECT_EQ(Streamer.Redirects(), std::vector<std::string>{Other.URL("/keep")});
}

TEST_F(HTTPStreamerTest, KeepsOnlyTheFirstLineOfAHeaderName)
{
  std::string URL = Server.URL("/dup");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  std::vector<std::string> Dups;
  // Names are compared in lower case because ResponseHeaders keeps the spelling of the server.
  for (const auto& Line : Streamer.ResponseHeaders())
    if (LowerCaseASCII(Line).starts_with("x-dup"))
      Dups.push_back(Line);
  EXPECT_EQ(Dups, std::vector<std::string>{"X-Dup: one"});
  // ReceivedHeaderLines still has lines that ResponseHeaders leaves out, two of them for this
  // answer.
  EXPECT_EQ(Streamer.ReceivedHeaderLines().size(), Streamer.ResponseHeaders().size() + 2);
  // The decoded form has the name in lower case and no blank after the colon, so "X-Dup: one"
  // becomes "x-dup:one".
  EXPECT_NE(std::find(Streamer.DecodedResponseHeaders().begin(), Streamer.DecodedResponseHeaders().end(),
                      "x-dup:one"),
            Streamer.DecodedResponseHeaders().end());
}

TEST_F(HTTPStreamerTest, TakesTheEdgeHeadersAndContentType)
{
  std::string URL = Server.URL("/edge");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  EXPECT_EQ(Streamer.EdgeIP(), "192.0.2.7");
  EXPECT_EQ(Streamer.EdgeLocation(), "FRA");
  EXPECT_EQ(Streamer.ContentType(), "text/plain");
  EXPECT_EQ(Streamer.FileName(), "edge");
}

TEST_F(HTTPStreamerTest, ReadsAChunkedBodyAndCloses)
{
  std::string URL = Server.URL("/chunked");
  ASSERT_EQ(Streamer.SendGetRequest(URL, {}, nullptr, 60000, true), crConnected);
  EXPECT_TRUE(Streamer.IsChunked());
  char Buffer[1024];
  // One read collects the whole body, without the chunk sizes and line ends between the data.
  ASSERT_EQ(Streamer.ReadBody(5000, Buffer, sizeof Buffer), 26);
  EXPECT_EQ(std::string(Buffer, 26), "abcdefghijklmnopqrstuvwxyz");
  // The end shows only on the read after the data: it returns 0 and leaves the connection closed,
  // although keep-alive was asked for.
  EXPECT_EQ(Streamer.ReadBody(5000, Buffer, sizeof Buffer), 0);
  EXPECT_FALSE(Streamer.IsConnected());
  EXPECT_TRUE(Streamer.BodyComplete());
}

TEST_F(HTTPStreamerTest, ReadsLargeChunksInPieces)
{
  std::string URL = Server.URL("/chunked-big");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  // Each block of 204800 bytes is larger than the piece size of 100000, so no block fits into a
  // single read.
  std::string Expected;
  for (int I = 0; I < 3; ++I)
    Expected += BytePattern(204800);
  EXPECT_EQ(ReadWholeBody(Streamer, 100000), Expected);
}

TEST_F(HTTPStreamerTest, AZeroContentLengthEndsAtOnce)
{
  std::string URL = Server.URL("/empty");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  char Buffer[16];
  // With an announced length of 0, the first read already reports the end and closes.
  EXPECT_EQ(Streamer.ReadBody(5000, Buffer, sizeof Buffer), 0);
  EXPECT_FALSE(Streamer.IsConnected());
}

TEST_F(HTTPStreamerTest, ABodyWithoutLengthEndsWithTheConnection)
{
  std::string URL = Server.URL("/nolength");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  // Without a length, the closing of the connection is the regular end of the body and not a
  // failure.
  EXPECT_FALSE(Streamer.HasContentLength());
  EXPECT_EQ(ReadWholeBody(Streamer), "until the end");
}

TEST_F(HTTPStreamerTest, ReadBodyPartGivesExactlyTheBytesRead)
{
  std::string URL = Server.URL("/data");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  // The old content shows that ReadBodyPart replaces the string instead of appending to it.
  std::string Body, Part = "old";
  while (!Streamer.BodyComplete())
  {
    int32_t Count = Streamer.ReadBodyPart(Part, 5000);
    // This must stop the test: after a failed read BodyComplete might never become true, and the
    // loop would not end.
    ASSERT_GE(Count, 0);
    ASSERT_EQ(Part.size(), static_cast<size_t>(Count));
    // A part is at most 512 KiB, so the 3 MiB body takes at least six calls.
    ASSERT_LE(Part.size(), 524288u);
    Body += Part;
  }
  EXPECT_EQ(Body, BytePattern(3145728));
  Streamer.Disconnect();
  Part = "unchanged";
  // A failed call returns -1 and leaves the caller's string alone, unlike a call that reads 0
  // bytes, which empties it.
  EXPECT_EQ(Streamer.ReadBodyPart(Part, 100), -1);
  EXPECT_EQ(Part, "unchanged");
}

TEST_F(HTTPStreamerTest, ACutOffBodyFails)
{
  std::string URL = Server.URL("/shortlength");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  // A body that stops early must not pass for a complete one, unlike a body without a length,
  // where the close is the end.
  EXPECT_EQ(ReadWholeBody(Streamer), "<failed>");
  EXPECT_FALSE(Streamer.IsConnected());
}

TEST_F(HTTPStreamerTest, AHeadInPiecesAndAnInterimResponse)
{
  std::string URL = Server.URL("/slowhead");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  EXPECT_EQ(Streamer.StatusCode(), 200);
  EXPECT_EQ(Streamer.ContentLength(), 4);
  EXPECT_EQ(ReadWholeBody(Streamer), "slow");

  // The status and body must be those of the final response; the interim one before it is skipped.
  URL = Server.URL("/interim");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  EXPECT_EQ(Streamer.StatusCode(), 200);
  EXPECT_EQ(ReadWholeBody(Streamer), "final");
}

class HTTPStreamerRefusedHeadTest : public HTTPStreamerTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(HTTPStreamerRefusedHeadTest, IsRefused)
{
  std::string URL = Server.URL(GetParam());
  // A head the client refuses is reported as a closed connection, without a result code of its
  // own.
  EXPECT_EQ(Streamer.SendGetRequest(URL), crConnectionClosed);
  EXPECT_FALSE(Streamer.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Cases, HTTPStreamerRefusedHeadTest, ::testing::Values("/longline", "/manyheaders"));

class HTTPStreamerBadChunkTest : public HTTPStreamerTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(HTTPStreamerBadChunkTest, FailsTheBody)
{
  std::string URL = Server.URL(GetParam());
  // The head is in order, so the request itself succeeds. Bad chunk data comes to light only while
  // the body is read, and callers must check those reads too.
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  EXPECT_EQ(ReadWholeBody(Streamer), "<failed>");
  EXPECT_FALSE(Streamer.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Cases, HTTPStreamerBadChunkTest,
                         ::testing::Values("/badchunk", "/hugechunk", "/badchunkend"));

TEST_F(HTTPStreamerTest, AnOverlongContentLengthCountsAsNone)
{
  std::string URL = Server.URL("/biglength");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  // A length that cannot be used is dropped rather than failing the request, and the body then
  // runs to the end of the connection.
  EXPECT_FALSE(Streamer.HasContentLength());
  EXPECT_EQ(Streamer.ContentLength(), 0);
  EXPECT_EQ(ReadWholeBody(Streamer), "x");
}

TEST_F(HTTPStreamerTest, KeepsTheConnectionForTheSameOriginOnly)
{
  TScriptedHTTPServer Other("B");
  std::string URL = Server.URL("/keep");
  ASSERT_EQ(Streamer.SendGetRequest(URL, {}, nullptr, 60000, true), crConnected);
  // The server labels each connection in x-conn. Equal labels mean that the connection was reused,
  // different ones that a new one was opened.
  std::string First = Header(Streamer, "x-conn");
  // Reading to the end matters here, as a connection with unread body data is not reused.
  EXPECT_EQ(ReadWholeBody(Streamer), "next body");

  URL = Server.URL("/keep");
  ASSERT_EQ(Streamer.SendGetRequest(URL, {}, nullptr, 60000, true), crConnected);
  EXPECT_EQ(Header(Streamer, "x-conn"), First);
  EXPECT_EQ(ReadWholeBody(Streamer), "next body");

  URL = Other.URL("/keep");
  ASSERT_EQ(Streamer.SendGetRequest(URL, {}, nullptr, 60000, true), crConnected);
  EXPECT_EQ(Header(Streamer, "x-server"), "B");
  EXPECT_EQ(ReadWholeBody(Streamer), "next body");

  URL = Server.URL("/keep");
  ASSERT_EQ(Streamer.SendGetRequest(URL, {}, nullptr, 60000, true), crConnected);
  EXPECT_EQ(Header(Streamer, "x-server"), "A");
  // The visit to the other server gave up the first connection, so coming back opens a new one.
  EXPECT_NE(Header(Streamer, "x-conn"), First);
}

TEST_F(HTTPStreamerTest, DoesNotReuseWithoutKeepAliveOrBeforeTheBodyIsRead)
{
  std::string URL = Server.URL("/keep");
  // Without the keep-alive argument the connection is not kept, even though the body is read to
  // its end.
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  std::string First = Header(Streamer, "x-conn");
  EXPECT_EQ(ReadWholeBody(Streamer), "next body");
  URL = Server.URL("/data");
  ASSERT_EQ(Streamer.SendGetRequest(URL, {}, nullptr, 60000, true), crConnected);
  std::string Second = Header(Streamer, "x-conn");
  EXPECT_NE(Second, First);

  // The 3 MiB body of /data is still unread.
  URL = Server.URL("/keep");
  // Reusing the connection here would make the rest of the old body look like the start of the
  // next answer, so the client has to open a new one.
  ASSERT_EQ(Streamer.SendGetRequest(URL, {}, nullptr, 60000, true), crConnected);
  EXPECT_NE(Header(Streamer, "x-conn"), Second);
  EXPECT_EQ(ReadWholeBody(Streamer), "next body");
}

TEST_F(HTTPStreamerTest, ReconnectsWhenTheServerClosedTheKeptConnection)
{
  std::string URL = Server.URL("/close-after");
  ASSERT_EQ(Streamer.SendGetRequest(URL, {}, nullptr, 60000, true), crConnected);
  std::string First = Header(Streamer, "x-conn");
  EXPECT_EQ(ReadWholeBody(Streamer), "closing");
  URL = Server.URL("/keep");
  // The kept connection is already closed on the server's side. The client must notice and connect
  // again without reporting a failure to the caller.
  ASSERT_EQ(Streamer.SendGetRequest(URL, {}, nullptr, 60000, true), crConnected);
  EXPECT_NE(Header(Streamer, "x-conn"), First);
  EXPECT_EQ(ReadWholeBody(Streamer), "next body");
}

// An empty Binding leaves the local side open; otherwise it names a local address or an interface.
// The word CLOSED in URL stands for a port that the test fills in.
struct TFailureCase
{
  const char* URL;
  const char* Binding;
  THTTPConnectResult Result;
};

void PrintTo(const TFailureCase& Case, std::ostream* Out)
{
  *Out << ::testing::PrintToString(std::string(Case.URL) + " " + Case.Binding);
}

class HTTPStreamerFailureTest : public ::testing::TestWithParam<TFailureCase>
{
};

TEST_P(HTTPStreamerFailureTest, ReportsTheResult)
{
  THTTPStreamer Streamer(false, LoopbackNames);
  std::string URL = GetParam().URL;
  size_t Mark = URL.find("CLOSED");
  // The table is built before the tests run, so the unused port is chosen here. The 6 is the
  // length of "CLOSED".
  if (Mark != std::string::npos)
    URL.replace(Mark, 6, std::to_string(ClosedPort()));
  EXPECT_EQ(Streamer.SendGetRequest(URL, GetParam().Binding, nullptr, 5000), GetParam().Result);
  EXPECT_FALSE(Streamer.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HTTPStreamerFailureTest,
    ::testing::Values(TFailureCase{"", "", crInvalidURL},
                      TFailureCase{"http://127.0.0.1:0/", "", crInvalidURL},
                      TFailureCase{"http://127.0.0.1/a b", "", crInvalidURL},
                      TFailureCase{"ftp://127.0.0.1/", "", crUnsupportedProtocol},
                      TFailureCase{"http://nosuchhost.test/", "", crUnableToResolve},
                      TFailureCase{"http://127.0.0.1:CLOSED/", "", crUnableToConnect},
                      TFailureCase{"http://127.0.0.1:CLOSED/", "192.0.2.1", crBindFailed},
                      TFailureCase{"http://127.0.0.1:CLOSED/", "::1", crBindFailed},
                      TFailureCase{"http://127.0.0.1:CLOSED/", "nosuchdev0", crBindFailed}));

TEST(HTTPStreamerTextTest, ResultMethodAndVersionTexts)
{
  // Indexed by the value of the result, so the order must follow THTTPConnectResult from
  // crInvalidURL to crConnected. A result added to the enum needs its text at the same position.
  const char* Expected[] = {"Invalid URL",
                            "Unsupported protocol",
                            "Internal error",
                            "Unable to bind to IP/interface",
                            "Unable to resolve hostname",
                            "Unable to connect",
                            "SSL connect failed",
                            "Connection got closed",
                            "Connected"};
  for (int I = crInvalidURL; I <= crConnected; ++I)
    EXPECT_EQ(HTTPConnectResultText(static_cast<THTTPConnectResult>(I)), Expected[I]);
  EXPECT_EQ(HTTPMethodText(hmGet), "GET");
  EXPECT_EQ(HTTPMethodText(hmTrace), "TRACE");
  EXPECT_EQ(HTTPVersionText(HTTP10), "HTTP/1.0");
  EXPECT_EQ(HTTPVersionText(HTTP11), "HTTP/1.1");
}

// HTTPS, with the test CA trusted by the process.
class HTTPStreamerTLSTest : public ::testing::Test
{
protected:
  // Runs before each test, but the trusted store belongs to the whole process, so the CA stays
  // trusted after the test. Refusal cases therefore need certificates that this CA does not make
  // acceptable.
  void SetUp() override { AddHTTPSTrustedCertificates(THTTPTestCertificates::Get().Pem("ca")); }
};

TEST_F(HTTPStreamerTLSTest, ATrustedCertificatePasses)
{
  TScriptedHTTPServer Server("A", "server");
  THTTPStreamer Streamer(true, LoopbackNames);
  // The port comes from the server, while the host name is chosen here and resolved by
  // LoopbackNames. The certificate is checked against this name.
  std::string URL = Server.URL("/chunked", "https://", "localhost");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  EXPECT_TRUE(Streamer.IsHTTPS());
  EXPECT_EQ(ReadWholeBody(Streamer), "abcdefghijklmnopqrstuvwxyz");

  // The same certificate must also be valid for the bare address, as no name is involved in this
  // request.
  URL = Server.URL("/data", "https://", "127.0.0.1");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  EXPECT_EQ(ReadWholeBody(Streamer, 100000), BytePattern(3145728));
}

TEST_F(HTTPStreamerTLSTest, ARedirectKeepsProtocolHostAndPort)
{
  TScriptedHTTPServer Server("A", "server");
  THTTPStreamer Streamer(true, LoopbackNames);
  std::string URL = Server.URL("/abs", "https://", "localhost");
  ASSERT_EQ(Streamer.SendGetRequest(URL, {}, nullptr, 60000, true), crConnected);
  // The redirect changes only the path; https, localhost and the port carry over from the first
  // URL.
  EXPECT_EQ(URL, Server.URL("/next", "https://", "localhost"));
  EXPECT_EQ(ReadWholeBody(Streamer), "next body");
}

// CertName picks the certificate the server presents, Host the name the client asks for, and Text
// is the full expected reason.
struct TRefusalCase
{
  const char* CertName;
  const char* Host;
  const char* Text;
};

void PrintTo(const TRefusalCase& Case, std::ostream* Out)
{
  *Out << ::testing::PrintToString(std::string(Case.CertName) + " " + Case.Host);
}

class HTTPStreamerTLSRefusalTest : public HTTPStreamerTLSTest,
                                   public ::testing::WithParamInterface<TRefusalCase>
{
};

TEST_P(HTTPStreamerTLSRefusalTest, FailsWithTheValidatorsReasons)
{
  TScriptedHTTPServer Server("A", GetParam().CertName);
  THTTPStreamer Streamer(true, LoopbackNames);
  std::string URL = Server.URL("/next", "https://", GetParam().Host);
  // The refusal happens during the TLS handshake, so no HTTP answer exists and the reason has to
  // come from CertificateFailureText.
  EXPECT_EQ(Streamer.SendGetRequest(URL), crSSLFailed);
  EXPECT_EQ(Streamer.CertificateFailureText(), GetParam().Text);
  EXPECT_FALSE(Streamer.IsConnected());
}

// Several reasons are joined in a fixed order: an unknown CA or an expired certificate comes
// before the identity mismatch, and only the last reason ends with a full stop.
INSTANTIATE_TEST_SUITE_P(
    Cases, HTTPStreamerTLSRefusalTest,
    ::testing::Values(
        TRefusalCase{"rogue", "localhost", "Certificate is issued by unknown CA."},
        TRefusalCase{"server", "wrong.test", "Certificate identity mismatch (not valid for wrong.test)."},
        TRefusalCase{"rogue", "wrong.test",
                     "Certificate is issued by unknown CA; Certificate identity mismatch (not valid "
                     "for wrong.test)."},
        TRefusalCase{"expired", "localhost", "Certificate is expired."},
        TRefusalCase{"expired", "wrong.test",
                     "Certificate is expired; Certificate identity mismatch (not valid for wrong.test)."},
        // A certificate without the CA flag signs for nobody, although its
        // own chain is sound.
        TRefusalCase{"leafsigned", "localhost", "Certificate is unauthorized by the CA."}));

TEST_F(HTTPStreamerTLSTest, WithoutValidationAnyCertificatePasses)
{
  TScriptedHTTPServer Server("A", "rogue");
  // The first argument turns validation off. The same certificate for the same host is refused in
  // the table above when it is on.
  THTTPStreamer Streamer(false, LoopbackNames);
  std::string URL = Server.URL("/next", "https://", "localhost");
  ASSERT_EQ(Streamer.SendGetRequest(URL), crConnected);
  EXPECT_EQ(ReadWholeBody(Streamer), "next body");
}

TEST_F(HTTPStreamerTLSTest, TheCallersValidationCallbackDecides)
{
  // This certificate passes the built-in validation for localhost, so the refusal can come only
  // from the callback.
  TScriptedHTTPServer Server("A", "server");
  THTTPStreamer Streamer(true, LoopbackNames);
  int Calls = 0;
  auto Refuse = [&Calls](TElSSLEngine&, const TElX509Certificate&, bool& Valid)
  {
    ++Calls;
    Valid = false;
  };
  std::string URL = Server.URL("/next", "https://", "localhost");
  EXPECT_EQ(Streamer.SendGetRequest(URL, {}, Refuse), crSSLFailed);
  EXPECT_EQ(Calls, 1);
  // The text holds only reasons of the built-in validator, so it stays empty when a callback
  // refuses. Callers cannot rely on it alone to detect a refusal.
  EXPECT_EQ(Streamer.CertificateFailureText(), "");
}

TEST_F(HTTPStreamerTLSTest, OpenSSLServerWwwPageWithTheSoftClient)
{
  const auto& Certificates = THTTPTestCertificates::Get();
  // Each pass starts its own server and client, so nothing negotiated in the first pass can affect
  // the second.
  for (bool Soft : {false, true})
  {
    // With -www, s_server answers a request with a status page about the TLS session, which lets
    // the test see the cipher from the server's side.
    TOpenSSLServer Server(Certificates.CertPath("server"), Certificates.KeyPath("server"), {"-www"});
    THTTPStreamer Streamer(true, LoopbackNames);
    std::string URL = "https://localhost:" + std::to_string(Server.Port()) + "/";
    ASSERT_EQ(Streamer.SendGetRequest(URL, {}, nullptr, 10000, false, Soft), crConnected) << Soft;
    EXPECT_EQ(Streamer.StatusCode(), 200);
    std::string Body = ReadWholeBody(Streamer);
    EXPECT_NE(Body.find("s_server"), std::string::npos) << Body;
    if (Soft)
    {
      // Only the soft client is tied to one cipher; for the normal client the choice is left open.
      // The line end in the search text keeps longer cipher names from matching.
      EXPECT_NE(Body.find("Cipher is ECDHE-RSA-AES256-SHA\n"), std::string::npos);
    }
  }
}

} // namespace

} // namespace corvalin::test
