/*
 * Runs a TLS session between two memory buffers and leaves the transport to the owner's callbacks.
 * OpenConnection builds a new context and connection from the stored settings and takes the first
 * handshake step. After that DataAvailable drives the reading side: ReadRecord moves a whole
 * record into the incoming BIO, Drive advances the handshake or decrypts, and FlushOutgoing passes
 * what the library produced to OnSend. The record counters are kept alongside, from the headers of
 * the bytes going by in both directions. FActive and FFinished decide whether a call still has an
 * effect.
 */
#include "foundation/sslengine.h"

#include "foundation/certificatestrength.h"
#include "foundation/log.h"
#include "foundation/tlsciphersuites.h"
#include "foundation/tlsversions.h"
#include "foundation/x509certificate.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr size_t CHeaderSize = 5;
// The largest protected record body TLS 1.2 allows: 2^14 plaintext bytes plus
// 2048 for MAC, padding and compression.
constexpr size_t CMaxRecordBody = 16384 + 2048;
// Also the size of FPlaintext, so one SSL_read can take the whole plaintext of a full record.
constexpr int CPlaintextChunk = 16384;
// The records of one SendData leave in runs of this much plaintext, each run
// in one piece through OnSend: a bulk reply costs one send() per run instead
// of one per record, and the run's bytes (the largest piece OnSend ever gets)
// stay bounded whatever the caller hands in at once.
constexpr int32_t CSendRun = 4 * CPlaintextChunk;
constexpr uint8_t CChangeCipherSpec = 20;

// Peeks at the newest entry of the thread's error queue without removing it. The text belongs to
// the current operation only because callers empty the queue before calling the library. It is
// empty when nothing is queued or the code has no reason text, and callers then fall back on their
// own wording.
std::string LibraryErrorText()
{
  unsigned long Code = ERR_peek_last_error();
  const char* Reason = Code != 0 ? ERR_reason_error_string(Code) : nullptr;
  return Reason ? Reason : std::string();
}

} // namespace

// FPriorities runs parallel to the TLSCipherSuites table and starts at 0 throughout, so versions
// and suites must both be set before a connection can open. FRecord is allocated once at 5 + 18432
// = 18437 bytes, the largest record ReadRecord accepts, and is never resized.
TElSSLEngine::TElSSLEngine(bool Server)
    : FServer(Server), FPriorities(TLSCipherSuites().size(), 0), FRecord(CHeaderSize + CMaxRecordBody),
      FPlaintext(CPlaintextChunk)
{
}

TElSSLEngine::~TElSSLEngine() = default;

void TElSSLEngine::SetVersions(uint8_t Versions)
{
  FVersions = UsableTLSVersions(Versions);
}

void TElSSLEngine::DisableAllCipherSuites()
{
  std::fill(FPriorities.begin(), FPriorities.end(), 0);
}

bool TElSSLEngine::SetCipherSuitePriority(std::string_view Name, int32_t Priority)
{
  int32_t Index = FindTLSCipherSuite(Name);
  if (Index < 0)
  {
    LogFmt(lsWarning, "TLS: unknown cipher suite ", Name);
    return false;
  }
  // Keeps the rule that a suite with a positive priority has a LibraryName, which CipherListText
  // relies on when it appends that name unchecked. Priority 0 is still accepted for such a suite,
  // since switching it off needs nothing from the library.
  if (Priority > 0 && !TLSCipherSuites()[static_cast<size_t>(Index)].LibraryName)
  {
    ReportUnavailableTLSCipherSuite(Index);
    return false;
  }
  FPriorities[static_cast<size_t>(Index)] = std::max(Priority, 0);
  return true;
}

int32_t TElSSLEngine::CipherSuitePriority(std::string_view Name) const
{
  int32_t Index = FindTLSCipherSuite(Name);
  return Index < 0 ? 0 : FPriorities[static_cast<size_t>(Index)];
}

std::vector<std::string_view> TElSSLEngine::EnabledCipherSuites() const
{
  std::vector<size_t> Order;
  for (size_t I = 0; I < FPriorities.size(); ++I)
    if (FPriorities[I] > 0)
      Order.push_back(I);
  // The stable sort leaves suites of equal priority in table order. Priorities {0, 5, 9, 5} give
  // the indexes 2, 1, 3.
  std::stable_sort(Order.begin(), Order.end(),
                   [this](size_t A, size_t B) { return FPriorities[A] > FPriorities[B]; });
  std::vector<std::string_view> Names;
  for (size_t I : Order)
    Names.push_back(TLSCipherSuites()[I].Name);
  return Names;
}

