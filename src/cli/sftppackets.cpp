/*
 * Turns the SFTP byte stream into requests and replies into bytes. TakeSFTPPacket cuts one payload
 * out of the receive buffer, DecodeSFTPRequest walks it with a TSFTPReader, and the packet
 * functions at the end chain TSFTPReplyWriter calls in wire order. The reader's state is a
 * position and a Good flag that stays false after the first failed read, so the decoder can read a
 * whole layout and test Good once. Payloads and write data are views into the caller's buffer, not
 * copies.
 */
#include "cli/sftppackets.h"

namespace corvalin
{

uint8_t TSFTPReader::Byte()
{
  // The zero returned on failure looks like a real zero, so callers must ask Good before they
  // trust a value.
  if (!Have(1))
    return 0;
  return static_cast<uint8_t>(FData[FPosition++]);
}

uint32_t TSFTPReader::UInt32()
{
  if (!Have(4))
    return 0;
  uint32_t Value = 0;
  // The highest byte comes first: 00 00 01 02 gives 1 * 256 + 2 = 258.
  for (int I = 0; I < 4; ++I)
    Value = (Value << 8) | static_cast<uint8_t>(FData[FPosition++]);
  return Value;
}

uint64_t TSFTPReader::UInt64()
{
  // The high word needs a statement of its own: C++ does not fix the order in which the two sides
  // of | are evaluated, so two reads in one expression could swap the halves.
  const uint64_t High = UInt32();
  return (High << 32) | UInt32();
}

std::string_view TSFTPReader::Bytes(uint32_t Max)
{
  const uint32_t Length = UInt32();
  // FGood is tested because a failed length read gives 0, which would pass for an empty string. A
  // length above Max fails the reader even if the bytes are there.
  if (!FGood || Length > Max || !Have(Length))
  {
    FGood = false;
    return {};
  }
  std::string_view Value = FData.substr(FPosition, Length);
  FPosition += Length;
  return Value;
}

std::string TSFTPReader::Text()
{
  return std::string(Bytes(MaxSFTPText));
}

TSFTPAttributes TSFTPReader::Attributes()
{
  TSFTPAttributes Value;
  // The flags tell which fields follow; an absent one takes no bytes, so the order of these tests
  // is the wire order and must stay.
  Value.Flags = UInt32();
  if (Value.Flags & SFTPAttrSize)
    Value.Size = UInt64();
  if (Value.Flags & SFTPAttrUidGid)
  {
    Value.Uid = UInt32();
    Value.Gid = UInt32();
  }
  if (Value.Flags & SFTPAttrPermissions)
    Value.Permissions = UInt32();
  if (Value.Flags & SFTPAttrAcModTime)
  {
    Value.ATime = UInt32();
    Value.MTime = UInt32();
  }
  if (Value.Flags & SFTPAttrExtended)
  {
    // Pairs of texts; each costs at least eight bytes, so the count is
    // bounded by what is left.
    const uint32_t Count = UInt32();
    for (uint32_t I = 0; I < Count && FGood; ++I)
    {
      // The pair is read only to move past it; the views are dropped.
      Bytes(MaxSFTPPacket);
      Bytes(MaxSFTPPacket);
    }
  }
  return Value;
}

bool TSFTPReader::Have(size_t Count)
{
  // FPosition never passes the end, so the subtraction cannot wrap, while FPosition + Count could
  // for a huge Count.
  if (FGood && FData.size() - FPosition >= Count)
    return true;
  FGood = false;
  return false;
}

TSFTPDecodeResult DecodeSFTPRequest(std::string_view Payload, TSFTPRequest& Request)
{
  // Clears what an earlier packet left, since each type sets only its own fields.
  Request = TSFTPRequest();
  TSFTPReader Reader(Payload);
  Request.Type = Reader.Byte();
  if (!Reader.Good())
    return sdBadMessage;
  // An init packet carries no request id; its version stands where the others have the id.
  if (Request.Type == fxpInit)
  {
    // Extension pairs may follow; none is used.
    Request.Version = Reader.UInt32();
    return Reader.Good() ? sdOK : sdBadMessage;
  }
  Request.Id = Reader.UInt32();
  if (!Reader.Good())
    return sdBadMessage;
  switch (Request.Type)
  {
  case fxpOpen:
    Request.Path = Reader.Text();
    Request.Flags = Reader.UInt32();
    Request.Attributes = Reader.Attributes();
    break;
  case fxpClose:
  case fxpFStat:
  case fxpReadDir:
    Request.Handle = Reader.Text();
    break;
  case fxpRead:
    Request.Handle = Reader.Text();
    Request.Offset = Reader.UInt64();
    Request.Length = Reader.UInt32();
    break;
  case fxpWrite:
    Request.Handle = Reader.Text();
    Request.Offset = Reader.UInt64();
    // Unlike the copied handle, Data stays valid only while the buffer behind Payload is
    // unchanged.
    Request.Data = Reader.Bytes(MaxSFTPPacket);
    break;
  case fxpLStat:
  case fxpStat:
  case fxpOpenDir:
  case fxpRemove:
  case fxpRmDir:
  case fxpRealPath:
  case fxpReadLink:
    Request.Path = Reader.Text();
    break;
  case fxpSetStat:
  case fxpMkDir:
    Request.Path = Reader.Text();
    Request.Attributes = Reader.Attributes();
    break;
  case fxpFSetStat:
    Request.Handle = Reader.Text();
    Request.Attributes = Reader.Attributes();
    break;
  case fxpRename:
  case fxpSymLink:
    Request.Path = Reader.Text();
    Request.Target = Reader.Text();
    break;
  case fxpExtended:
    // The request's own fields follow its name; none is served.
    Request.Extension = Reader.Text();
    return Reader.Good() ? sdOK : sdBadMessage;
  default:
    // Id is already set here, so the refusal can still name the request.
    return sdUnknownType;
  }
  // Bytes left over after the last field do not make the packet bad.
  return Reader.Good() ? sdOK : sdBadMessage;
}

bool TakeSFTPPacket(const std::string& Buffer, size_t& Start, std::string_view& Payload, bool& Broken)
{
  Broken = false;
  // Start is compared first because the unsigned subtraction would wrap if it lay past the end.
  if (Start > Buffer.size() || Buffer.size() - Start < 4)
    return false;
  uint32_t Length = 0;
  for (size_t I = 0; I < 4; ++I)
    Length = (Length << 8) | static_cast<uint8_t>(Buffer[Start + I]);
  // Tested before waiting for the body, so a bad length ends the stream as soon as its four bytes
  // are in.
  if (Length == 0 || Length > MaxSFTPPacket)
  {
    Broken = true;
    return false;
  }
  // Start is left alone, so the same call can be repeated once more bytes have arrived.
  if (Buffer.size() - Start - 4 < Length)
    return false;
  Payload = std::string_view(Buffer).substr(Start + 4, Length);
  // The length field does not count itself: a payload of 5 bytes moves Start by 9.
  Start += 4 + Length;
  return true;
}

TSFTPReplyWriter& TSFTPReplyWriter::Byte(uint8_t Value)
{
  FBody += static_cast<char>(Value);
  return *this;
}

TSFTPReplyWriter& TSFTPReplyWriter::UInt32(uint32_t Value)
{
  for (int Shift = 24; Shift >= 0; Shift -= 8)
    FBody += static_cast<char>((Value >> Shift) & 0xFF);
  return *this;
}

TSFTPReplyWriter& TSFTPReplyWriter::UInt64(uint64_t Value)
{
  UInt32(static_cast<uint32_t>(Value >> 32));
  return UInt32(static_cast<uint32_t>(Value));
}

TSFTPReplyWriter& TSFTPReplyWriter::Text(std::string_view Value)
{
  UInt32(static_cast<uint32_t>(Value.size()));
  FBody.append(Value);
  return *this;
}

TSFTPReplyWriter& TSFTPReplyWriter::Attributes(const TSFTPAttributes& Value)
{
  // The struct holds no extended pairs, so the flag must go too; with it set, the client would
  // look for a pair count that is not written.
  const uint32_t Flags = Value.Flags & ~SFTPAttrExtended;
  UInt32(Flags);
  if (Flags & SFTPAttrSize)
    UInt64(Value.Size);
  if (Flags & SFTPAttrUidGid)
  {
    UInt32(Value.Uid);
    UInt32(Value.Gid);
  }
  if (Flags & SFTPAttrPermissions)
    UInt32(Value.Permissions);
  if (Flags & SFTPAttrAcModTime)
  {
    UInt32(Value.ATime);
    UInt32(Value.MTime);
  }
  return *this;
}

std::string TSFTPReplyWriter::Packet() const
{
  std::string Whole;
  Whole.reserve(FBody.size() + 4);
  // Counts the body only: a version reply has 1 type byte and 4 version bytes, so the field says 5
  // and the packet is 9 bytes long.
  const uint32_t Length = static_cast<uint32_t>(FBody.size());
  for (int Shift = 24; Shift >= 0; Shift -= 8)
    Whole += static_cast<char>((Length >> Shift) & 0xFF);
  Whole += FBody;
  return Whole;
}

std::string SFTPVersionPacket(uint32_t Version)
{
  return TSFTPReplyWriter().Byte(fxpVersion).UInt32(Version).Packet();
}

std::string SFTPStatusPacket(uint32_t Id, uint32_t Code, std::string_view Message)
{
  // The closing "en" is the language tag that a version 3 status carries after its message.
  return TSFTPReplyWriter().Byte(fxpStatus).UInt32(Id).UInt32(Code).Text(Message).Text("en").Packet();
}

std::string SFTPHandlePacket(uint32_t Id, std::string_view Handle)
{
  return TSFTPReplyWriter().Byte(fxpHandle).UInt32(Id).Text(Handle).Packet();
}

std::string SFTPDataPacket(uint32_t Id, std::string_view Data)
{
  return TSFTPReplyWriter().Byte(fxpData).UInt32(Id).Text(Data).Packet();
}

std::string SFTPAttrsPacket(uint32_t Id, const TSFTPAttributes& Attributes)
{
  return TSFTPReplyWriter().Byte(fxpAttrs).UInt32(Id).Attributes(Attributes).Packet();
}

std::string SFTPNamePacket(uint32_t Id, const std::vector<TSFTPNameEntry>& Entries)
{
  TSFTPReplyWriter Writer;
  // The count must match the entries written below, as the client has no other way to find the end
  // of the list.
  Writer.Byte(fxpName).UInt32(Id).UInt32(static_cast<uint32_t>(Entries.size()));
  for (const TSFTPNameEntry& Entry : Entries)
    Writer.Text(Entry.Name).Text(Entry.LongName).Attributes(Entry.Attributes);
  return Writer.Packet();
}

} // namespace corvalin
