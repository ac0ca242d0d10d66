/*
 * Adds buffering to a basic TCP socket. Received bytes pass through BufferedRecv, which serves
 * pushed-back bytes before it asks the socket and can copy fresh ones into a capture buffer.
 * ReadExact collects them in a read buffer that outlives the call, until a whole message is there.
 * Reinit clears all three stores before the object takes another descriptor.
 */
#include "foundation/tcpsocket.h"

#include "foundation/easypolls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvalin
{

TTCPSocket::TTCPSocket(int Descriptor, int32_t BufferSize)
    : TBasicTCPSocket(Descriptor), FReadBufferSize(BufferSize), FReadBufferCapacity(BufferSize)
{
}

TTCPSocket::~TTCPSocket() = default;

void TTCPSocket::FreeReadBuffer()
{
  FReadBuffer.reset();
  FReadBufferCount = 0;
}

void TTCPSocket::Close()
{
  CloseSocket();
  // With FFreeOnClose set the object is gone on return, so the caller must not touch it after
  // Close.
  if (FFreeOnClose)
    delete this;
}

void TTCPSocket::Reinit(int Descriptor, int32_t BufferSize)
{
  // CloseSocket rather than Close, since Close could delete the object that is about to be reused.
  CloseSocket();
  FreeReadBuffer();
  FPushBack.clear();
  FreeCapture();
  TakeDescriptor(Descriptor);
  FReadBufferSize = BufferSize;
  FReadBufferCapacity = BufferSize;
}

int32_t TTCPSocket::RawSend(const void* Buffer, int32_t Length)
{
  return TBasicTCPSocket::Send(Buffer, Length);
}

int32_t TTCPSocket::Send(const void* Buffer, int32_t Length)
{
  return RawSend(Buffer, Length);
}

int32_t TTCPSocket::Recv(void* Buffer, int32_t Length)
{
  return BufferedRecv(Buffer, Length);
}

int32_t TTCPSocket::BufferedRecv(void* Buffer, int32_t Length)
{
  if (!CanRead())
  {
    FLastError = ENOTCONN;
    return -1;
  }
  if (!FPushBack.empty())
  {
    // A negative Length counts as 0. Pushed-back bytes are returned alone, even if fewer than
    // asked for, and are not captured.
    size_t N = std::min(static_cast<size_t>(std::max(Length, 0)), FPushBack.size());
    std::memcpy(Buffer, FPushBack.data(), N);
    FPushBack.erase(FPushBack.begin(), FPushBack.begin() + static_cast<ptrdiff_t>(N));
    return static_cast<int32_t>(N);
  }
  int32_t N = TBasicTCPSocket::Recv(Buffer, Length);
  if (N > 0 && FCapturing && FCaptureCount < FCaptureCapacity)
  {
    // Capture stops at its capacity while the caller still gets all N bytes: with 90 of 100 filled
    // and 30 received, 10 are copied.
    int32_t Copy = std::min(N, FCaptureCapacity - FCaptureCount);
    std::memcpy(FCaptureBuffer.get() + FCaptureCount, Buffer, static_cast<size_t>(Copy));
    FCaptureCount += Copy;
  }
  return N;
}

void TTCPSocket::Unread(const void* Buffer, int32_t Length)
{
  if (Buffer == nullptr || Length < 1)
    return;
  const uint8_t* P = static_cast<const uint8_t*>(Buffer);
  FPushBack.insert(FPushBack.end(), P, P + Length);
}

void TTCPSocket::StartCapture(int32_t Size)
{
  FreeCapture();
  if (Size < 1)
    return;
  FCaptureBuffer = std::make_unique<uint8_t[]>(static_cast<size_t>(Size));
  FCaptureCapacity = Size;
  FCapturing = true;
}

void TTCPSocket::FreeCapture()
{
  FCapturing = false;
  FCaptureBuffer.reset();
  FCaptureCount = 0;
  FCaptureCapacity = 0;
}

// Returns Length once the whole message is there, 0 when it is not yet complete. Bytes already
// collected stay in FReadBuffer: if 60 of 100 arrived before the time-out, the next call for 100
// asks for only 40.
int32_t TTCPSocket::ReadExact(void* Buffer, int32_t Length, int32_t TimeoutMs, bool UseBufferedRecv)
{
  if (!CanRead())
  {
    FLastError = ENOTCONN;
    return -1;
  }
  if (Length < 1)
    return 0;
  if (!FReadBuffer)
  {
    FReadBufferCapacity = std::max(FReadBufferSize, Length);
    FReadBuffer = std::make_unique<uint8_t[]>(static_cast<size_t>(FReadBufferCapacity));
    FReadBufferCount = 0;
  }
  else if (FReadBufferCapacity < Length)
  {
    auto Grown = std::make_unique<uint8_t[]>(static_cast<size_t>(Length));
    std::memcpy(Grown.get(), FReadBuffer.get(), static_cast<size_t>(FReadBufferCount));
    FReadBuffer = std::move(Grown);
    FReadBufferCapacity = Length;
  }

  for (;;)
  {
    if (FReadBufferCount >= Length)
    {
      std::memcpy(Buffer, FReadBuffer.get(), static_cast<size_t>(Length));
      FReadBufferCount -= Length;
      // Bytes are left over when an earlier, larger request was cut short: 60 held and 20 taken
      // moves 40 to the front.
      std::memmove(FReadBuffer.get(), FReadBuffer.get() + Length, static_cast<size_t>(FReadBufferCount));
      return Length;
    }
    if (!CanRead())
    {
      FLastError = ENOTCONN;
      return -1;
    }
    // Pushed-back bytes are there already; waiting on the socket for them
    // could stall until the time-out.
    if (TimeoutMs > 0 && FPushBack.empty())
    {
      int32_t Wait = WaitForFd(FSocket, TimeoutMs, false);
      if (Wait == WaitTimeout)
        return 0;
      if (Wait != WaitReady)
        return -1;
      TimeoutMs = 10; // the rest of the message is expected right behind
    }
    uint8_t* Tail = FReadBuffer.get() + FReadBufferCount;
    int32_t Want = Length - FReadBufferCount;
    int32_t N = UseBufferedRecv ? BufferedRecv(Tail, Want) : Recv(Tail, Want);
    if (N > 0)
      FReadBufferCount += N;
    else if (FLastError != 0)
      return N;
    else if (!FBlocking && TimeoutMs <= 0 && CanRead())
      return 0; // nothing there and no wait asked for: do not spin
  }
}

} // namespace corvalin
