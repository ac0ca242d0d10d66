// A thin object over one TCP socket descriptor. It never raises: operations
// answer false, -1 or 0 and keep the errno as the last error. Interrupted
// calls are retried, a would-block answer reads as 0 bytes, and every send
// carries MSG_NOSIGNAL so a closed peer cannot raise SIGPIPE. One thread at a
// time uses an object.
#pragma once

#include "foundation/ipaddress.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace corvalin
{

class TBasicTCPSocket
{
public:
  // Takes Descriptor, or opens a new IPv4 TCP socket when it is below 1
  // (descriptor 0 never counts as a socket).
  explicit TBasicTCPSocket(int Descriptor = 0);
  // Shuts both directions (unless linger-zero) and closes.
  virtual ~TBasicTCPSocket();
  TBasicTCPSocket(const TBasicTCPSocket&) = delete;
  TBasicTCPSocket& operator=(const TBasicTCPSocket&) = delete;

  // A last error is recorded while a descriptor is held.
  virtual bool HasError() const;
  virtual bool IsValid() const;
  virtual bool CanRead() const;
  virtual bool CanWrite() const;
  // The count sent (possibly short; the caller loops), 0 when the socket
  // would block, -1 on failure (ENOTCONN when it cannot write).
  virtual int32_t Send(const void* Buffer, int32_t Length);
  // The count received; 0 at end of stream (CanRead turns false) or when the
  // socket would block; -1 on failure (ENOTCONN when it cannot read).
  virtual int32_t Recv(void* Buffer, int32_t Length);
  virtual void Close();
  // Addresses and ports in network order. A connect still in progress
  // (non-blocking socket) counts as success and sets the pending flag.
  virtual bool ConnectIPv4(uint32_t Address, uint16_t Port);
  virtual bool ConnectIPv6(const TIPv4orV6Address& Address, uint16_t Port);
  virtual bool ConnectIPv4WithTimeout(uint32_t Address, uint16_t Port, int32_t TimeoutMs);
  virtual bool ConnectIPv6WithTimeout(const TIPv4orV6Address& Address, uint16_t Port, int32_t TimeoutMs);
  virtual bool BindIPv4(uint32_t Address, uint16_t Port);
  virtual bool BindIPv6(const TIPv4orV6Address& Address, uint16_t Port);
  // The accepted connection, or nullptr. A failed accept records nothing, so
  // a listener stays usable after EAGAIN or an aborted connection.
  virtual std::unique_ptr<TBasicTCPSocket> Accept();

  void EnsureSocket();
  void CloseSocket();
  // SO_ERROR, or -1 when the query fails. 0 also clears the last error and
  // the pending connect.
  int32_t GetSocketError();
  bool Listen(int32_t Backlog);

  // One Send of the whole text (no loop).
  int32_t SendString(std::string_view Text);
  // 0 unless the socket turns writable (readable) within TimeoutMs.
  int32_t SendWithTimeout(const void* Buffer, int32_t Length, int32_t TimeoutMs);
  int32_t RecvWithTimeout(void* Buffer, int32_t Length, int32_t TimeoutMs);
  // 1 read, 2 write, 3 both; each direction is shut once.
  void Shutdown(int32_t Mode);

  bool SetNoDelay(bool On);
  // Idle 10 s, then 3 probes 10 s apart.
  bool SetKeepAlive();
  bool SetReuseAddr();
  // Closing then resets the connection; the flag is set even when the
  // option call fails.
  bool SetLingerZero();
  bool SetSynCount(int32_t Count);
  bool SetCongestionControl(std::string_view Name);
  bool SetSendTimeout(int32_t Ms);
  bool SetRecvTimeout(int32_t Ms);
  // Above the system's maximum; needs CAP_NET_ADMIN.
  bool SetSendBufferForce(int32_t Size);
  bool BindToDevice(std::string_view InterfaceName);
  void SetBlocking();
  void SetNonBlocking();

  int Handle() const { return FSocket; }
  int32_t LastError() const { return FLastError; }
  int32_t Flags() const { return FFlags; }
  bool IsBlocking() const { return FBlocking; }
  bool IsLingerZero() const { return FLingerZero; }
  bool IsReadShut() const { return FReadShut; }
  bool IsWriteShut() const { return FWriteShut; }
  bool IsConnectPending() const { return FConnectPending; }

protected:
  // Sets up the state of a fresh connection around Descriptor.
  void TakeDescriptor(int Descriptor);
  bool CheckConnectError(int Error);
  bool ConnectTo(const void* Address, uint32_t Length);
  bool BindTo(const void* Address, uint32_t Length);
  bool ConnectWithTimeout(const void* Address, uint32_t Length, int32_t TimeoutMs);
  bool SetOption(int Level, int Option, const void* Value, uint32_t Length);
  bool SetIntOption(int Level, int Option, int Value);
  void SetBlockingMode(bool Blocking);

  int32_t FFlags = 0;
  int FSocket = 0;
  int32_t FLastError = 0;
  bool FLingerZero = false;
  bool FBlocking = true;
  bool FReadShut = false;
  bool FWriteShut = false;
  bool FConnectPending = false;
};

} // namespace corvalin
