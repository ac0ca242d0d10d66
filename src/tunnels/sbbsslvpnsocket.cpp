/*
 * Carries a channel's packets over one TCP connection after the TLS handshake, as large encrypted
 * records or as bare packets in the clear. SetTunnelMode must come first: it allocates the areas,
 * and until then queueing is refused while sending and reading yield nothing. Outgoing packets
 * pile up in FQueue until TakeSendData or TakeSendDataInto turns them into one record. Incoming
 * bytes gather in FReceive, where ReadUnit finds a whole unit, decrypts it in place and leaves the
 * surplus for its next call. Framing faults set FError, which stops further reading; ConfigureTLS,
 * Reinit and Reset lead back to the handshake state.
 */
#include "tunnels/sbbsslvpnsocket.h"

#include "foundation/log.h"
#include "foundation/memorycertstorage.h"
#include "foundation/sbbsslclientsocket.h"
#include "foundation/tlsversions.h"
#include "tunnels/corvalinsoftengines.h"
#include "tunnels/tunnelpacketlength.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace corvalin
{

namespace
{

constexpr int32_t CSocketBufferSize = 65536;
constexpr uint8_t CServerVersions = TLSVersionTLS11 | TLSVersionTLS12;
// TRecordProtection carries TLS 1.1 sessions alone, so a node offers just that version; the server
// also accepts 1.2.
constexpr uint8_t CClientVersions = TLSVersionTLS11;

// Room behind each area beyond a record: the receive area takes a record and
// the bytes of the next one's start, the queue takes MAC and padding (the
// output's is COutputSlack).
constexpr int32_t CReceiveSlack = 283;
constexpr int32_t CQueueSlack = 8224;
// The record header ends on a 16-byte boundary, so the cipher works on
// aligned blocks.
constexpr uint32_t CHeaderOffset = 11;
// What a record adds at most to its plaintext: header, IV, MAC and padding of
// a TLS 1.1 block-cipher suite (5 + 16 + 20 + 16), rounded up.
constexpr int32_t CRecordOverheadRoom = 64;

} // namespace

TElMemoryCertStorage& TunnelCertStorage()
{
  // Constructed on the first call, once even if several threads arrive together; callers share
  // this one instance.
  static TElMemoryCertStorage Storage;
  return Storage;
}

// Makes Start leave the remainder Offset modulo 16, with Room bytes in front of it and Size
// behind. With Offset 11 and an address of remainder 4, Start moves on by (11 + 16 - 4) % 16 = 7
// bytes to remainder 11, and the payload after the 5-byte header falls on a multiple of 16. The
// shift is at most 15, which the 16 spare bytes cover.
void TSBBSSLVPNSocket::TArea::Allocate(int32_t Size, uint32_t Offset, int32_t Room)
{
  Block.reset(new uint8_t[static_cast<size_t>(Size) + static_cast<size_t>(Room) + 16]);
  auto Address = reinterpret_cast<uintptr_t>(Block.get()) + static_cast<uintptr_t>(Room);
  Start = Block.get() + Room + ((Offset + 16 - Address % 16) % 16);
}

void TSBBSSLVPNSocket::TArea::Free()
{
  Block.reset();
  Start = nullptr;
}

// A standard exception from the constructor ends here as a log line and nullptr, so callers must
// test the result.
std::unique_ptr<TSBBSSLVPNSocket> TSBBSSLVPNSocket::CreateServerSocket(int Descriptor,
                                                                       TElMemoryCertStorage* CertStorage,
                                                                       TElSessionPool* SessionPool,
                                                                       bool ClientAuthentication)
{
  try
  {
    return std::make_unique<TSBBSSLVPNSoftServerSocket>(Descriptor, CertStorage, SessionPool,
                                                        ClientAuthentication);
  }
  catch (const std::exception& E)
  {
    Log(lsCritical, std::string("Internal error creating SSL server socket: ") + E.what());
    return nullptr;
  }
}

std::unique_ptr<TSBBSSLVPNSocket>
TSBBSSLVPNSocket::CreateClientSocket(int Descriptor, TElMemoryCertStorage* CertStorage,
                                     TSSLValidationCallback ValidationCallback, std::string_view ServerName,
                                     TElMemoryCertStorage* ClientCertStorage)
{
  try
  {
    return std::make_unique<TSBBSSLVPNSoftClientSocket>(
        Descriptor, CertStorage, std::move(ValidationCallback), ServerName, ClientCertStorage);
  }
  catch (const std::exception& E)
  {
    Log(lsCritical, std::string("Internal error creating SSL client socket: ") + E.what());
    return nullptr;
  }
}

TSBBSSLVPNSocket::TSBBSSLVPNSocket(int Descriptor, int32_t BufferSize) : TSBBSSLSocket(Descriptor, BufferSize)
{
}

TSBBSSLVPNSocket::~TSBBSSLVPNSocket() = default;

void TSBBSSLVPNSocket::ConfigureTLS(uint8_t Versions, bool SingleSuite)
{
  TSBBSSLSocket::ConfigureTLS(Versions, SingleSuite);
  DetachAreas();
}

// Back to the state before data mode. With FMode at rmDisabled the queue, send and read methods
// return before touching the freed areas. FError is not cleared here.
void TSBBSSLVPNSocket::DetachAreas()
{
  FReceive.Free();
  FQueue.Free();
  FOutput.Free();
  FBuffered = 0;
  FUnitLength = -1;
  FLeftover = 0;
  FQueued = 0;
  FMode = rmDisabled;
  FEncrypted = false;
  FUnitComplete = false;
  FReadOnReady = false;
  FKernelDrained = false;
}

void TSBBSSLVPNSocket::Reinit(int Descriptor, int32_t BufferSize)
{
  TSBBSSLSocket::Reinit(Descriptor, BufferSize);
  DetachAreas();
}

void TSBBSSLVPNSocket::Reset()
{
  Reinit(0, CSocketBufferSize);
}

// Switches the channel to data mode, discarding whatever the areas held. FMode is set last, so an
// allocation that throws on the first call leaves the channel outside data mode.
void TSBBSSLVPNSocket::SetTunnelMode(TTunnelRecordMode Mode)
{
  if (Mode == rmDisabled)
  {
    LogInternalErrorFmt("912E232D823F12A2", "Tunnel mode can not be disabled");
    return;
  }
  // From here on the session's own records are no longer read.
  FreeDecryptedBuffer();
  // Needed before the allocations below, which take their sizes from it.
  FRecordBufferSize = TunnelRecordSize(Mode);
  FMaxRecordPayload = TunnelSendCapacity(Mode);
  bool Encrypted = Mode != rmUnencrypted;
  uint32_t HeaderOffset = Encrypted ? CHeaderOffset : 0;
  FReceive.Allocate(FRecordBufferSize + CReceiveSlack, HeaderOffset);
  FOutput.Allocate(FRecordBufferSize + COutputSlack, CHeaderOffset);
  // Room in front of the queue for the record's leading block, so the
  // cipher reads block and packets in one sweep.
  FQueue.Allocate(FRecordBufferSize + CQueueSlack, 0, TCorvalinRecordHooks::QueueRoomBefore);
  FBuffered = 0;
  FLeftover = 0;
  FUnitLength = -1;
  FUnitComplete = false;
  FKernelDrained = false;
  FQueued = 0;
  FMode = Mode;
  FEncrypted = Encrypted;
}

// Logs the first fault alone, so that a broken stream does not fill the log, but marks the channel
// failed each time.
void TSBBSSLVPNSocket::FramingError(std::string_view Why)
{
  if (!FError)
  {
    std::string Line = FLogPrefix;
    Line += "Channel stream refused: ";
    Line += Why;
    Log(lsError, Line);
  }
  FError = true;
}

bool TSBBSSLVPNSocket::QueuePacket(const uint8_t* Packet, int32_t Size, int32_t Tag)
{
  if (FMode == rmDisabled)
  {
    FramingError("a packet was queued before data mode");
    return false;
  }
  // A positive Tag asks for a check that the packet's own length field agrees with Size. A
  // mismatch drops this packet without failing the channel, because in the queue it would shift
  // every packet boundary after it.
  if (Tag > 0)
  {
    int32_t Own = Size >= TunnelPacketMinimum ? TunnelPacketLength(Packet) : -1;
    if (Own != Size)
    {
      // The first two bytes are read low byte first: DC 05 gives 1500. The value serves the log
      // line only, -1 when the packet is too short to have it.
      int32_t PayloadLength = Size >= 2 ? (Packet[0] | (Packet[1] << 8)) : -1;
      LogInternalErrorFmt("AB2332EF823231EC", Tag, " ", PayloadLength, " ", Size);
      return false;
    }
  }
  // Size is tested for being negative first, since it becomes an unsigned count in the copy below.
  if (Size < 0 || FQueued + Size > QueueLimit())
  {
    FramingError("send queue overflow");
    return false;
  }
  std::memcpy(FQueue.Start + FQueued, Packet, static_cast<size_t>(Size));
  FQueued += Size;
  return true;
}

int32_t TSBBSSLVPNSocket::QueueLimit() const
{
  // A record made of more would be longer than the receiver accepts.
  return FEncrypted ? FRecordBufferSize - CRecordOverheadRoom : FRecordBufferSize;
}

// Data points into the socket's own areas: the bytes must be sent or copied before more is queued
// or sealed, because in the clear the next QueuePacket writes over them.
int32_t TSBBSSLVPNSocket::TakeSendData(const uint8_t*& Data)
{
  Data = FEncrypted ? FOutput.Start : FQueue.Start;
  if (FQueued <= 0 || FMode == rmDisabled)
    return 0;
  if (!FEncrypted)
  {
    const int32_t Result = FQueued;
    FQueued = 0;
    return Result;
  }
  return SealQueue(FOutput.Start);
}

// As TakeSendData, but straight into the caller's buffer. 0 means nothing to send; -1 means Room
// is too small, and the queue is kept for another try.
int32_t TSBBSSLVPNSocket::TakeSendDataInto(uint8_t* Destination, int32_t Room)
{
  if (FQueued <= 0 || FMode == rmDisabled)
    return 0;
  if (Room < SendDataRoom())
    return -1;
  if (FEncrypted)
    return SealQueue(Destination);
  std::memcpy(Destination, FQueue.Start, static_cast<size_t>(FQueued));
  const int32_t Result = FQueued;
  FQueued = 0;
  return Result;
}

int32_t TSBBSSLVPNSocket::SealQueue(uint8_t* Record)
{
  int32_t Result = 0;
  if (!FHooks || !FHooks->EncryptQueueToBuffer(FQueue.Start, FQueued, Record, Result))
  {
    FramingError("the record could not be encrypted");
    Result = 0;
  }
  // Emptied on failure too: those packets are lost, and FError already marks the channel.
  FQueued = 0;
  return Result;
}

// Full record length with header, or -1 for an unknown type, a wrong version or a length beyond
// the receive area. 23 3 2 5 220 gives 5 * 256 + 220 + 5 = 1505.
int32_t TSBBSSLVPNSocket::ParseRecordHeader() const
{
  const uint8_t* H = FReceive.Start;
  int32_t Length = -1;
  if (H[0] == RecordTypeApplicationData)
  {
    if (H[1] != 3 || H[2] < 1 || H[2] > 2)
      return -1;
    Length = ((H[3] << 8) | H[4]) + RecordHeaderSize;
  }
  else if (H[0] == RecordTypeLarge)
  {
    // The large form has no minor version: that byte holds the top of the 24-bit length, so 223 3
    // 1 0 0 announces 65536 payload bytes.
    if (H[1] != 3)
      return -1;
    Length = ((H[2] << 16) | (H[3] << 8) | H[4]) + RecordHeaderSize;
  }
  return Length > FRecordBufferSize ? -1 : Length;
}

// Length of the whole packets at the front of the area, or of the first one if it is still
// incomplete. With packets of 100, 200 and 300 bytes and 450 buffered, the run is 300 and 150
// bytes wait. The caller makes sure that the first header is there.
int32_t TSBBSSLVPNSocket::GetPacketRunLength() const
{
  const uint8_t* Area = FReceive.Start;
  int32_t Run = TunnelPacketLength(Area);
  if (FBuffered < Run)
    return Run;
  // A packet's length is known only once its four header bytes are there.
  while (Run + TunnelPacketMinimum <= FBuffered)
  {
    int32_t Next = TunnelPacketLength(Area + Run);
    if (Run + Next > FBuffered)
      break;
    Run += Next;
  }
  return Run;
}

// -1 means either that the header is not complete yet or that the stream is corrupt; FError tells
// the two apart.
int32_t TSBBSSLVPNSocket::ComputeUnitLength()
{
  if (FEncrypted)
  {
    if (FBuffered < RecordHeaderSize)
      return -1;
    int32_t Length = ParseRecordHeader();
    if (Length < 0)
      FramingError("corrupt record header");
    return Length;
  }
  if (FBuffered < TunnelPacketMinimum)
    return -1;
  // The sender never queues more than a record's worth; a longer packet
  // would never fit the receive area.
  if (TunnelPacketLength(FReceive.Start) > FRecordBufferSize)
  {
    // Checked for the front packet alone: an overlong one further back does not fit the run, so it
    // reaches the front later and is caught then.
    FramingError("packet longer than a record");
    return -1;
  }
  return GetPacketRunLength();
}

int32_t TSBBSSLVPNSocket::ReadMore(int32_t Count)
{
  if (Count <= 0)
    return 0;
  // While pushed-back bytes remain, a short read says nothing about the kernel's queue, so such a
  // read neither heeds nor sets FKernelDrained.
  const bool FromKernel = PushBackCount() == 0;
  if (FromKernel && FKernelDrained)
    return 0;
  int32_t N = BufferedRecv(FReceive.Start + FBuffered, Count);
  if (N > 0)
    FBuffered += N;
  // A short read (or "try again") means the kernel's queue is empty; the
  // end of the stream is not, so the next read still reports it.
  if (FReadOnReady && FromKernel && N >= 0 && N < Count && !IsReadShut())
    FKernelDrained = true;
  return N;
}

// Does at most one read per call. True means that the stream moved on, not that a unit is whole;
// FUnitComplete says that. A unit already whole among the leftover bytes needs no read.
bool TSBBSSLVPNSocket::FillReceiveBuffer()
{
  if (FMode == rmDisabled || FError)
    return false;
  int32_t Capacity = GetReceiveBufferSize();
  if (FBuffered == 0)
  {
    if (ReadMore(Capacity) <= 0)
    {
      FBuffered = 0;
      FUnitLength = -1;
      return false;
    }
    FUnitLength = ComputeUnitLength();
  }
  else
  {
    if (FLeftover > 0)
    {
      // The last unit's bytes are dropped here rather than in ConsumeUnit, since the caller was
      // still using them. With 1500 buffered and a unit of 1000, the last 500 move to the front.
      // The ranges may overlap, hence memmove.
      std::memmove(FReceive.Start, FReceive.Start + FBuffered - FLeftover, static_cast<size_t>(FLeftover));
      FBuffered = FLeftover;
      FLeftover = 0;
      FUnitLength = ComputeUnitLength();
    }
    if (FError)
      return false;
    if (FUnitLength < 0)
    {
      // The length is still unknown, so this reads as much as fits and may take in the start of
      // later units.
      if (ReadMore(Capacity - FBuffered) <= 0)
        return false;
      FUnitLength = ComputeUnitLength();
    }
    else if (FBuffered < FUnitLength)
    {
      // Exactly to the end of the unit: the next record stays in the socket.
      if (ReadMore(FUnitLength - FBuffered) <= 0)
        return false;
      if (!FEncrypted)
        FUnitLength = ComputeUnitLength();
    }
  }
  if (FError)
    return false;
  FUnitComplete = FUnitLength >= 0 && FBuffered >= FUnitLength;
  return true;
}

// Moves no bytes: FBuffered still counts the consumed unit while anything follows it, and the next
// FillReceiveBuffer closes the gap.
void TSBBSSLVPNSocket::ConsumeUnit()
{
  FUnitComplete = false;
  FLeftover = FBuffered - FUnitLength;
  if (FLeftover == 0)
  {
    FBuffered = 0;
    FUnitLength = 0;
  }
}

// Gives one decrypted record, or a run of whole packets in the clear. Data points into the receive
// area and holds until the next call, which may move or overwrite it. False means either not yet
// or failed, so the caller has to look at the error state too.
bool TSBBSSLVPNSocket::ReadUnit(const uint8_t*& Data, int32_t& Length)
{
  Data = nullptr;
  Length = 0;
  if (!FillReceiveBuffer() || !FUnitComplete)
    return false;
  if (!FEncrypted)
  {
    Data = FReceive.Start;
    Length = FUnitLength;
  }
  else
  {
    uint8_t* Plaintext = nullptr;
    int32_t PlaintextLength = 0;
    if (FHooks)
      FHooks->DecryptInPlace(FReceive.Start + RecordHeaderSize, FUnitLength - RecordHeaderSize, Plaintext,
                             PlaintextLength);
    // Every record we send holds at least one packet: an empty one is a
    // record that did not verify, never an empty success.
    if (!FHooks || PlaintextLength <= 0)
    {
      FError = true;
      FBuffered = 0;
      FUnitLength = -1;
      FLeftover = 0;
      FUnitComplete = false;
      return false;
    }
    Data = Plaintext;
    Length = PlaintextLength;
  }
  // Must precede ConsumeUnit, which zeroes FUnitLength when nothing is left over.
  FLastRecordLength = FUnitLength;
  ConsumeUnit();
  return true;
}

TSBBSSLVPNSoftServerSocket::TSBBSSLVPNSoftServerSocket(int Descriptor, TElMemoryCertStorage* CertStorage,
                                                       TElSessionPool* SessionPool, bool ClientAuthentication)
    : TSBBSSLVPNSocket(Descriptor, CSocketBufferSize)
{
  auto Engine = std::make_unique<TCorvalinSoftElSecureServer>(this);
  Engine->SetClientAuthentication(ClientAuthentication);
  Engine->SetCertStorage(CertStorage);
  Engine->SetSessionPool(SessionPool);
  // The hooks are the engine object itself, so the pointer is taken before the move below empties
  // Engine.
  SetRecordHooks(Engine.get());
  SetEngine(std::move(Engine));
  ConfigureTLS(CServerVersions, false);
}

// The base Reset drops the data-mode state and the descriptor; the server's versions are then set
// again for the next handshake.
void TSBBSSLVPNSoftServerSocket::Reset()
{
  TSBBSSLVPNSocket::Reset();
  ConfigureTLS(CServerVersions, false);
}

TSBBSSLVPNSoftClientSocket::TSBBSSLVPNSoftClientSocket(int Descriptor, TElMemoryCertStorage* CertStorage,
                                                       TSSLValidationCallback ValidationCallback,
                                                       std::string_view ServerName,
                                                       TElMemoryCertStorage* ClientCertStorage)
    : TSBBSSLVPNSocket(Descriptor, CSocketBufferSize)
{
  SetValidationCallback(std::move(ValidationCallback));
  auto Engine = std::make_unique<TCorvalinSoftElSecureClient>(this);
  PrepareClientEngine(*Engine, CertStorage, ServerName, ClientCertStorage);
  SetRecordHooks(Engine.get());
  SetEngine(std::move(Engine));
  ConfigureTLS(CClientVersions, true);
}

// A node's channel ends without a close alert: the hub has dropped it by then
// or the connection is gone.
void TSBBSSLVPNSoftClientSocket::Close()
{
  TTCPSocket::Close();
}

// Same order as in the constructor's end: TLS 1.1 with a single suite is set again once the base
// is reset.
void TSBBSSLVPNSoftClientSocket::Reset()
{
  TSBBSSLVPNSocket::Reset();
  ConfigureTLS(CClientVersions, true);
}

} // namespace corvalin
