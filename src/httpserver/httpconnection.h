// One request/response exchange on a web connection. The connection thread
// makes one per request, feeds it the received bytes, lets it parse the
// head and hands it to whoever answers (a module, the file replies, the
// websocket handler). Modules read the request through it (path, parameters,
// cookies, session identifier, uploads, raw bodies) and answer through its
// reply operations, which send the head once.
//
// Everything it reads beyond the first bytes comes through its byte stream
// (THTTPByteStream), bounded by the caller's maximum and by a stall limit.
// A body that cannot be received (too large, malformed, stalled) is
// answered by the exchange itself with its status (413, 400, 408) and
// "Connection: close"; the module's later replies are then dropped, so a
// module never needs to answer that case and the client always learns why.
// Bytes of a body that the reply leaves unread would be taken for the next
// request, so such a reply always closes the connection.
#pragma once

#include "foundation/ipaddress.h"
#include "foundation/monotonicclock.h"
#include "foundation/streams.h"
#include "httpserver/bytestream.h"
#include "httpserver/charsets.h"
#include "httpserver/httpheaders.h"
#include "httpserver/httpparameters.h"
#include "httpserver/linecollector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TCachedHTTPFile;
class TMultipartFormReader;
class TSessionList;
class TTCPSocket;
class THTTPVirtualHost;

enum TConnectionMode : uint8_t
{
  cmClose = 0,
  cmKeepAlive = 1,
  cmUpgrade = 2
};

enum TReplyKind : uint8_t
{
  rkStatusOnly = 0,
  rkErrorPage = 1,
  rkFileFromDisk = 2,
  rkCachedFile = 3,
  rkModule = 5,
  rkWebsocket = 6
};

// What the connection thread does after ParseHead.
enum THeadVerdict : uint8_t
{
  hvAccepted,        // go on: the request is ready for its answer
  hvReply,           // answer Status() with an error page, then close
  hvClose,           // close without a reply
  hvChannelGreeting, // the first line began with "VERSION": a VPN channel
};

class THTTPConnection
{
public:
  // More header lines than this: 431.
  static constexpr int32_t MaxHeaderLines = 50;
  static constexpr int32_t DefaultMaxParameterLength = 8192;
  // A form body (URL-encoded, or multipart up to its file) read for
  // GetParameters.
  static constexpr int64_t MaxFormLength = 4 * 1048576;
  // ReceiveBody and ReceiveUploadStream with a maximum of 0.
  static constexpr int64_t DefaultMaxBodyLength = 16 * 1048576;
  static constexpr int64_t DefaultMaxUploadLength = 1024LL * 1048576;
  // A declared body beyond this is refused with 413 by the head parser.
  static constexpr int64_t DefaultMaxRequestBody = 4096LL * 1048576;
  // Socket reads for bodies and uploads.
  static constexpr int32_t ReceivePiece = 65536;
  // Empty reads of ReceiveWaitMs in a row after which a body counts as
  // stalled (about 30 s).
  static constexpr int32_t DefaultReceiveWaitMs = 100;
  static constexpr int32_t DefaultStallLimit = 300;

  THTTPConnection(THTTPByteStream& Stream, TSessionList* Sessions);
  ~THTTPConnection();
  THTTPConnection(const THTTPConnection&) = delete;
  THTTPConnection& operator=(const THTTPConnection&) = delete;

  // --- Filled by the connection thread.
  TLineCollector& LineCollector() { return FCollector; }
  bool Feed(const void* Data, int32_t Count)
  {
    FFedBytes += Count > 0 ? Count : 0;
    return FCollector.Feed(Data, Count);
  }
  // Once the collector holds a complete head (or reports a head error):
  // the request line, the header fields into the request's sets, the body's
  // framing and the connection mode the client asks for. hvReply sets the
  // status (400, 413, 414, 417, 431, 501).
  THeadVerdict ParseHead();
  // Reads from the stream until the head is complete, then ParseHead. A
  // channel greeting is reported as soon as its line is there; a head not
  // complete TimeoutMs after the call (however slowly its bytes trickle in)
  // gets 408; the end of the stream before a whole head closes.
  THeadVerdict ReceiveHead(int32_t TimeoutMs) { return ReceiveHead(TimeoutMs, TimeoutMs); }
  // The same with two bounds, both counted from the call: IdleTimeoutMs
  // while not a single byte of the request has come (bytes fed before the
  // call count), HeadTimeoutMs for the whole head.
  THeadVerdict ReceiveHead(int32_t IdleTimeoutMs, int32_t HeadTimeoutMs);
  // Reads the body until it is complete or Limit bytes of it arrived (the
  // thread's first look at a body); answers "Expect: 100-continue" first.
  // False when the body could not be received (answered already, or the
  // peer is gone).
  // With a DeadlineMs of 0 or more (on the connection's clock), a body
  // still short of that when the deadline passes gets 408.
  bool ReceiveBodyPrefix(int64_t Limit, int64_t DeadlineMs = -1);
  // Splits Target at its first "?", applies the path rules and sets the
  // path, file-system path (below WebRoot), host name and URLs; false when
  // the path is not acceptable (the thread answers 400).
  bool ParseRequestURI(bool IsHTTPS, const std::string& HostName, const std::string& Target,
                       std::string_view WebRoot);
  void CheckAcceptGzip();
  // A code of 400 or more also makes the reply an error page.
  void SetStatus(int32_t Code);

