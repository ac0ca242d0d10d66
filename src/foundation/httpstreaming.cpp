/*
 * Runs HTTP requests over a plain or TLS socket and hands the response body out piece by piece.
 * SendRequest parses the URL, reuses or opens a connection, sends the request, reads the head and
 * derives from it how the body will end. ReadBody or ReadBodyPart must then be called until the
 * body is complete; they go through RawRead, which first empties the line ring, since reading the
 * head usually picks up body bytes too. A connection serves another request only after a body of
 * known length was read to its end. Failures go through Disconnect, which drops the socket but
 * leaves the response fields readable.
 */
#include "foundation/httpstreaming.h"

#include "foundation/easypolls.h"
#include "foundation/httpheaderlines.h"
#include "foundation/httpscertvalidator.h"
#include "foundation/httpurl.h"
#include "foundation/inputvalidation.h"
#include "foundation/lineringbuffer.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"
#include "foundation/sbbsslclientsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr int32_t CSocketBufferSize = 65536;
// The longest silence within a head line, a chunk-size line or a send.
constexpr int32_t CLineWaitMs = 5000;
constexpr int32_t CSendTimeMs = 60000;
// Head lines beyond the status line, in bytes all together.
constexpr size_t CMaxHeadBytes = 262144;
// Both the largest piece given to one Send and the buffer size of ReadBodyPart.
constexpr int32_t CBodyPartSize = 524288;
constexpr int32_t CTrailerSize = 65536;

// Indexed by the THTTPConnectResult value, so the order must follow that enumeration, with
// crConnected last.
const std::string_view ConnectResultTexts[] = {"Invalid URL",
                                               "Unsupported protocol",
                                               "Internal error",
                                               "Unable to bind to IP/interface",
                                               "Unable to resolve hostname",
                                               "Unable to connect",
                                               "SSL connect failed",
                                               "Connection got closed",
                                               "Connected"};
const std::string_view MethodTexts[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "TRACE"};

// The engine's refusal worded as the validator's reasons: "The certificate's
// key of 1024 bits is too weak."; empty for none.
std::string RefusalSentence(std::string Refusal)
{
  if (Refusal.empty())
    return Refusal;
  if (Refusal[0] >= 'a' && Refusal[0] <= 'z')
    Refusal[0] = static_cast<char>(Refusal[0] - 'a' + 'A');
  return Refusal + ".";
}

uint32_t IPv4Of(const TIPv4orV6Address& Address)
{
  uint32_t Value = 0;
  // The IPv4 address lies in the last four of the sixteen bytes. Copying them keeps their order in
  // memory and needs no alignment.
  std::memcpy(&Value, Address.Bytes + 12, 4);
  return Value;
}

// Descriptor 0 counts as "no socket" for the socket objects.
int NewSocket(int Family)
{
  int Descriptor = ::socket(Family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (Descriptor == 0)
  {
    // Asks for the lowest free descriptor from 1 up and then gives 0 back. If the duplication
    // fails, the -1 reaches the caller like a failed socket call.
    Descriptor = fcntl(0, F_DUPFD_CLOEXEC, 1);
    ::close(0);
  }
  return Descriptor;
}

// The caller chose not to check the server: the download tests only measure
// how fast a file arrives.
void AcceptAnyCertificate(TElSSLEngine&, const TElX509Certificate&, bool& Valid)
{
  Valid = true;
}

} // namespace

std::string_view HTTPConnectResultText(THTTPConnectResult Result)
{
  return Result <= crConnected ? ConnectResultTexts[Result] : std::string_view();
}

std::string_view HTTPMethodText(THTTPMethod Method)
{
  return Method <= hmTrace ? MethodTexts[Method] : std::string_view();
}

std::string_view HTTPVersionText(THTTPVersion Version)
{
  return Version == HTTP10 ? "HTTP/1.0" : "HTTP/1.1";
}

THTTPStreamer::THTTPStreamer(bool ValidateCertificates, THostResolveCallback ResolveCallback,
                             TElMemoryCertStorage* ClientCertStorage)
    : FLineRingBuffer(std::make_unique<TLineRingBuffer>(HTTPLineRingSize, HTTPLineRingWindow, 0)),
      FResolveCallback(std::move(ResolveCallback)), FClientCertStorage(ClientCertStorage),
      FValidateCertificates(ValidateCertificates)
{
}

