#include "foundation/dnspacket.h"

#include "foundation/ipaddress.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint16_t ClassIN = 1;
constexpr uint16_t FlagRecursionDesired = 0x0100;
constexpr uint16_t FlagReply = 0x8000;
constexpr size_t HeaderSize = 12;
constexpr size_t MinReplySize = 14;
constexpr size_t MaxLabel = 63;
constexpr size_t MaxWireName = 255;

uint16_t WordAt(std::string_view P, size_t Offset)
{
  return GetBigEndianWord(P, static_cast<int32_t>(Offset) + 1);
}

void AppendLowerLabel(std::string& Key, std::string_view Label)
{
  Key.push_back(static_cast<char>(Label.size()));
  for (char C : Label)
    Key.push_back(C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C);
}

enum TNameRead
{
  nrOk,
  nrTruncated, // ran into the end of the datagram
  nrMalformed,
};

// Reads the name at Pos (0-based) and moves Pos past the part of it that lies
// there (up to the zero byte or the first pointer). Text is the dotted name,
// Key its lower-case wire form, which compares names label by label. Only
// pointers to earlier bytes are followed, at most DNSMaxPointers of them, so
// no datagram can make the reader loop.
TNameRead ReadName(std::string_view P, size_t& Pos, std::string& Text, std::string& Key)
{
  Text.clear();
  Key.clear();
  size_t Cur = Pos;
  bool Jumped = false;
  int32_t Pointers = 0;
  for (;;)
  {
    if (Cur >= P.size())
      return nrTruncated;
    const auto Length = static_cast<uint8_t>(P[Cur]);
    if (Length == 0)
    {
      if (!Jumped)
        Pos = Cur + 1;
      Key.push_back('\0');
      return nrOk;
    }
    if (Length >= 192)
    {
      if (Cur + 1 >= P.size())
        return nrTruncated;
      const size_t Target = size_t{Length & 63u} << 8 | static_cast<uint8_t>(P[Cur + 1]);
      if (!Jumped)
        Pos = Cur + 2;
      Jumped = true;
      if (++Pointers > DNSMaxPointers || Target >= Cur)
        return nrMalformed;
      Cur = Target;
      continue;
    }
    if (Length > MaxLabel)
      return nrMalformed;
    if (Cur + 1 + Length > P.size())
      return nrTruncated;
    if (Key.size() + 1 + Length + 1 > MaxWireName)
      return nrMalformed;
    const std::string_view Label = P.substr(Cur + 1, Length);
    if (!Text.empty())
      Text.push_back('.');
    Text.append(Label);
    AppendLowerLabel(Key, Label);
    Cur += 1 + Length;
  }
}

// Reads the fields of one record's data, never past its end. A read that
// would cross the end marks the value short (it becomes empty); a malformed
// name marks the whole reply malformed.
class TRecordDataReader
{
public:
  TRecordDataReader(std::string_view Packet, size_t Start, size_t End)
      : FPacket(Packet.substr(0, End)), FPos(Start)
  {
  }

  bool Short() const { return FShort; }
  bool Malformed() const { return FMalformed; }
  bool AtEnd() const { return FPos >= FPacket.size(); }

  std::string Name(std::string* Key = nullptr)
  {
    std::string Text, WireKey;
    if (FShort || FMalformed)
      return Text;
    const TNameRead Result = ReadName(FPacket, FPos, Text, WireKey);
    FMalformed = Result == nrMalformed;
    FShort = Result == nrTruncated;
    if (Key)
      *Key = WireKey;
    return Text;
  }

  uint32_t Number(size_t Bytes)
  {
    uint32_t Value = 0;
    if (!Take(Bytes))
      return 0;
    for (size_t I = 0; I < Bytes; ++I)
      Value = Value << 8 | static_cast<uint8_t>(FPacket[FPos - Bytes + I]);
    return Value;
  }

  std::string Text(size_t Bytes)
  {
    if (!Take(Bytes))
      return {};
    return std::string(FPacket.substr(FPos - Bytes, Bytes));
  }

  // A length byte and that many characters.
  std::string CharacterString() { return Text(Number(1)); }

private:
  bool Take(size_t Bytes)
  {
    if (FShort || FPos + Bytes > FPacket.size())
    {
      FShort = true;
      return false;
    }
    FPos += Bytes;
    return true;
  }

  std::string_view FPacket;
  size_t FPos;
  bool FShort = false;
  bool FMalformed = false;
};

std::string Names(TRecordDataReader& R, int32_t Count)
{
  std::string Value = R.Name();
  for (int32_t I = 1; I < Count; ++I)
    Value += "," + R.Name();
  return Value;
}