  void SetPeer(const TIPv4orV6Address& Address, std::string Name);
  void SetLocal(const TIPv4orV6Address& Address, int32_t Port);
  void SetVirtualHost(THTTPVirtualHost* Host) { FVirtualHost = Host; }
  void SetSessionList(TSessionList* Sessions) { FSessions = Sessions; }
  void SetModuleName(std::string Name) { FModuleName = std::move(Name); }
  void SetReplyKind(TReplyKind Kind) { FReplyKind = Kind; }
  void SetConnectionMode(TConnectionMode Mode) { FConnectionMode = Mode; }
  // A handler that takes the socket over clears it.
  void SetOwnsSocket(bool Value) { FOwnsSocket = Value; }
  // How the connection thread gives its socket away; a handler that keeps
  // the socket beyond its reply (a channel hand-over) calls TakeSocket,
  // which also clears OwnsSocket. nullptr when nothing can be taken; the
  // connection must not be used for replies afterwards.
  using TSocketTaker = std::function<std::unique_ptr<TTCPSocket>()>;
  void SetSocketTaker(TSocketTaker Taker) { FSocketTaker = std::move(Taker); }
  std::unique_ptr<TTCPSocket> TakeSocket();
  void SetParameterFilter(bool On) { FParameterFilter = On; }
  void SetMaxParameterLength(int32_t Length) { FMaxParameterLength = Length; }
  // The reply's file stream (owned) for the file replies.
  void SetFileStream(std::unique_ptr<TStream> Stream) { FFileStream = std::move(Stream); }
  TStream* FileStream() const { return FFileStream.get(); }
  // The cached file of a cached-file reply (not owned: the host's cache
  // keeps it).
  void SetCachedFile(const TCachedHTTPFile* File) { FCachedFile = File; }
  const TCachedHTTPFile* CachedFile() const { return FCachedFile; }
  // How long one body read waits and how many empty ones end it.
  void SetReceiveWait(int32_t WaitMs, int32_t StallLimit);
  // The clock of ReceiveHead's time-out.
  void SetClock(const TClockSource& Clock) { FClock = &Clock; }

  // --- The request.
  const std::string& Method() const { return FMethod; }
  const std::string& Target() const { return FTarget; }
  const std::string& Version() const { return FVersion; }
  const std::string& Path() const { return FPath; }
  const std::string& Query() const { return FQuery; }
  const std::string& FileSystemPath() const { return FFileSystemPath; }
  const std::string& RequestURL() const { return FRequestURL; }
  const std::string& HostName() const { return FHostName; }
  const std::string& BaseURL() const { return FBaseURL; }
  const std::string& PeerName() const { return FPeerName; }
  const TIPv4orV6Address& PeerAddress() const { return FPeerAddress; }
  const TIPv4orV6Address& LocalAddress() const { return FLocalAddress; }
  int32_t LocalPort() const { return FLocalPort; }
  THTTPVirtualHost* VirtualHost() const { return FVirtualHost; }
  TSessionList* SessionList() const { return FSessions; }
  const std::string& ModuleName() const { return FModuleName; }
  int32_t Status() const { return FStatus; }
  TReplyKind ReplyKind() const { return FReplyKind; }
  TConnectionMode ConnectionMode() const { return FConnectionMode; }
  bool OwnsSocket() const { return FOwnsSocket; }
  bool IsHTTPS() const { return FIsHTTPS; }
  bool AcceptsGzip() const { return FAcceptsGzip; }
  bool HeadSent() const { return FHeadSent; }
  THTTPByteStream& Stream() const { return FStream; }