std::string TElSSLEngine::CipherListText() const
{
  std::string Text;
  for (std::string_view Name : EnabledCipherSuites())
  {
    if (!Text.empty())
      Text += ':';
    Text += TLSCipherSuites()[static_cast<size_t>(FindTLSCipherSuite(Name))].LibraryName;
  }
  return Text;
}

bool TElSSLEngine::ApplyVersions(SSL_CTX* Context) const
{
  int Lowest = -1;
  int Highest = -1;
  for (int32_t I = 0; I < TLSVersionCount; ++I)
    if (FVersions & (1u << I))
    {
      if (Lowest < 0)
        Lowest = I;
      Highest = I;
    }
  if (Lowest < 0)
    return false;
  // The library takes a range; versions missing inside it are switched off.
  constexpr uint64_t COff[TLSVersionCount] = {0, 0, SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_2};
  // With bits 2 and 4 set, Lowest is 2 and Highest is 4; bit 3 is missing between them, so
  // SSL_OP_NO_TLSv1_1 is added and only TLS 1.0 and 1.2 remain.
  uint64_t Options = 0;
  for (int I = Lowest; I <= Highest; ++I)
    if ((FVersions & (1u << I)) == 0)
      Options |= COff[I];
  SSL_CTX_set_options(Context, Options);
  if (NeedsLegacySecurityLevel(FVersions))
    SSL_CTX_set_security_level(Context, 0);
  return SSL_CTX_set_min_proto_version(Context, TLSProtocolOfVersion(Lowest)) == 1 &&
         SSL_CTX_set_max_proto_version(Context, TLSProtocolOfVersion(Highest)) == 1;
}

void TElSSLEngine::ResetConnection()
{
  FConnection.reset();
  FContext.reset();
  // Both BIOs were freed with the connection, so the raw pointers must go too: FlushOutgoing tests
  // FOutgoing before it uses it.
  FIncoming = nullptr;
  FOutgoing = nullptr;
  FActive = false;
  FFinished = false;
  FErrorReported = false;
  FRemoteAlert = -1;
  FSentAlert = -1;
  FRecordHave = 0;
  FRecordNeed = 0;
  FUnframed = false;
  FReadSequence = 0;
  FWriteSequence = 0;
  FReadProtected = false;
  FWriteProtected = false;
  FOutHeaderHave = 0;
  FOutBodyLeft = 0;
}

bool TElSSLEngine::OpenConnection()
{
  ResetConnection();
  if (FVersions == 0)
  {
    ReportError(TLSErrorNoAlert, false, "no protocol version is enabled");
    return false;
  }
  std::string CipherList = CipherListText();
  if (CipherList.empty())
  {
    ReportError(TLSErrorNoAlert, false, "no cipher suite is enabled");
    return false;
  }
  // Old entries in the thread's queue would otherwise turn up in the error text below.
  ERR_clear_error();
  TSSLCtxPtr Context(SSL_CTX_new(FServer ? TLS_server_method() : TLS_client_method()));
  if (!Context || !ApplyVersions(Context.get()) ||
      SSL_CTX_set_cipher_list(Context.get(), CipherList.c_str()) != 1)
  {
    ReportError(TLSErrorNoAlert, false, "the TLS context could not be set up: " + LibraryErrorText());
    return false;
  }
  // With renegotiation off a session has a single handshake, so Drive never has to go back to that
  // step once FActive is set.
  uint64_t Options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
  if (FServer)
    Options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  if (!FEncryptThenMAC)
    Options |= SSL_OP_NO_ENCRYPT_THEN_MAC;
  SSL_CTX_set_options(Context.get(), Options);
  SSL_CTX_set_cert_verify_callback(Context.get(), &TElSSLEngine::VerifyCallback, this);
  // Must precede ConfigureContext and SSL_new, because callbacks find their engine through the app
  // data. The pointer is stored as a TElSSLEngine*, so a subclass has to cast back through that
  // type before its own.
  SSL_CTX_set_app_data(Context.get(), this);
  if (!ConfigureContext(Context.get()))
    return false;

  TSSLPtr Connection(SSL_new(Context.get()));
  BIO* Incoming = BIO_new(BIO_s_mem());
  BIO* Outgoing = BIO_new(BIO_s_mem());
  if (!Connection || !Incoming || !Outgoing)
  {
    // Until SSL_set_bio the BIOs have no owner and must be freed by hand; BIO_free ignores a null
    // pointer.
    BIO_free(Incoming);
    BIO_free(Outgoing);
    ReportError(TLSErrorNoAlert, false, "the TLS connection could not be created");
    return false;
  }
  // An empty incoming BIO means "no bytes yet", never end of stream.
  BIO_set_mem_eof_return(Incoming, -1);
  // The connection owns both BIOs from here on; FIncoming and FOutgoing only borrow them.
  SSL_set_bio(Connection.get(), Incoming, Outgoing);
  SSL_set_app_data(Connection.get(), this);
  SSL_set_info_callback(Connection.get(), &TElSSLEngine::InfoCallback);
  if (FServer)
    SSL_set_accept_state(Connection.get());
  else
    SSL_set_connect_state(Connection.get());
  FContext = std::move(Context);
  FConnection = std::move(Connection);
  FIncoming = Incoming;
  FOutgoing = Outgoing;
  ConfigureConnection(FConnection.get());
  // A client sends its ClientHello in this step. A server has no bytes to work on yet, gets
  // SSL_ERROR_WANT_READ and waits for DataAvailable.
  Drive();
  return !FErrorReported;
}

