// The TLS engine shared by the client and server engines. It never touches
// the network: it asks its owner for raw bytes through OnReceive, hands it
// the bytes to send through OnSend and delivers decrypted data through OnData.
// Underneath it drives an OpenSSL connection through memory BIOs, fed one
// record at a time, so that it never takes bytes from the socket beyond the
// record it is working on and at most one record of plaintext comes out per
// DataAvailable call.
#pragma once

#include "foundation/opensslhandles.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TElMemoryCertStorage;
class TElX509Certificate;

// Error codes of the error event: the alert number (RFC 5246) when an alert
// came or went, TLSErrorNoAlert for a local failure that sent none.
constexpr int32_t TLSAlertHandshakeFailure = 40;
constexpr int32_t TLSAlertBadCertificate = 42;
constexpr int32_t TLSAlertUnknownCA = 48;
constexpr int32_t TLSAlertProtocolVersion = 70;
constexpr int32_t TLSErrorNoAlert = -1;

// Raw bytes for the engine: the count read, 0 when none are there (yet), a
// negative count when the transport failed.
using TSSLReceiveEvent = std::function<int32_t(void* Buffer, int32_t MaxSize)>;
using TSSLSendEvent = std::function<void(const void* Buffer, int32_t Size)>;
using TSSLDataEvent = std::function<void(const void* Buffer, int32_t Size)>;
using TSSLErrorEvent = std::function<void(int32_t ErrorCode, bool Remote, const std::string& Text)>;
using TSSLNotifyEvent = std::function<void()>;
// Validate arrives false; the certificate is accepted only when it is true.
using TSSLCertificateValidateEvent =
    std::function<void(const TElX509Certificate& Certificate, bool& Validate)>;

class TElSSLEngine
{
public:
  virtual ~TElSSLEngine();
  TElSSLEngine(const TElSSLEngine&) = delete;
  TElSSLEngine& operator=(const TElSSLEngine&) = delete;

  bool IsServer() const { return FServer; }

  // Settings, read when a connection is opened.
  // A set of TLSVersion... bits; versions the library lacks are dropped with a log line.
  void SetVersions(uint8_t Versions);
  uint8_t Versions() const { return FVersions; }
  void DisableAllCipherSuites();
  // Priority 0 switches the suite off; a higher priority is preferred. False
  // for an unknown suite or one the library no longer has (logged).
  bool SetCipherSuitePriority(std::string_view Name, int32_t Priority);
  int32_t CipherSuitePriority(std::string_view Name) const;
  // The engine names of the enabled suites, most preferred first.
  std::vector<std::string_view> EnabledCipherSuites() const;
  // Not owned; it must outlive the engine's connections. The server presents
  // its first certificate with a private key.
  void SetCertStorage(TElMemoryCertStorage* Storage) { FCertStorage = Storage; }
  TElMemoryCertStorage* CertStorage() const { return FCertStorage; }
  // Whether block-cipher records may be protected encrypt-then-MAC (RFC
  // 7366) when the peer offers it; on by default.
  void SetEncryptThenMAC(bool Value) { FEncryptThenMAC = Value; }
  bool EncryptThenMAC() const { return FEncryptThenMAC; }

  TSSLReceiveEvent OnReceive;
  TSSLSendEvent OnSend;
  TSSLDataEvent OnData;
  TSSLErrorEvent OnError;
  TSSLNotifyEvent OnOpenConnection;
  // The peer ended the session with a close_notify alert.
  TSSLNotifyEvent OnCloseConnection;
  TSSLCertificateValidateEvent OnCertificateValidate;

  // Reads toward the next record through OnReceive and, once it is whole,
  // processes it: handshake progress, or its plaintext through OnData.
  void DataAvailable();
  // Encrypts and hands the records to OnSend at once. False when no session
  // is open or the library failed (reported through OnError).
  bool SendData(const void* Buffer, int32_t Length);
  // Ends the session, with a close_notify alert unless Silent.
  void Close(bool Silent);

