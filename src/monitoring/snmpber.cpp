/*
 * Encodes values as BER tag-length-value bytes appended to a string, and walks such bytes in a
 * request buffer. The encoders find the content length first, because the header that carries it
 * is written in front of the content. The reader keeps one position: ReadHeader moves it to the
 * start of the content, and the caller passes the length it got to Skip or a typed read. After a
 * false the position may stand in the middle of an element, so the caller has to give up on the
 * buffer.
 */
#include "monitoring/snmpber.h"

namespace corvalin
{

size_t BERHeaderLength(size_t Length)
{
  return Length < 128 ? 2 : Length < 256 ? 3 : 4;
}

// Length must not exceed 65535, since higher bits would be dropped. A length of 300 is written as
// 0x82 0x01 0x2C.
void AppendBERHeader(std::string& Out, uint8_t Tag, size_t Length)
{
  Out += static_cast<char>(Tag);
  if (Length < 128)
    Out += static_cast<char>(Length);
  else if (Length < 256)
  {
    Out += static_cast<char>(0x81);
    Out += static_cast<char>(Length);
  }
  else
  {
    Out += static_cast<char>(0x82);
    Out += static_cast<char>(Length >> 8);
    Out += static_cast<char>(Length & 0xFF);
  }
}

// Finds the shortest two's complement form: 127 fits one octet, 128 needs two because its top bit
// would make it negative. Eight octets hold every int64_t, so the loop stops there untested.
size_t BERIntegerLength(int64_t Value)
{
  size_t Octets = 1;
  while (Octets < 8)
  {
    const int64_t Limit = int64_t{1} << (Octets * 8 - 1);
    if (Value >= -Limit && Value < Limit)
      break;
    ++Octets;
  }
  return 2 + Octets;
}

void AppendBERInteger(std::string& Out, int64_t Value)
{
  const size_t Octets = BERIntegerLength(Value) - 2;
  Out += static_cast<char>(stInteger);
  Out += static_cast<char>(Octets);
  for (size_t I = Octets; I-- > 0;)
    Out += static_cast<char>(static_cast<uint64_t>(Value) >> (I * 8));
}

void AppendBERUnsigned(std::string& Out, uint8_t Tag, uint64_t Value)
{
  // The value 128 ends up with length 2 and the octets 0x00 0x80; a 64-bit value with its top bit
  // set takes nine octets.
  size_t Octets = 1;
  while (Octets < 8 && (Value >> (Octets * 8)) != 0)
    ++Octets;
  // A set top bit would read as a negative number.
  const bool LeadingZero = ((Value >> (Octets * 8 - 1)) & 1) != 0;
  Out += static_cast<char>(Tag);
  Out += static_cast<char>(Octets + (LeadingZero ? 1 : 0));
  if (LeadingZero)
    Out += '\0';
  for (size_t I = Octets; I-- > 0;)
    Out += static_cast<char>(Value >> (I * 8));
}

void AppendBERIpAddress(std::string& Out, uint32_t HostOrderAddress)
{
  Out += static_cast<char>(stIpAddress);
  Out += static_cast<char>(4);
  for (int Shift = 24; Shift >= 0; Shift -= 8)
    Out += static_cast<char>(HostOrderAddress >> Shift);
}

bool AppendBEROctetString(std::string& Out, const std::string& Bytes)
{
  if (Bytes.size() > 65535)
    return false;
  AppendBERHeader(Out, stOctetString, Bytes.size());
  Out += Bytes;
  return true;
}

namespace
{

void AppendBase128(std::string& Out, uint64_t Value)
{
  // Ten groups of seven bits hold any 64-bit value. They are gathered lowest first and written
  // highest first, with 0x80 on each but the last: 311 gives 0x82 0x37.
  char Groups[10];
  size_t Count = 0;
  do
  {
    Groups[Count++] = static_cast<char>(Value & 0x7F);
    Value >>= 7;
  } while (Value != 0);
  while (Count-- > 0)
    Out += static_cast<char>(Groups[Count] | (Count > 0 ? 0x80 : 0));
}

} // namespace

bool AppendBEROID(std::string& Out, const std::vector<uint32_t>& SubIds)
{
  std::string Content;
  // The first two sub-identifiers share one number: 1.3 becomes 43. The 64-bit sum keeps a large
  // first one from wrapping.
  const uint64_t First = SubIds.empty() ? 0 : uint64_t{SubIds[0]} * 40 + (SubIds.size() > 1 ? SubIds[1] : 0);
  AppendBase128(Content, First);
  for (size_t I = 2; I < SubIds.size(); ++I)
    AppendBase128(Content, SubIds[I]);
  if (Content.size() > 65535 - 4)
    return false;
  AppendBERHeader(Out, stObjectIdentifier, Content.size());
  Out += Content;
  return true;
}

bool IsAcceptedSNMPTag(uint8_t Tag)
{
  return (Tag >= 0x01 && Tag <= 0x06) || Tag == stSequence || (Tag >= 0x40 && Tag <= 0x43) ||
         (Tag >= 0x80 && Tag <= 0x82) || (Tag >= 0xA0 && Tag <= 0xA6);
}

bool TBERReader::ReadHeader(uint8_t& Tag, size_t& Length)
{
  if (Left() < 2)
    return false;
  Tag = FData[FPosition];
  if (!IsAcceptedSNMPTag(Tag))
    return false;
  // The length is not compared with the bytes left here; Skip and the typed reads do that.
  const uint8_t First = FData[FPosition + 1];
  FPosition += 2;
  if (First < 0x80)
  {
    Length = First;
    return true;
  }
  const size_t Octets = First & 0x7F;
  if (Octets > 2 || Left() < Octets)
    return false;
  Length = 0;
  for (size_t I = 0; I < Octets; ++I)
    Length = (Length << 8) | FData[FPosition++];
  return true;
}

bool TBERReader::Skip(size_t Length)
{
  if (Length > Left())
    return false;
  FPosition += Length;
  return true;
}

bool TBERReader::ReadInteger(size_t Length, int32_t& Value)
{
  if (Length == 0 || Length > Left())
    return false;
  // Starting from all ones extends the sign of a short negative number: a lone 0xFF gives -1.
  uint32_t Bits = (FData[FPosition] & 0x80) ? 0xFFFFFFFFu : 0;
  for (size_t I = 0; I < Length; ++I)
    Bits = (Bits << 8) | FData[FPosition + I];
  FPosition += Length;
  Value = static_cast<int32_t>(Bits);
  return true;
}

bool TBERReader::ReadOID(size_t Length, std::vector<uint32_t>& SubIds)
{
  if (Length == 0 || Length > Left())
    return false;
  const uint8_t* Content = FData + FPosition;
  if (Content[0] >= 0x80)
    return false;
  SubIds.clear();
  SubIds.push_back(Content[0] / 40);
  SubIds.push_back(Content[0] % 40);
  uint64_t Value = 0;
  bool Open = false;
  for (size_t I = 1; I < Length; ++I)
  {
    Value = (Value << 7) | (Content[I] & 0x7F);
    // Testing after each octet keeps Value within 32 bits before the next shift, so the 64-bit
    // variable cannot overflow.
    if (Value > 0xFFFFFFFFu)
      return false;
    Open = (Content[I] & 0x80) != 0;
    if (!Open)
    {
      SubIds.push_back(static_cast<uint32_t>(Value));
      Value = 0;
    }
  }
  if (Open)
    return false;
  FPosition += Length;
  return true;
}

bool TBERReader::ReadBytes(size_t Length, std::string& Bytes)
{
  if (Length > Left())
    return false;
  Bytes.assign(reinterpret_cast<const char*>(FData + FPosition), Length);
  FPosition += Length;
  return true;
}

} // namespace corvalin
