// The local TCP socket of one bulk connection on tun1, behind a small
// interface so that the protocol runs in tests and the fuzz target on stub
// sockets. Addresses and ports are in network order. Nothing throws.
#pragma once

#include <cstdint>
#include <memory>

namespace corvalin
{

class TBulkSocket
{
public:
  virtual ~TBulkSocket() = default;
  virtual int32_t Descriptor() const = 0;
  virtual bool Bind(uint32_t Address, uint16_t Port) = 0;
  virtual bool Listen(int32_t Backlog) = 0;
  // A connection from the backlog, already set up; null when none (then
  // WouldBlock: the backlog is empty for now) or on an error.
  virtual std::unique_ptr<TBulkSocket> Accept(bool& WouldBlock) = 0;
  // 1 connected at once, 0 pending (wait for writability), -1 failed.
  virtual int32_t Connect(uint32_t Address, uint16_t Port) = 0;
  // The error a pending connect ended with, 0 for success.
  virtual int32_t PendingError() = 0;
  // Bytes received (> 0), 0 at end of file, -1 when it would block, -2 on an
  // error.
  virtual int64_t Receive(uint8_t* Buffer, uint32_t Length) = 0;
  // Bytes taken (0 when it would block), -1 on an error.
  virtual int64_t Send(const uint8_t* Buffer, uint32_t Length) = 0;
  // Non-blocking, keep-alive (10 s idle, 10 s interval, 3 probes), address
  // reuse, no delay.
  virtual void SetUp() = 0;
  // Closing then resets the connection (linger 0).
  virtual void AbortOnClose() = 0;
  virtual void Shutdown(bool Reading, bool Writing) = 0;
};

class TBulkSocketFactory
{
public:
  virtual ~TBulkSocketFactory() = default;
  // A fresh IPv4 TCP socket, set up; null when the system refuses one.
  virtual std::unique_ptr<TBulkSocket> Open() = 0;
  // Sockets of the operating system.
  static TBulkSocketFactory& System();
  // A socket of the operating system over a descriptor already open (taken
  // over, closed with the socket).
  static std::unique_ptr<TBulkSocket> Adopt(int32_t Descriptor);
};

} // namespace corvalin
