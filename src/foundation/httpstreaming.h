// The HTTP/1.1 client of the download tests: it opens a plain or TLS
// connection, sends a request, reads the status line and the headers,
// follows redirects and then lets the caller pull the body piece by piece
// (length-delimited, chunked or up to the end of the connection) while it
// shows progress. Bytes that arrive together with the head wait in a line
// ring buffer; the rest of a body goes straight from the socket into the
// caller's buffer. A streamer belongs to the thread that uses it.
//
// Everything the server sends is bounded: a head line cannot be longer than
// the ring's window, a head has at most MaxHTTPHeaderLines lines and must be
// complete within HTTPHeadTimeMs, numbers are checked for their range, and
// at most MaxHTTPRedirects redirects are followed.
#pragma once

#include "foundation/hostresolve.h"
#include "foundation/ipaddress.h"
#include "foundation/sbbsslsocket.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TEasyPoll;
class TElMemoryCertStorage;
class THTTPSCertValidator;
class TLineRingBuffer;
class TSBBSSLSocket;
class TTCPSocket;

enum THTTPConnectResult : uint8_t
{
  crInvalidURL,
  crUnsupportedProtocol,
  crInternalError,
  crBindFailed,
  crUnableToResolve,
  crUnableToConnect,
  crSSLFailed,
  crConnectionClosed,
  crConnected
};
// "Invalid URL" ... "Connected", as the tools show them.
std::string_view HTTPConnectResultText(THTTPConnectResult Result);

enum THTTPMethod : uint8_t
{
  hmGet,
  hmPost,
  hmPut,
  hmPatch,
  hmDelete,
  hmHead,
  hmOptions,
  hmTrace
};
// "GET", "POST", ...: the name in the request line.
std::string_view HTTPMethodText(THTTPMethod Method);

enum THTTPVersion : uint8_t
{
  HTTP10,
  HTTP11
};
std::string_view HTTPVersionText(THTTPVersion Version);

// As many as the one-shot request client follows.
constexpr int32_t MaxHTTPRedirects = 5;
constexpr int32_t MaxHTTPHeaderLines = 256;
constexpr int32_t HTTPHeadTimeMs = 50000;
// The ring every byte before the body goes through, and its window: the
// longest head line a server can send.
constexpr uint32_t HTTPLineRingSize = 524288;
constexpr uint32_t HTTPLineRingWindow = 131072;
// TLS 1.0, 1.1 and 1.2.
constexpr uint8_t HTTPTLSVersions = 28;

// How one request reaches its server.
struct THTTPRequestOptions
{
  // An IP address the socket is bound to (port 0), or empty.
  std::string BindAddress;
  // A network interface the socket is bound to, or empty.
  std::string BindDevice;
  int32_t ConnectTimeoutMs = 60000;
  // The value of the Connection header; none when empty.
  std::string ConnectionHeader;
  // The single-suite TLS client.
  bool SoftTLS = false;
  bool ResumeTLS = false;
  // Decides on the server certificate when the streamer validates
  // certificates; when empty, a validator for the URL's host does.
  TSSLValidationCallback ValidationCallback;
};

class THTTPStreamer
{
public:
  // ValidateCertificates off accepts any server certificate. Without a
  // ResolveCallback host names go to the system's lookup. ClientCertStorage
  // (not owned) answers a server's request for a client certificate. Raises
  // the ring buffer's exception when its shared memory cannot be made.
  THTTPStreamer(bool ValidateCertificates = false, THostResolveCallback ResolveCallback = nullptr,
                TElMemoryCertStorage* ClientCertStorage = nullptr);
  ~THTTPStreamer();
  THTTPStreamer(const THTTPStreamer&) = delete;
  THTTPStreamer& operator=(const THTTPStreamer&) = delete;

  // Sends a GET for URL and reads the response head, following redirects;
  // URL then holds the final URL. crConnected when a response head was read.
  // LocalBinding: empty, an IP address or an interface name. An open
  // connection is reused for the same protocol, host and port once the
  // previous body has been read completely.
  THTTPConnectResult SendGetRequest(std::string& URL, std::string_view LocalBinding = {},
                                    TSSLValidationCallback ValidationCallback = nullptr,
                                    int32_t ConnectTimeoutMs = 60000, bool KeepAlive = false,
                                    bool SoftTLS = false);
  // One request and its response head, without following a redirect (see
  // RedirectTarget). Body follows the head as it is; the caller adds the
  // headers that describe it.
  THTTPConnectResult SendRequest(THTTPMethod Method, const std::string& URL, std::string_view Body,
                                 const THTTPRequestOptions& Options);

  // The next body bytes: the count, 0 on time-out or at the end of the body,
  // -1 on failure (the connection is then closed). A length-delimited body
  // ends after Content-Length bytes, a chunked one with its last chunk (which
  // closes the connection), any other when the server closes.
  int32_t ReadBody(int32_t TimeoutMs, void* Buffer, int32_t Size);
  // ReadBody into Data, at most 512 KiB; Data holds exactly the bytes read.
  // Data stays unchanged (and the result is -1) when not connected.
  int32_t ReadBodyPart(std::string& Data, int32_t TimeoutMs);
  void Disconnect();