THTTPStreamer::~THTTPStreamer()
{
  // An exception that left the destructor would end the process.
  try
  {
    Disconnect();
  }
  catch (...)
  {
    Log(lsAlert, "Disconnect");
  }
}

THTTPConnectResult THTTPStreamer::SendGetRequest(std::string& URL, std::string_view LocalBinding,
                                                 TSSLValidationCallback ValidationCallback,
                                                 int32_t ConnectTimeoutMs, bool KeepAlive, bool SoftTLS)
{
  FRedirects.clear();
  THTTPRequestOptions Options;
  // An address text binds the local address; anything else is taken as the name of a network
  // interface.
  if (!LocalBinding.empty())
    (IsValidIPAddress(LocalBinding) ? Options.BindAddress : Options.BindDevice) = std::string(LocalBinding);
  Options.ConnectTimeoutMs = ConnectTimeoutMs;
  Options.ConnectionHeader = KeepAlive ? "keep-alive" : "close";
  Options.SoftTLS = SoftTLS;
  Options.ValidationCallback = std::move(ValidationCallback);
  // The initial request does not count as a redirect, so at most MaxHTTPRedirects + 1 requests go
  // out. When the limit is reached, the redirect response itself is returned with crConnected.
  for (int32_t Followed = 0;; ++Followed)
  {
    THTTPConnectResult Result = SendRequest(hmGet, URL, {}, Options);
    if (Result != crConnected || !IsRedirect() || Followed >= MaxHTTPRedirects)
      return Result;
    std::string Next = RedirectTarget();
    // A redirect without a usable target is returned as an ordinary response, with its connection
    // still open.
    if (Next.empty())
      return Result;
    // The redirect's body is not read, so its connection cannot serve the next request.
    Disconnect();
    FRedirects.push_back(Next);
    // The caller's URL follows each hop, so at the end it names the address that gave the final
    // response.
    URL = std::move(Next);
  }
}

THTTPConnectResult THTTPStreamer::SendRequest(THTTPMethod Method, const std::string& URL,
                                              std::string_view Body, const THTTPRequestOptions& Options)
{
  FMethod = Method;
  std::string Protocol, Host, Path, Fragment;
  uint16_t Port = 0;
  bool Parsed = !URL.empty() && ParseURL(URL, Protocol, Host, Path, Port, Fragment) && !Host.empty() &&
                IsRequestLineSafe(Host) && IsRequestLineSafe(Path);
  // Must be decided before ClearResponse, which resets the FKeepAlive and FBodyComplete that
  // CanReuse reads from the previous response.
  bool Reuse = Parsed && CanReuse(Protocol, Host, Port);
  ClearResponse();
  if (!Reuse)
    Disconnect();
  if (!Parsed)
    return Fail(crInvalidURL);
  if (Protocol != "http://" && Protocol != "https://")
    return Fail(crUnsupportedProtocol);
  FProtocol = std::move(Protocol);
  FHost = std::move(Host);
  FPort = Port;
  FPath = std::move(Path);
  // "/a/b.zip" gives "b.zip". Without a '/', rfind returns npos, npos + 1 wraps to 0 and the whole
  // path is taken.
  FFileName = FPath.substr(FPath.rfind('/') + 1);

  const std::string Request = RequestText(Method, Body, Options);
  // Runs at most twice: only a reused connection leads to a second round, and that round starts
  // with Reuse false.
  for (;;)
  {
    if (!Reuse)
    {
      THTTPConnectResult Result = Connect(Options);
      if (Result != crConnected)
        return Result;
    }
    if (SendAll(Request))
    {
      THTTPConnectResult Result = ReadResponseHead();
      if (Result == crConnected)
      {
        TakeHeaderFields(LowerCaseASCII(Options.ConnectionHeader) == "keep-alive");
        return Result;
      }
      // Once a byte of the answer has arrived, the server had taken the request, so the failure is
      // final and the request is not repeated.
      if (!Reuse || FHeadBytes > 0)
        return Fail(Result);
    }
    else if (!Reuse)
      return Fail(crConnectionClosed);
    // The server closed the idle connection before this request reached it:
    // once more on a new one.
    Disconnect();
    ClearResponse();
    Reuse = false;
  }
}

