#include "httpserver/websockettransport.h"

#include "foundation/tcpsocket.h"

namespace corvalin
{

int32_t TSocketWebSocketTransport::Send(const void* Buffer, int32_t Length)
{
  return FSocket.Send(Buffer, Length);
}

int32_t TSocketWebSocketTransport::Recv(void* Buffer, int32_t Length)
{
  return FSocket.Recv(Buffer, Length);
}

void TSocketWebSocketTransport::ResetOnClose()
{
  FSocket.SetLingerZero();
}

int TSocketWebSocketTransport::Descriptor() const
{
  return FSocket.Handle();
}

} // namespace corvalin