  // The response to the last request.
  int32_t StatusCode() const { return FStatusCode; }
  const std::string& StatusLine() const { return FStatusLine; }
  // 0 when the response has none.
  int64_t ContentLength() const { return FContentLength; }
  bool HasContentLength() const { return FHasContentLength; }
  const std::string& ContentType() const { return FContentType; }
  const std::string& TransferEncoding() const { return FTransferEncoding; }
  bool IsChunked() const { return FChunked; }
  const std::string& EdgeIP() const { return FEdgeIP; }
  const std::string& EdgeLocation() const { return FEdgeLocation; }
  // The text after the last "/" of the URL's path.
  const std::string& FileName() const { return FFileName; }
  // Each header name once (its first line), as received without the line end.
  const std::vector<std::string>& ResponseHeaders() const { return FResponseHeaders; }
  // Those lines as "name:value", the name in lower case.
  const std::vector<std::string>& DecodedResponseHeaders() const { return FDecodedResponseHeaders; }
  // Every line of the head after the status line, as received.
  const std::vector<std::string>& ReceivedHeaderLines() const { return FReceivedHeaderLines; }
  // Every URL a redirect led to, in order.
  const std::vector<std::string>& Redirects() const { return FRedirects; }
  // Sent after the standard headers as they are.
  std::vector<std::string>& RequestHeaders() { return FRequestHeaders; }
  // The URL the response's Location leads to, empty when it has none.
  std::string RedirectTarget() const;
  bool IsRedirect() const { return FStatusCode >= 301 && FStatusCode <= 308; }
  // The last body read met the end of the body.
  bool BodyComplete() const { return FBodyComplete; }

  // The validator's reasons after crSSLFailed.
  const std::string& CertificateFailureText() const { return FCertificateFailureText; }
  // The errno of a socket that could not be made (crInternalError) or a
  // connect that failed.
  int32_t LastSocketError() const { return FLastSocketError; }
  bool IsConnected() const { return FConnected; }
  // The connection's socket (for the kernel's TCP state), -1 without one.
  int SocketHandle() const;
  THTTPMethod Method() const { return FMethod; }
  bool IsHTTPS() const { return FHTTPS; }
  const TIPv4orV6Address& PeerAddress() const { return FPeerAddress; }
  const std::string& VersionText() const { return FVersionText; }
  // The parts of the last URL requested.
  const std::string& Protocol() const { return FProtocol; }
  const std::string& Host() const { return FHost; }
  uint16_t Port() const { return FPort; }
  const std::string& Path() const { return FPath; }

private:
  void ClearResponse();
  bool CanReuse(const std::string& Protocol, const std::string& Host, uint16_t Port) const;
  THTTPConnectResult Connect(const THTTPRequestOptions& Options);
  THTTPConnectResult Fail(THTTPConnectResult Result);
  bool CreateSocket(const TIPv4orV6Address& Address, const THTTPRequestOptions& Options);
  bool Bind(const TIPv4orV6Address& Address, const THTTPRequestOptions& Options);
  bool SendAll(std::string_view Text);
  std::string RequestText(THTTPMethod Method, std::string_view Body,
                          const THTTPRequestOptions& Options) const;
  THTTPConnectResult ReadResponseHead();
  void TakeHeaderFields(bool KeepAliveAsked);
  // True and a line (line end included) once one is complete; false on
  // time-out, at the end of the connection, or for a line that cannot fit
  // the ring's window.
  bool ReadHeaderLine(std::string& Line, int64_t DeadlineMs);
  int32_t RawRead(int32_t TimeoutMs, void* Buffer, int32_t Size);
  int32_t ReadChunked(int32_t TimeoutMs, void* Buffer, int32_t Size);
  // Decrypted bytes waiting inside a TLS socket, which the descriptor's
  // readiness does not show.
  bool HasBufferedBytes() const;
  bool PeerClosed() const;
  // The server ended the TLS session (close_notify), which the socket
  // reports as an error although it is an orderly end of the stream.
  bool SessionEndedByPeer() const;
  int32_t EndOfBody(int32_t Result);

  std::unique_ptr<TLineRingBuffer> FLineRingBuffer;
  std::unique_ptr<TTCPSocket> FSocket;
  // FSocket as a TLS socket, or null.
  TSBBSSLSocket* FTLSSocket = nullptr;
  std::vector<std::string> FResponseHeaders;
  std::vector<std::string> FDecodedResponseHeaders;
  std::vector<std::string> FRequestHeaders;
  std::vector<std::string> FRedirects;
  std::vector<std::string> FReceivedHeaderLines;
  std::unique_ptr<TEasyPoll> FPoll;
  std::unique_ptr<THTTPSCertValidator> FCertValidator;
  std::string FStatusLine;
  std::string FContentType;
  std::string FTransferEncoding;
  std::string FEdgeIP;
  std::string FEdgeLocation;
  std::string FLocation;
  std::string FFileName;
  std::string FVersionText = "HTTP/1.1";
  THostResolveCallback FResolveCallback;
  std::string FCertificateFailureText;
  TElMemoryCertStorage* FClientCertStorage;
  TIPv4orV6Address FPeerAddress{};
  // The request's URL, and the origin the open connection leads to.
  std::string FProtocol;
  std::string FHost;
  std::string FPath;
  uint16_t FPort = 0;
  std::string FConnectedOrigin;
  int64_t FContentLength = 0;
  // Body bytes still to come: of the content length, or of the current chunk.
  int64_t FBodyRemaining = 0;
  int64_t FChunkRemaining = 0;
  int32_t FStatusCode = 0;
  int32_t FLastSocketError = 0;
  // Bytes received since the request went out.
  int64_t FHeadBytes = 0;
  bool FConnected = false;
  bool FHTTPS = false;
  bool FChunked = false;
  // The current chunk is read; the line that ends it is not yet.
  bool FChunkEndPending = false;
  bool FValidateCertificates;
  THTTPMethod FMethod = hmGet;
  bool FHasContentLength = false;
  bool FBodyComplete = false;
  // The server keeps the connection open after this response.
  bool FKeepAlive = false;
};

} // namespace corvalin