void TElSSLEngine::InfoCallback(const SSL* Connection, int Where, int Value)
{
  if ((Where & SSL_CB_ALERT) == 0)
    return;
  auto* Engine = static_cast<TElSSLEngine*>(SSL_get_app_data(Connection));
  // The high byte of Value is the alert level and the low byte its number: 0x0228 is a fatal (2)
  // alert 40, handshake failure. Warnings, close_notify among them, are not recorded, so Fail sees
  // only alerts that ended the connection.
  if (!Engine || (Value >> 8) != SSL3_AL_FATAL)
    return;
  if (Where & SSL_CB_READ)
    Engine->FRemoteAlert = Value & 0xFF;
  else
    Engine->FSentAlert = Value & 0xFF;
}

int TElSSLEngine::VerifyCallback(X509_STORE_CTX* Store, void* Argument)
{
  auto* Engine = static_cast<TElSSLEngine*>(Argument);
  bool Validate = false;
  // Nothing may unwind through the library's frames.
  int Error = X509_V_ERR_CERT_REJECTED;
  try
  {
    // The peer's chain as sent, leaf first, must be strong enough before the
    // caller's validation is asked at all.
    std::string Weak = WeakCertificateReason(X509_STORE_CTX_get0_cert(Store));
    if (STACK_OF(X509)* Chain = X509_STORE_CTX_get0_untrusted(Store))
      for (int I = 0; Weak.empty() && I < sk_X509_num(Chain); ++I)
        Weak = WeakCertificateReason(sk_X509_value(Chain, I));
    Engine->FCertificateRefusal = Weak;
    if (!Weak.empty())
    {
      Error = X509_V_ERR_EE_KEY_TOO_SMALL;
      LogFmt(lsWarning, "TLS peer certificate refused: ", Weak);
    }
    else
    {
      TElX509Certificate Certificate(X509_STORE_CTX_get0_cert(Store));
      if (Engine->OnCertificateValidate && !Certificate.IsEmpty())
        Engine->OnCertificateValidate(Certificate, Validate);
    }
  }
  catch (...)
  {
  }
  // The library picks the alert for the peer from this error, so a weak key and a refusal by the
  // caller stay distinguishable in the store.
  X509_STORE_CTX_set_error(Store, Validate ? X509_V_OK : Error);
  return Validate ? 1 : 0;
}

void TElSSLEngine::DataAvailable()
{
  if (!FConnection || FFinished)
    return;
  if (ReadRecord())
    Drive();
}

int32_t TElSSLEngine::Receive(uint8_t* Buffer, size_t Length)
{
  return OnReceive ? OnReceive(Buffer, static_cast<int32_t>(Length)) : 0;
}

