/*
 * Turns a received head into request fields, settles where the body ends, and hands out
 * parameters, cookies and the session identifier on demand. ParseHead comes first: it pops the
 * lines out of FCollector, and SetFraming gives the collector the length or coding that later body
 * reads depend on. ParseRequestURI must run before parameters are asked for, since it supplies the
 * query and the HTTPS flag. GetParameters and GetCookies parse once and keep their result, but
 * GetParameters may also read the stream and answer a bad body itself. Head refusals send nothing
 * here; they leave a status and cmClose for the caller.
 */
#include "httpserver/httpconnection.h"

#include "config/configtext.h"
#include "foundation/httpheaderlines.h"
#include "httpserver/cookie.h"
#include "httpserver/multipartform.h"
#include "httpserver/requesthead.h"
#include "httpserver/requestpath.h"
#include "httpserver/sessionlist.h"

namespace corvalin
{

THTTPConnection::THTTPConnection(THTTPByteStream& Stream, TSessionList* Sessions)
    : FStream(Stream), FSessions(Sessions)
{
}

THTTPConnection::~THTTPConnection() = default;

void THTTPConnection::SetPeer(const TIPv4orV6Address& Address, std::string Name)
{
  FPeerAddress = Address;
  FPeerName = std::move(Name);
}

void THTTPConnection::SetLocal(const TIPv4orV6Address& Address, int32_t Port)
{
  FLocalAddress = Address;
  FLocalPort = Port;
}

void THTTPConnection::SetStatus(int32_t Code)
{
  FStatus = Code;
  // A later code below 400 does not undo this; the kind stays until SetReplyKind changes it.
  if (Code >= 400)
    FReplyKind = rkErrorPage;
}

THeadVerdict THTTPConnection::RefuseHead(int32_t Code)
{
  SetStatus(Code);
  FConnectionMode = cmClose;
  return hvReply;
}

THeadVerdict THTTPConnection::ParseHead()
{
  // Tested before completeness, or a broken head that is also incomplete would be closed without
  // its status.
  if (FCollector.HeadError() != 0)
    return RefuseHead(FCollector.HeadError());
  if (!FCollector.HeadComplete())
    return hvClose;
  if (FCollector.LinesDropped())
    return RefuseHead(431);
  std::string_view Line;
  if (!FCollector.PopLineView(Line))
    return hvClose;
  TRequestLine RequestLine;
  switch (ParseRequestLine(Line, RequestLine))
  {
  case rlClose:
    return hvClose;
  case rlBadRequest:
    return RefuseHead(400);
  case rlAccepted:
    break;
  }
  FMethod = std::move(RequestLine.Method);
  FTarget = std::move(RequestLine.Target);
  FVersion = std::move(RequestLine.Version);
  // The order counts: SetFraming reads the flags and sets that ParseHeaderLines fills, and
  // FVersion from above. Either one leaves its code in FStatus for RefuseHead.
  if (!ParseHeaderLines() || !SetFraming())
    return RefuseHead(FStatus);
  const std::string& Connection = FRequestGeneral.Get(gfConnection);
  // Keeping the connection has to be asked for: without a Connection field even an HTTP/1.1
  // request gets cmClose, and "close" wins when both words are present.
  FConnectionMode =
      HeaderListHas(Connection, "keep-alive") && !HeaderListHas(Connection, "close") ? cmKeepAlive : cmClose;
  return hvAccepted;
}

bool THTTPConnection::ParseHeaderLines()
{
  int32_t Count = 0;
  std::string_view Line;
  while (FCollector.PopLineView(Line))
  {
    if (++Count > MaxHeaderLines)
    {
      FStatus = 431;
      return false;
    }
    std::string_view Name;
    std::string_view Value;
    if (!SplitHeaderLine(Line, Name, Value))
    {
      FStatus = 400;
      return false;
    }
    // Two lengths, or two codings, would let a proxy in front and this
    // server read different bodies out of the same bytes.
    if (configtext::SameText(Name, "Content-Length"))
    {
      // Compared as text: "42" twice passes, "42" and "042" do not.
      if (FHasLength && FRequestEntity.Get(efContentLength) != Value)
      {
        FStatus = 400;
        return false;
      }
      // The flag, not the value, records the field, so an empty Content-Length is refused by
      // SetFraming instead of passing for a request without a body.
      FHasLength = true;
    }
    else if (configtext::SameText(Name, "Transfer-Encoding"))
    {
      if (FHasCoding)
      {
        FStatus = 400;
        return false;
      }
      FHasCoding = true;
    }
    // The first set that accepts the field keeps it, and the entity set is asked last.
    if (!FRequestGeneral.ParseField(Name, Value) && !FRequest.ParseField(Name, Value))
      FRequestEntity.ParseField(Name, Value);
  }
  if (FHasLength && FHasCoding)
  {
    FStatus = 400;
    return false;
  }
  return true;
}

bool THTTPConnection::SetFraming()
{
  const std::string& Length = FRequestEntity.Get(efContentLength);
  if (FHasCoding)
  {
    if (FVersion == "HTTP/1.0")
    {
      FStatus = 400;
      return false;
    }
    // Only "chunked" alone is read; a list such as "gzip, chunked" gets 501.
    if (!configtext::SameText(FRequestGeneral.Get(gfTransferEncoding), "chunked"))
    {
      FStatus = 501;
      return false;
    }
    FCollector.SetChunked();
  }
  else if (FHasLength)
  {
    int64_t Declared = 0;
    // The digit test comes first, so signs, blanks and lists such as "5, 5" are refused whatever
    // the number parser accepts.
    if (Length.empty() || Length.find_first_not_of("0123456789") != std::string::npos ||
        !ParseContentLength(Length, Declared))
    {
      FStatus = 400;
      return false;
    }
    if (Declared > DefaultMaxRequestBody)
    {
      FStatus = 413;
      return false;
    }
    FCollector.SetBodyLength(Declared);
  }
  else
  {
    FCollector.SetBodyLength(0);
  }
  const std::string& Expect = FRequest.Get(rfExpect);
  if (!Expect.empty())
  {
    if (!configtext::SameText(Expect, "100-continue"))
    {
      FStatus = 417;
      return false;
    }
    // Needs the framing set above. A body that is empty or came along with the head needs no
    // interim reply.
    FExpectContinue = !FCollector.BodyComplete();
  }
  return true;
}

bool THTTPConnection::ParseRequestURI(bool IsHTTPS, const std::string& HostName, const std::string& Target,
                                      std::string_view WebRoot)
{
  // "/a?x=1?y" gives the path "/a" and the query "x=1?y". No member changes until the path has
  // passed its check.
  const size_t Question = Target.find('?');
  std::string Path = Target.substr(0, Question);
  if (!CheckRequestPath(Path))
    return false;
  FQuery = Question == std::string::npos ? std::string() : Target.substr(Question + 1);
  FPath = std::move(Path);
  FFileSystemPath = BuildFilePath(WebRoot, FPath);
  FHostName = HostName;
  FIsHTTPS = IsHTTPS;
  const std::string Scheme = IsHTTPS ? "https://" : "http://";
  FRequestURL = Scheme + HostName + FPath;
  FBaseURL = Scheme + HostName + "/";
  return true;
}

void THTTPConnection::CheckAcceptGzip()
{
  FAcceptsGzip = LowerCaseASCII(FRequest.Get(rfAcceptEncoding)).find("gzip") != std::string::npos;
}

const THTTPParameterList& THTTPConnection::GetParameters()
{
  if (FParametersParsed)
    return FParameters;
  // Set before the work, so a body that failed is not read or answered a second time.
  FParametersParsed = true;
  const std::string& ContentType = FRequestEntity.Get(efContentType);
  const std::string Lower = LowerCaseASCII(ContentType);
  ReadURLEncodedPairs(FQuery, FParameters);
  if (Lower.starts_with("multipart/form-data") && Lower.find("boundary=") != std::string::npos)
  {
    std::string Boundary;
    if (!MultipartBoundary(ContentType, Boundary))
      FailBody(400);
    else
    {
      FBoundary = "--" + Boundary;
      FMultipart = std::make_unique<TMultipartFormReader>(Boundary);
      ReadMultipartHead();
    }
  }
  else if (Lower.starts_with("application/x-www-form-urlencoded"))
  {
    ReceiveWholeBody(MaxFormLength);
    if (FBodyStatus == 0)
      ReadURLEncodedPairs(FCollector.Body(), FParameters);
  }
  // Copied before filtering, because the filter works on FParameters in place.
  auto Unfiltered = std::make_unique<THTTPParameterList>(FParameters);
  FilterParameters(FParameters, FMaxParameterLength, FParameterFilter, FFilterMessages, &FRefusedParameters);
  if (FParameters.Count() != Unfiltered->Count())
  {
    // Oversized names stay out of both.
    std::vector<std::string> Ignored;
    FilterParameters(*Unfiltered, FMaxParameterLength, false, Ignored);
    FUnfiltered = std::move(Unfiltered);
  }
  return FParameters;
}

const THTTPParameterList& THTTPConnection::GetUnfilteredParameters()
{
  GetParameters();
  return FUnfiltered ? *FUnfiltered : FParameters;
}

void THTTPConnection::ReadMultipartHead()
{
  for (;;)
  {
    // The body stays in the collector between rounds, so the file offset counts from the body's
    // first byte.
    switch (FMultipart->Parse(FCollector.Body(), FCollector.BodyComplete(), FParameters))
    {
    case TMultipartFormReader::msFile:
      FUploadFound = true;
      FUploadFileName = FMultipart->FileName();
      FUploadContentType = FMultipart->FileContentType();
      FUploadOffset = static_cast<int64_t>(FMultipart->FileOffset());
      return;
    case TMultipartFormReader::msDone:
      return;
    case TMultipartFormReader::msError:
      FailBody(400);
      return;
    default:
      break;
    }
    // Checked after parsing, so file content that arrived with the fields does not count against
    // the form limit once the file part is found.
    if (FCollector.BodyReceived() > MaxFormLength)
    {
      FailBody(413);
      return;
    }
    if (!ReceiveMore())
      return;
  }
}

std::string_view THTTPConnection::RawBody() const
{
  std::string_view Body = FCollector.Body();
  // Once the upload is taken, its head has left the collector with it, and skipping the offset
  // again would cut off other bytes.
  if (FUploadFound && !FUploadTaken)
    Body.remove_prefix(std::min<size_t>(Body.size(), static_cast<size_t>(FUploadOffset)));
  return Body;
}

const THTTPParameterList& THTTPConnection::GetCookies()
{
  if (FCookiesParsed)
    return FCookies;
  FCookiesParsed = true;
  TCookie Cookie(FRequest.Get(rfCookie));
  for (auto& [Name, Value] : Cookie.Pairs)
    if (!FCookies.Add(std::move(Name), std::move(Value)))
      break;
  return FCookies;
}

std::string THTTPConnection::GetSessionID(bool FromParametersFirst, bool MustExist)
{
  std::string SessionID =
      FromParametersFirst ? GetParameters().Value("sessionid") : GetCookies().Value("sessionid");
  // The second source is parsed only when the first has no identifier; asking the parameters may
  // read a form body.
  if (SessionID.empty())
    SessionID = FromParametersFirst ? GetCookies().Value("sessionid") : GetParameters().Value("sessionid");
  if (MustExist && (FSessions == nullptr || !FSessions->SessionExists(SessionID, FPeerAddress)))
    SessionID.clear();
  return SessionID;
}

void THTTPConnection::SetSessionCookie(std::string_view SessionID)
{
  std::string Cookie = "sessionid=";
  Cookie.append(SessionID);
  Cookie.append("; Path=/; HttpOnly; SameSite=Strict");
  if (FIsHTTPS)
    Cookie.append("; Secure");
  FResponse.Set(sfSetCookie, std::move(Cookie));
}

} // namespace corvalin
