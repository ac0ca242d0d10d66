/*
 * Runs a GET or POST through one THTTPStreamer and turns its outcome into a status line, headers,
 * a body and an error text. SendHTTPRequest sets the options once and then loops: each pass sends
 * the request, collects the status line and headers, and either goes on to a redirect target or
 * lets ReadResponseBody fetch the body and returns. Body carries the request in and the response
 * out, so the request text is copied before the loop. With a line callback the body passes through
 * PassLines instead and Body ends up empty.
 */
#include "foundation/sendhttprequest.h"

#include "foundation/httpheaderlines.h"
#include "foundation/httpstreaming.h"
#include "foundation/interfaceinfo.h"
#include "foundation/monotonicclock.h"

#include <cerrno>
#include <exception>
#include <memory>

namespace corvalin
{

namespace
{

constexpr int32_t CConnectTimeMs = 30000;
constexpr int32_t CReadStepMs = 5000;
constexpr int32_t CReadPieceSize = 65536;
const char* const CTalkFailed = "Unable to talk to remote server";

std::string FailureText(const THTTPStreamer& Streamer, THTTPConnectResult Result)
{
  switch (Result)
  {
  case crInvalidURL:
    return "Invalid URL";
  case crUnsupportedProtocol:
    return "Unsupported protocol";
  case crInternalError:
    return "Failed to initialize Socket, error #" + std::to_string(Streamer.LastSocketError());
  case crBindFailed:
    return "Unable to bind to local address";
  case crUnableToResolve:
    return "Unable to resolve " + Streamer.Host();
  case crUnableToConnect:
    return "Unable to connect to remote server";
  case crSSLFailed:
    if (Streamer.CertificateFailureText().empty())
      return "SSL negotiation failed";
    return "SSL negotiation failed: " + Streamer.CertificateFailureText();
  default:
    return CTalkFailed;
  }
}

// Hands the complete lines of Pending to Callback and keeps the rest.
void PassLines(std::string& Pending, const THTTPLineCallback& Callback)
{
  size_t Start = 0;
  // "a\nb\nc" hands over "a\n" and "b\n" and leaves "c" to be completed by the next piece. The
  // erase comes once, after the loop, so the positions stay valid.
  for (size_t End; (End = Pending.find('\n', Start)) != std::string::npos; Start = End + 1)
    Callback(Pending.substr(Start, End + 1 - Start));
  Pending.erase(0, Start);
}

// The body of the response the streamer has read the head of, into Body or
// line by line to LineCallback. False when it did not come whole in time.
bool ReadResponseBody(THTTPStreamer& Streamer, std::string& Body, const THTTPLineCallback& LineCallback,
                      int64_t DeadlineMs)
{
  Body.clear();
  // Without chunking or a positive length there is no body to wait for, and the response counts as
  // whole.
  if (!Streamer.IsChunked() && Streamer.ContentLength() < 1)
    return true;
  std::unique_ptr<char[]> Buffer(new char[CReadPieceSize]);
  std::string Pending;
  size_t Total = 0;
  bool Complete = false;
  for (;;)
  {
    int32_t Count = Streamer.ReadBody(CReadStepMs, Buffer.get(), CReadPieceSize);
    if (Count > 0)
    {
      Total += static_cast<size_t>(Count);
      // The piece is counted before it is stored, so Body never grows past the limit. Exactly
      // 16777216 bytes still pass; one more ends the loop with Complete false.
      if (Total > MaxHTTPRequestBodySize)
        break;
      (LineCallback ? Pending : Body).append(Buffer.get(), static_cast<size_t>(Count));
      if (LineCallback)
        PassLines(Pending, LineCallback);
      continue;
    }
    // A count of 0 can mean the end of the body or just no data yet, and BodyComplete tells the
    // two apart. A body found complete at the deadline still counts as whole.
    Complete = Count == 0 && Streamer.BodyComplete();
    if (Count < 0 || Complete || GetMonotonicMilliseconds() >= DeadlineMs)
      break;
  }
  // A last line without a line end is still handed over, then the empty end mark. Both also happen
  // after a broken read, so only the return value tells whether the body is whole.
  if (LineCallback)
  {
    if (!Pending.empty())
      LineCallback(Pending);
    LineCallback(std::string());
  }
  return Complete;
}

} // namespace

bool SendHTTPRequest(std::string& ErrorText, int32_t Method, std::string& URL, std::string& StatusLine,
                     const std::vector<std::string>* RequestHeaders,
                     std::vector<std::string>& ResponseHeaders, std::string& Body, std::string_view Device,
                     bool ValidateCertificate, const THostResolveCallback& ResolveCallback,
                     const THTTPLineCallback& LineCallback)
{
  ErrorText.clear();
  StatusLine.clear();
  const THTTPMethod RequestMethod = Method == 1 ? hmPost : hmGet;
  // Kept apart from Body, which a redirect's response would overwrite.
  const std::string RequestBody = RequestMethod == hmPost ? Body : std::string();
  std::unique_ptr<THTTPStreamer> Streamer;
  try
  {
    Streamer = std::make_unique<THTTPStreamer>(ValidateCertificate, ResolveCallback, nullptr);
  }
  catch (const std::exception&)
  {
    ErrorText = "Failed to initialize Socket, error #" + std::to_string(errno);
    return false;
  }
  if (RequestHeaders)
    Streamer->RequestHeaders() = *RequestHeaders;
  THTTPRequestOptions Options;
  Options.ConnectTimeoutMs = CConnectTimeMs;
  Options.ResumeTLS = true;
  if (!Device.empty())
  {
    Options.BindDevice = std::string(Device);
    std::string Address = GetInterfaceIPv4Str(Device);
    if (Address != "0.0.0.0")
      Options.BindAddress = Address;
  }

  for (int32_t Redirects = 0;;)
  {
    ResponseHeaders.clear();
    if (URL.empty())
    {
      ErrorText = "Missing URL";
      return false;
    }
    // Each pass gets a new deadline. It is taken before connecting, so a slow connection or
    // response head leaves less time for the body.
    int64_t DeadlineMs = GetMonotonicMilliseconds() + SendHTTPRequestTimeMs;
    THTTPConnectResult Result = Streamer->SendRequest(RequestMethod, URL, RequestBody, Options);
    if (Result != crConnected)
    {
      ErrorText = FailureText(*Streamer, Result);
      return false;
    }
    const std::string& Line = Streamer->StatusLine();
    // "HTTP/1.1 200 OK" becomes "200 OK". Without a space, find gives npos, npos + 1 wraps to 0,
    // and the whole line is kept.
    StatusLine = Line.substr(Line.find(' ') + 1);
    for (const std::string& Header : Streamer->ReceivedHeaderLines())
      if (std::string Trimmed = TrimControls(Header); !Trimmed.empty())
        ResponseHeaders.push_back(std::move(Trimmed));

    std::string Next;
    // Next stays empty once the redirect limit is reached. The 301 or 302 is then treated as the
    // final response and its body is read like any other.
    if ((StatusLine.starts_with("301") || StatusLine.starts_with("302")) &&
        Redirects < MaxHTTPRequestRedirects)
      Next = Streamer->RedirectTarget();
    // What was sent to a checked server never goes on in plain text.
    if (ValidateCertificate && Streamer->IsHTTPS() && !LowerCaseASCII(Next).starts_with("https://"))
      Next.clear();
    if (!Next.empty())
    {
      ++Redirects;
      // The redirect's own body is not read; the next pass starts from a closed connection.
      Streamer->Disconnect();
      URL = std::move(Next);
      continue;
    }
    bool Complete = ReadResponseBody(*Streamer, Body, LineCallback, DeadlineMs);
    Streamer->Disconnect();
    if (!Complete)
      ErrorText = CTalkFailed;
    return Complete;
  }
}

} // namespace corvalin
