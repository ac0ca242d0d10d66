#include "foundation/sbbsslserversocket.h"

namespace corvalin
{

namespace
{
constexpr int32_t CServerBufferSize = 65536;
}

TSBBSSLServerSocket::TSBBSSLServerSocket(int Descriptor, uint8_t Versions, TElMemoryCertStorage* CertStorage,
                                         TElSessionPool* SessionPool, bool ClientAuthentication,
                                         std::unique_ptr<TElSSLServer> Engine)
    : TSBBSSLSocket(Descriptor, CServerBufferSize)
{
  if (!Engine)
    Engine = std::make_unique<TElSecureServer>();
  Engine->SetCertStorage(CertStorage);
  Engine->SetSessionPool(SessionPool);
  Engine->SetClientAuthentication(ClientAuthentication);
  SetEngine(std::move(Engine));
  ConfigureTLS(Versions, false);
}

int32_t TSBBSSLServerSocket::Send(const void* Buffer, int32_t Length)
{
  return SendThroughEngine(Buffer, Length);
}

int32_t TSBBSSLServerSocket::Recv(void* Buffer, int32_t Length)
{
  return ServerRead(Buffer, Length);
}

void TSBBSSLServerSocket::Close()
{
  CloseSession();
  TTCPSocket::Close();
}

} // namespace corvalin
