// The socket of every channel (and of every HTTPS connection of the web
// server). Two phases:
//
//   engine mode  the TLS engine runs the handshake and carries the line chat
//                in the session's own records (Send, Recv).
//   data mode    after SetTunnelMode the socket frames the stream itself:
//                QueuePacket collects tunnel packets, TakeSendData turns them
//                into one record (or, unencrypted, hands them out as they
//                are), ReadUnit hands out the next complete record's
//                plaintext (or run of whole packets). Records are decrypted in
//                place and read exactly to their end.
//
// A corrupt record header, a record that does not verify and a queue
// overflow set the error flag (HasError): the channel is finished. Only the
// routing core thread uses a socket in data mode; no locks are taken here.
#pragma once

#include "foundation/sbbsslsocket.h"
#include "tunnels/tunnelrecordmode.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace corvalin
{

class TCorvalinRecordHooks;
class TElMemoryCertStorage;
class TElSessionPool;

class TSBBSSLVPNSocket : public TSBBSSLSocket
{
public:
  // The server socket of hub channels and HTTPS connections (TLS 1.1 and 1.2,
  // the full suite list); nullptr (logged) when it cannot be made.
  static std::unique_ptr<TSBBSSLVPNSocket> CreateServerSocket(int Descriptor,
                                                              TElMemoryCertStorage* CertStorage,
                                                              TElSessionPool* SessionPool,
                                                              bool ClientAuthentication);
  // The client socket of node channels (TLS 1.1, ECDHE-RSA AES-256-CBC SHA
  // only). Descriptor 0 opens a new IPv4 socket.
  static std::unique_ptr<TSBBSSLVPNSocket> CreateClientSocket(int Descriptor,
                                                              TElMemoryCertStorage* CertStorage,
                                                              TSSLValidationCallback ValidationCallback,
                                                              std::string_view ServerName,
                                                              TElMemoryCertStorage* ClientCertStorage);

  ~TSBBSSLVPNSocket() override;

  // Leaves data mode: the areas are detached and the mode is 0.
  void ConfigureTLS(uint8_t Versions, bool SingleSuite) override;

  // Enters data mode. Mode 0 is refused (logged); nothing changes then.
  void SetTunnelMode(TTunnelRecordMode Mode);
  TTunnelRecordMode Mode() const { return FMode; }
  bool Encrypted() const { return FEncrypted; }

  // Appends one encoded tunnel packet (Size bytes at Packet; a packet
  // buffer's bytes are taken without an intermediate copy). With Tag above 0
  // the packet's own length must equal Size, else it is dropped with a log
  // line. More than fits one record (the record size, less the protection's
  // room when encrypted) sets the error flag and drops it.
  // False when the packet was dropped.
  bool QueuePacket(const uint8_t* Packet, int32_t Size, int32_t Tag);
  // Less room left than the largest tunnel packet takes (32814 bytes), or,
  // where a whole record holds less than that (16 KB records), less than
  // half a record's: measured against the largest packet alone, such a
  // record would count as full even empty, and every packet would be sealed
  // into a record of its own.
  bool SendBufferFull() const { return GetSendBufferFree() < FullBelow(); }
  // Negative while more than the send capacity is queued.
  int32_t GetSendBufferFree() const { return FMaxRecordPayload - FQueued; }
  int32_t GetReceiveBufferSize() const { return FRecordBufferSize + 256; }
  int32_t Queued() const { return FQueued; }
  // The bytes to write for everything queued (one record; the packets
  // themselves when unencrypted) at Data, and their count; 0 when nothing is
  // queued or the record could not be made (error flag set).
  int32_t TakeSendData(const uint8_t*& Data);
  // The same unit written straight to Destination, which has Room bytes:
  // the record is sealed there, so gathered output costs no copy of its own.
  // -1 and nothing taken when Room is below SendDataRoom().
  int32_t TakeSendDataInto(uint8_t* Destination, int32_t Room);
  // What TakeSendDataInto may write for one unit.
  int32_t SendDataRoom() const { return FRecordBufferSize + COutputSlack; }
  // Fills the receive area and hands out the next complete unit: a record's
  // plaintext, or a run of whole packets when unencrypted. False when there
  // is nothing complete yet or the stream is finished (HasError). The data
  // stays valid until the next call.
  bool ReadUnit(const uint8_t*& Data, int32_t& Length);
  // The wire length of the unit ReadUnit handed out last (record header
  // included).
  int32_t LastRecordLength() const { return FLastRecordLength; }
  // Bytes of the stream wait in the socket's own buffers (the rest of a
  // read that brought more than one unit, or bytes given back): the kernel
  // will not report them readable, so the reader must come back for them.
  bool HasBufferedInput() const { return FLeftover > 0 || PushBackCount() > 0; }
  // The kernel reported the socket readable (level-triggered). A reader that
  // says so at every ready event lets the socket skip the read that would
  // only hear "try again": once a read of the kernel brought fewer bytes than
  // asked, its queue was empty, and ReadUnit asks it again only after the
  // next InputReady. Bytes given back are read as before. A reader that never
  // calls this reads the kernel on every ReadUnit.
  void InputReady()
  {
    FReadOnReady = true;
    FKernelDrained = false;
  }

  // Ready for a resumed reconnect on a new socket: engine mode, areas freed.
  void Reset() override;
  // The TLS socket's Reinit, then engine mode without areas: the framing
  // state of the old connection must not carry over to the new one.
  void Reinit(int Descriptor, int32_t BufferSize);

protected:
  TSBBSSLVPNSocket(int Descriptor, int32_t BufferSize);

  void SetRecordHooks(TCorvalinRecordHooks* Hooks) { FHooks = Hooks; }

private:
  // What the largest tunnel packet (32768 data bytes and its header) takes
  // in the send queue.
  static constexpr int32_t CLargestPacketRoom = 32814;

  int32_t FullBelow() const
  {
    return FMaxRecordPayload > CLargestPacketRoom ? CLargestPacketRoom : FMaxRecordPayload / 2;
  }

  // Room behind the output area beyond a record: the record's IV, MAC and
  // padding.
  static constexpr int32_t COutputSlack = 288;

  // An owned block with one position inside it that lies Offset bytes past a
  // 16-byte boundary.
  struct TArea
  {
    std::unique_ptr<uint8_t[]> Block;
    uint8_t* Start = nullptr;
    // Room: writable bytes kept in front of Start.
    void Allocate(int32_t Size, uint32_t Offset, int32_t Room = 0);
    void Free();
  };

  void DetachAreas();
  int32_t QueueLimit() const;
  // Seals the queue into one record at Record and empties it; the record's
  // length, 0 (error flag set) when it could not be made.
  int32_t SealQueue(uint8_t* Record);
  bool FillReceiveBuffer();
  // Length of the first unit (record header included), -1 while unknown; a
  // header that cannot be a record of this mode sets the error flag.
  int32_t ComputeUnitLength();
  int32_t ParseRecordHeader() const;
  int32_t GetPacketRunLength() const;
  int32_t ReadMore(int32_t Count);
  void ConsumeUnit();
  void FramingError(std::string_view Why);

  TCorvalinRecordHooks* FHooks = nullptr;
  TArea FReceive;
  TArea FQueue;
  TArea FOutput;
  int32_t FBuffered = 0;
  int32_t FUnitLength = -1;
  int32_t FLastRecordLength = 0;
  int32_t FLeftover = 0;
  int32_t FQueued = 0;
  TTunnelRecordMode FMode = rmDisabled;
  bool FEncrypted = false;
  bool FUnitComplete = false;
  bool FReadOnReady = false;
  bool FKernelDrained = false;
};

// The certificate chain of the hub's channel sockets (filled by the VPN
// certificate settings); lives as long as the process.
TElMemoryCertStorage& TunnelCertStorage();

// The concrete sockets: the server side of hub channels and HTTPS, the client
// side of node channels. Send, Recv and Close serve the engine mode (the
// base's), except that a node's channel closes without a close alert.
class TSBBSSLVPNSoftServerSocket : public TSBBSSLVPNSocket
{
public:
  TSBBSSLVPNSoftServerSocket(int Descriptor, TElMemoryCertStorage* CertStorage, TElSessionPool* SessionPool,
                             bool ClientAuthentication);

  void Reset() override;
};

class TSBBSSLVPNSoftClientSocket : public TSBBSSLVPNSocket
{
public:
  TSBBSSLVPNSoftClientSocket(int Descriptor, TElMemoryCertStorage* CertStorage,
                             TSSLValidationCallback ValidationCallback, std::string_view ServerName,
                             TElMemoryCertStorage* ClientCertStorage);

  void Close() override;
  void Reset() override;
};

} // namespace corvalin