std::string Numbers(TRecordDataReader& R, int32_t Count)
{
  std::string Value;
  for (int32_t I = 0; I < Count; ++I)
    Value += (I ? "," : "") + std::to_string(R.Number(2));
  return Value;
}

std::string AddressValue(TRecordDataReader& R, size_t Length)
{
  const std::string Bytes = R.Text(Length);
  if (R.Short())
    return {};
  if (Length == 4)
  {
    uint32_t Value;
    std::memcpy(&Value, Bytes.data(), 4);
    return IPv4ToStr(Value);
  }
  TIPv4orV6Address Address;
  std::memcpy(Address.Bytes, Bytes.data(), 16);
  return IPv6ToStr(Address);
}

// The value text of one record by its type; NextName receives the target of
// a CNAME record in comparable form.
std::string RecordValue(TRecordDataReader& R, uint16_t Type, size_t Length, std::string& NextName)
{
  switch (Type)
  {
  case 1: // A
    return Length == 4 ? AddressValue(R, 4) : std::string();
  case 28: // AAAA
    return Length == 16 ? AddressValue(R, 16) : std::string();
  case 5: // CNAME
    return R.Name(&NextName);
  case 2:
  case 3:
  case 4:
  case 7:
  case 8:
  case 9:
  case 12:
  case 19:
  case 22:
  case 23:
    return R.Name();
  case 6: // SOA
  {
    std::string Value = Names(R, 2);
    for (int I = 0; I < 5; ++I)
      Value += "," + std::to_string(R.Number(4));
    return Value;
  }
  case 13: // HINFO
  {
    std::string Value = R.CharacterString();
    return Value + "," + R.CharacterString();
  }
  case 14:
  case 17:
  case 20:
    return Names(R, 2);
  case 15:
  case 18:
  case 21:
  case 36:
  {
    std::string Value = Numbers(R, 1);
    return Value + "," + R.Name();
  }
  case 16: // TXT
  {
    std::string Value;
    while (!R.AtEnd() && !R.Short())
      Value += R.CharacterString();
    return Value;
  }
  case 26: // PX
  {
    std::string Value = Numbers(R, 1);
    return Value + "," + Names(R, 2);
  }
  case 27: // GPOS
    return Names(R, 3);
  case 33: // SRV
  {
    std::string Value = Numbers(R, 3);
    return Value + "," + R.Name();
  }
  default:
    return {};
  }
}

bool ContainsName(const std::vector<std::string>& Chain, const std::string& Key)
{
  return std::find(Chain.begin(), Chain.end(), Key) != Chain.end();
}

} // namespace

std::string WordToBigEndianStr(uint16_t Value)
{
  return std::string{static_cast<char>(Value >> 8), static_cast<char>(Value & 0xFF)};
}

uint16_t GetBigEndianWord(std::string_view Packet, int32_t Position)
{
  auto ByteAt = [&](int64_t I) -> uint16_t
  { return I >= 1 && static_cast<uint64_t>(I) <= Packet.size() ? static_cast<uint8_t>(Packet[I - 1]) : 0; };
  return static_cast<uint16_t>(ByteAt(Position) << 8 | ByteAt(int64_t{Position} + 1));
}

std::string DNSQueryName(std::string_view Name, std::string_view ReverseZone)
{
  uint32_t IPv4;
  TIPv4orV6Address IPv6;
  std::string Reversed;
  std::string_view Suffix;
  if (!Name.empty() && StrToIPv4(Name, IPv4))
  {
    // The text's own labels, reversed.
    size_t End = Name.size();
    while (End != std::string_view::npos)
    {
      const size_t Dot = End == 0 ? std::string_view::npos : Name.rfind('.', End - 1);
      const size_t Start = Dot == std::string_view::npos ? 0 : Dot + 1;
      Reversed.append(Name.substr(Start, End - Start));
      if (Dot == std::string_view::npos)
        break;
      Reversed.push_back('.');
      End = Dot;
    }
    Suffix = ".in-addr.arpa";
  }
  else if (!Name.empty() && StrToIPv6(Name, IPv6))
  {
    static const char Hex[] = "0123456789abcdef";
    for (int I = 15; I >= 0; --I)
    {
      Reversed += {Hex[IPv6.Bytes[I] & 15], '.', Hex[IPv6.Bytes[I] >> 4]};
      if (I)
        Reversed.push_back('.');
    }
    Suffix = ".ip6.arpa";
  }
  else
    return std::string(Name);
  if (ReverseZone.empty())
    return Reversed + std::string(Suffix);
  return Reversed + "." + std::string(ReverseZone);
}

