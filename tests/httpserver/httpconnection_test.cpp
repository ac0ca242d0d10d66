/*
 * Drives a single HTTP exchange from the received head to the reply, mostly over streams in memory
 * whose output is compared byte for byte. ReceiveHead gives a verdict first; after an accepted
 * head the tests parse the target, then ask for parameters, cookies or the body, and at last send
 * one reply. Status, connection mode and the mark that the body was consumed are shared by these
 * steps and decide whether the connection may serve another request. Socket pairs and a manual
 * clock cover split heads, silent clients and clients that stop reading.
 */
#include "httpserver/httpconnection.h"

#include "foundation/datetime.h"
#include "httpserver/sessionlist.h"
#include "tests/httpserver/httptestpeer.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

// A request served from memory; what the connection writes is kept.
struct TMemoryExchange
{
  // The 7 keeps each receive to a few bytes, so heads and bodies are cut at places that do not
  // match their lines.
  explicit TMemoryExchange(std::string Request, TSessionList* Sessions = nullptr)
      : Stream(std::move(Request), 7), Connection(Stream, Sessions)
  {
  }
  THeadVerdict Head() { return Connection.ReceiveHead(1000); }

  // Must come before Connection, which is built on a reference to it.
  TStringByteStream Stream;
  THTTPConnection Connection;
};

// A fixed time makes the Date field of the replies predictable, so that whole heads can be
// compared.
TWallClockReading ConnectionTestClock()
{
  return {EncodeDateTime(2024, 3, 5, 7, 8, 9, 0), 0};
}

// Swaps the wall clock of the whole process for the fixed one and puts the former source back
// after each test, so that later tests are not left with a frozen time.
class HTTPConnectionTest : public ::testing::Test
{
protected:
  void SetUp() override { FPreviousClock = SetWallClockSource(ConnectionTestClock); }
  void TearDown() override { SetWallClockSource(FPreviousClock); }

private:
  TWallClockSource FPreviousClock = nullptr;
};