// Resets only what belongs to one response. The connection's own fields, the certificate failure
// text and the last socket error stay as they are.
void THTTPStreamer::ClearResponse()
{
  FStatusLine.clear();
  FStatusCode = 0;
  FContentType.clear();
  FContentLength = 0;
  FHasContentLength = false;
  FTransferEncoding.clear();
  FChunked = false;
  FChunkRemaining = 0;
  FChunkEndPending = false;
  FBodyRemaining = 0;
  FBodyComplete = false;
  FKeepAlive = false;
  FEdgeIP.clear();
  FEdgeLocation.clear();
  FLocation.clear();
  FResponseHeaders.clear();
  FDecodedResponseHeaders.clear();
  FReceivedHeaderLines.clear();
}

bool THTTPStreamer::CanReuse(const std::string& Protocol, const std::string& Host, uint16_t Port) const
{
  // Bytes left in the ring or the socket object would be read as the start of the next response,
  // so both must be empty. The origin covers protocol, host and port, which keeps a request from
  // going out on another server's connection.
  return FConnected && FSocket && FKeepAlive && FBodyComplete && FLineRingBuffer->Count() == 0 &&
         !HasBufferedBytes() && FSocket->CanRead() && FConnectedOrigin == HTTPOrigin(Protocol, Host, Port);
}

THTTPConnectResult THTTPStreamer::Fail(THTTPConnectResult Result)
{
  // Destroys the socket and the validator, so callers save error codes and failure texts before
  // they call Fail.
  Disconnect();
  return Result;
}

THTTPConnectResult THTTPStreamer::Connect(const THTTPRequestOptions& Options)
{
  // Disconnect leaves the ring alone, so bytes of an earlier connection may still be in it.
  FLineRingBuffer->Clear();
  FHTTPS = FProtocol == "https://";
  FCertificateFailureText.clear();
  FLastSocketError = 0;
  TIPv4orV6Address Address;
  if (!ResolveHostAddress(FHost, FResolveCallback, Address))
    return Fail(crUnableToResolve);
  if (!CreateSocket(Address, Options))
    return Fail(crInternalError);
  if (!Bind(Address, Options))
    return Fail(crBindFailed);

  // Zero or a negative timeout means 60 seconds.
  int32_t TimeoutMs = Options.ConnectTimeoutMs > 0 ? Options.ConnectTimeoutMs : 60000;
  bool Connected = IsIPv4Address(Address)
                       ? FSocket->ConnectIPv4WithTimeout(IPv4Of(Address), htons(FPort), TimeoutMs)
                       : FSocket->ConnectIPv6WithTimeout(Address, htons(FPort), TimeoutMs);
  if (!Connected)
  {
    // A connect that runs out of time may leave no error on the socket, so 0 is reported as
    // ETIMEDOUT.
    FLastSocketError = FSocket->LastError() != 0 ? FSocket->LastError() : ETIMEDOUT;
    return Fail(crUnableToConnect);
  }
  // Set before the TLS handshake; if that fails, Fail resets it.
  FConnected = true;
  FPeerAddress = Address;
  FConnectedOrigin = HTTPOrigin(FProtocol, FHost, FPort);
  // A server that stops in the middle of a TLS record or stops reading must
  // not hold a blocking call for ever.
  FSocket->SetSendTimeout(CLineWaitMs);
  FSocket->SetRecvTimeout(CLineWaitMs);

  if (FTLSSocket)
  {
    auto* Client = static_cast<TSBBSSLClientSocket*>(FTLSSocket);
    if (!Client->OpenSession(Options.ResumeTLS) || Client->HasError())
    {
      // Copied now because Fail destroys the validator. With a caller's own callback there is no
      // validator, and only the engine's refusal can supply a text.
      if (FCertValidator)
        FCertificateFailureText = FCertValidator->FailureText();
      // A certificate the engine refused itself never reached the validator.
      if (FCertificateFailureText.empty())
        FCertificateFailureText = RefusalSentence(Client->CertificateRefusal());
      return Fail(crSSLFailed);
    }
  }
  return crConnected;
}

