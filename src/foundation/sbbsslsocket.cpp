#include "foundation/sbbsslsocket.h"

#include "foundation/easypolls.h"
#include "foundation/log.h"
#include "foundation/sslclient.h"
#include "foundation/sslserver.h"
#include "foundation/tlsciphersuites.h"
#include "foundation/tlsversions.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <openssl/ssl.h>

namespace corvalin
{

namespace
{

constexpr int32_t CRecordBufferSize = 16384;
constexpr int32_t CMaxRecordPayload = CRecordBufferSize - 1024;
// One record of plaintext plus room; the engine hands out at most one record
// per pass and the socket pumps only while the buffer is empty.
constexpr size_t CDecryptedBufferSize = 16640;
constexpr int32_t CHandshakeWaitMs = 1000;
constexpr int32_t CServerPasses = 10;
constexpr int32_t CClientPasses = 30;

} // namespace

const TTLSSuitePriority TLSSocketSuites[14] = {
    {"ECDHE_RSA_AES256_SHA", 17},
    {"DHE_RSA_AES256_SHA", 16},
    {"ECDHE_RSA_AES256_GCM_SHA384", 15},
    {"ECDHE_RSA_AES128_GCM_SHA256", 14},
    {"DHE_RSA_AES256_GCM_SHA384", 13},
    {"DHE_RSA_AES128_GCM_SHA256", 12},
    {"DHE_RSA_AES256_SHA256", 11},
    {"DH_RSA_AES256_SHA256", 10},
    {"DHE_RSA_AES128_SHA256", 9},
    {"DH_RSA_AES128_SHA256", 8},
    {"RSA_AES256_SHA256", 7},
    {"RSA_AES128_SHA256", 6},
    {"ECDHE_RSA_AES128_SHA", 4},
    {"DHE_RSA_AES128_SHA", 2},
};

TSBBSSLSocket::TSBBSSLSocket(int Descriptor, int32_t BufferSize) : TTCPSocket(Descriptor, BufferSize) {}

// The engine goes first: its events point into this object.
TSBBSSLSocket::~TSBBSSLSocket()
{
  FEngine.reset();
}

bool TSBBSSLSocket::HasError() const
{
  return FError || FLastError != 0;
}

void TSBBSSLSocket::ConfigureTLS(uint8_t Versions, bool SingleSuite)
{
  FVersions = Versions;
  FSingleSuite = SingleSuite;
  FRecordBufferSize = CRecordBufferSize;
  FMaxRecordPayload = CMaxRecordPayload;
  FDecrypted.assign(CDecryptedBufferSize, 0);
  FDecryptedHead = 0;
  FDecryptedCount = 0;
  FLastSendResult = 0;
  FOpen = false;
  FError = false;
  if (!FEngine)
    return;
  FEngine->DisableAllCipherSuites();
  FEngine->SetVersions(Versions);
  if (SingleSuite)
    FEngine->SetCipherSuitePriority(TLSSingleSuite, 1);
  else
    for (const auto& Suite : TLSSocketSuites)
    {
      // The fixed list keeps the static Diffie-Hellman suites in their place,
      // but no TLS library this runs on has them: skipped without a warning
      // at every connection's start (asking for one by name is still logged).
      const int32_t Index = FindTLSCipherSuite(Suite.Name);
      if (Index >= 0 && TLSCipherSuites()[static_cast<size_t>(Index)].LibraryName)
        FEngine->SetCipherSuitePriority(Suite.Name, Suite.Priority);
    }
  FEngine->OnReceive = [this](void* Buffer, int32_t MaxSize) { return HandleReceive(Buffer, MaxSize); };
  FEngine->OnSend = [this](const void* Buffer, int32_t Size) { HandleSend(Buffer, Size); };
  FEngine->OnData = [this](const void* Buffer, int32_t Size) { HandleData(Buffer, Size); };
  FEngine->OnError = [this](int32_t Code, bool Remote, const std::string& Text)
  { HandleError(Code, Remote, Text); };
  FEngine->OnOpenConnection = [this] { FOpen = true; };
  FEngine->OnCloseConnection = [this]
  {
    FOpen = false;
    FError = true;
  };
  FEngine->OnCertificateValidate = [this](const TElX509Certificate& Certificate, bool& Validate)
  { HandleCertificateValidate(Certificate, Validate); };
}

void TSBBSSLSocket::FreeDecryptedBuffer()
{
  FDecrypted.clear();
  FDecrypted.shrink_to_fit();
  FDecryptedHead = 0;
  FDecryptedCount = 0;
}

void TSBBSSLSocket::SetEngine(std::unique_ptr<TElSSLEngine> Engine)
{
  FEngine = std::move(Engine);
  FClientEngine = dynamic_cast<TElSSLClient*>(FEngine.get()) != nullptr;
}

int32_t TSBBSSLSocket::Send(const void* Buffer, int32_t Length)
{
  return SendThroughEngine(Buffer, Length);
}

int32_t TSBBSSLSocket::Recv(void* Buffer, int32_t Length)
{
  return FClientEngine ? ClientRead(Buffer, Length) : ServerRead(Buffer, Length);
}

void TSBBSSLSocket::Close()
{
  CloseSession();
  TTCPSocket::Close();
}

void TSBBSSLSocket::CloseSession()
{
  if (FEngine)
    FEngine->Close(FError);
  FOpen = false;
}

std::string TSBBSSLSocket::GetSSLConnectionInfoText() const
{
  std::string Text;
  try
  {
    if (FOpen && FEngine)
    {
      int32_t Version = FEngine->CurrentVersion();
      std::string Suite = FEngine->CurrentCipherSuite();
      if (Version >= 0 && !Suite.empty())
        Text = std::string(TLSVersionName(Version)) + " with " + Suite;
    }
  }
  catch (const std::exception& E)
  {
    Log(lsCritical, std::string("Internal error in GetSSLConnectionInfoText: ") + E.what());
    Text.clear();
  }
  return Text;
}

void TSBBSSLSocket::Reinit(int Descriptor, int32_t BufferSize)
{
  TTCPSocket::Reinit(Descriptor, BufferSize);
  FOpen = false;
  FError = false;
  FLastSendResult = 0;
  FUnsent.clear();
  FKeepUnsent = false;
  FreeDecryptedBuffer();
}

bool TSBBSSLSocket::OpenServerSession()
{
  auto* Server = dynamic_cast<TElSSLServer*>(FEngine.get());
  if (!Server)
    return false;
  Server->Open();
  ServerRead(nullptr, 0);
  return FOpen;
}

int32_t TSBBSSLSocket::ServerRead(void* Buffer, int32_t Length)
{
  return ReceiveDecrypted(Buffer, Length, CServerPasses);
}

bool TSBBSSLSocket::OpenClientSession(bool Resume)
{
  auto* Client = dynamic_cast<TElSSLClient*>(FEngine.get());
  if (!Client)
    return false;
  Client->Open(Resume);
  ClientRead(nullptr, 0);
  return FOpen;
}

int32_t TSBBSSLSocket::ClientRead(void* Buffer, int32_t Length)
{
  return ReceiveDecrypted(Buffer, Length, CClientPasses);
}

int32_t TSBBSSLSocket::ReceiveDecrypted(void* Buffer, int32_t Length, int32_t Passes)
{
  if (!FEngine)
  {
    FLastError = ENOTCONN;
    return -1;
  }
  if (!FOpen)
  {
    for (int32_t Pass = 0; Pass < Passes && !FOpen && !FError && FDecryptedCount == 0; ++Pass)
      FEngine->DataAvailable();
  }
  else if (FDecryptedCount == 0 && Length > 0)
  {
    // A read of 0 bytes only pumps a handshake: on a blocking socket this
    // pass would wait for the peer's next record.
    FBytesArrived = false;
    FEngine->DataAvailable();
    if (FBytesArrived && FDecryptedCount == 0)
      FEngine->DataAvailable();
  }
  if (FDecryptedCount == 0 || Length <= 0 || !Buffer)
    return 0;
  int32_t N = std::min(Length, FDecryptedCount);
  std::memcpy(Buffer, FDecrypted.data() + FDecryptedHead, static_cast<size_t>(N));
  FDecryptedCount -= N;
  FDecryptedHead = FDecryptedCount == 0 ? 0 : FDecryptedHead + N;
  return N;
}

int32_t TSBBSSLSocket::SendThroughEngine(const void* Buffer, int32_t Length)
{
  if (!FEngine || !FOpen)
  {
    // Nothing can be sent before the handshake or after the session ended;
    // reporting the length would claim bytes that never left.
    FLastError = ENOTCONN;
    return -1;
  }
  if (!FlushUnsent())
    return -1;
  if (!FUnsent.empty())
    return 0;
  FEngine->SendData(Buffer, Length);
  return FError ? -1 : Length;
}

bool TSBBSSLSocket::FlushUnsent()
{
  if (FUnsent.empty())
    return true;
  const int32_t Sent = RawSend(FUnsent.data(), static_cast<int32_t>(FUnsent.size()));
  if (Sent < 0)
  {
    FError = true;
    return false;
  }
  FUnsent.erase(0, static_cast<size_t>(Sent));
  return true;
}

int32_t TSBBSSLSocket::HandleReceive(void* Buffer, int32_t MaxSize)
{
  if (!FOpen)
  {
    if (MaxSize <= 0)
      return 0;
    if (PushBackCount() == 0 && CanRead() && WaitForFd(FSocket, CHandshakeWaitMs, false) != WaitReady)
      return 0;
  }
  int32_t N = BufferedRecv(Buffer, MaxSize);
  if (N < 0)
    FError = true;
  else if (N > 0)
    FBytesArrived = true;
  return N;
}

void TSBBSSLSocket::HandleSend(const void* Buffer, int32_t Size)
{
  const char* Bytes = static_cast<const char*>(Buffer);
  // Records keep their order: behind waiting ones nothing goes directly.
  if (!FUnsent.empty())
  {
    FUnsent.append(Bytes, static_cast<size_t>(Size));
    FLastSendResult = Size;
    return;
  }
  FLastSendResult = RawSend(Buffer, Size);
  if (FLastSendResult >= 0 && FLastSendResult < Size && FKeepUnsent && !IsBlocking())
  {
    FUnsent.append(Bytes + FLastSendResult, static_cast<size_t>(Size - FLastSendResult));
    FLastSendResult = Size;
  }
  if (FLastSendResult < Size)
    FError = true;
}

void TSBBSSLSocket::HandleData(const void* Buffer, int32_t Size)
{
  if (Size <= 0)
    return;
  size_t Need = static_cast<size_t>(FDecryptedCount) + static_cast<size_t>(Size);
  if (static_cast<size_t>(FDecryptedHead) + Need > FDecrypted.size())
  {
    // Move what waits to the front, and grow only for a peer that sends
    // more than the buffer holds between two reads.
    std::memmove(FDecrypted.data(), FDecrypted.data() + FDecryptedHead, static_cast<size_t>(FDecryptedCount));
    FDecryptedHead = 0;
    if (Need > FDecrypted.size())
      FDecrypted.resize(Need);
  }
  std::memcpy(FDecrypted.data() + FDecryptedHead + FDecryptedCount, Buffer, static_cast<size_t>(Size));
  FDecryptedCount += Size;
}

void TSBBSSLSocket::HandleError(int32_t Code, bool Remote, const std::string& Text)
{
  FError = true;
  // A peer that does not know our certificate's issuer says so on every
  // probe; it is not worth a line.
  if (Remote && Code == TLSAlertUnknownCA)
    return;
  Log(lsError, FLogPrefix + (Remote ? "Remote SSL error: " : "Local SSL error: ") + Text);
}

void TSBBSSLSocket::HandleCertificateValidate(const TElX509Certificate& Certificate, bool& Validate)
{
  Validate = false;
  if (!FValidationCallback || !FEngine)
    return;
  try
  {
    FValidationCallback(*FEngine, Certificate, Validate);
  }
  catch (...)
  {
  }
}

} // namespace corvalin
