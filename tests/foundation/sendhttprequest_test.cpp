// The one-shot HTTP request against real servers on loopback: a scripted
// python3 server (plain and TLS), python3's http.server and openssl s_server.
#include "foundation/httpscertvalidator.h"
#include "foundation/sendhttprequest.h"
#include "tests/foundation/httptestservers.h"

#include <gtest/gtest.h>

#include <ostream>

namespace corvalin::test
{

namespace
{

TIPv4orV6Address LoopbackNames(const std::string& Name)
{
  TIPv4orV6Address Address{};
  if (Name == "localhost")
    StrToAddress("127.0.0.1", Address);
  return Address;
}

// One call with its results.
struct TExchange
{
  bool Result = false;
  // Starts with a text of its own, so that a test expecting "" also proves that the call cleared
  // it.
  std::string ErrorText = "not called";
  std::string URL;
  std::string StatusLine;
  // The preset line lets a test see whether the call replaced the old headers or merely added to
  // them.
  std::vector<std::string> ResponseHeaders{"stale"};
  std::string Body;

  // URL and Body go both ways: the request goes in, and the last URL reached and the response body
  // come out. Both are set anew for each run, but ErrorText, StatusLine and ResponseHeaders still
  // hold the previous run's results when an object is used again. Method 0 sends a GET and 1 a
  // POST, as the echoed requests below show.
  TExchange& Run(int32_t Method, std::string RequestURL, std::string RequestBody = {},
                 const std::vector<std::string>* RequestHeaders = nullptr, bool Validate = false,
                 std::string_view Device = {}, const THTTPLineCallback& Lines = nullptr)
  {
    URL = std::move(RequestURL);
    Body = std::move(RequestBody);
    Result = SendHTTPRequest(ErrorText, Method, URL, StatusLine, RequestHeaders, ResponseHeaders, Body,
                             Device, Validate, LoopbackNames, Lines);
    return *this;
  }