// Makes a single OnReceive call, which may bring fewer bytes than asked for. What has arrived
// stays in FRecord and the next DataAvailable continues from there. A negative count is handled
// like 0 and raises no error here.
bool TElSSLEngine::ReceiveUpTo(size_t Target)
{
  int32_t N = Receive(FRecord.data() + FRecordHave, Target - FRecordHave);
  if (N <= 0)
    return false;
  FRecordHave += static_cast<size_t>(N);
  return FRecordHave >= Target;
}

// The ChangeCipherSpec itself is not counted. It sets the number to 0, and the Finished record
// after it takes 0 and leaves 1, so Sequence is the number the next record will use. Records
// before the first ChangeCipherSpec are unprotected and leave the counter alone.
void TElSSLEngine::CountRecord(uint8_t Type, bool& Protected, uint64_t& Sequence)
{
  if (Type == CChangeCipherSpec)
  {
    Protected = true;
    Sequence = 0;
  }
  else if (Protected)
    ++Sequence;
}

bool TElSSLEngine::ReadRecord()
{
  if (FUnframed)
  {
    int32_t N = Receive(FRecord.data(), FRecord.size());
    if (N <= 0)
      return false;
    BIO_write(FIncoming, FRecord.data(), N);
    return true;
  }
  if (FRecordHave < CHeaderSize)
  {
    if (!ReceiveUpTo(CHeaderSize))
      return false;
    // The header is one type byte, two version bytes and a big-endian length: 22 3 3 1 44
    // announces a body of 256 + 44 = 300 bytes, which makes FRecordNeed 305.
    size_t Body = (size_t{FRecord[3]} << 8) | FRecord[4];
    if (FRecord[0] < 20 || FRecord[0] > 24 || FRecord[1] != 3 || Body > CMaxRecordBody)
    {
      // FUnframed stays set until ResetConnection, because without a believable length the next
      // record boundary cannot be found. The header bytes already read are passed on first so that
      // the library sees the stream in order.
      FUnframed = true;
      BIO_write(FIncoming, FRecord.data(), static_cast<int>(FRecordHave));
      FRecordHave = 0;
      return true;
    }
    FRecordNeed = CHeaderSize + Body;
  }
  // After an interrupted body the next call comes straight here, as FRecordHave and FRecordNeed
  // keep their values. A record with an empty body is complete already and needs no further read.
  if (FRecordHave < FRecordNeed && !ReceiveUpTo(FRecordNeed))
    return false;
  CountRecord(FRecord[0], FReadProtected, FReadSequence);
  BIO_write(FIncoming, FRecord.data(), static_cast<int>(FRecordNeed));
  FRecordHave = 0;
  FRecordNeed = 0;
  return true;
}

void TElSSLEngine::Drive()
{
  if (!FConnection || FFinished)
    return;
  if (!FActive)
  {
    ERR_clear_error();
    int Result = SSL_do_handshake(FConnection.get());
    // The result is classified before FlushOutgoing, since SSL_get_error looks at the thread's
    // error queue and OnSend may run code that changes it. Flushing still comes before Fail, so an
    // alert leaves before the owner hears of the error.
    int Error = Result == 1 ? SSL_ERROR_NONE : SSL_get_error(FConnection.get(), Result);
    FlushOutgoing();
    if (Result != 1)
    {
      if (Error != SSL_ERROR_WANT_READ && Error != SSL_ERROR_WANT_WRITE)
        Fail(Error);
      return;
    }
    // Set before the notifications so that the OnOpenConnection handler can already call SendData.
    // HandshakeCompleted runs first, which lets the subclass finish its own state before the owner
    // is told.
    FActive = true;
    HandshakeCompleted();
    if (OnOpenConnection)
      OnOpenConnection();
  }
  ReadApplicationData();
}

void TElSSLEngine::ReadApplicationData()
{
  // Tested anew on each pass because the OnData handler may call Close, and Fail clears FActive as
  // well. Otherwise the loop runs until the library asks for more bytes, which comes after the one
  // record ReadRecord supplied.
  while (FConnection && FActive)
  {
    ERR_clear_error();
    int N = SSL_read(FConnection.get(), FPlaintext.data(), CPlaintextChunk);
    if (N > 0)
    {
      if (OnData)
        OnData(FPlaintext.data(), N);
      continue;
    }
    int Error = SSL_get_error(FConnection.get(), N);
    FlushOutgoing();
    if (Error == SSL_ERROR_WANT_READ || Error == SSL_ERROR_WANT_WRITE)
      return;
    if (Error == SSL_ERROR_ZERO_RETURN)
    {
      // Answering the close alert ends the session cleanly, which keeps it
      // resumable.
      SSL_shutdown(FConnection.get());
      FlushOutgoing();
      FActive = false;
      FFinished = true;
      if (OnCloseConnection)
        OnCloseConnection();
      return;
    }
    Fail(Error);
  }
}