TEST_F(HTTPConnectionTest, HeadsAndTheirVerdicts)
{
  struct TCase
  {
    const char* Name;
    std::string Head;
    THeadVerdict Verdict;
    int32_t Status;
  };
  // The request line and 49 fields; the rows add the 50th, which is still accepted, and the 51st,
  // which is not.
  std::string Fifty = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 49; ++i)
    Fifty += "X-" + std::to_string(i) + ": v\r\n";
  const std::string Get = "GET /index.html HTTP/1.1\r\nHost: a\r\n";
  const std::string Post = "POST /exec HTTP/1.1\r\nHost: a\r\n";
  // Verdicts other than hvReply leave the status at 200, as no reply has been chosen. Anything
  // that makes the length of the body doubtful is refused, such as a sign, a list, two different
  // lengths or a length beside a coding; the same length given twice is harmless. The length
  // 4294967297 is 4 GiB and one byte, which a 32-bit number would turn into 1.
  const TCase Cases[] = {
      {"plain GET", Get + "\r\n", hvAccepted, 200},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", hvAccepted, 200},
      {"50 header lines", Fifty + "X-last: v\r\n\r\n", hvAccepted, 200},
      {"51 header lines", Fifty + "X-last: v\r\nX-over: v\r\n\r\n", hvReply, 431},
      {"version 2.0", "GET / HTTP/2.0\r\n\r\n", hvClose, 200},
      {"no version", "GET /\r\n\r\n", hvClose, 200},
      {"no HTTP version word", "GET / HTTQ/1.1\r\n\r\n", hvReply, 400},
      {"header without colon", Get + "Broken\r\n\r\n", hvReply, 400},
      {"folded header line", Get + "X-A: 1\r\n continued\r\n\r\n", hvReply, 400},
      {"length with sign", Post + "Content-Length: +5\r\n\r\nhello", hvReply, 400},
      {"negative length", Post + "Content-Length: -1\r\n\r\n", hvReply, 400},
      {"length not a number", Post + "Content-Length: 5x\r\n\r\n", hvReply, 400},
      {"length list", Post + "Content-Length: 5, 5\r\n\r\n", hvReply, 400},
      {"empty length", Post + "Content-Length:\r\n\r\n", hvReply, 400},
      {"two different lengths", Post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", hvReply, 400},
      {"the same length twice", Post + "Content-Length: 5\r\ncontent-length: 5\r\n\r\nhello", hvAccepted,
       200},
      {"length and chunked", Post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       hvReply, 400},
      {"chunked and length", Post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", hvReply, 400},
      {"two codings", Post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", hvReply,
       400},
      {"unknown coding", Post + "Transfer-Encoding: gzip, chunked\r\n\r\n", hvReply, 501},
      {"empty coding", Post + "Transfer-Encoding:\r\n\r\n", hvReply, 501},
      {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", hvReply, 400},
      {"body beyond 4 GiB", Post + "Content-Length: 4294967297\r\n\r\n", hvReply, 413},
      {"unknown expectation", Post + "Content-Length: 1\r\nExpect: 200-ok\r\n\r\nx", hvReply, 417},
      {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", hvReply, 414},
      {"header line too long", Get + "X: " + std::string(9000, 'a') + "\r\n\r\n", hvReply, 431},
      {"channel greeting", "VERSION 4 node-1\r\nmore chat\r\n", hvChannelGreeting, 200},
      {"stream ends inside the head", "GET / HTTP/1.1\r\nHost:", hvClose, 200},
      {"nothing at all", "", hvClose, 200},
  };
  for (const TCase& Case : Cases)
  {
    TMemoryExchange Exchange(Case.Head);
    EXPECT_EQ(Case.Verdict, Exchange.Head()) << Case.Name;
    EXPECT_EQ(Case.Status, Exchange.Connection.Status()) << Case.Name;
    // A refused head leaves the start of the next request unknown, so the error page has to go
    // with closing the connection.
    if (Case.Verdict == hvReply)
    {
      EXPECT_EQ(rkErrorPage, Exchange.Connection.ReplyKind()) << Case.Name;
      EXPECT_EQ(cmClose, Exchange.Connection.ConnectionMode()) << Case.Name;
    }
  }
}

TEST_F(HTTPConnectionTest, RequestFieldsReachTheirSets)
{
  // The method and a field name are written in unusual case on purpose: the method must come out
  // in capitals, and field names must match in any case.
  TMemoryExchange Exchange(
      "get /a/b.html?x=1 HTTP/1.1\r\nHost: router.lan:8080\r\nCONNECTION: Keep-Alive\r\n"
      "Accept-Encoding: br, gzip\r\nCookie: sessionid=abc\r\nContent-Type: text/plain\r\n"
      "Sec-WebSocket-Key: k\r\nX-Other: ignored\r\n\r\n");
  ASSERT_EQ(hvAccepted, Exchange.Head());
  THTTPConnection& C = Exchange.Connection;
  EXPECT_EQ("GET", C.Method());
  EXPECT_EQ("/a/b.html?x=1", C.Target());
  EXPECT_EQ("HTTP/1.1", C.Version());
  EXPECT_EQ("router.lan:8080", C.Request().Get(rfHost));
  EXPECT_EQ("sessionid=abc", C.Request().Get(rfCookie));
  EXPECT_EQ("text/plain", C.RequestEntity().Get(efContentType));
  EXPECT_EQ("k", C.RequestGeneral().Get(gfSecWebSocketKey));
  EXPECT_EQ(cmKeepAlive, C.ConnectionMode());
  // gzip stands second in the list, so the check must look beyond the first coding.
  C.CheckAcceptGzip();
  EXPECT_TRUE(C.AcceptsGzip());
  // The root ends in a slash and the path begins with one; FileSystemPath must join them with a
  // single slash. The URLs are built from the host given here, not from the Host field with its
  // port.
  ASSERT_TRUE(C.ParseRequestURI(false, "router.lan", C.Target(), "/opt/web/"));
  EXPECT_EQ("/a/b.html", C.Path());
  EXPECT_EQ("x=1", C.Query());
  EXPECT_EQ("/opt/web/a/b.html", C.FileSystemPath());
  EXPECT_EQ("http://router.lan/a/b.html", C.RequestURL());
  EXPECT_EQ("http://router.lan/", C.BaseURL());
  // A path that climbs above the root with ".." makes the parse fail, so a caller has to check the
  // result before it uses any path.
  EXPECT_FALSE(C.ParseRequestURI(true, "router.lan", "/../secret?x", "/opt/web"));
}

TEST_F(HTTPConnectionTest, ConnectionModeTheClientAsksFor)
{
  struct TCase
  {
    const char* Field;
    TConnectionMode Mode;
  };
  // Without a Connection field the connection closes, even for HTTP/1.1. In a list, keep-alive
  // counts beside other words, but close beats it.
  const TCase Cases[] = {
      {"", cmClose},
      {"Connection: keep-alive\r\n", cmKeepAlive},
      {"Connection: KEEP-ALIVE\r\n", cmKeepAlive},
      {"Connection: keep-alive, Upgrade\r\n", cmKeepAlive},
      {"Connection: close\r\n", cmClose},
      {"Connection: keep-alive, close\r\n", cmClose},
  };
  for (const TCase& Case : Cases)
  {
    TMemoryExchange Exchange(std::string("GET / HTTP/1.1\r\n") + Case.Field + "\r\n");
    ASSERT_EQ(hvAccepted, Exchange.Head());
    EXPECT_EQ(Case.Mode, Exchange.Connection.ConnectionMode()) << Case.Field;
  }
}

TEST_F(HTTPConnectionTest, QueryParametersAndTheFilter)
{
  for (const bool Filter : {true, false})
  {
    TMemoryExchange Exchange("GET /exec?a=1&b=x%3Cy HTTP/1.1\r\n\r\n");
    ASSERT_EQ(hvAccepted, Exchange.Head());
    THTTPConnection& C = Exchange.Connection;
    ASSERT_TRUE(C.ParseRequestURI(false, "h", C.Target(), "/w"));
    // The filter has to be set before the first GetParameters, since the parsed list is kept and
    // handed out again.
    C.SetParameterFilter(Filter);
    const THTTPParameterList& Parameters = C.GetParameters();
    EXPECT_EQ("1", Parameters.Value("a"));
    // The value of b decodes to "x<y"; the filter drops the whole parameter and not just the
    // character.
    EXPECT_EQ(!Filter, Parameters.Has("b"));
    if (Filter)
    {
      EXPECT_EQ(std::vector<std::string>{"Potential cross-site-scripting attack for parameter b filtered"},
                C.FilterMessages());
    }
    EXPECT_EQ(&Parameters, &C.GetParameters()) << "parsed once";
    // A module that escapes what it stores may take the values unfiltered.
    EXPECT_EQ("x<y", C.GetUnfilteredParameters().Value("b"));
    EXPECT_EQ("1", C.GetUnfilteredParameters().Value("a"));
  }
}

TEST_F(HTTPConnectionTest, FormBodyFollowsTheQuery)
{
  // One character more than 8192, which makes the name too long to be kept.
  const std::string LongName(8193, 'n');
  const std::string Body = "b=2&c=%C3%A9&" + LongName + "=x";
  TMemoryExchange Exchange("POST /exec?a=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; "
                           "charset=UTF-8\r\nContent-Length: " +
                           std::to_string(Body.size()) + "\r\n\r\n" + Body);
  ASSERT_EQ(hvAccepted, Exchange.Head());
  THTTPConnection& C = Exchange.Connection;
  ASSERT_TRUE(C.ParseRequestURI(false, "h", C.Target(), "/w"));
  const THTTPParameterList& P = C.GetParameters();
  // Parameters of the query come first and those of the body follow in their order; of the four
  // sent, the one with the long name is missing.
  ASSERT_EQ(3, P.Count());
  EXPECT_EQ("a=1", P.Text(0));
  EXPECT_EQ("b=2", P.Text(1));
  EXPECT_EQ("c=\xC3\xA9", P.Text(2));
  EXPECT_EQ(std::vector<std::string>{"Oversized parameter " + LongName + " filtered"}, C.FilterMessages());
  EXPECT_EQ(3, C.GetUnfilteredParameters().Count()) << "oversized names stay out of both";
  // Parsing the form has read the body to its end, so no bytes of it are left in front of a next
  // request.
  EXPECT_TRUE(C.RequestBodyConsumed());
}

TEST_F(HTTPConnectionTest, ARefusalBeforeTheBodyDropsTheRestWithinItsLimit)
{
  // Dropping the rest lets the client read the refusal; without a continue
  // the client sends nothing more, so nothing is waited for.
  const struct
  {
    const char* Case;
    std::string Extra;
    int64_t Limit;
    bool Consumed;
  } Cases[] = {
      {"within the limit", "", 100000, true},
      {"over the limit", "", 1000, false},
      {"waiting for a continue", "Expect: 100-continue\r\n", 100000, false},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Case);
    const std::string Body(50000, 'b');
    TMemoryExchange Exchange("POST /exec HTTP/1.1\r\nContent-Type: application/octet-stream\r\n" +
                             Case.Extra + "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" +
                             (Case.Extra.empty() ? Body : std::string()));
    ASSERT_EQ(hvAccepted, Exchange.Head());
    THTTPConnection& C = Exchange.Connection;
    // Called before a reply, this must do nothing: the body may still be wanted by whoever handles
    // the request.
    C.DiscardUnreadBody(Case.Limit, -1);
    EXPECT_FALSE(C.RequestBodyConsumed()) << "nothing before a reply";
    ASSERT_TRUE(C.SendError("", 403));
    // With the reply out, the 50000 bytes fit the limit of 100000 and are read away, but not the
    // limit of 1000. In the third row the stream holds no body at all, since the client is still
    // waiting for leave to send it.
    C.DiscardUnreadBody(Case.Limit, -1);
    EXPECT_EQ(C.RequestBodyConsumed(), Case.Consumed);
    // Searching backwards from position 0 can match just there, so this tests the beginning of the
    // output.
    EXPECT_EQ(Exchange.Stream.Output().rfind("HTTP/1.1 403", 0), 0u);
  }
}

TEST_F(HTTPConnectionTest, RawBodyOfOtherContentTypes)
{
  TMemoryExchange Exchange("POST /exec?module=x HTTP/1.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 9\r\n\r\n{\"a\":\"b\"}");
  ASSERT_EQ(hvAccepted, Exchange.Head());
  THTTPConnection& C = Exchange.Connection;
  ASSERT_TRUE(C.ParseRequestURI(false, "h", C.Target(), "/w"));
  // A body that is not a form adds no parameters, and asking for them must leave it unread for
  // ReceiveBody.
  EXPECT_EQ("x", C.GetParameters().Value("module"));
  // The old content shows that ReceiveBody replaces the string and does not append to it.
  std::string Body = "stale";
  EXPECT_TRUE(C.ReceiveBody(Body, 0));
  EXPECT_EQ("{\"a\":\"b\"}", Body);
}

TEST_F(HTTPConnectionTest, CookiesAndSessionIdentifier)
{
  TManualClock Clock;
  TSessionList Sessions(Clock);
  const TIPv4orV6Address Peer = IPv4ToAddress(StrToIPv4Value("10.0.0.2"));
  // The session belongs to the address given here; the same identifier is tried from another
  // address further down.
  const std::string Valid = Sessions.CreateSession("admin", "$admin", Peer);
  TMemoryExchange Exchange("GET /exec?sessionid=fromquery HTTP/1.1\r\nCookie: lang=de; sessionid=" + Valid +
                               "; flag\r\n\r\n",
                           &Sessions);
  ASSERT_EQ(hvAccepted, Exchange.Head());
  THTTPConnection& C = Exchange.Connection;
  ASSERT_TRUE(C.ParseRequestURI(false, "h", C.Target(), "/w"));
  // The peer must be known before an identifier is checked, because the check compares its address
  // with that of the session.
  C.SetPeer(Peer, "client");
  EXPECT_EQ("de", C.GetCookies().Value("lang"));
  EXPECT_EQ("TRUE", C.GetCookies().Value("flag"));
  // The first argument lets the query's identifier go before the cookie's, the second asks for a
  // session that exists. Without the second, the text is returned as the client sent it.
  EXPECT_EQ("fromquery", C.GetSessionID(true, false));
  EXPECT_EQ(Valid, C.GetSessionID(false, false));
  // An unknown identifier in the query does not fall back to the valid one in the cookie.
  EXPECT_EQ("", C.GetSessionID(true, true)) << "the query's identifier is no session";
  EXPECT_EQ(Valid, C.GetSessionID(false, true));
  C.SetPeer(IPv4ToAddress(StrToIPv4Value("10.0.0.3")), "thief");
  // The log must be captured before the refused lookup, or its message would be missed.
  test::TCaptureLog Log;
  EXPECT_EQ("", C.GetSessionID(false, true)) << "another address cannot use it";
  EXPECT_TRUE(Log.Contains("Refused a session"));
  // Without a session list nothing can be confirmed, so even the right identifier gives an empty
  // result.
  C.SetSessionList(nullptr);
  EXPECT_EQ("", C.GetSessionID(false, true));
}

TEST_F(HTTPConnectionTest, ErrorPageIsExactAndEscapesTheText)
{
  TMemoryExchange Exchange("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_EQ(hvAccepted, Exchange.Head());
  EXPECT_TRUE(Exchange.Connection.SendError("No <script> & \"such\" page", 404));
  // The text is escaped for HTML, and Content-Length counts the escaped page, not the text passed
  // in.
  const std::string Page = "<!DOCTYPE html><HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not "
                           "Found</H1><P>No &lt;script&gt; &amp; &quot;such&quot; page</P></BODY></HTML>";
  EXPECT_EQ("HTTP/1.1 404 Not Found\r\nConnection: close\r\nDate: Tue, 05 Mar 2024 07:08:09 GMT\r\n"
            "Server: Corvalin\r\nContent-Length: " +
                std::to_string(Page.size()) + "\r\nContent-Type: text/html\r\n\r\n" + Page,
            Exchange.Stream.Output());
  // SendError closes although the client asked for keep-alive.
  EXPECT_EQ(cmClose, Exchange.Connection.ConnectionMode());
}

TEST_F(HTTPConnectionTest, ReplyHeadsOfTheReplyOperations)
{
  struct TCase
  {
    const char* Name;
    std::function<bool(THTTPConnection&)> Reply;
    std::vector<std::string> Lines; // each must be in the head
    std::string Body;
    // The empty default lets most rows leave this out.
    std::vector<std::string> Absent = {}; // fields the head must not have
  };
  // The rows show which replies keep a connection that the client wants kept. Redirects,
  // SendStream and a download of unknown size (-1) close it; JSON and a download with a known
  // length do not. SendErrorPage takes both choices from its caller: the third argument drops the
  // body, the fourth closes. A 204 must not carry a Content-Length, unlike the 400 with its length
  // of 0. In the file name the quote, the CR and the LF each become an underscore, which gives
  // "con_fig__.xml".
  const TCase Cases[] = {
      {"json",
       [](THTTPConnection& C) { return C.SendJSON("{}", 200); },
       {"HTTP/1.1 200 OK", "Content-Type: application/json; charset=UTF-8",
        "Cache-Control: no-cache, no-store, must-revalidate", "Content-Length: 2", "Connection: keep-alive"},
       "{}"},
      {"text",
       [](THTTPConnection& C) { return C.SendText("hi", "text/plain", csISO8859_1); },
       {"HTTP/1.1 200 OK", "Content-Type: text/plain; charset=ISO-8859-1", "Content-Length: 2"},
       "hi"},
      {"html with a code",
       [](THTTPConnection& C) { return C.SendHTML("<b>x</b>", 201, csUTF8); },
       {"HTTP/1.1 201 Created", "Content-Type: text/html; charset=UTF-8"},
       "<b>x</b>"},
      {"temporary redirect",
       [](THTTPConnection& C) { return C.Redirect("/login.html", false); },
       {"HTTP/1.1 302 Moved Temporarily", "Location: /login.html", "Connection: close"},
       "<!DOCTYPE html><HTML><HEAD><TITLE>302 Moved Temporarily</TITLE></HEAD><BODY><H1>302 Moved "
       "Temporarily</H1><P>Moved Temporarly</P></BODY></HTML>"},
      {"permanent redirect",
       [](THTTPConnection& C) { return C.Redirect("https://h/", true); },
       {"HTTP/1.1 301 Moved Permanently", "Location: https://h/"},
       "<!DOCTYPE html><HTML><HEAD><TITLE>301 Moved Permanently</TITLE></HEAD><BODY><H1>301 Moved "
       "Permanently</H1><P>Moved Permanently</P></BODY></HTML>"},
      {"head only",
       [](THTTPConnection& C) { return C.SendErrorPage("ignored", 400, true, false); },
       {"HTTP/1.1 400 Bad Request", "Content-Length: 0", "Connection: keep-alive"},
       ""},
      {"head only of a reply without a body",
       [](THTTPConnection& C) { return C.SendErrorPage("ignored", 204, true, false); },
       {"HTTP/1.1 204 No Content", "Connection: keep-alive"},
       "",
       {"Content-Length"}},
      {"status without a reason",
       [](THTTPConnection& C) { return C.SendError("odd", 299); },
       {"HTTP/1.1 299 Success"},
       "<!DOCTYPE html><HTML><HEAD><TITLE>299 Success</TITLE></HEAD><BODY><H1>299 "
       "Success</H1><P>odd</P></BODY></HTML>"},
      {"download",
       [](THTTPConnection& C) { return C.SendDownloadHeaders("con\"fig\r\n.xml", 123, false, ""); },
       {"HTTP/1.1 200 OK", "Content-Type: application/octet-stream",
        "Content-Disposition: attachment; filename=\"con_fig__.xml\"", "Pragma: no-cache",
        "Cache-Control: no-cache", "Content-Length: 123", "Connection: keep-alive"},
       ""},
      {"download of unknown size closes",
       [](THTTPConnection& C) { return C.SendDownloadHeaders("a.bin", -1, false, "application/x-tar"); },
       {"Content-Type: application/x-tar", "Connection: close"},
       ""},
      {"stream",
       [](THTTPConnection& C)
       {
         // The stream dies when the lambda returns, so SendStream has to send everything before it
         // comes back.
         TMemoryStream Stream(std::string(20000, 's'));
         return C.SendStream("dump.bin", Stream, "");
       },
       {"Content-Length: 20000", "Connection: close"},
       std::string(20000, 's')},
  };
  for (const TCase& Case : Cases)
  {
    TMemoryExchange Exchange("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_EQ(hvAccepted, Exchange.Head());
    EXPECT_TRUE(Case.Reply(Exchange.Connection)) << Case.Name;
    const std::string& Out = Exchange.Stream.Output();
    const size_t HeadEnd = Out.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, HeadEnd) << Case.Name;
    // Two bytes more keep the line break of the last field, so that it can be found like the
    // others with its CR LF.
    const std::string Head = Out.substr(0, HeadEnd + 2);
    for (const std::string& Line : Case.Lines)
      EXPECT_NE(std::string::npos, Head.find(Line + "\r\n")) << Case.Name << ": " << Line << " in\n" << Head;
    // The line break in front and the colon behind make this match a field's name and not a part
    // of some value.
    for (const std::string& Field : Case.Absent)
      EXPECT_EQ(std::string::npos, Head.find("\r\n" + Field + ":")) << Case.Name << ": " << Field << " in\n"
                                                                    << Head;
    EXPECT_NE(std::string::npos, Head.find("Server: Corvalin\r\n")) << Case.Name;
    EXPECT_NE(std::string::npos, Head.find("Date: Tue, 05 Mar 2024 07:08:09 GMT\r\n")) << Case.Name;
    // Skips the four bytes of the blank line; the rest must be the body and nothing else.
    EXPECT_EQ(Case.Body, Out.substr(HeadEnd + 4)) << Case.Name;
  }
}

TEST_F(HTTPConnectionTest, WebsocketAnswerOfTheRFCExample)
{
  TMemoryExchange Exchange("GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Protocol: ajaxmessages\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_EQ(hvAccepted, Exchange.Head());
  EXPECT_TRUE(Exchange.Connection.AcceptWebSocket("ajaxmessages", ""));
  // The accept value is derived from the client's key as the WebSocket standard lays down: the key
  // with a fixed identifier appended, hashed with SHA-1 and written in Base64. The reply has no
  // Content-Length, since frames follow the head.
  EXPECT_EQ(
      "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nSec-WebSocket-Protocol: ajaxmessages\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nDate: Tue, 05 Mar 2024 07:08:09 GMT\r\n"
      "Upgrade: websocket\r\nServer: Corvalin\r\n\r\n",
      Exchange.Stream.Output());
  EXPECT_EQ(cmUpgrade, Exchange.Connection.ConnectionMode());

  // A key that is not 16 bytes in Base64 gets a 400 in place of the upgrade, and the call returns
  // false, so the caller must not go on with frames.
  TMemoryExchange Bad("GET /chat HTTP/1.1\r\nSec-WebSocket-Key: short\r\n\r\n");
  ASSERT_EQ(hvAccepted, Bad.Head());
  EXPECT_FALSE(Bad.Connection.AcceptWebSocket("ajaxmessages", ""));
  EXPECT_TRUE(Bad.Stream.Output().starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST_F(HTTPConnectionTest, HeadIsSentOnce)
{
  test::TCaptureLog Log;
  TMemoryExchange Exchange("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(hvAccepted, Exchange.Head());
  EXPECT_TRUE(Exchange.Connection.SendHTMLPage("one"));
  // A copy of the output, taken before the second attempt, so that anything added by it would
  // show.
  const std::string First = Exchange.Stream.Output();
  EXPECT_FALSE(Exchange.Connection.SendHTMLPage("two"));
  EXPECT_EQ(First, Exchange.Stream.Output()) << "nothing more is sent";
  EXPECT_TRUE(Log.Contains("Internal Error - Code 1DE23AA912CC9C22; Message: HTTP Header already sent"));
}

TEST_F(HTTPConnectionTest, LineBreakInAFieldNeverReachesTheClient)
{
  test::TCaptureLog Log;
  TMemoryExchange Exchange("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_EQ(hvAccepted, Exchange.Head());
  // The result is false although a reply went out: the 500 replaces the redirect, and the caller
  // learns that its own reply was not sent.
  EXPECT_FALSE(Exchange.Connection.Redirect("/x\r\nSet-Cookie: sessionid=evil", false));
  const std::string& Out = Exchange.Stream.Output();
  EXPECT_TRUE(Out.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << Out;
  EXPECT_EQ(std::string::npos, Out.find("evil"));
  // The client had asked for keep-alive, but the replacing error closes the connection.
  EXPECT_NE(std::string::npos, Out.find("Connection: close\r\n"));
  EXPECT_TRUE(Log.Contains("Reply field Location holds a line break"));
  EXPECT_FALSE(Exchange.Connection.SendHTMLPage("later")) << "the exchange is answered";
}

TEST_F(HTTPConnectionTest, HeadRequestGetsNoBody)
{
  TMemoryExchange Exchange("HEAD / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(hvAccepted, Exchange.Head());
  EXPECT_TRUE(Exchange.Connection.SendHTMLPage("<p>page</p>"));
  const std::string& Out = Exchange.Stream.Output();
  // The length is that of the page a GET would have got: 3 + 4 + 4 bytes.
  EXPECT_NE(std::string::npos, Out.find("Content-Length: 11\r\n"));
  EXPECT_TRUE(Out.ends_with("\r\n\r\n"));
}

TEST_F(HTTPConnectionTest, SessionCookieAttributes)
{
  for (const bool HTTPS : {false, true})
  {
    TMemoryExchange Exchange("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(hvAccepted, Exchange.Head());
    // The first argument says whether the request came over HTTPS, and the Secure attribute
    // depends on it; it therefore has to be parsed before the cookie is set.
    ASSERT_TRUE(Exchange.Connection.ParseRequestURI(HTTPS, "h", "/", "/w"));
    Exchange.Connection.SetSessionCookie("abc");
    // The cookie is read from the fields waiting for the reply, as nothing has been sent yet.
    EXPECT_EQ(std::string("sessionid=abc; Path=/; HttpOnly; SameSite=Strict") + (HTTPS ? "; Secure" : ""),
              Exchange.Connection.Response().Get(sfSetCookie));
  }
}

TEST_F(HTTPConnectionTest, UnreadBodyClosesTheConnection)
{
  // The module answers without reading the body: its bytes must not be
  // taken for the next request.
  TMemoryExchange Exchange("POST / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 100000\r\n\r\nabc");
  ASSERT_EQ(hvAccepted, Exchange.Head());
  EXPECT_TRUE(Exchange.Connection.SendJSON("{}", 200));
  // 100000 bytes are announced and 3 are there. The head has to say close already, because the
  // mode can no longer be told to the client afterwards.
  EXPECT_NE(std::string::npos, Exchange.Stream.Output().find("Connection: close\r\n"));
  EXPECT_EQ(cmClose, Exchange.Connection.ConnectionMode());
}

TEST_F(HTTPConnectionTest, PipelinedRequestStaysForTheNextExchange)
{
  TMemoryExchange Exchange(
      "POST /a HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nxyzGET /b HTTP/1.1\r\n\r\n");
  ASSERT_EQ(hvAccepted, Exchange.Head());
  // Reading the three bytes of the body is what allows keep-alive here; left unread, they would
  // force the connection to close.
  ASSERT_TRUE(Exchange.Connection.ReceiveBodyPrefix(16384));
  EXPECT_EQ("xyz", Exchange.Connection.RawBody());
  EXPECT_TRUE(Exchange.Connection.SendJSON("{}", 200));
  EXPECT_EQ(cmKeepAlive, Exchange.Connection.ConnectionMode());
  // Bytes read beyond the end of the body belong to the next request and must be taken out before
  // this connection is dropped.
  const std::string Next = Exchange.Connection.LineCollector().TakeExcess();
  THTTPConnection Second(Exchange.Stream, nullptr);
  // The leftover comes before whatever the stream still holds, so it has to be fed in before
  // ReceiveHead reads on.
  Second.Feed(Next.data(), static_cast<int32_t>(Next.size()));
  EXPECT_EQ(hvAccepted, Second.ReceiveHead(1000));
  EXPECT_EQ("/b", Second.Target());
}

TEST_F(HTTPConnectionTest, SplitHeadOverASocket)
{
  test::THTTPTestPeer Peer;
  THTTPConnection Connection(Peer.Stream(), nullptr);
  const std::string Head = "GET /split?x=1 HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n";
  // Sends five bytes at a time with a pause, so that lines and even a CR LF can arrive in separate
  // receives.
  std::thread Client(
      [&Peer, &Head]()
      {
        for (size_t At = 0; At < Head.size(); At += 5)
        {
          Peer.Send(Head.substr(At, 5));
          // Waits until this piece is written before the next one starts, which keeps the pieces
          // in order.
          Peer.JoinWriter();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  EXPECT_EQ(hvAccepted, Connection.ReceiveHead(5000));
  // The thread uses Peer and Head by reference and must have ended before the test reads the reply
  // through Peer.
  Client.join();
  EXPECT_EQ("/split?x=1", Connection.Target());
  EXPECT_TRUE(Connection.SendText("ok", "text/plain", csUTF8));
  const test::THTTPTestReply Reply = Peer.ReadReply();
  EXPECT_EQ(200, Reply.Status);
  EXPECT_EQ("ok", Reply.Body);
  EXPECT_EQ("keep-alive", Reply.Fields.at("Connection"));
}

// Hands out the bytes of a memory stream one at a time; every receive takes
// a millisecond of the clock, a wait without bytes its whole time-out.
class TTricklingStream : public THTTPByteStream
{
public:
  TTricklingStream(std::string Bytes, const TManualClock& Clock) : FInner(std::move(Bytes), 1), FClock(Clock)
  {
  }
  int32_t Receive(void* Buffer, int32_t Length, int32_t TimeoutMs) override
  {
    const int32_t Got = FInner.Receive(Buffer, Length, TimeoutMs);
    // Time moves only here, so the test can count the milliseconds a head takes without really
    // waiting.
    FClock.Advance(Got > 0 ? 1 : TimeoutMs);
    // The end of the bytes is reported as 0, a wait that brought nothing, so that the connection
    // sees a silent client and not a closed stream.
    return std::max(Got, 0);
  }
  bool SendAll(const void* Buffer, int64_t Length) override { return FInner.SendAll(Buffer, Length); }

private:
  TStringByteStream FInner;
  const TManualClock& FClock;
};

TEST_F(HTTPConnectionTest, SlowHeadsGet408)
{
  // A client that sends a byte now and then never lets a wait run empty:
  // only the time since the head began ends it.
  for (const size_t Trickle : {size_t{0}, size_t{1000}})
  {
    // With 0 the client sends the 16 bytes of the request line and falls silent. With 1000 it goes
    // on with a byte per millisecond and no line end, which lasts well past the 500 ms allowed.
    TManualClock Clock;
    TTricklingStream Stream("GET / HTTP/1.1\r\n" + std::string(Trickle, 'X'), Clock);
    THTTPConnection Connection(Stream, nullptr);
    // The clock must be in place before ReceiveHead, which measures the age of the head with it.
    Connection.SetClock(Clock);
    Connection.SetReceiveWait(100, 1);
    EXPECT_EQ(hvReply, Connection.ReceiveHead(500)) << Trickle;
    EXPECT_EQ(408, Connection.Status()) << Trickle;
    // Not earlier than the limit, and later by no more than a wait or two that was under way.
    EXPECT_GE(Clock.Milliseconds(), 500) << Trickle;
    EXPECT_LT(Clock.Milliseconds(), 700) << Trickle;
  }
}

TEST_F(HTTPConnectionTest, ClientThatStopsReadingEndsTheReply)
{
  test::THTTPTestPeer Peer(100);
  THTTPConnection Connection(Peer.Stream(), nullptr);
  Peer.Send("GET /dump HTTP/1.1\r\n\r\n");
  ASSERT_EQ(hvAccepted, Connection.ReceiveHead(5000));
  // Far more than the socket pair buffers; nobody reads it.
  TMemoryStream Dump(std::string(16 * 1048576, 'd'));
  // The head may already be out when this fails, so false cannot be answered with an error page;
  // the connection can just be given up.
  EXPECT_FALSE(Connection.SendStream("dump.bin", Dump, ""));
  EXPECT_FALSE(Connection.SendBody("x", 1)) << "a failed stream takes nothing more";
}

TEST_F(HTTPConnectionTest, SilentClientOverASocketGets408)
{
  test::THTTPTestPeer Peer;
  THTTPConnection Connection(Peer.Stream(), nullptr);
  Connection.SetReceiveWait(5, 3);
  // The request line is complete but the blank line that ends the head never comes, and the socket
  // stays open.
  Peer.Send("GET / HTTP/1.1\r\n");
  // Over a real socket the client's silence must likewise end in a reply with 408 and not in a
  // plain close.
  EXPECT_EQ(hvReply, Connection.ReceiveHead(50));
  EXPECT_EQ(408, Connection.Status());
}

} // namespace
} // namespace corvalin
