// The reply side of THTTPConnection: the head, error pages, text bodies,
// redirects, downloads and the websocket handshake's answer.
#include "httpserver/httpconnection.h"

#include "foundation/datetimetext.h"
#include "foundation/escaping.h"
#include "foundation/log.h"
#include "httpserver/httpstatus.h"
#include "httpserver/websockethandshake.h"

#include <exception>

namespace corvalin
{

namespace
{

constexpr std::string_view NoCache = "no-cache, no-store, must-revalidate";
// Upper bound of one read in SendStream and the size of its stack buffer. With full reads, a
// stream of 20000 bytes goes out as 8192, 8192 and 3616.
constexpr int64_t StreamPiece = 8192;

// Text for the Connection field. A mode without a case of its own falls to "close", which promises
// the client nothing.
std::string_view ConnectionText(TConnectionMode Mode)
{
  switch (Mode)
  {
  case cmKeepAlive:
    return "keep-alive";
  case cmUpgrade:
    return "upgrade";
  default:
    return "close";
  }
}

// A file name as the quoted filename parameter can carry it.
std::string QuotableFileName(std::string_view Name)
{
  std::string Result(Name);
  // Characters are replaced, not escaped, so the length stays the same: a"b\c.txt becomes
  // a_b_c.txt. A quote would end the parameter early, and a CR or LF would make SendHeaders refuse
  // the whole reply. The cast keeps bytes from 0x80 up out of the "< 0x20" test where char is
  // signed.
  for (char& C : Result)
    if (C == '"' || C == '\\' || static_cast<unsigned char>(C) < 0x20 || C == 0x7F)
      C = '_';
  return Result;
}

// The name of the first field with a line break among the sets, or empty.
std::string_view FieldWithLineBreak(const THTTPHeader& General, const THTTPHeader& Response,
                                    const THTTPHeader& Entity)
{
  // The returned view points into the constant name table, not into a field value, so it stays
  // valid when the sets change.
  for (const THTTPHeader* Set : {&General, &Response, &Entity})
  {
    const int32_t Field = Set->FieldWithLineBreak();
    if (Field >= 0)
      return Set->Table().Names[Field];
  }
  return {};
}

} // namespace

// Answers in place of a head that SendHeaders would not write. The text uses no field of the reply
// sets, so the offending value cannot get into it.
void THTTPConnection::SendRefusedHead()
{
  // From here on SendHeaders and SendBody return false, so nothing can follow the empty 500 on the
  // stream.
  FAnswered = true;
  FConnectionMode = cmClose;
  const std::string Head =
      "HTTP/1.1 500 Internal Server Error\r\nServer: Corvalin\r\nDate: " + NowRFC1123Str() +
      "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  if (!FStream.SendAll(Head.data(), static_cast<int64_t>(Head.size())))
    FStreamFailed = true;
}

// Fills in the fields the connection itself decides, checks the sets and writes the head in one
// send. True means the head went out, so callers chain SendBody behind it with "&&".
bool THTTPConnection::SendHeaders()
{
  if (FAnswered)
    return false;
  if (FHeadSent)
  {
    LogInternalError("1DE23AA912CC9C22", "HTTP Header already sent");
    return false;
  }
  // Set before anything is written: a failed attempt counts too, and a second call is logged
  // instead of putting another head on the stream.
  FHeadSent = true;
  if (FStreamFailed)
    return false;
  FResponse.Set(sfServer, "Corvalin");
  // Request body bytes still unread would be taken for the next request on a kept connection. This
  // has to come before the Connection field is written from the mode.
  if (FConnectionMode == cmKeepAlive && !RequestBodyConsumed())
    FConnectionMode = cmClose;
  FResponseGeneral.Set(gfConnection, std::string(ConnectionText(FConnectionMode)));
  FResponseGeneral.Set(gfDate, NowRFC1123Str());
  // Only this copy is corrected; FStatus keeps the value that was set, and the reply's own fields
  // and body still go out under the 500.
  int32_t Code = FStatus;
  if (!IsValidStatusCode(Code))
  {
    LogFmt(lsError, "[HTTP] Reply status ", Code, " is no status code; answering 500");
    Code = 500;
  }
  // Checked after the last field is set and before the first byte is sent, while the reply can
  // still be replaced as a whole.
  const std::string_view Broken = FieldWithLineBreak(FResponseGeneral, FResponse, FResponseEntity);
  if (!Broken.empty())
  {
    LogFmt(lsError, "[HTTP] Reply field ", Broken, " holds a line break; answering 500 instead");
    SendRefusedHead();
    // False although an answer went out: the caller must not send its body after a head that says
    // Content-Length 0.
    return false;
  }
  std::string Head = "HTTP/1.1 ";
  Head += std::to_string(Code);
  Head += ' ';
  Head += StatusLineReason(Code);
  Head += "\r\n";
  FResponseGeneral.AppendText(Head);
  FResponse.AppendText(Head);
  FResponseEntity.AppendText(Head);
  Head += "\r\n";
  if (!FStream.SendAll(Head.data(), static_cast<int64_t>(Head.size())))
  {
    FStreamFailed = true;
    return false;
  }
  return true;
}

// Sends one piece of the body and may be called repeatedly after SendHeaders. It does not compare
// the pieces with the Content-Length already sent; matching it is up to the caller.
bool THTTPConnection::SendBody(const void* Data, int64_t Length)
{
  if (!FHeadSent || FAnswered || FStreamFailed)
    return false;
  // A HEAD request counts as success without a byte sent, so reply methods need no case of their
  // own for it.
  if (FMethod == "HEAD" || Length <= 0)
    return true;
  if (!FStream.SendAll(Data, Length))
  {
    FStreamFailed = true;
    return false;
  }
  return true;
}

bool THTTPConnection::SendErrorPage(std::string_view Text, int32_t Code, bool HeadOnly, bool ForceClose,
                                    [[maybe_unused]] uint16_t Charset)
{
  // False leaves the mode as it is; it does not ask for keep-alive.
  if (ForceClose)
    FConnectionMode = cmClose;
  FStatus = Code;
  if (HeadOnly)
  {
    // Writes "Content-Length: 0", so that a client on a kept connection knows that no body
    // follows.
    FResponseEntity.SetBody(std::string());
    // These never carry a body, and a 304's length would be the unchanged
    // file's: no length at all.
    if (Code < 200 || Code == 204 || Code == 304)
      FResponseEntity.Set(efContentLength, std::string());
    return SendHeaders();
  }
  const std::string Title = std::to_string(Code) + " " + std::string(StatusLineReason(Code));
  std::string Page =
      "<!DOCTYPE html><HTML><HEAD><TITLE>" + Title + "</TITLE></HEAD><BODY><H1>" + Title + "</H1><P>";
  Page += EscapeHTML(Text);
  Page += "</P></BODY></HTML>";
  FResponseEntity.Set(efContentType, "text/html");
  // The length is taken from the finished page, so this comes after the last append. The set then
  // owns the page while SendBody reads from it.
  FResponseEntity.SetBody(std::move(Page));
  return SendHeaders() && SendBody(FResponseEntity.Body.data(), FResponseEntity.BodyLength);
}

bool THTTPConnection::SendError(std::string_view Text, int32_t Code, uint16_t Charset)
{
  return SendErrorPage(Text, Code, false, true, Charset);
}

// The target travels in Location, with a small page as the body, and the connection closes as for
// other SendError replies. URL is sent as given; one with a line break ends as the empty 500 of
// SendHeaders.
bool THTTPConnection::Redirect(const std::string& URL, bool Permanent)
{
  FResponse.Set(sfLocation, URL);
  return SendError(Permanent ? "Moved Permanently" : "Moved Temporarly", Permanent ? 301 : 302, csISO8859_1);
}

// Body is only viewed, so the caller's text must stay alive and unchanged until this returns. The
// connection mode is left as it was.
bool THTTPConnection::SendReply(int32_t Code, std::string_view ContentType, std::string_view Body)
{
  FStatus = Code;
  FResponseEntity.Set(efContentType, std::string(ContentType));
  // Sent straight from the caller's text: a generated reply of megabytes
  // copied once more only to be written cost as much as writing it.
  FResponseEntity.SetOutsideBodyLength(static_cast<int64_t>(Body.size()));
  FResponseGeneral.Set(gfCacheControl, std::string(NoCache));
  return SendHeaders() && SendBody(Body.data(), static_cast<int64_t>(Body.size()));
}

bool THTTPConnection::SendText(std::string_view Text, std::string_view ContentType, uint16_t Charset)
{
  // The joined content type is a temporary that lives until SendReply returns, long enough for the
  // view passed to it.
  return SendReply(200, std::string(ContentType) + CharsetSuffix(Charset), Text);
}

bool THTTPConnection::SendHTML(std::string_view Text, int32_t Code, uint16_t Charset)
{
  return SendReply(Code, "text/html" + CharsetSuffix(Charset), Text);
}

// The charset label is fixed and Text is sent byte for byte, so it must already be UTF-8.
bool THTTPConnection::SendJSON(std::string_view Text, int32_t Code)
{
  return SendReply(Code, "application/json" + CharsetSuffix(csUTF8), Text);
}

// True only when the 101 head went out. On false an error reply has already been tried, so the
// caller must not answer again. An empty Protocol or Extensions simply leaves its line out.
bool THTTPConnection::AcceptWebSocket(std::string_view Protocol, std::string_view Extensions)
{
  const std::string& Key = FRequestGeneral.Get(gfSecWebSocketKey);
  if (!IsValidWebSocketKey(Key))
  {
    SendError("The websocket handshake has no valid Sec-WebSocket-Key.", 400);
    return false;
  }
  std::string Accept = WebSocketAcceptValue(Key);
  // An empty value would silently drop the Sec-WebSocket-Accept line from the head, so it is
  // turned into an error here.
  if (Accept.empty())
  {
    SendError("The websocket handshake failed.", 500);
    return false;
  }
  FResponseGeneral.Set(gfSecWebSocketAccept, std::move(Accept));
  FResponseGeneral.Set(gfSecWebSocketProtocol, std::string(Protocol));
  FResponseGeneral.Set(gfSecWebSocketExtensions, std::string(Extensions));
  FResponseGeneral.Set(gfUpgrade, "websocket");
  // Yields "Connection: upgrade" and also keeps SendHeaders from changing the mode to close, which
  // it does only for keep-alive.
  FConnectionMode = cmUpgrade;
  FStatus = 101;
  return SendHeaders();
}

// Sends the head only; the content follows through SendBody. A negative Size means the length is
// unknown, while 0 is a real length and is written.
bool THTTPConnection::SendDownloadHeaders(std::string_view FileName, int64_t Size, bool Close,
                                          std::string_view ContentType)
{
  FResponseEntity.Set(efContentType,
                      ContentType.empty() ? "application/octet-stream" : std::string(ContentType));
  FResponseEntity.Set(efContentDisposition, "attachment; filename=\"" + QuotableFileName(FileName) + "\"");
  FResponseGeneral.Set(gfPragma, "no-cache");
  FResponseGeneral.Set(gfCacheControl, "no-cache");
  if (Size >= 0)
    FResponseEntity.Set(efContentLength, std::to_string(Size));
  // Without a length only the end of the connection ends the download.
  FConnectionMode = Close || Size < 0 ? cmClose : cmKeepAlive;
  return SendHeaders();
}

bool THTTPConnection::SendStream(std::string_view FileName, TStream& Stream, std::string_view ContentType)
{
  try
  {
    // Asked before the head is sent: if this throws, nothing has gone out yet.
    const int64_t Size = Stream.Size();
    // Close is passed as true so that the end of the connection can reveal a stream that stops
    // short of Size.
    if (!SendDownloadHeaders(FileName, Size, true, ContentType))
      return false;
    if (FMethod == "HEAD")
      return true;
    // Size covers the whole stream, so reading must start at its beginning wherever the caller
    // left the position.
    Stream.Seek(0, soBeginning);
    char Buffer[StreamPiece];
    int64_t Sent = 0;
    while (Sent < Size)
    {
      const int64_t Got = Stream.Read(Buffer, StreamPiece);
      // A read that yields nothing before Size is reached would otherwise loop forever.
      if (Got <= 0 || !SendBody(Buffer, Got))
        return false;
      Sent += Got;
    }
    return true;
  }
  catch (const EStreamError& Error)
  {
    // The head may be out already: only closing tells the client the reply is short.
    LogFmt(lsError, "[HTTP] Stream of ", FileName, " failed: ", Error.what());
    FConnectionMode = cmClose;
    return false;
  }
}

} // namespace corvalin