bool THTTPStreamer::CreateSocket(const TIPv4orV6Address& Address, const THTTPRequestOptions& Options)
{
  int Descriptor = NewSocket(IsIPv4Address(Address) ? AF_INET : AF_INET6);
  if (Descriptor < 0)
  {
    // Saved at once, before another call can overwrite errno.
    FLastSocketError = errno;
    return false;
  }
  if (!FHTTPS)
    FSocket = std::make_unique<TTCPSocket>(Descriptor, CSocketBufferSize);
  else
  {
    // Three cases: no validation accepts any certificate, a caller's callback replaces the
    // built-in check, and otherwise a validator for this host is made. Its callback points into
    // FCertValidator, which must outlive the socket.
    TSSLValidationCallback Callback = AcceptAnyCertificate;
    if (FValidateCertificates && Options.ValidationCallback)
      Callback = Options.ValidationCallback;
    else if (FValidateCertificates)
    {
      FCertValidator = std::make_unique<THTTPSCertValidator>(FHost);
      Callback = FCertValidator->Callback();
    }
    // The server name of a TLS handshake may only be a DNS name, so an address or an invalid name
    // gives an empty text.
    std::string ServerName = IsValidHostName(FHost) && !IsValidIPAddress(FHost) ? FHost : std::string();
    auto Socket = CreateSSLClientSocket(Descriptor, HTTPTLSVersions, Options.SoftTLS, nullptr, Callback,
                                        ServerName, FClientCertStorage);
    // A second, non-owning pointer to the socket that FSocket owns, taken before the move empties
    // Socket. Disconnect clears both together.
    FTLSSocket = Socket.get();
    FSocket = std::move(Socket);
  }
  FPoll = std::make_unique<TEasyPoll>(Descriptor, false);
  return true;
}

bool THTTPStreamer::Bind(const TIPv4orV6Address& Address, const THTTPRequestOptions& Options)
{
  if (!Options.BindDevice.empty() && !FSocket->BindToDevice(Options.BindDevice))
    return false;
  if (Options.BindAddress.empty())
    return true;
  TIPv4orV6Address Local;
  // A socket has one address family, so an IPv4 local address cannot serve an IPv6 server; such a
  // pair fails as crBindFailed.
  if (!StrToAddress(Options.BindAddress, Local) || IsIPv4Address(Local) != IsIPv4Address(Address))
    return false;
  // Port 0 lets the system choose a free local port.
  return IsIPv4Address(Local) ? FSocket->BindIPv4(IPv4Of(Local), 0) : FSocket->BindIPv6(Local, 0);
}

std::string THTTPStreamer::RequestText(THTTPMethod Method, std::string_view Body,
                                       const THTTPRequestOptions& Options) const
{
  std::string Text(HTTPMethodText(Method));
  Text.append(" ").append(FPath).append(" ").append(FVersionText).append("\r\nHost: ");
  // A ':' in the host means an IPv6 address, which needs brackets in a Host line: "::1" becomes
  // "[::1]".
  if (FHost.find(':') != std::string::npos)
    Text.append("[").append(FHost).append("]");
  else
    Text.append(FHost);
  Text.append("\r\n");
  if (!Options.ConnectionHeader.empty())
    Text.append("Connection: ").append(Options.ConnectionHeader).append("\r\n");
  for (const std::string& Line : FRequestHeaders)
    Text.append(Line).append("\r\n");
  // The blank line ends the head and Body follows unchanged. Header lines that describe the body
  // have to come from FRequestHeaders.
  return Text.append("\r\n").append(Body);
}

bool THTTPStreamer::SendAll(std::string_view Text)
{
  int64_t Deadline = GetMonotonicMilliseconds() + CSendTimeMs;
  while (!Text.empty())
  {
    int32_t Piece = static_cast<int32_t>(std::min<size_t>(Text.size(), CBodyPartSize));
    int32_t Sent = FSocket->Send(Text.data(), Piece);
    if (Sent < 0)
      return false;
    // 0 means that nothing was taken yet. A wait that merely times out leads to another try until
    // the deadline; only a failed wait gives up at once. The deadline is not looked at while bytes
    // keep flowing, so a large body may take longer than CSendTimeMs.
    if (Sent == 0 && (GetMonotonicMilliseconds() >= Deadline ||
                      WaitForFd(FSocket->Handle(), CLineWaitMs, true) == WaitFailed))
      return false;
    Text.remove_prefix(static_cast<size_t>(Sent));
  }
  return !FSocket->HasError();
}

