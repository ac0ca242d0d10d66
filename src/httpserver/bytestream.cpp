#include "httpserver/bytestream.h"

#include "foundation/easypolls.h"
#include "foundation/sbbsslsocket.h"
#include "foundation/tcpsocket.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace corvalin
{

TSocketByteStream::TSocketByteStream(TTCPSocket& Socket, int32_t SendTimeoutMs)
    : FSocket(Socket), FSendTimeoutMs(SendTimeoutMs)
{
  FSocket.SetSendTimeout(SendTimeoutMs);
}

TSocketByteStream::~TSocketByteStream() = default;

int32_t TSocketByteStream::Receive(void* Buffer, int32_t Length, int32_t TimeoutMs)
{
  if (!FSocket.CanRead())
    return -1;
  int32_t Got;
  // Bytes the socket already holds (pushed back, or decrypted from a record
  // that carried more than the last read took, such as a pipelined request)
  // leave nothing on the descriptor to wait for.
  const auto* TLS = dynamic_cast<const TSBBSSLSocket*>(&FSocket);
  if (FSocket.PushBackCount() > 0 || (TLS && TLS->DecryptedCount() > 0))
    Got = FSocket.Recv(Buffer, Length);
  else
  {
    if (!FReadPoll)
      FReadPoll = std::make_unique<TEasyPoll>(FSocket.Handle(), false);
    const int32_t Ready = FReadPoll->Wait(TimeoutMs);
    if (Ready == WaitTimeout)
      return 0;
    if (Ready != WaitReady)
      return -1;
    Got = FSocket.Recv(Buffer, Length);
  }
  if (Got > 0)
    return Got;
  // Nothing although the descriptor was readable: the end of the stream, or
  // a TLS record not complete yet.
  if (Got < 0 || !FSocket.CanRead() || FSocket.HasError())
    return -1;
  return 0;
}

bool TSocketByteStream::SendAll(const void* Buffer, int64_t Length)
{
  const auto* Bytes = static_cast<const uint8_t*>(Buffer);
  while (Length > 0)
  {
    const auto Piece = static_cast<int32_t>(std::min<int64_t>(Length, std::numeric_limits<int32_t>::max()));
    int32_t Sent = FSocket.Send(Bytes, Piece);
    if (Sent == 0)
      Sent = FSocket.SendWithTimeout(Bytes, Piece, FSendTimeoutMs);
    if (Sent <= 0)
      return false;
    Bytes += Sent;
    Length -= Sent;
  }
  return true;
}

int32_t TStringByteStream::Receive(void* Buffer, int32_t Length, int32_t /*TimeoutMs*/)
{
  if (FRead >= FInput.size())
    return -1;
  const size_t Take = std::min(
      {FInput.size() - FRead, static_cast<size_t>(std::max(Length, 0)), static_cast<size_t>(FPieceSize)});
  std::memcpy(Buffer, FInput.data() + FRead, Take);
  FRead += Take;
  return static_cast<int32_t>(Take);
}

bool TStringByteStream::SendAll(const void* Buffer, int64_t Length)
{
  FOutput.append(static_cast<const char*>(Buffer), static_cast<size_t>(std::max<int64_t>(Length, 0)));
  return true;
}

} // namespace corvalin
