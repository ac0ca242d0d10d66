/*
 * Passes each transport call straight to the connection's socket; the constructor's cast finds out
 * whether that socket is also a TLS one, and only the handling of unsent records depends on the
 * answer.
 */
#include "httpserver/websockettransport.h"

#include "foundation/sbbsslsocket.h"
#include "foundation/tcpsocket.h"

namespace corvalin
{

TSocketWebSocketTransport::TSocketWebSocketTransport(TTCPSocket& Socket)
    : FSocket(Socket), FTLS(dynamic_cast<TSBBSSLSocket*>(&Socket))
{
  if (FTLS != nullptr)
    FTLS->KeepUnsentRecords();
}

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

bool TSocketWebSocketTransport::HoldsUnsent() const
{
  // A plain socket leaves FTLS null, so the answer for it is false without a query.
  return FTLS != nullptr && FTLS->UnsentCount() > 0;
}

bool TSocketWebSocketTransport::Failed() const
{
  return FSocket.HasError();
}

int32_t TSocketWebSocketTransport::ErrorCode() const
{
  return FSocket.LastError();
}

} // namespace corvalin
