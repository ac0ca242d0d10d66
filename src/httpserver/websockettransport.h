// What a websocket endpoint reads from and writes to: the connection's
// socket (plain or TLS) after the 101 reply, or a fake in tests. Neither
// call waits on a non-blocking socket.
#pragma once

#include <cstdint>

namespace corvalin
{

class TTCPSocket;
class TSBBSSLSocket;

class TWebSocketTransport
{
public:
  virtual ~TWebSocketTransport() = default;
  // Bytes taken (0 when the transport takes nothing now); negative when the
  // connection failed.
  virtual int32_t Send(const void* Buffer, int32_t Length) = 0;
  // Bytes read; 0 when nothing is there yet or the end of input was just
  // seen (the next call then fails); negative when the connection ended or
  // failed.
  virtual int32_t Recv(void* Buffer, int32_t Length) = 0;
  // The connection is reset when it is closed (a peer that takes nothing is
  // not waited for).
  virtual void ResetOnClose() {}
  // What the websocket thread waits on; -1 when there is none.
  virtual int Descriptor() const { return -1; }
  // Bytes the transport took but could not pass on yet (TLS records the
  // kernel had no room for): Send with Length 0 passes them on, and the
  // writer must wait for room as for its own pending output.
  virtual bool HoldsUnsent() const { return false; }
  // The connection failed although the last call did not say so (a TLS
  // session that broke while reading).
  virtual bool Failed() const { return false; }
  // The errno of the failure, 0 when there is none to tell.
  virtual int32_t ErrorCode() const { return 0; }
};

// Over the connection's socket, not owned: the websocket thread frees it
// after the endpoint. Bytes pushed back into it and decrypted TLS bytes
// come first. On TLS, records the kernel does not take at once wait in the
// socket (one send's worth) rather than ending the session.
class TSocketWebSocketTransport : public TWebSocketTransport
{
public:
  explicit TSocketWebSocketTransport(TTCPSocket& Socket);
  int32_t Send(const void* Buffer, int32_t Length) override;
  int32_t Recv(void* Buffer, int32_t Length) override;
  void ResetOnClose() override;
  int Descriptor() const override;
  bool HoldsUnsent() const override;
  bool Failed() const override;
  int32_t ErrorCode() const override;

private:
  TTCPSocket& FSocket;
  TSBBSSLSocket* FTLS;
};

} // namespace corvalin
