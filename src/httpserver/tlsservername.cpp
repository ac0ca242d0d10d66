/*
 * Finds the host name a TLS client asks for before the handshake is run, and leaves the socket's
 * stream as it was. PeekTLSServerName reads only as many bytes as ParseTLSServerName says it
 * needs: first the record header, then the whole record. The parser steps through the ClientHello
 * to its extensions, where the server name list is read. Whatever the outcome, the bytes read are
 * pushed back in order, so the handshake can start from the first one.
 */
#include "httpserver/tlsservername.h"

#include "foundation/easypolls.h"
#include "foundation/tcpsocket.h"

#include <algorithm>
#include <vector>

namespace corvalin
{

namespace
{

constexpr uint8_t ContentTypeHandshake = 22;
constexpr uint8_t HandshakeClientHello = 1;
constexpr uint16_t ExtensionServerName = 0;
constexpr uint8_t NameTypeHostName = 0;
constexpr size_t MaxHostName = 255;

// A cursor that never reads past its end.
class TByteReader
{
public:
  TByteReader(const uint8_t* Data, size_t Length) : FData(Data), FLength(Length) {}
  size_t Remaining() const { return FLength - FOffset; }
  // Reads a big-endian number: 0x01 0x02 gives 258. When too few bytes remain, neither the cursor
  // nor Value changes. Value has room for four bytes.
  bool Take(size_t Count, uint32_t& Value)
  {
    if (Count > Remaining())
      return false;
    Value = 0;
    for (size_t I = 0; I < Count; ++I)
      Value = (Value << 8) | FData[FOffset + I];
    FOffset += Count;
    return true;
  }
  bool Skip(size_t Count)
  {
    if (Count > Remaining())
      return false;
    FOffset += Count;
    return true;
  }
  const uint8_t* Here() const { return FData + FOffset; }

private:
  const uint8_t* FData;
  size_t FLength;
  size_t FOffset = 0;
};

bool IsUsableHostName(const uint8_t* Name, size_t Length)
{
  if (Length == 0 || Length > MaxHostName)
    return false;
  // Allows 0x21 to 0x7E only, which keeps spaces, control characters and non-ASCII bytes out of
  // the name.
  for (size_t I = 0; I < Length; ++I)
    if (Name[I] <= 0x20 || Name[I] >= 0x7F)
      return false;
  return true;
}

// An RFC 6066 ServerNameList: the first host_name entry, if any. False when
// the list passes its extension or an entry passes the list.
bool ParseServerNameList(const uint8_t* Data, size_t Length, std::string& ServerName)
{
  TByteReader Extension(Data, Length);
  uint32_t ListLength = 0;
  if (!Extension.Take(2, ListLength) || ListLength > Extension.Remaining())
    return false;
  // The second reader ends with the list, so an entry cannot reach into bytes behind it. For
  // "example.com" the list length is 14: one byte of type, two of length and 11 of name.
  TByteReader List(Extension.Here(), ListLength);
  while (List.Remaining() > 0)
  {
    uint32_t NameType = 0;
    uint32_t NameLength = 0;
    if (!List.Take(1, NameType) || !List.Take(2, NameLength) || NameLength > List.Remaining())
      return false;
    if (NameType == NameTypeHostName)
    {
      // An unusable name leaves ServerName empty but is no parse error, and later entries are not
      // tried.
      if (IsUsableHostName(List.Here(), NameLength))
        ServerName.assign(reinterpret_cast<const char*>(List.Here()), NameLength);
      return true;
    }
    List.Skip(NameLength);
  }
  return true;
}

} // namespace

bool ParseClientHelloExtensions(const uint8_t* Block, size_t Length, std::string& ServerName)
{
  ServerName.clear();
  TByteReader Reader(Block, Length);
  uint32_t Total = 0;
  if (!Reader.Take(2, Total) || Total > Reader.Remaining())
    return false;
  TByteReader Extensions(Reader.Here(), Total);
  // Type and length take 4 bytes, so the two reads below cannot fail. A rest of 1 to 3 bytes is
  // ignored.
  while (Extensions.Remaining() >= 4)
  {
    uint32_t Type = 0;
    uint32_t ExtensionLength = 0;
    Extensions.Take(2, Type);
    Extensions.Take(2, ExtensionLength);
    // An extension that passes the block ends the search, but a name found before it still counts.
    if (ExtensionLength > Extensions.Remaining())
      break;
    if (Type == ExtensionServerName)
    {
      std::string Name;
      if (!ParseServerNameList(Extensions.Here(), ExtensionLength, Name))
        return false;
      // The first server_name extension counts; a client sends only one.
      if (ServerName.empty())
        ServerName = std::move(Name);
    }
    Extensions.Skip(ExtensionLength);
  }
  return true;
}

// Returning Result as constructed means that no name can be had; more bytes are asked for only
// through tpNeedMore.
TTLSPeekResult ParseTLSServerName(const uint8_t* Data, size_t Length)
{
  TTLSPeekResult Result;
  // Data is not touched before this check, so PeekTLSServerName may call with length 0 and an
  // unfilled buffer.
  if (Length < TLSRecordHeaderSize)
  {
    Result.Status = tpNeedMore;
    Result.Needed = TLSRecordHeaderSize;
    return Result;
  }
  // DTLS uses 254.x; anything but a handshake record of version 3.x is no TLS.
  if (Data[0] != ContentTypeHandshake || Data[1] != 3 || Data[2] >= 0xFC)
    return Result;
  const size_t RecordLength = (size_t{Data[3]} << 8) | Data[4];
  // Refusing records larger than the peek buffer also keeps Needed within it, which the reads in
  // PeekTLSServerName rely on.
  if (RecordLength == 0 || TLSRecordHeaderSize + RecordLength > TLSPeekBufferSize)
    return Result;
  if (Length < TLSRecordHeaderSize + RecordLength)
  {
    Result.Status = tpNeedMore;
    Result.Needed = TLSRecordHeaderSize + RecordLength;
    return Result;
  }
  // Offsets from here on count from the start of the handshake message; the
  // whole ClientHello must lie inside this one record.
  TByteReader Record(Data + TLSRecordHeaderSize, RecordLength);
  uint32_t HandshakeType = 0;
  uint32_t HandshakeLength = 0;
  Record.Take(1, HandshakeType);
  // The minimum of 40 counts the 4 header bytes, so at least 36 bytes of body follow and the two
  // version reads below cannot fail.
  if (!Record.Take(3, HandshakeLength) || HandshakeType != HandshakeClientHello ||
      HandshakeLength > Record.Remaining() || HandshakeLength + 4 < 40)
    return Result;
  TByteReader Hello(Record.Here(), HandshakeLength);
  uint32_t Major = 0;
  uint32_t Minor = 0;
  Hello.Take(1, Major);
  Hello.Take(1, Minor);
  if (Major != 3 || Minor < 1 || Minor > 3)
    return Result;
  uint32_t SessionIDLength = 0;
  uint32_t CipherSuitesLength = 0;
  uint32_t CompressionLength = 0;
  // The order of the tests is the layout of the message: 32 random bytes, session ID, cipher
  // suites, compression methods. Each length must be taken before its Skip. A cipher suite has two
  // bytes, so an odd length is refused.
  if (!Hello.Skip(32) || !Hello.Take(1, SessionIDLength) || !Hello.Skip(SessionIDLength) ||
      !Hello.Take(2, CipherSuitesLength) || (CipherSuitesLength & 1) != 0 ||
      !Hello.Skip(CipherSuitesLength) || !Hello.Take(1, CompressionLength) || !Hello.Skip(CompressionLength))
    return Result;
  // No extensions at all: a valid hello without a name.
  if (Hello.Remaining() == 0)
    return Result;
  std::string Name;
  if (ParseClientHelloExtensions(Hello.Here(), Hello.Remaining(), Name) && !Name.empty())
  {
    Result.Status = tpName;
    Result.ServerName = std::move(Name);
  }
  return Result;
}

bool PeekTLSServerName(TTCPSocket& Socket, std::string& ServerName, const TClockSource& Clock,
                       int32_t TimeoutMs)
{
  ServerName.clear();
  uint8_t Buffer[TLSPeekBufferSize];
  size_t Count = 0;
  // One deadline covers the whole peek, so a client that sends single bytes cannot extend it.
  const int64_t Deadline = Clock.Milliseconds() + TimeoutMs;
  TTLSPeekResult Result = ParseTLSServerName(Buffer, 0);
  while (Result.Status == tpNeedMore)
  {
    while (Count < Result.Needed)
    {
      // Pushed-back bytes are there already: no wait for them.
      if (Socket.PushBackCount() == 0)
      {
        const int64_t Left = Deadline - Clock.Milliseconds();
        if (Left <= 0 || WaitForFd(Socket.Handle(), static_cast<int32_t>(Left), false) != WaitReady)
          break;
      }
      // Never asks for more than Needed, so bytes behind the record are not taken into Buffer.
      const int32_t Read = Socket.BufferedRecv(Buffer + Count, static_cast<int32_t>(Result.Needed - Count));
      if (Read < 0 || (Read == 0 && Socket.IsReadShut()))
        break;
      Count += static_cast<size_t>(Read);
    }
    // Timeout, error or end of stream: Result stays tpNeedMore, and the bytes read so far are
    // still pushed back below before false is returned.
    if (Count < Result.Needed)
      break;
    Result = ParseTLSServerName(Buffer, Count);
  }
  // What the socket still held pushed back goes behind the bytes read, so
  // the order of the stream is kept.
  std::vector<uint8_t> Held;
  while (Socket.PushBackCount() > 0)
  {
    const size_t Start = Held.size();
    Held.resize(Start + static_cast<size_t>(Socket.PushBackCount()));
    const int32_t Read = Socket.BufferedRecv(Held.data() + Start, Socket.PushBackCount());
    Held.resize(Start + static_cast<size_t>(std::max(Read, 0)));
    if (Read <= 0)
      break;
  }
  // With "AB" read and "CD" still held, this order gives back "ABCD"; without emptying the socket
  // first, "AB" would land behind "CD".
  Socket.Unread(Buffer, static_cast<int32_t>(Count));
  Socket.Unread(Held.data(), static_cast<int32_t>(Held.size()));
  if (Result.Status != tpName)
    return false;
  ServerName = std::move(Result.ServerName);
  return true;
}

} // namespace corvalin