  TGeneralHeader& RequestGeneral() { return FRequestGeneral; }
  TRequestHeader& Request() { return FRequest; }
  TEntityHeader& RequestEntity() { return FRequestEntity; }
  TGeneralHeader& ResponseGeneral() { return FResponseGeneral; }
  TResponseHeader& Response() { return FResponse; }
  TEntityHeader& ResponseEntity() { return FResponseEntity; }

  // Query and form fields, parsed on the first call: the query's pairs, then
  // a URL-encoded body's, or the fields of a multipart form before its file
  // part. Filtered as FilterParameters says; the filter's texts are in
  // FilterMessages.
  const THTTPParameterList& GetParameters();
  const std::vector<std::string>& FilterMessages() const { return FFilterMessages; }
  // Names of the parameters the filter removed for their value.
  const std::vector<std::string>& RefusedParameters() const { return FRefusedParameters; }
  // The same fields before the markup filter: only for a module that stores
  // values and escapes them wherever it shows them.
  const THTTPParameterList& GetUnfilteredParameters();
  // The "Cookie" field's pairs, parsed on the first call.
  const THTTPParameterList& GetCookies();
  // "sessionid" from the parameters, then the cookies (or the other way
  // round); with MustExist empty unless the session list holds it for this
  // peer.
  std::string GetSessionID(bool FromParametersFirst, bool MustExist);
  // "Set-Cookie" for the session: HttpOnly, SameSite=Strict, Secure on HTTPS.
  void SetSessionCookie(std::string_view SessionID);

  // A multipart form's file part, once GetParameters found one.
  bool HasUpload() const { return FUploadFound; }
  const std::string& UploadFileName() const { return FUploadFileName; }
  const std::string& UploadContentType() const { return FUploadContentType; }
  // Body bytes before the file's content.
  int64_t UploadOffset() const { return FUploadOffset; }
  // "--" and the boundary of a multipart body.
  const std::string& Boundary() const { return FBoundary; }
  // The body as far as received: of a POST that is no form, all of it;
  // of an upload, from the file's content on (until it is received).
  std::string_view RawBody() const;

  // The uploaded file's content, exactly: in memory while it stays below
  // MemoryLimitMB MiB, else in a new file of Directory (mode 0600, name
  // returned in FileName) that is returned open for reading. Nothing when
  // there is no file part, the file exceeds MaxLength (0: the default
  // maximum), the part has no closing delimiter or the body stalls; the
  // exchange has then been answered and a partial file is removed.
  std::unique_ptr<TStream> ReceiveUploadStream(const std::string& Directory, int64_t MaxLength,
                                               std::string& FileName, int32_t MemoryLimitMB);
  // The whole body into Body (MaxLength 0: the default maximum); false when
  // it could not be received (answered already) and Body holds what arrived.
  bool ReceiveBody(std::string& Body, int64_t MaxLength);
  // 0, or the status with which a body was refused.
  int32_t BodyErrorStatus() const { return FBodyStatus; }
  // The whole body has been read, so the connection can serve another
  // request.
  bool RequestBodyConsumed() const;
  // After a reply that left the body unread (a refusal before an upload was
  // taken): reads and drops the rest when it is at most Limit bytes, so a
  // client still sending gets to read the reply instead of a reset when the
  // connection closes. Nothing for a client waiting for "100 Continue", a
  // refused body or a chunked one; at most DeadlineMs on the connection's
  // clock.
  void DiscardUnreadBody(int64_t Limit, int64_t DeadlineMs);