void TElSSLEngine::FlushOutgoing()
{
  if (!FOutgoing)
    return;
  // The pending size is read again after each OnSend, as the handler may have queued more output.
  // FOut only grows, so later flushes reuse its memory.
  for (size_t Pending = BIO_ctrl_pending(FOutgoing); Pending > 0; Pending = BIO_ctrl_pending(FOutgoing))
  {
    if (FOut.size() < Pending)
      FOut.resize(Pending);
    int N = BIO_read(FOutgoing, FOut.data(), static_cast<int>(Pending));
    if (N <= 0)
      return;
    // Counted before OnSend, so a handler that asks for WriteSequenceNumber finds these records
    // included.
    CountOutgoingRecords(FOut.data(), static_cast<size_t>(N));
    if (OnSend)
      OnSend(FOut.data(), N);
  }
}

// Walks the output as a stream, because a piece need not begin or end at a record boundary.
// FOutHeaderHave and FOutBodyLeft carry a split header or body over to the next call. Each record
// is counted when its header is complete, even if its body is still to come.
void TElSSLEngine::CountOutgoingRecords(const uint8_t* Data, size_t Length)
{
  while (Length > 0)
  {
    if (FOutBodyLeft > 0)
    {
      size_t Skip = std::min(FOutBodyLeft, Length);
      FOutBodyLeft -= Skip;
      Data += Skip;
      Length -= Skip;
      continue;
    }
    size_t Take = std::min(CHeaderSize - FOutHeaderHave, Length);
    std::memcpy(FOutHeader + FOutHeaderHave, Data, Take);
    FOutHeaderHave += Take;
    Data += Take;
    Length -= Take;
    if (FOutHeaderHave < CHeaderSize)
      return;
    FOutHeaderHave = 0;
    FOutBodyLeft = (size_t{FOutHeader[3]} << 8) | FOutHeader[4];
    CountRecord(FOutHeader[0], FWriteProtected, FWriteSequence);
  }
}

bool TElSSLEngine::SendData(const void* Buffer, int32_t Length)
{
  if (!FConnection || !FActive)
    return false;
  const uint8_t* Data = static_cast<const uint8_t*>(Buffer);
  int32_t Run = 0;
  // For 100000 bytes, four chunks of 16384 reach 65536 and are flushed as one run; the other 34464
  // go as 16384, 16384 and 1696 and are flushed when Length reaches 0. A Length of 0 or less sends
  // nothing and returns true.
  while (Length > 0)
  {
    int Chunk = std::min(Length, CPlaintextChunk);
    ERR_clear_error();
    int N = SSL_write(FConnection.get(), Data, Chunk);
    if (N <= 0)
    {
      const int Error = SSL_get_error(FConnection.get(), N);
      // The records sealed before the failure (and an alert) still leave.
      FlushOutgoing();
      Fail(Error);
      return false;
    }
    Data += N;
    Length -= N;
    Run += N;
    if (Run >= CSendRun || Length == 0)
    {
      FlushOutgoing();
      Run = 0;
    }
  }
  return true;
}

void TElSSLEngine::Close(bool Silent)
{
  if (FConnection && FActive && !Silent)
  {
    ERR_clear_error();
    SSL_shutdown(FConnection.get());
    FlushOutgoing();
  }
  // The connection object stays until the next open or destruction, so the negotiated version, the
  // suite and the key block can still be read after Close.
  FActive = false;
  FFinished = true;
}

void TElSSLEngine::Fail(int SSLError)
{
  FActive = false;
  FFinished = true;
  // The peer's alert takes precedence, as it tells why the other side gave up; the local queue
  // would only describe the consequence. Next comes an alert sent from here, then a failure
  // without one.
  if (FRemoteAlert >= 0)
  {
    ReportError(FRemoteAlert, true, SSL_alert_desc_string_long(FRemoteAlert));
    return;
  }
  std::string Text = LibraryErrorText();
  if (FSentAlert >= 0)
  {
    ReportError(FSentAlert, false, Text.empty() ? SSL_alert_desc_string_long(FSentAlert) : Text);
    return;
  }
  if (Text.empty())
    Text = SSLError == SSL_ERROR_SYSCALL ? "unexpected end of the record stream"
                                         : "TLS library error " + std::to_string(SSLError);
  ReportError(TLSErrorNoAlert, false, Text);
}

