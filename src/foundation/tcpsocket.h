// The TCP socket every connection of the daemon uses: the basic socket plus
// exact-length reads with a time-out, a push-back buffer and a capture of the
// first received bytes. The TLS sockets derive from it.
#pragma once

#include "foundation/basictcpsocket.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace corvalin
{

class TTCPSocket : public TBasicTCPSocket
{
public:
  // BufferSize: the first size of the ReadExact buffer, allocated on first use.
  explicit TTCPSocket(int Descriptor = 0, int32_t BufferSize = 65536);
  ~TTCPSocket() override;

  int32_t Send(const void* Buffer, int32_t Length) override;
  // Pushed-back bytes first (only they, in that call), then the socket.
  int32_t Recv(void* Buffer, int32_t Length) override;
  // With free-on-close set the object deletes itself: it must then have
  // been made with new, and the caller must not touch it afterwards.
  void Close() override;
  // Filled by sockets that must undo a connection state of their own.
  virtual void Reset() {}

  int32_t RawSend(const void* Buffer, int32_t Length);
  int32_t BufferedRecv(void* Buffer, int32_t Length);
  void SetFreeOnClose(bool Value) { FFreeOnClose = Value; }
  // Readies the object for another connection on Descriptor (a new IPv4
  // socket when it is below 1), forgetting everything of the old one.
  void Reinit(int Descriptor, int32_t BufferSize);

  // The bytes come back from the next receives before any new socket data,
  // behind bytes pushed back earlier and not yet read again (callers that
  // read pushed-back bytes push them back in stream order).
  void Unread(const void* Buffer, int32_t Length);
  // Length, 0 on time-out (the bytes read so far are kept for the next
  // call), or 0 or less on failure. Never reads past Length from the socket.
  // TimeoutMs 0 or less reads without waiting. UseBufferedRecv reads raw
  // bytes; otherwise the virtual Recv (decrypted bytes on a TLS socket).
  int32_t ReadExact(void* Buffer, int32_t Length, int32_t TimeoutMs, bool UseBufferedRecv);

  // Copies the first Size bytes received from the socket from now on.
  void StartCapture(int32_t Size);
  void StopCapture() { FCapturing = false; }
  void FreeCapture();
  const uint8_t* CaptureBuffer() const { return FCaptureBuffer.get(); }
  int32_t CaptureCount() const { return FCaptureCount; }
  int32_t CaptureCapacity() const { return FCaptureCapacity; }
  bool IsCapturing() const { return FCapturing; }

  // Bytes a timed-out ReadExact keeps for the next call.
  int32_t ReadBufferCount() const { return FReadBufferCount; }
  int32_t PushBackCount() const { return static_cast<int32_t>(FPushBack.size()); }

private:
  void FreeReadBuffer();

  std::unique_ptr<uint8_t[]> FReadBuffer;
  int32_t FReadBufferSize = 0;
  int32_t FReadBufferCapacity = 0;
  int32_t FReadBufferCount = 0;
  std::unique_ptr<uint8_t[]> FCaptureBuffer;
  int32_t FCaptureCount = 0;
  int32_t FCaptureCapacity = 0;
  bool FCapturing = false;
  std::vector<uint8_t> FPushBack;
  bool FFreeOnClose = false;
};

} // namespace corvalin