  // The handshake has completed and the session has not ended.
  bool Active() const { return FActive; }
  // The negotiated version (TLSVersionName index), -1 without a handshake.
  int32_t CurrentVersion() const;
  // The engine name of the negotiated suite (the library's name for one the
  // table lacks); empty without a handshake.
  std::string CurrentCipherSuite() const;
  bool SessionResumed() const;
  // Why the engine refused the peer's certificate itself, before any
  // validation was asked ("the certificate's key of 1024 bits is too
  // weak"); empty when it did not.
  const std::string& CertificateRefusal() const { return FCertificateRefusal; }

  // The record state a subclass needs to protect records itself once the
  // session's own record layer is left: the next sequence number of each
  // direction (counted from the last ChangeCipherSpec) and the key block of
  // the session (client MAC key, server MAC key, client key, server key,
  // client IV, server IV, as the suite sizes them).
  uint64_t ReadSequenceNumber() const { return FReadSequence; }
  uint64_t WriteSequenceNumber() const { return FWriteSequence; }
  bool ExportKeyBlock(uint8_t* Out, size_t Length) const;
  SSL* Handle() const { return FConnection.get(); }

protected:
  explicit TElSSLEngine(bool Server);

  // A fresh context and connection from the settings, then the first
  // handshake step. False (reported through OnError) when the settings leave
  // nothing to negotiate.
  bool OpenConnection();
  // The side's own context settings; false after reporting a failure.
  virtual bool ConfigureContext(SSL_CTX* Context) = 0;
  virtual void ConfigureConnection(SSL* Connection) { (void)Connection; }
  virtual void HandshakeCompleted() {}
  // Frees the connection and context. A side whose library callbacks reach
  // its own fields calls it from its destructor: freeing a connection can
  // still call back (a session that did not end cleanly leaves the cache).
  void ResetConnection();
  // Reports once per connection; the connection is dead afterwards.
  void ReportError(int32_t Code, bool Remote, const std::string& Text);
  // The sequence number a hand-made record takes, advancing the counter.
  uint64_t TakeReadSequenceNumber() { return FReadSequence++; }
  uint64_t TakeWriteSequenceNumber() { return FWriteSequence++; }

private:
  static void InfoCallback(const SSL* Connection, int Where, int Value);
  static int VerifyCallback(X509_STORE_CTX* Store, void* Argument);

  std::string CipherListText() const;
  bool ApplyVersions(SSL_CTX* Context) const;
  bool ReadRecord();
  // Reads toward Target bytes of the record; true once they are all there.
  bool ReceiveUpTo(size_t Target);
  // Sequence numbers restart after each ChangeCipherSpec of a direction.
  static void CountRecord(uint8_t Type, bool& Protected, uint64_t& Sequence);
  int32_t Receive(uint8_t* Buffer, size_t Length);
  void Drive();
  void ReadApplicationData();
  void FlushOutgoing();
  void CountOutgoingRecords(const uint8_t* Data, size_t Length);
  void Fail(int SSLError);

  const bool FServer;
  uint8_t FVersions = 0;
  std::vector<int32_t> FPriorities;
  TElMemoryCertStorage* FCertStorage = nullptr;
  bool FEncryptThenMAC = true;

  TSSLCtxPtr FContext;
  TSSLPtr FConnection;
  BIO* FIncoming = nullptr; // owned by FConnection
  BIO* FOutgoing = nullptr; // owned by FConnection
  bool FActive = false;
  bool FFinished = false;
  bool FErrorReported = false;
  int32_t FRemoteAlert = -1;
  int32_t FSentAlert = -1;
  std::string FCertificateRefusal;

  // The record being read: header first, then exactly its body.
  std::vector<uint8_t> FRecord;
  size_t FRecordHave = 0;
  size_t FRecordNeed = 0;
  // The peer's bytes are not framed as TLS records: hand them over as they
  // come and let the library refuse them.
  bool FUnframed = false;
  std::vector<uint8_t> FPlaintext;
  std::vector<uint8_t> FOut;

  uint64_t FReadSequence = 0;
  uint64_t FWriteSequence = 0;
  bool FWriteProtected = false;
  bool FReadProtected = false;
  uint8_t FOutHeader[5] = {};
  size_t FOutHeaderHave = 0;
  size_t FOutBodyLeft = 0;
};

} // namespace corvalin