THTTPConnectResult THTTPStreamer::ReadResponseHead()
{
  // One deadline covers the whole head, interim responses included, so a server cannot stretch it
  // by sending line after line.
  int64_t Deadline = GetMonotonicMilliseconds() + HTTPHeadTimeMs;
  // Counts raw bytes, not finished lines: SendRequest reads 0 as "the server never began to
  // answer".
  FHeadBytes = 0;
  std::string Line;
  // Interim responses (1xx) come before the real one.
  do
  {
    FResponseHeaders.clear();
    FReceivedHeaderLines.clear();
    if (!ReadHeaderLine(Line, Deadline))
      return crConnectionClosed;
    FStatusLine = TrimControls(Line);
    // One empty line before the status line is tolerated; a second one fails the request.
    if (FStatusLine.empty())
    {
      if (!ReadHeaderLine(Line, Deadline))
        return crConnectionClosed;
      FStatusLine = TrimControls(Line);
    }
    if (FStatusLine.empty())
      return crConnectionClosed;

    std::vector<std::string> Names;
    size_t HeadBytes = 0;
    for (;;)
    {
      if (!ReadHeaderLine(Line, Deadline))
        return crConnectionClosed;
      if (TrimControls(Line).empty())
        break;
      HeadBytes += Line.size();
      // Both limits apply to each head separately and bound the memory that a server can make the
      // lists use.
      if (FReceivedHeaderLines.size() >= static_cast<size_t>(MaxHTTPHeaderLines) || HeadBytes > CMaxHeadBytes)
        return crConnectionClosed;
      std::string Received(WithoutLineEnd(Line));
      std::string Name;
      // FResponseHeaders keeps the first line of each name, compared without regard to case.
      // Repeats and lines without a ':' go only into FReceivedHeaderLines.
      if (HeaderLineName(Received, Name) && std::find(Names.begin(), Names.end(), Name) == Names.end())
      {
        Names.push_back(std::move(Name));
        FResponseHeaders.push_back(Received);
      }
      FReceivedHeaderLines.push_back(std::move(Received));
    }
    // A status line without a number gives 0, which ends the loop and is returned as a received
    // response.
    FStatusCode = StatusLineCode(FStatusLine);
  } while (FStatusCode >= 100 && FStatusCode <= 199);

  for (const std::string& Header : FResponseHeaders)
    FDecodedResponseHeaders.push_back(NormaliseHeaderLine(Header));
  return crConnected;
}

void THTTPStreamer::TakeHeaderFields(bool KeepAliveAsked)
{
  std::string Value;
  // When the number is malformed, FContentLength keeps the 0 from ClearResponse and the body
  // counts as one without a length.
  FHasContentLength =
      FindHeaderValue(FResponseHeaders, "content-length", Value) && ParseContentLength(Value, FContentLength);
  FindHeaderValue(FResponseHeaders, "content-type", FContentType);
  FindHeaderValue(FResponseHeaders, "transfer-encoding", FTransferEncoding);
  FindHeaderValue(FResponseHeaders, "x-edge-ip", FEdgeIP);
  FindHeaderValue(FResponseHeaders, "x-edge-location", FEdgeLocation);
  FindHeaderValue(FResponseHeaders, "location", FLocation);
  FChunked = LowerCaseASCII(FTransferEncoding).find("chunked") != std::string::npos;
  // A chunked body ends with its last chunk, whatever a length says.
  if (!FHasContentLength || FChunked)
  {
    FHasContentLength = false;
    FContentLength = 0;
  }
  FBodyRemaining = FContentLength;
  // A body of length 0 needs no read, so the connection can be reused at once.
  FBodyComplete = FHasContentLength && FContentLength == 0;

  // A missing header clears Value, so the content length read into it above cannot pass for a
  // connection option.
  FindHeaderValue(FResponseHeaders, "connection", Value);
  std::string Connection = LowerCaseASCII(Value);
  // HTTP/1.1 keeps the connection unless "close" is given; any other version must say
  // "keep-alive".
  bool ServerKeepsIt =
      Connection.find("close") == std::string::npos &&
      (FStatusLine.starts_with("HTTP/1.1") || Connection.find("keep-alive") != std::string::npos);
  // FHasContentLength is already false for a chunked body, so only a body with a counted end keeps
  // the connection.
  FKeepAlive = KeepAliveAsked && ServerKeepsIt && FHasContentLength;
}

std::string THTTPStreamer::RedirectTarget() const
{
  if (FLocation.empty())
    return {};
  return RedirectURL(FProtocol, FHost, FPort, FPath, FLocation);
}

