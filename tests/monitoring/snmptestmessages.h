// Requests as managers send them and a reader of replies that is independent
// of the agent's own decoder, for the SNMP tests.
#pragma once

#include "monitoring/snmpber.h"
#include "monitoring/snmpoid.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin::test
{

struct TTestBinding
{
  // The decoded sub-identifiers, with the first octet already split in two.
  std::vector<uint32_t> Name;
  uint8_t Type = 0;
  std::string Content; // the value's content bytes
  // The content as a big-endian unsigned number.
  uint64_t Number() const
  {
    // The bytes 01 00 give 256. Beyond eight bytes the leading ones are shifted out, so the extra
    // zero octet of a large Counter64 does no harm.
    uint64_t Value = 0;
    for (unsigned char C : Content)
      Value = (Value << 8) | C;
    return Value;
  }
  // INTEGER content as a signed number.
  int64_t Signed() const
  {
    if (Content.empty())
      return 0;
    // Starting from all ones extends the sign: FF 7F goes from -1 to -1 and then to -129. The
    // shift is done unsigned to avoid shifting a negative number.
    int64_t Value = (static_cast<unsigned char>(Content[0]) & 0x80) ? -1 : 0;
    for (unsigned char C : Content)
      Value = static_cast<int64_t>((static_cast<uint64_t>(Value) << 8) | C);
    return Value;
  }
};

// Fields read before a failure keep their values, so Valid has to be checked first. The -1
// defaults keep an unread status apart from 0, which means no error.
struct TTestResponse
{
  bool Valid = false;
  int64_t Version = -1;
  std::string Community;
  uint8_t PDU = 0;
  int64_t RequestId = 0;
  int64_t ErrorStatus = -1;
  int64_t ErrorIndex = -1;
  std::vector<TTestBinding> Bindings;
};

// A request whose bindings carry Value (a whole TLV, NULL unless given).
// For GetBulk, Field1 and Field2 are non-repeaters and max-repetitions;
// otherwise error-status and error-index.
inline std::string BuildSNMPRequest(int64_t Version, const std::string& Community, uint8_t PDU,
                                    int32_t RequestId, const std::vector<std::vector<uint32_t>>& Names,
                                    int32_t Field1 = 0, int32_t Field2 = 0,
                                    const std::string& Value = std::string("\x05\x00", 2))
{
  // Built from the inside out, because a BER header states the length of its content and can be
  // written only once that content is complete.
  std::string List;
  for (const auto& Name : Names)
  {
    std::string Binding;
    AppendBEROID(Binding, Name);
    Binding += Value;
    AppendBERHeader(List, stSequence, Binding.size());
    List += Binding;
  }
  std::string PDUContent;
  AppendBERInteger(PDUContent, RequestId);
  AppendBERInteger(PDUContent, Field1);
  AppendBERInteger(PDUContent, Field2);
  AppendBERHeader(PDUContent, stSequence, List.size());
  PDUContent += List;
  std::string Message;
  AppendBERInteger(Message, Version);
  AppendBERHeader(Message, stOctetString, Community.size());
  Message += Community;
  AppendBERHeader(Message, PDU, PDUContent.size());
  Message += PDUContent;
  std::string Whole;
  AppendBERHeader(Whole, stSequence, Message.size());
  return Whole + Message;
}

// A minimal BER reader: any tag, definite lengths of up to four octets.
class TTestBERReader
{
public:
  // Reads the range from Begin up to, but not including, End. Data is held by reference and has to
  // outlive the reader.
  TTestBERReader(const std::string& Data, size_t Begin, size_t End) : FData(Data), FPosition(Begin), FEnd(End)
  {
  }
  // Steps over one element and returns its tag and the bounds of its content. The bounds are
  // offsets into the whole Data, so a nested reader can be opened on them directly. After false
  // the position may lie inside an element, so reading must stop.
  bool Read(uint8_t& Tag, size_t& Begin, size_t& End)
  {
    if (FPosition + 2 > FEnd)
      return false;
    Tag = static_cast<uint8_t>(FData[FPosition++]);
    size_t Length = static_cast<uint8_t>(FData[FPosition++]);
    // Long form: the low seven bits count the length octets that follow. 82 01 00 means two octets
    // and a length of 256.
    if (Length & 0x80)
    {
      const size_t Octets = Length & 0x7F;
      // Zero octets would be the indefinite form, which is refused.
      if (Octets == 0 || Octets > 4 || FPosition + Octets > FEnd)
        return false;
      Length = 0;
      for (size_t I = 0; I < Octets; ++I)
        Length = (Length << 8) | static_cast<uint8_t>(FData[FPosition++]);
    }
    // Keeps an element within its parent's range, not merely within the data.
    if (FPosition + Length > FEnd)
      return false;
    Begin = FPosition;
    End = FPosition + Length;
    FPosition = End;
    return true;
  }
  bool AtEnd() const { return FPosition == FEnd; }

private:
  const std::string& FData;
  size_t FPosition;
  size_t FEnd;
};

inline bool ReadTestOID(const std::string& Data, size_t Begin, size_t End, std::vector<uint32_t>& Name)
{
  Name.clear();
  if (Begin >= End)
    return false;
  const auto First = static_cast<uint8_t>(Data[Begin]);
  // Undoes the packing of the first two numbers: 0x2b is 43, which gives 1 and 3.
  Name.push_back(First / 40);
  Name.push_back(First % 40);
  uint64_t Value = 0;
  for (size_t I = Begin + 1; I < End; ++I)
  {
    const auto C = static_cast<uint8_t>(Data[I]);
    // Seven bits per octet, and a clear high bit ends the number: 81 fd 59 runs through 1 and 253
    // to 32473.
    Value = (Value << 7) | (C & 0x7F);
    if (!(C & 0x80))
    {
      Name.push_back(static_cast<uint32_t>(Value));
      Value = 0;
    }
  }
  return true;
}

inline TTestResponse ParseSNMPResponse(const std::string& Data)
{
  TTestResponse Response;
  uint8_t Tag;
  // Tag, Begin and End are shared by the readers below and the lambda. Each successful Read
  // overwrites them, so content is copied out, or a nested reader opened, before the next one.
  size_t Begin, End;
  TTestBERReader Outer(Data, 0, Data.size());
  if (!Outer.Read(Tag, Begin, End) || Tag != stSequence || !Outer.AtEnd())
    return Response;
  TTestBERReader Message(Data, Begin, End);
  auto Integer = [&](TTestBERReader& Reader, int64_t& Value)
  {
    if (!Reader.Read(Tag, Begin, End) || Tag != stInteger || Begin == End)
      return false;
    TTestBinding Number;
    Number.Content = Data.substr(Begin, End - Begin);
    Value = Number.Signed();
    return true;
  };
  if (!Integer(Message, Response.Version) || !Message.Read(Tag, Begin, End) || Tag != stOctetString)
    return Response;
  Response.Community = Data.substr(Begin, End - Begin);
  // The PDU tag is stored unchecked, for the test to judge. Bytes left over after the PDU make the
  // reply invalid.
  if (!Message.Read(Response.PDU, Begin, End) || !Message.AtEnd())
    return Response;
  TTestBERReader PDU(Data, Begin, End);
  if (!Integer(PDU, Response.RequestId) || !Integer(PDU, Response.ErrorStatus) ||
      !Integer(PDU, Response.ErrorIndex) || !PDU.Read(Tag, Begin, End) || Tag != stSequence || !PDU.AtEnd())
    return Response;
  TTestBERReader List(Data, Begin, End);
  while (!List.AtEnd())
  {
    if (!List.Read(Tag, Begin, End) || Tag != stSequence)
      return Response;
    TTestBERReader Binding(Data, Begin, End);
    TTestBinding Item;
    if (!Binding.Read(Tag, Begin, End) || Tag != stObjectIdentifier ||
        !ReadTestOID(Data, Begin, End, Item.Name))
      return Response;
    // Any value type is accepted, so exception markers such as noSuchInstance reach the test as a
    // tag with empty content.
    if (!Binding.Read(Item.Type, Begin, End) || !Binding.AtEnd())
      return Response;
    Item.Content = Data.substr(Begin, End - Begin);
    Response.Bindings.push_back(std::move(Item));
  }
  // Reached only when the whole message has been read; the early returns leave Valid false.
  Response.Valid = true;
  return Response;
}

} // namespace corvalin::test