  // --- Replies. Every reply goes out through SendHeaders once.
  // The status line and the three response sets. False when already sent,
  // when the exchange was answered already or the stream failed. A field
  // value holding CR or LF is never sent: the reply becomes a bare 500.
  bool SendHeaders();
  // Bytes after the head (none for a HEAD request); false when the stream
  // failed or the exchange was answered otherwise.
  bool SendBody(const void* Data, int64_t Length);
  bool SendErrorPage(std::string_view Text, int32_t Code, bool HeadOnly, bool ForceClose,
                     uint16_t Charset = csISO8859_1);
  bool SendError(std::string_view Text, int32_t Code, uint16_t Charset = csISO8859_1);
  bool Redirect(const std::string& URL, bool Permanent);
  bool SendText(std::string_view Text, std::string_view ContentType, uint16_t Charset);
  bool SendHTML(std::string_view Text, int32_t Code, uint16_t Charset);
  bool SendHTMLPage(std::string_view Text) { return SendHTML(Text, 200, csISO8859_1); }
  bool SendJSON(std::string_view Text, int32_t Code);
  // The RFC 6455 handshake's answer (101); a request without a valid
  // Sec-WebSocket-Key is answered 400 instead and false returned.
  bool AcceptWebSocket(std::string_view Protocol, std::string_view Extensions);
  bool SendDownloadHeaders(std::string_view FileName, int64_t Size, bool Close, std::string_view ContentType);
  bool SendStream(std::string_view FileName, TStream& Stream, std::string_view ContentType);

private:
  THeadVerdict RefuseHead(int32_t Code);
  bool ParseHeaderLines();
  bool SetFraming();
  // One more piece of the body from the stream into the collector; false
  // when the body failed (answered) or ended. A DeadlineMs of 0 or more
  // (on the connection's clock) also ends the wait for it with 408.
  bool ReceiveMore(int64_t DeadlineMs = -1);
  void EnsureReceiveBuffer();
  void ContinueIfExpected();
  // Answers a body that could not be received; false for convenience.
  bool FailBody(int32_t Code);
  // The whole body into the collector, refused with 413 beyond Maximum;
  // false when it could not be received (answered already).
  bool ReceiveWholeBody(int64_t Maximum);
  // GetParameters' multipart part: the fields before the file.
  void ReadMultipartHead();
  bool SendReply(int32_t Code, std::string_view ContentType, std::string_view Body);
  void SendRefusedHead();

  THTTPByteStream& FStream;
  TSocketTaker FSocketTaker;
  // Request bytes handed to the collector so far (pending ones included).
  int64_t FFedBytes = 0;
  TSessionList* FSessions;
  THTTPVirtualHost* FVirtualHost = nullptr;
  TLineCollector FCollector;
  TGeneralHeader FRequestGeneral;
  TRequestHeader FRequest;
  TEntityHeader FRequestEntity;
  TGeneralHeader FResponseGeneral;
  TResponseHeader FResponse;
  TEntityHeader FResponseEntity;
  std::unique_ptr<TStream> FFileStream;
  const TCachedHTTPFile* FCachedFile = nullptr;

  std::string FMethod;
  std::string FTarget;
  std::string FVersion;
  std::string FPath;
  std::string FQuery;
  std::string FFileSystemPath;
  std::string FRequestURL;
  std::string FHostName;
  std::string FBaseURL;
  std::string FPeerName;
  std::string FModuleName;
  TIPv4orV6Address FPeerAddress{};
  TIPv4orV6Address FLocalAddress{};
  int32_t FLocalPort = 0;

  bool FParametersParsed = false;
  THTTPParameterList FParameters;
  // Kept only when the filter took something out.
  std::unique_ptr<THTTPParameterList> FUnfiltered;
  std::vector<std::string> FFilterMessages;
  std::vector<std::string> FRefusedParameters;
  bool FCookiesParsed = false;
  THTTPParameterList FCookies;
  std::unique_ptr<TMultipartFormReader> FMultipart;
  bool FUploadFound = false;
  bool FUploadTaken = false;
  std::string FBoundary;
  std::string FUploadFileName;
  std::string FUploadContentType;
  int64_t FUploadOffset = 0;

  int32_t FStatus = 200;
  int32_t FMaxParameterLength = DefaultMaxParameterLength;
  bool FIsHTTPS = false;
  bool FAcceptsGzip = false;
  bool FHeadSent = false;
  bool FParameterFilter = true;
  bool FOwnsSocket = true;
  TConnectionMode FConnectionMode = cmClose;
  TReplyKind FReplyKind = rkStatusOnly;

  // Body reception.
  bool FHasLength = false; // a Content-Length field came
  bool FHasCoding = false; // a Transfer-Encoding field came
  bool FExpectContinue = false;
  bool FContinueSent = false;
  bool FStreamFailed = false;
  int32_t FBodyStatus = 0;
  // The exchange was answered by the connection itself (a refused body or
  // reply head): later replies are dropped.
  bool FAnswered = false;
  const TClockSource* FClock = &TClockSource::Real();
  int32_t FReceiveWaitMs = DefaultReceiveWaitMs;
  int32_t FStallLimit = DefaultStallLimit;
  std::unique_ptr<char[]> FReceiveBuffer;
};

} // namespace corvalin