void TElSSLEngine::ReportError(int32_t Code, bool Remote, const std::string& Text)
{
  FActive = false;
  FFinished = true;
  // The first report is the one nearest the cause; later ones only repeat the state change above.
  if (FErrorReported)
    return;
  FErrorReported = true;
  if (OnError)
    OnError(Code, Remote, Text);
}

int32_t TElSSLEngine::CurrentVersion() const
{
  if (!FConnection || !SSL_is_init_finished(FConnection.get()))
    return -1;
  return TLSVersionOfProtocol(SSL_version(FConnection.get()));
}

std::string TElSSLEngine::CurrentCipherSuite() const
{
  if (!FConnection || !SSL_is_init_finished(FConnection.get()))
    return {};
  const SSL_CIPHER* Cipher = SSL_get_current_cipher(FConnection.get());
  if (!Cipher)
    return {};
  const char* LibraryName = SSL_CIPHER_get_name(Cipher);
  std::string_view Name = TLSCipherSuiteOfLibraryName(LibraryName);
  return std::string(Name.empty() ? std::string_view(LibraryName) : Name);
}

bool TElSSLEngine::SessionResumed() const
{
  return FConnection && SSL_session_reused(FConnection.get()) == 1;
}

// Recomputes the key block from the master secret and the two randoms with the TLS PRF. The caller
// chooses Length: a suite with 20-byte MAC keys, 16-byte keys and 16-byte IVs takes 2 * (20 + 16 +
// 16) = 104 bytes. TLS 1.3 is refused because its key schedule has no such block.
bool TElSSLEngine::ExportKeyBlock(uint8_t* Out, size_t Length) const
{
  if (!FConnection || !SSL_is_init_finished(FConnection.get()))
    return false;
  SSL* Connection = FConnection.get();
  const SSL_CIPHER* Cipher = SSL_get_current_cipher(Connection);
  SSL_SESSION* Session = SSL_get_session(Connection);
  if (!Cipher || !Session || SSL_version(Connection) > TLS1_2_VERSION)
    return false;
  unsigned char Master[SSL_MAX_MASTER_KEY_LENGTH];
  size_t MasterLength = SSL_SESSION_get_master_key(Session, Master, sizeof Master);
  // Seed: the label, then the server's random, then the client's.
  constexpr std::string_view Label = "key expansion";
  // The label has 13 characters and each random 32 bytes, 77 in all. The label goes in without a
  // terminator, since an extra byte would change every derived key.
  unsigned char Seed[13 + 2 * SSL3_RANDOM_SIZE];
  std::memcpy(Seed, Label.data(), Label.size());
  SSL_get_server_random(Connection, Seed + Label.size(), SSL3_RANDOM_SIZE);
  SSL_get_client_random(Connection, Seed + Label.size() + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE);

  // TLS 1.0 and 1.1 run the PRF over MD5 and SHA-1 together; TLS 1.2 over the
  // suite's handshake digest.
  const char* Digest = "MD5-SHA1";
  if (SSL_version(Connection) == TLS1_2_VERSION)
  {
    const EVP_MD* HandshakeDigest = SSL_CIPHER_get_handshake_digest(Cipher);
    if (!HandshakeDigest)
      return false;
    Digest = EVP_MD_get0_name(HandshakeDigest);
  }
  std::unique_ptr<EVP_KDF, TOpenSSLDeleter<EVP_KDF_free>> Kdf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, TOpenSSLDeleter<EVP_KDF_CTX_free>> Context(Kdf ? EVP_KDF_CTX_new(Kdf.get())
                                                                              : nullptr);
  if (!Context)
    return false;
  OSSL_PARAM Params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(Digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, Master, MasterLength),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, Seed, sizeof Seed),
      OSSL_PARAM_construct_end(),
  };
  // The parameters only point at Master and Seed, so the master secret may be wiped only after the
  // derivation.
  bool Derived = EVP_KDF_derive(Context.get(), Out, Length, Params) == 1;
  OPENSSL_cleanse(Master, sizeof Master);
  return Derived;
}

} // namespace corvalin