  // Compares whole lines, so name, case, spacing and value must all match.
  bool HasHeader(const std::string& Line) const
  {
    return std::find(ResponseHeaders.begin(), ResponseHeaders.end(), Line) != ResponseHeaders.end();
  }
};

class SendHTTPRequestTest : public ::testing::Test
{
protected:
  TScriptedHTTPServer Server;
};

TEST_F(SendHTTPRequestTest, GetsAFileFromPythonsHTTPServer)
{
  TTempFolder Folder;
  std::string Content(100000, 'z');
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server is started on the folder.
  std::ofstream(Folder.Path() / "report.txt", std::ios::binary) << Content;
  TPythonHTTPServer FileServer(Folder.Path());

  TExchange Call;
  Call.Run(0, FileServer.URL("/report.txt"));
  EXPECT_TRUE(Call.Result);
  EXPECT_EQ(Call.ErrorText, "");
  EXPECT_EQ(Call.StatusLine, "200 OK");
  EXPECT_TRUE(Call.HasHeader("Content-Length: 100000"));
  EXPECT_FALSE(Call.HasHeader("stale"));
  EXPECT_EQ(Call.Body, Content);
}

TEST_F(SendHTTPRequestTest, AURLWithoutProtocolIsHTTP)
{
  TExchange Call;
  // The server answers /request with the request it received, so the body check pins the exact
  // bytes sent, down to the blank line.
  Call.Run(0, "127.0.0.1:" + std::to_string(Server.Port()) + "/request");
  EXPECT_EQ(Call.ErrorText, "");
  EXPECT_EQ(Call.Body, "GET /request HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(SendHTTPRequestTest, PostsTheBodyWithTheCallersHeaders)
{
  // The caller states the length itself: "payload" has 7 bytes.
  std::vector<std::string> Headers = {"Content-Length: 7", "Content-Type: text/plain"};
  TExchange Call;
  Call.Run(1, Server.URL("/echo"), "payload", &Headers);
  EXPECT_EQ(Call.ErrorText, "");
  EXPECT_EQ(Call.StatusLine, "200 OK");
  EXPECT_EQ(Call.Body, "POST payload");
}

// Body is both request and response, so the redirect's own answer must not overwrite "payload"
// before the second POST goes out. Afterwards URL names the place that gave the final answer.
TEST_F(SendHTTPRequestTest, ARedirectedPostSendsItsOwnBodyAgain)
{
  std::vector<std::string> Headers = {"Content-Length: 7"};
  TExchange Call;
  Call.Run(1, Server.URL("/post-redirect"), "payload", &Headers);
  EXPECT_EQ(Call.ErrorText, "");
  EXPECT_EQ(Call.URL, Server.URL("/echo"));
  EXPECT_EQ(Call.Body, "POST payload");
}

// One GET of Path, with the status line, path and body expected after the redirects have been
// followed.
struct TRedirectCase
{
  const char* Path;
  const char* StatusLine;
  const char* FinalPath;
  const char* Body;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the path instead of the
// raw bytes of the struct.
void PrintTo(const TRedirectCase& Case, std::ostream* Out)
{
  *Out << ::testing::PrintToString(std::string(Case.Path));
}

class SendHTTPRequestRedirectTest : public SendHTTPRequestTest,
                                    public ::testing::WithParamInterface<TRedirectCase>
{
};

TEST_P(SendHTTPRequestRedirectTest, FollowsUpToFive301Or302)
{
  TExchange Call;
  Call.Run(0, Server.URL(GetParam().Path));
  EXPECT_TRUE(Call.Result);
  EXPECT_EQ(Call.StatusLine, GetParam().StatusLine);
  EXPECT_EQ(Call.URL, Server.URL(GetParam().FinalPath));
  EXPECT_EQ(Call.Body, GetParam().Body);
}

// The first two rows mark the limit: /r/5 reaches /r/0 with its fifth redirect, while /r/6 has
// used up five at /r/1 and hands back that 302 page, still as a success. A 303 is not followed at
// all, so its URL stays the requested one.
INSTANTIATE_TEST_SUITE_P(Cases, SendHTTPRequestRedirectTest,
                         ::testing::Values(TRedirectCase{"/r/5", "200 OK", "/r/0", "landed"},
                                           TRedirectCase{"/r/6", "302 Found", "/r/1", "redirect page"},
                                           TRedirectCase{"/a/b", "200 OK", "/a/c", "at c"},
                                           TRedirectCase{"/see-other", "303 See Other", "/see-other", ""}));

TEST_F(SendHTTPRequestTest, BodiesByTheirFraming)
{
  TExchange Call;
  Call.Run(0, Server.URL("/chunked"));
  EXPECT_EQ(Call.ErrorText, "");
  EXPECT_EQ(Call.Body, "abcdefghijklmnopqrstuvwxyz");

  // Neither a length nor chunks: the data the server sends is not taken.
  Call.Run(0, Server.URL("/nolength"), "left over");
  EXPECT_EQ(Call.ErrorText, "");
  EXPECT_EQ(Call.StatusLine, "200 OK");
  EXPECT_EQ(Call.Body, "");
}

// Lines arrive with their own line ends, and a last line without one is still delivered. The final
// empty text marks the end; since the lines went to the callback, Body stays empty.
TEST_F(SendHTTPRequestTest, ALineCallbackGetsEveryLineAndThenAnEmptyText)
{
  std::vector<std::string> Lines;
  TExchange Call;
  Call.Run(0, Server.URL("/lines"), {}, nullptr, false, {},
           [&Lines](const std::string& Line) { Lines.push_back(Line); });
  EXPECT_EQ(Call.ErrorText, "");
  EXPECT_EQ(Lines, (std::vector<std::string>{"one\r\n", "two\n", "three", ""}));
  EXPECT_EQ(Call.Body, "");
}

// A request that must fail with exactly ErrorText. The word CLOSED in URL is a placeholder for a
// port number, and an empty Device asks for no particular interface.
struct TFailureCase
{
  const char* URL;
  const char* Device;
  const char* ErrorText;
};

// Prints the device too, because two cases share the same URL.
void PrintTo(const TFailureCase& Case, std::ostream* Out)
{
  *Out << ::testing::PrintToString(std::string(Case.URL) + " " + Case.Device);
}

class SendHTTPRequestFailureTest : public ::testing::TestWithParam<TFailureCase>
{
};

TEST_P(SendHTTPRequestFailureTest, ReportsTheErrorText)
{
  std::string URL = GetParam().URL;
  size_t Mark = URL.find("CLOSED");
  if (Mark != std::string::npos)
  {
    // The listener lives only to the end of this block: it supplies a real port number that
    // nothing listens on by the time of the request. The 6 is the length of "CLOSED".
    TLoopbackListener Listener;
    URL.replace(Mark, 6, std::to_string(Listener.Port()));
  }
  TExchange Call;
  Call.Run(0, URL, {}, nullptr, false, GetParam().Device);
  EXPECT_FALSE(Call.Result);
  EXPECT_EQ(Call.ErrorText, GetParam().ErrorText);
  // The list started with "stale", so being empty proves that even a call failing before it
  // connects clears the headers.
  EXPECT_TRUE(Call.ResponseHeaders.empty());
}

// The last two rows use the same closed port, so the different texts show that binding to the
// device is tried before connecting.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendHTTPRequestFailureTest,
    ::testing::Values(TFailureCase{"", "", "Missing URL"},
                      TFailureCase{"http://127.0.0.1:0/", "", "Invalid URL"},
                      TFailureCase{"ftp://127.0.0.1/", "", "Unsupported protocol"},
                      TFailureCase{"http://nosuchhost.test/", "", "Unable to resolve nosuchhost.test"},
                      TFailureCase{"http://127.0.0.1:CLOSED/", "", "Unable to connect to remote server"},
                      TFailureCase{"http://127.0.0.1:CLOSED/", "nosuchdev0",
                                   "Unable to bind to local address"}));

// The status line had already arrived when the body broke off, so it is kept although the call
// fails.
TEST_F(SendHTTPRequestTest, ACutOffBodyIsNoSuccess)
{
  TExchange Call;
  Call.Run(0, Server.URL("/shortlength"));
  EXPECT_FALSE(Call.Result);
  EXPECT_EQ(Call.ErrorText, "Unable to talk to remote server");
  EXPECT_EQ(Call.StatusLine, "200 OK");
}

// HTTPS with the server's certificate checked; the process trusts the test CA.
class SendHTTPSRequestTest : public ::testing::Test
{
protected:
  void SetUp() override { AddHTTPSTrustedCertificates(THTTPTestCertificates::Get().Pem("ca")); }
};

// CertName selects both the certificate and the key the server presents; the next three fields are
// what the client must then report.
struct TOpenSSLCase
{
  const char* CertName;
  bool Result;
  const char* ErrorText;
  const char* StatusLine;
  // With -www, s_server answers a GET with a status page. Cases that need nothing more leave this
  // field out.
  std::vector<std::string> ServerOptions = {"-www"};
};

void PrintTo(const TOpenSSLCase& Case, std::ostream* Out)
{
  *Out << ::testing::PrintToString(std::string(Case.CertName));
}

class SendHTTPSRequestOpenSSLTest : public SendHTTPSRequestTest,
                                    public ::testing::WithParamInterface<TOpenSSLCase>
{
};

TEST_P(SendHTTPSRequestOpenSSLTest, GetChecksTheCertificate)
{
  const auto& Certificates = THTTPTestCertificates::Get();
  TOpenSSLServer Server(Certificates.CertPath(GetParam().CertName), Certificates.KeyPath(GetParam().CertName),
                        GetParam().ServerOptions);
  TExchange Call;
  // Uses the name localhost rather than the address and turns validation on.
  Call.Run(0, "https://localhost:" + std::to_string(Server.Port()) + "/", {}, nullptr, true);
  EXPECT_EQ(Call.Result, GetParam().Result);
  EXPECT_EQ(Call.ErrorText, GetParam().ErrorText);
  EXPECT_EQ(Call.StatusLine, GetParam().StatusLine);
}

// A refused certificate ends the exchange during the handshake, before an HTTP response, hence the
// empty status lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendHTTPSRequestOpenSSLTest,
    ::testing::Values(TOpenSSLCase{"server", true, "", "200 ok"},
                      TOpenSSLCase{"rogue", false,
                                   "SSL negotiation failed: Certificate is issued by unknown CA.", ""},
                      TOpenSSLCase{"expired", false, "SSL negotiation failed: Certificate is expired.", ""},
                      // Refused by the TLS engine before the validator is asked;
                      // the server is told to offer the weak key at all.
                      TOpenSSLCase{"weak",
                                   false,
                                   "SSL negotiation failed: The certificate's key of 1024 bits is too weak.",
                                   "",
                                   {"-www", "-cipher", "DEFAULT@SECLEVEL=0"}}));

TEST_F(SendHTTPSRequestTest, PostWithATrustedCertificate)
{
  TScriptedHTTPServer Server("A", "server");
  std::vector<std::string> Headers = {"Content-Length: 6"};
  TExchange Call;
  Call.Run(1, Server.URL("/echo", "https://", "localhost"), "report", &Headers, true);
  EXPECT_EQ(Call.ErrorText, "");
  EXPECT_EQ(Call.Body, "POST report");

  // Run sets Body again, as the first exchange replaced it with the response. The redirect is
  // followed here even with validation on.
  Call.Run(1, Server.URL("/post-redirect", "https://", "localhost"), "report", &Headers, true);
  EXPECT_EQ(Call.ErrorText, "");
  EXPECT_EQ(Call.Body, "POST report");
}

TEST_F(SendHTTPSRequestTest, ACheckedPostDoesNotFollowARedirectToPlainHTTP)
{
  TScriptedHTTPServer Plain("P");
  TScriptedHTTPServer Server("A", "server");
  std::vector<std::string> Headers = {"Content-Length: 6"};
  // The query part carries the redirect's target, here a server without TLS.
  std::string URL = Server.URL("/to?" + Plain.URL("/echo"), "https://", "localhost");
  TExchange Call;
  Call.Run(1, URL, "secret", &Headers, true);
  // The 302 itself is the successful result and URL is unchanged, so the body was not sent on over
  // an unencrypted connection.
  EXPECT_TRUE(Call.Result);
  EXPECT_EQ(Call.StatusLine, "302 Found");
  EXPECT_EQ(Call.URL, URL);
}

} // namespace

} // namespace corvalin::test
