// TLS on top of TTCPSocket: the shared base of the client, server and
// channel sockets. The socket owns a TLS engine and answers its events: raw
// bytes come from the socket's buffered receive (pushed-back bytes first),
// records go out through the raw send, and decrypted data collects in a
// buffer of the socket from which Recv hands it out. One thread at a time uses
// a socket and its engine.
#pragma once

#include "foundation/sslengine.h"
#include "foundation/tcpsocket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TElX509Certificate;

// Decides on the peer's certificate: Validate arrives false, and the
// certificate is accepted only when the callback leaves it true.
using TSSLValidationCallback =
    std::function<void(TElSSLEngine& Engine, const TElX509Certificate& Certificate, bool& Validate)>;

// The suites and priorities every socket offers; in single-suite mode only
// ECDHE_RSA_AES256_SHA, with priority 1.
struct TTLSSuitePriority
{
  std::string_view Name;
  int32_t Priority;
};
extern const TTLSSuitePriority TLSSocketSuites[14];
constexpr std::string_view TLSSingleSuite = "ECDHE_RSA_AES256_SHA";

class TSBBSSLSocket : public TTCPSocket
{
public:
  ~TSBBSSLSocket() override;

  // Application data: Length, or -1 when the session is not open or sending
  // failed. With unsent records kept (below), 0 while records of an earlier
  // call still wait: Buffer is then not taken, and a call with Length 0 only
  // sends what waits.
  int32_t Send(const void* Buffer, int32_t Length) override;
  // For a non-blocking socket whose writer retries when the socket has room
  // (a websocket): the encrypted bytes the kernel does not take at once wait
  // here instead of failing the session. At most one Send's records wait.
  void KeepUnsentRecords() { FKeepUnsent = true; }
  int32_t UnsentCount() const { return static_cast<int32_t>(FUnsent.size()); }
  // Decrypted bytes; drives the handshake first, up to 30 engine passes on a
  // client engine (ClientRead), 10 on a server engine (ServerRead).
  int32_t Recv(void* Buffer, int32_t Length) override;
  // Ends the session (without a close alert after an error), then the TCP
  // close, which may free the object.
  void Close() override;

  // The engine's error flag (engine error, failed raw transfer, closed
  // session) or the socket's last error; the descriptor is not looked at.
  bool HasError() const override;

  // Allocates the decrypted-data buffer, clears the session flags and
  // programs the engine: Versions (TLSVersion... bits), the suite table (or
  // the single suite) and the events bound to this socket.
  virtual void ConfigureTLS(uint8_t Versions, bool SingleSuite);
  void SetLogPrefix(std::string Text) { FLogPrefix = std::move(Text); }
  const std::string& LogPrefix() const { return FLogPrefix; }
  void SetValidationCallback(TSSLValidationCallback Callback) { FValidationCallback = std::move(Callback); }

  // The engine's own refusal of the peer's certificate (TElSSLEngine).
  std::string CertificateRefusal() const { return FEngine ? FEngine->CertificateRefusal() : std::string(); }
  // "TLS 1.2 with ECDHE_RSA_AES256_SHA" while a session is open; empty otherwise.
  std::string GetSSLConnectionInfoText() const;
  // Ready for another connection on Descriptor; the session flags are
  // cleared and the decrypted-data buffer freed until the next ConfigureTLS.
  void Reinit(int Descriptor, int32_t BufferSize);

  // For a socket with a server engine: starts the server side and pumps the
  // handshake (ServerRead of 0 bytes). True when the session is open.
  bool OpenServerSession();
  // Decrypted bytes of a server session (up to 10 engine passes).
  int32_t ServerRead(void* Buffer, int32_t Length);
  // For a socket with a client engine: starts the handshake, offering the
  // previous session when Resume is set and it is resumable, and pumps it
  // (up to 30 engine passes). True when the session is open.
  bool OpenClientSession(bool Resume);
  // Decrypted bytes of a client session (up to 30 engine passes).
  int32_t ClientRead(void* Buffer, int32_t Length);

  TElSSLEngine* Engine() const { return FEngine.get(); }
  bool IsSessionOpen() const { return FOpen; }
  int32_t DecryptedCount() const { return FDecryptedCount; }
  int32_t LastSendResult() const { return FLastSendResult; }
  uint8_t Versions() const { return FVersions; }
  bool IsSingleSuite() const { return FSingleSuite; }
  int32_t RecordBufferSize() const { return FRecordBufferSize; }
  int32_t MaxRecordPayload() const { return FMaxRecordPayload; }

protected:
  // Never made itself: the client, server and channel sockets derive from it.
  TSBBSSLSocket(int Descriptor, int32_t BufferSize);

  // Recv reads as a client or a server by the engine's kind.
  void SetEngine(std::unique_ptr<TElSSLEngine> Engine);
  // Decrypted bytes, driving the engine at most Passes times while the
  // handshake runs (each pass may wait up to 1000 ms for the peer).
  int32_t ReceiveDecrypted(void* Buffer, int32_t Length, int32_t Passes);
  // Length, or -1 when the session is not open or sending failed (0 as Send
  // says while unsent records wait).
  int32_t SendThroughEngine(const void* Buffer, int32_t Length);
  // False when the raw send failed.
  bool FlushUnsent();
  void FreeDecryptedBuffer();
  // Ends the engine's session: with a close alert unless an error came first.
  void CloseSession();

  int32_t HandleReceive(void* Buffer, int32_t MaxSize);
  void HandleSend(const void* Buffer, int32_t Size);
  void HandleData(const void* Buffer, int32_t Size);
  void HandleError(int32_t Code, bool Remote, const std::string& Text);
  void HandleCertificateValidate(const TElX509Certificate& Certificate, bool& Validate);

  std::unique_ptr<TElSSLEngine> FEngine;
  TSSLValidationCallback FValidationCallback;
  // FDecryptedCount bytes from FDecryptedHead on.
  std::vector<uint8_t> FDecrypted;
  int32_t FDecryptedHead = 0;
  int32_t FDecryptedCount = 0;
  std::string FLogPrefix;
  int32_t FRecordBufferSize = 16384;
  int32_t FMaxRecordPayload = 16384 - 1024;
  int32_t FLastSendResult = 0;
  std::string FUnsent;
  bool FKeepUnsent = false;
  bool FOpen = false;
  bool FClientEngine = false;
  bool FError = false;
  bool FBytesArrived = false;
  uint8_t FVersions = 8;
  bool FSingleSuite = false;
};

} // namespace corvalin