bool THTTPStreamer::HasBufferedBytes() const
{
  // These bytes have already left the kernel, so polling the descriptor would not report them.
  // Readers must ask here before they wait.
  return (FTLSSocket && FTLSSocket->DecryptedCount() > 0) || (FSocket && FSocket->PushBackCount() > 0);
}

bool THTTPStreamer::PeerClosed() const
{
  return !FSocket || !FSocket->CanRead();
}

bool THTTPStreamer::SessionEndedByPeer() const
{
  return FTLSSocket && !FTLSSocket->IsSessionOpen();
}

bool THTTPStreamer::ReadHeaderLine(std::string& Line, int64_t DeadlineMs)
{
  Line.clear();
  if (!FSocket || !FPoll)
    return false;
  for (;;)
  {
    // One receive may bring several lines, so the ring is asked before any new data is read.
    if (FLineRingBuffer->GetLine(Line))
      return true;
    if (FLineRingBuffer->LineTooLong())
      return false;
    int64_t Left = DeadlineMs - GetMonotonicMilliseconds();
    if (Left <= 0)
      return false;
    // Waiting with bytes already buffered could time out although a line is at hand. A single wait
    // lasts at most CLineWaitMs, even when more time is left.
    if (!HasBufferedBytes() &&
        FPoll->Wait(static_cast<int32_t>(std::min<int64_t>(Left, CLineWaitMs))) != WaitReady)
      return false;
    uint8_t* Window = nullptr;
    uint32_t Free = FLineRingBuffer->GetWriteWindow(Window);
    if (Free == 0)
      return false;
    int32_t Received = FSocket->Recv(Window, static_cast<int32_t>(Free));
    if (Received > 0)
    {
      FLineRingBuffer->AdvanceWrite(static_cast<uint32_t>(Received));
      FHeadBytes += Received;
    }
    else if (Received < 0 || PeerClosed())
      return false;
    // 0 from a TLS socket: a record has not come in whole yet.
  }
}

int32_t THTTPStreamer::RawRead(int32_t TimeoutMs, void* Buffer, int32_t Size)
{
  if (!FConnected || !FSocket)
  {
    Disconnect();
    return -1;
  }
  uint8_t* Window = nullptr;
  // Bytes in the ring arrived before those still in the socket, so they must go out first or the
  // body would be out of order. Fewer than Size may come back; callers simply read again.
  uint32_t Held = FLineRingBuffer->GetReadWindow(Window);
  if (Held > 0)
  {
    uint32_t Count = std::min(static_cast<uint32_t>(Size), Held);
    std::memcpy(Buffer, Window, Count);
    FLineRingBuffer->AdvanceRead(Count);
    return static_cast<int32_t>(Count);
  }
  if (HasBufferedBytes())
    return FSocket->Recv(Buffer, Size);
  // Checked only after both buffers are empty, so an error does not swallow data. A TLS session
  // ended by the peer gives 0, from which EndOfBody decides whether the body was complete.
  if (FSocket->HasError())
    return SessionEndedByPeer() ? 0 : -1;
  // Only a time-out returns here; after a failed wait, Recv reports what is wrong.
  if (FPoll->Wait(TimeoutMs) == WaitTimeout)
    return 0;
  return FSocket->Recv(Buffer, Size);
}

int32_t THTTPStreamer::ReadBody(int32_t TimeoutMs, void* Buffer, int32_t Size)
{
  // A socket with an error may still hold bytes that arrived before it;
  // RawRead hands them out first.
  if (!FConnected || !FSocket)
  {
    Disconnect();
    return -1;
  }
  // Reading an empty body closes the connection, so further calls return -1.
  if (FHasContentLength && FContentLength == 0)
  {
    FBodyComplete = true;
    Disconnect();
    return 0;
  }
  if (!Buffer || Size <= 0)
    return 0;
  if (FChunked)
    return ReadChunked(TimeoutMs, Buffer, Size);
  if (FHasContentLength)
  {
    // Reading on would take bytes of the next response on a kept connection.
    if (FBodyRemaining == 0)
      return 0;
    // With 1000 bytes announced and a buffer of 4096, the first read asks for 1000; if 600 arrive,
    // the next asks for 400.
    Size = static_cast<int32_t>(std::min<int64_t>(Size, FBodyRemaining));
  }
  int32_t Count = RawRead(TimeoutMs, Buffer, Size);
  if (Count > 0)
  {
    if (FHasContentLength && (FBodyRemaining -= Count) == 0)
      FBodyComplete = true;
    return Count;
  }
  return EndOfBody(Count);
}