std::string EncodeDNSName(std::string_view Name)
{
  if (!Name.empty() && Name.back() == '.')
    Name.remove_suffix(1);
  std::string Wire;
  while (!Name.empty())
  {
    const size_t Dot = Name.find('.');
    const std::string_view Label = Name.substr(0, Dot);
    if (Label.empty() || Label.size() > MaxLabel)
      return {};
    Wire.push_back(static_cast<char>(Label.size()));
    Wire.append(Label);
    if (Dot == std::string_view::npos)
      break;
    Name.remove_prefix(Dot + 1);
    if (Name.empty())
      return {}; // "a..": an empty label before the trailing dot
  }
  Wire.push_back('\0');
  return Wire.size() > MaxWireName ? std::string() : Wire;
}

std::string BuildDNSQuery(uint16_t Id, std::string_view QueryName, uint16_t QueryType)
{
  const std::string Name = EncodeDNSName(QueryName);
  if (Name.empty())
    return {};
  std::string Packet = WordToBigEndianStr(Id) + WordToBigEndianStr(FlagRecursionDesired) +
                       WordToBigEndianStr(1) + WordToBigEndianStr(0) + WordToBigEndianStr(0) +
                       WordToBigEndianStr(0);
  Packet += Name;
  Packet += WordToBigEndianStr(QueryType);
  Packet += WordToBigEndianStr(ClassIN);
  return Packet;
}

bool PeekDNSReplyId(std::string_view Datagram, uint16_t& Id)
{
  if (Datagram.size() < HeaderSize)
    return false;
  Id = WordAt(Datagram, 0);
  return true;
}

TDNSReplyStatus ParseDNSReply(std::string_view Datagram, uint16_t Id, std::string_view QueryName,
                              uint16_t QueryType, TDNSReply& Reply)
{
  Reply = TDNSReply();
  if (!PeekDNSReplyId(Datagram, Reply.Id))
    return drTooShort;
  const uint16_t Flags = WordAt(Datagram, 2);
  if ((Flags & FlagReply) == 0)
    return drNotAReply;
  if (Reply.Id != Id)
    return drWrongId;
  Reply.ResponseCode = Flags & 15;

  // An error reply need not repeat the question (servers that refuse often
  // send the bare header): the id, and the connected socket's source check,
  // tie it to the query, and it carries no answers to be misread.
  const uint16_t Questions = WordAt(Datagram, 4);
  if (Questions == 0 && Reply.ResponseCode != 0)
    return drAccepted;
  if (Datagram.size() < MinReplySize)
    return drTooShort;
  // Otherwise exactly the one question that was asked, echoed back.
  if (Questions != 1)
    return drWrongQuestion;
  // Length bytes (below 64) never look like upper-case letters, so the wire
  // form lower-cases as a whole.
  std::string Expected = EncodeDNSName(QueryName);
  if (Expected.empty())
    return drWrongQuestion;
  for (char& C : Expected)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
  size_t Pos = HeaderSize;
  std::string Text, Key;
  const TNameRead Question = ReadName(Datagram, Pos, Text, Key);
  if (Question == nrMalformed || Question == nrTruncated || Pos + 4 > Datagram.size())
    return drMalformed;
  if (Key != Expected || WordAt(Datagram, Pos) != QueryType || WordAt(Datagram, Pos + 2) != ClassIN)
    return drWrongQuestion;
  Pos += 4;
  if (Reply.ResponseCode != 0)
    return drAccepted;

  std::vector<std::string> Chain{Expected};
  const uint16_t AnswerCount = WordAt(Datagram, 6);
  for (uint16_t I = 0; I < AnswerCount && Pos < Datagram.size(); ++I)
  {
    const TNameRead Owner = ReadName(Datagram, Pos, Text, Key);
    if (Owner == nrMalformed)
      return drMalformed;
    if (Owner == nrTruncated || Pos + 10 > Datagram.size())
      break;
    const uint16_t Type = WordAt(Datagram, Pos);
    const uint16_t Length = WordAt(Datagram, Pos + 8);
    const size_t Start = Pos + 10;
    Pos = Start + Length;
    const bool Related = ContainsName(Chain, Key);
    if (Pos > Datagram.size())
    {
      if (Related)
        Reply.Answers.push_back(std::to_string(Type) + " ");
      break;
    }
    TRecordDataReader Reader(Datagram, Start, Pos);
    std::string NextName;
    std::string Value = RecordValue(Reader, Type, Length, NextName);
    if (Reader.Malformed())
      return drMalformed;
    if (!Related)
      continue;
    if (Reader.Short())
      Value.clear();
    else if (!NextName.empty())
      Chain.push_back(NextName);
    Reply.Answers.push_back(std::to_string(Type) + " " + Value);
  }
  return drAccepted;
}

} // namespace corvalin
