// The SFTP protocol's packets (version 3, as OpenSSH and most clients speak
// it): framing of the channel's byte stream into packets, decoding of the
// client's requests and encoding of the server's replies. Every byte comes
// from the client: a packet is read only inside its length, a length above
// MaxSFTPPacket ends the stream, and a request that does not fit its layout
// decodes as a bad message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

inline constexpr uint32_t SFTPProtocolVersion = 3;
// The largest packet taken from a client: a write of 256 KiB with its
// header; clients send at most 32 KiB (OpenSSH) to 256 KiB (its -B limit).
inline constexpr uint32_t MaxSFTPPacket = 262144 + 1024;
// Texts (paths, names, handles) above this length are refused.
inline constexpr uint32_t MaxSFTPText = 4096;

enum TSFTPPacketType : uint8_t
{
  fxpInit = 1,
  fxpVersion = 2,
  fxpOpen = 3,
  fxpClose = 4,
  fxpRead = 5,
  fxpWrite = 6,
  fxpLStat = 7,
  fxpFStat = 8,
  fxpSetStat = 9,
  fxpFSetStat = 10,
  fxpOpenDir = 11,
  fxpReadDir = 12,
  fxpRemove = 13,
  fxpMkDir = 14,
  fxpRmDir = 15,
  fxpRealPath = 16,
  fxpStat = 17,
  fxpRename = 18,
  fxpReadLink = 19,
  fxpSymLink = 20,
  fxpStatus = 101,
  fxpHandle = 102,
  fxpData = 103,
  fxpName = 104,
  fxpAttrs = 105,
  fxpExtended = 200,
  fxpExtendedReply = 201,
};

// Status codes (SSH_FX_*); 14 is the "no space" code of later versions,
// which a write past a handle's limit answers.
enum TSFTPStatusCode : uint32_t
{
  fxOK = 0,
  fxEOF = 1,
  fxNoSuchFile = 2,
  fxPermissionDenied = 3,
  fxFailure = 4,
  fxBadMessage = 5,
  fxOpUnsupported = 8,
  fxNoSpaceOnFilesystem = 14,
};

// Open flags of version 3.
inline constexpr uint32_t SFTPOpenRead = 0x01;
inline constexpr uint32_t SFTPOpenWrite = 0x02;
inline constexpr uint32_t SFTPOpenAppend = 0x04;
inline constexpr uint32_t SFTPOpenCreate = 0x08;

// Attribute flags of version 3.
inline constexpr uint32_t SFTPAttrSize = 0x01;
inline constexpr uint32_t SFTPAttrUidGid = 0x02;
inline constexpr uint32_t SFTPAttrPermissions = 0x04;
inline constexpr uint32_t SFTPAttrAcModTime = 0x08;
inline constexpr uint32_t SFTPAttrExtended = 0x80000000u;

inline constexpr uint32_t SFTPModeDirectory = 0040000;
inline constexpr uint32_t SFTPModeRegular = 0100000;

struct TSFTPAttributes
{
  uint32_t Flags = 0;
  uint64_t Size = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint32_t Permissions = 0;
  uint32_t ATime = 0;
  uint32_t MTime = 0;
};

// One decoded request. Which fields are used depends on Type: Path (and
// Target for rename and symlink), Handle, Offset and Length (read), Data
// (write), Flags (open), Version (init), Extension (extended).
struct TSFTPRequest
{
  uint8_t Type = 0;
  uint32_t Id = 0;
  uint32_t Version = 0;
  std::string Path;
  std::string Target;
  std::string Handle;
  uint64_t Offset = 0;
  uint32_t Length = 0;
  uint32_t Flags = 0;
  std::string_view Data;
  std::string Extension;
  TSFTPAttributes Attributes;
};

// Reads the protocol's big-endian fields inside a packet only; a read past
// its end leaves Good false and every later read empty.
class TSFTPReader
{
public:
  explicit TSFTPReader(std::string_view Payload) : FData(Payload) {}

  bool Good() const { return FGood; }
  bool AtEnd() const { return FPosition == FData.size(); }
  uint8_t Byte();
  uint32_t UInt32();
  uint64_t UInt64();
  // A length-prefixed string of at most Max bytes; it points into the packet.
  std::string_view Bytes(uint32_t Max);
  // At most MaxSFTPText bytes.
  std::string Text();
  TSFTPAttributes Attributes();

private:
  bool Have(size_t Count);

  std::string_view FData;
  size_t FPosition = 0;
  bool FGood = true;
};

enum TSFTPDecodeResult
{
  sdOK,
  // The packet does not fit the layout of its type; Id is set when it could
  // be read, so the reply is a status "bad message".
  sdBadMessage,
  // A type this server does not know; answered "operation unsupported".
  sdUnknownType,
};

// Decodes one packet's payload (type byte onwards, without the length).
// Data points into Payload.
TSFTPDecodeResult DecodeSFTPRequest(std::string_view Payload, TSFTPRequest& Request);

// Cuts the stream: the next whole packet's payload from Buffer at Start
// (advancing Start). False while the packet is incomplete; Broken is set
// when its length is zero or above MaxSFTPPacket (the stream cannot go on).
bool TakeSFTPPacket(const std::string& Buffer, size_t& Start, std::string_view& Payload, bool& Broken);

// Replies, each a whole packet with its length field.
class TSFTPReplyWriter
{
public:
  TSFTPReplyWriter& Byte(uint8_t Value);
  TSFTPReplyWriter& UInt32(uint32_t Value);
  TSFTPReplyWriter& UInt64(uint64_t Value);
  TSFTPReplyWriter& Text(std::string_view Value);
  TSFTPReplyWriter& Attributes(const TSFTPAttributes& Value);
  // The packet with its length in front.
  std::string Packet() const;

private:
  std::string FBody;
};

std::string SFTPVersionPacket(uint32_t Version);
std::string SFTPStatusPacket(uint32_t Id, uint32_t Code, std::string_view Message);
std::string SFTPHandlePacket(uint32_t Id, std::string_view Handle);
std::string SFTPDataPacket(uint32_t Id, std::string_view Data);
std::string SFTPAttrsPacket(uint32_t Id, const TSFTPAttributes& Attributes);

struct TSFTPNameEntry
{
  std::string Name;
  std::string LongName;
  TSFTPAttributes Attributes;
};
std::string SFTPNamePacket(uint32_t Id, const std::vector<TSFTPNameEntry>& Entries);

} // namespace corvalin