// After a read that gave Result (0 or less) without a chunk or length to
// finish: a time-out (0) unless the connection is gone. A server that closes
// ends a body without a length, and cuts short any other.
int32_t THTTPStreamer::EndOfBody(int32_t Result)
{
  if (Result == 0 && !PeerClosed())
    return 0;
  // Judged before Disconnect and stored after it. Only a body that has neither a length nor chunks
  // may end with the connection.
  bool Complete = Result == 0 && !FHasContentLength && !FChunked;
  Disconnect();
  FBodyComplete = Complete;
  return Complete ? 0 : -1;
}

int32_t THTTPStreamer::ReadChunked(int32_t TimeoutMs, void* Buffer, int32_t Size)
{
  // For "5\r\nhello\r\n0\r\n\r\n" the first call reads the size 5 and returns "hello", leaving
  // FChunkEndPending set. The next call takes the empty line, reads the size 0 and finishes. Data
  // may come in smaller pieces; FChunkRemaining then carries the rest over.
  if (FChunkRemaining == 0)
  {
    std::string Line;
    if (FChunkEndPending)
    {
      // A line that is merely late gives 0 while the connection stands, and the next call resumes
      // at the same step. A line too long for the ring ends the body as broken.
      if (!ReadHeaderLine(Line, GetMonotonicMilliseconds() + CLineWaitMs))
        return EndOfBody(FLineRingBuffer->LineTooLong() ? -1 : 0);
      // The line that ends a chunk is empty; anything else means the
      // framing is lost.
      if (!TrimControls(Line).empty())
        return EndOfBody(-1);
      // Cleared before the size line is read, so a time-out there does not make the next call
      // expect the empty line again.
      FChunkEndPending = false;
    }
    if (!ReadHeaderLine(Line, GetMonotonicMilliseconds() + CLineWaitMs))
      return EndOfBody(FLineRingBuffer->LineTooLong() ? -1 : 0);
    int64_t ChunkSize = 0;
    if (!ParseChunkSize(Line, ChunkSize))
      return EndOfBody(-1);
    if (ChunkSize == 0)
    {
      // The last chunk: drop the trailer; the connection is not kept.
      std::unique_ptr<uint8_t[]> Trailer(new uint8_t[CTrailerSize]);
      RawRead(TimeoutMs, Trailer.get(), CTrailerSize);
      Disconnect();
      FBodyComplete = true;
      return 0;
    }
    FChunkRemaining = ChunkSize;
  }
  // Never reads past the chunk, whose end line must go through ReadHeaderLine instead of into the
  // caller's data.
  int32_t Count = RawRead(TimeoutMs, Buffer, static_cast<int32_t>(std::min<int64_t>(Size, FChunkRemaining)));
  if (Count <= 0)
    return EndOfBody(Count);
  FChunkRemaining -= Count;
  FChunkEndPending = FChunkRemaining == 0;
  return Count;
}

int32_t THTTPStreamer::ReadBodyPart(std::string& Data, int32_t TimeoutMs)
{
  if (!FConnected || !FSocket)
  {
    Disconnect();
    return -1;
  }
  Data.resize(CBodyPartSize);
  int32_t Count = ReadBody(TimeoutMs, Data.data(), CBodyPartSize);
  // Shrinks Data to what arrived: a time-out, the end of the body or a failed read leaves it
  // empty. Without a connection the function has returned earlier and Data keeps its old content.
  Data.resize(static_cast<size_t>(std::max(Count, 0)));
  return Count;
}

void THTTPStreamer::Disconnect()
{
  FConnected = false;
  // Points into the object that FSocket owns, so it is cleared before that object goes.
  FTLSSocket = nullptr;
  if (FSocket)
    FSocket->Close();
  FSocket.reset();
  FPoll.reset();
  // Released after the socket, whose validation callback holds a bare pointer to the validator.
  // Calling Disconnect again without a connection does nothing more.
  FCertValidator.reset();
  FConnectedOrigin.clear();
}

int THTTPStreamer::SocketHandle() const
{
  return FSocket ? FSocket->Handle() : -1;
}

} // namespace corvalin
