/*
 * Converts IPv4, IPv6 and MAC addresses to and from text, and compares, masks and calculates with
 * them. One 16-byte type carries both families: an IPv4 address sits in the last four bytes behind
 * twelve zero bytes, and IsIPv4Address tells the two apart. Values stay in network order, so
 * 32-bit ones pass through ntohl before ordering or arithmetic and through htonl afterwards. The
 * parsers assemble a result aside and write the output only on success.
 */
#include "foundation/ipaddress.h"

#include "foundation/decimaltext.h"
#include "foundation/hextext.h"

#include <arpa/inet.h>

#include <cstring>

namespace corvalin
{

namespace
{

const char HexLower[] = "0123456789abcdef";
const char HexUpper[] = "0123456789ABCDEF";

bool ParseHexGroup(std::string_view Text, uint32_t& Value)
{
  if (Text.empty())
    return false;
  uint32_t V = 0;
  for (char C : Text)
  {
    const int D = HexDigitValue(C);
    if (D < 0)
      return false;
    V = V * 16 + static_cast<uint32_t>(D);
    // Checking after each digit keeps V far from overflow however long the text is. Leading zeros
    // are accepted: "00001" is 1.
    if (V > 0xFFFF)
      return false;
  }
  Value = V;
  return true;
}

uint32_t LastFour(const TIPv4orV6Address& Address)
{
  uint32_t V;
  std::memcpy(&V, Address.Bytes + 12, 4);
  return V;
}

void SetLastFour(TIPv4orV6Address& Address, uint32_t Value)
{
  std::memcpy(Address.Bytes + 12, &Value, 4);
}

int32_t LeadingOnes(uint8_t Byte)
{
  int32_t N = 0;
  // Counting ends at the first zero bit: 0xF0 gives 4, 0xA0 gives 1.
  while (N < 8 && (Byte & (0x80 >> N)) != 0)
    N++;
  return N;
}

} // namespace

bool StrToIPv4(std::string_view Text, uint32_t& Value)
{
  uint8_t Octets[4];
  size_t Start = 0;
  for (int I = 0; I < 4; I++)
  {
    size_t Dot = Text.find('.', Start);
    // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails at
    // the third part, "1.2.3.4.5" at the fourth.
    if ((I < 3) != (Dot != std::string_view::npos))
      return false; // fewer or more than four parts
    uint32_t Part;
    if (!ParseDecimalText(Text.substr(Start, Dot == std::string_view::npos ? Dot : Dot - Start), 255, Part))
      return false;
    Octets[I] = static_cast<uint8_t>(Part);
    Start = Dot + 1;
  }
  std::memcpy(&Value, Octets, 4);
  return true;
}

uint32_t StrToIPv4Value(std::string_view Text)
{
  uint32_t Value = 0;
  if (!StrToIPv4(Text, Value))
    return 0;
  return Value;
}

std::string ExpandIPv6Str(std::string_view Text)
{
  if (Text.empty())
    return {};
  size_t Double = Text.find("::");
  // A second "::" would leave it open how many zero groups each one stands for.
  if (Double != std::string_view::npos && Text.find("::", Double + 2) != std::string_view::npos)
    return {};
  int32_t Colons = 0;
  for (char C : Text)
    if (C == ':')
      Colons++;
  bool Leading = Text.front() == ':';
  bool Trailing = Text.back() == ':';
  // Eight groups need seven colons. An eighth fits only when "::" stands at an end, as in
  // "1:2:3:4:5:6:7::".
  if (Colons > 8 || (Colons == 8 && !Leading && !Trailing))
    return {};

  std::string Result;
  // The added 0 gives "::1" a first group, so the filling below works alike at the start, middle
  // and end.
  if (Leading)
    Result += '0';
  Result += Text;
  if (Trailing)
    Result += '0';
  size_t Pos = Result.find("::");
  // A text without "::" passes through uncounted; StrToIPv6 checks that it has eight groups.
  if (Pos != std::string::npos)
  {
    std::string Fill;
    // "fd00::1" has two colons, so six zero groups go in and make eight with the two written ones.
    for (int32_t I = 0; I < 8 - Colons; I++)
      Fill += ":0";
    Fill += ':';
    Result.replace(Pos, 2, Fill);
  }
  return Result;
}

bool StrToIPv6(std::string_view Text, TIPv4orV6Address& Address)
{
  std::string Expanded = ExpandIPv6Str(Text);
  if (Expanded.empty())
    return false;
  TIPv4orV6Address Parsed;
  std::string_view Rest = Expanded;
  for (int I = 0; I < 8; I++)
  {
    size_t Colon = Rest.find(':');
    // As with the IPv4 dots, a colon must follow the first seven groups and none the eighth.
    if ((I < 7) != (Colon != std::string_view::npos))
      return false; // not exactly eight groups
    uint32_t Group;
    if (!ParseHexGroup(Rest.substr(0, Colon), Group))
      return false;
    Parsed.Bytes[2 * I] = static_cast<uint8_t>(Group >> 8);
    Parsed.Bytes[2 * I + 1] = static_cast<uint8_t>(Group);
    if (Colon != std::string_view::npos)
      Rest.remove_prefix(Colon + 1);
  }
  Address = Parsed;
  return true;
}

bool TryStrToIPv6(const std::string& Text, TIPv4orV6Address& Address)
{
  return StrToIPv6(Text, Address);
}

TIPv4orV6Address IPv4ToAddress(uint32_t Value)
{
  TIPv4orV6Address Address{};
  SetLastFour(Address, Value);
  return Address;
}

bool StrToAddress(std::string_view Text, TIPv4orV6Address& Address)
{
  // A colon alone decides the family, so text without one is tried as IPv4 only.
  if (Text.find(':') == std::string_view::npos)
  {
    uint32_t Value;
    if (!StrToIPv4(Text, Value))
      return false;
    Address = IPv4ToAddress(Value);
    return true;
  }
  return StrToIPv6(Text, Address);
}

std::string IPv4ToStr(uint32_t Value)
{
  uint8_t Octets[4];
  std::memcpy(Octets, &Value, 4);
  char Buffer[16];
  char* P = Buffer;
  for (int I = 0; I < 4; I++)
  {
    uint8_t O = Octets[I];
    if (O >= 100)
      *P++ = static_cast<char>('0' + O / 100);
    // Also true from 100 up, so 105 keeps its middle zero.
    if (O >= 10)
      *P++ = static_cast<char>('0' + O / 10 % 10);
    *P++ = static_cast<char>('0' + O % 10);
    if (I < 3)
      *P++ = '.';
  }
  return std::string(Buffer, P);
}

std::string IPv4ToShortStr(uint32_t Value)
{
  return IPv4ToStr(Value);
}

std::string IPv6PtrToStr(const TIPv4orV6Address& Address)
{
  uint32_t Groups[8];
  for (int I = 0; I < 8; I++)
    Groups[I] = static_cast<uint32_t>(Address.Bytes[2 * I]) << 8 | Address.Bytes[2 * I + 1];

  // The longest run of zero groups; a later run must be strictly longer.
  int32_t RunStart = -1, RunLength = 0, CurStart = -1, CurLength = 0;
  for (int32_t I = 0; I < 8; I++)
  {
    if (Groups[I] == 0)
    {
      if (CurLength == 0)
        CurStart = I;
      CurLength++;
      continue;
    }
    if (CurLength > RunLength)
    {
      RunStart = CurStart;
      RunLength = CurLength;
    }
    CurLength = 0;
  }
  // A run that reaches the last group is not closed by a nonzero one, so it is compared here.
  if (CurLength > RunLength)
  {
    RunStart = CurStart;
    RunLength = CurLength;
  }
  // Even a single zero group is a run: 1:0:2:3:4:5:6:7 is written "1::2:3:4:5:6:7".
  int32_t RunEnd = RunStart + RunLength; // one past the run

  std::string Text;
  Text.reserve(40);
  for (int32_t I = 0; I < 8; I++)
  {
    if (RunLength > 0 && I >= RunStart && I < RunEnd)
      continue;
    // Each printed group leaves a colon behind it, so one more completes the "::"; a run at the
    // very start needs both.
    if (RunLength > 0 && I == RunEnd)
      Text += Text.empty() ? "::" : ":";
    uint32_t G = Groups[I];
    bool Started = false;
    for (int Shift = 12; Shift >= 0; Shift -= 4)
    {
      uint32_t Digit = (G >> Shift) & 0xF;
      // Skips leading zeros, but the last digit is always written so that a zero group outside the
      // run shows as "0".
      if (Digit != 0 || Started || Shift == 0)
      {
        Text += HexLower[Digit];
        Started = true;
      }
    }
    Text += ':';
  }
  bool RunAtEnd = RunLength > 0 && RunEnd == 8;
  // After "fe80:" one colon completes "fe80::". When all eight groups are zero nothing has been
  // written, and the text is "::0".
  if (RunAtEnd)
    Text += Text.empty() ? "::0" : ":";
  if (Text.empty())
    Text = "::0";
  // Drops the separator after the last group, unless it belongs to a closing "::".
  if (!RunAtEnd && !Text.empty() && Text.back() == ':')
    Text.pop_back();
  return Text;
}

std::string IPv6ToStr(TIPv4orV6Address Address)
{
  return IPv6PtrToStr(Address);
}

std::string IPv6ToShortStr(const TIPv4orV6Address& Address)
{
  return IPv6PtrToStr(Address);
}

std::string AddressToStr(const TIPv4orV6Address& Address)
{
  if (IsIPv4Address(Address))
    return IPv4ToStr(LastFour(Address));
  return IPv6PtrToStr(Address);
}

std::string PortToStr(uint16_t Port)
{
  // Port is expected in network order.
  return std::to_string(ntohs(Port));
}

std::string MACToStr(const TMACAddress& MAC)
{
  // The string starts as 17 colons; the digits overwrite all but every third one, which remain as
  // separators.
  std::string Text(17, ':');
  for (int I = 0; I < 6; I++)
  {
    Text[3 * I] = HexUpper[MAC.Bytes[I] >> 4];
    Text[3 * I + 1] = HexUpper[MAC.Bytes[I] & 0xF];
  }
  return Text;
}

bool IsIPv4Address(const TIPv4orV6Address& Address)
{
  static const uint8_t Zero[12] = {};
  if (std::memcmp(Address.Bytes, Zero, 12) != 0)
    return false;
  return LastFour(Address) != htonl(1);
}

bool IsZeroAddressPtr(const TIPv4orV6Address& Address)
{
  static const TIPv4orV6Address Zero{};
  return Address == Zero;
}

bool IsZeroAddress(TIPv4orV6Address Address)
{
  return IsZeroAddressPtr(Address);
}

void ClearAddress(TIPv4orV6Address& Address)
{
  Address = TIPv4orV6Address{};
}

void InitAddress(TIPv4orV6Address& Address)
{
  Address = TIPv4orV6Address{};
}

bool AddressesEqualPtr(const TIPv4orV6Address& A, const TIPv4orV6Address& B)
{
  return A == B;
}

bool AddressesEqual(TIPv4orV6Address A, TIPv4orV6Address B)
{
  return A == B;
}

int32_t CompareAddressBytes(const TIPv4orV6Address& A, const TIPv4orV6Address& B)
{
  int R = std::memcmp(A.Bytes, B.Bytes, 16);
  // memcmp promises only a sign, so the result is reduced to -1, 0 or 1.
  return R < 0 ? -1 : (R > 0 ? 1 : 0);
}

int32_t CompareAddresses(const TIPv4orV6Address& A, const TIPv4orV6Address& B)
{
  // A alone selects the comparison, and for IPv4 just B's last four bytes are read, so both should
  // be of one family.
  if (IsIPv4Address(A))
  {
    uint32_t X = ntohl(LastFour(A)), Y = ntohl(LastFour(B));
    return X < Y ? -1 : (X > Y ? 1 : 0);
  }
  return CompareAddressBytes(A, B);
}

bool AddressLessOrEqual(const TIPv4orV6Address& A, const TIPv4orV6Address& B)
{
  return CompareAddressBytes(A, B) <= 0;
}

TIPv4orV6Address AndAddress(const TIPv4orV6Address& Address, const TIPv4orV6Address& Mask)
{
  TIPv4orV6Address R;
  for (int I = 0; I < 16; I++)
    R.Bytes[I] = Address.Bytes[I] & Mask.Bytes[I];
  return R;
}

bool AddressInNetworkPtr(const TIPv4orV6Address& Address, const TIPv4orV6Address& Mask,
                         const TIPv4orV6Address& Network)
{
  return AndAddress(Address, Mask) == Network;
}

bool AddressInNetwork(TIPv4orV6Address Address, TIPv4orV6Address Mask, TIPv4orV6Address Network)
{
  return AddressInNetworkPtr(Address, Mask, Network);
}

uint32_t IPv4AddOffset(uint32_t Value, int32_t Offset)
{
  return htonl(ntohl(Value) + static_cast<uint32_t>(Offset));
}

TIPv4orV6Address AddressAddOffset(const TIPv4orV6Address& Address, int32_t Offset)
{
  if (IsIPv4Address(Address))
    return IPv4ToAddress(IPv4AddOffset(LastFour(Address), Offset));
  TIPv4orV6Address R = Address;
  uint64_t Carry = static_cast<uint32_t>(Offset);
  // Carry holds what is still to be added, starting at the last byte. Adding 1 to a byte of 0xFF
  // makes 0x100: the byte becomes 0 and 1 moves on. The loop ends once nothing is left.
  for (int I = 15; I >= 0 && Carry != 0; I--)
  {
    Carry += R.Bytes[I];
    R.Bytes[I] = static_cast<uint8_t>(Carry);
    Carry >>= 8;
  }
  if (Carry != 0)
    return TIPv4orV6Address{}; // wrapped past the top
  return R;
}

TIPv4orV6Address SubtractAddresses(const TIPv4orV6Address& A, const TIPv4orV6Address& B)
{
  if (IsIPv4Address(A))
    return IPv4ToAddress(htonl(ntohl(LastFour(A)) - ntohl(LastFour(B))));
  TIPv4orV6Address R;
  int Borrow = 0;
  for (int I = 15; I >= 0; I--)
  {
    int D = A.Bytes[I] - B.Bytes[I] - Borrow;
    // A negative difference borrows 256 from the next higher byte: 0 - 1 is stored as 255 with a
    // borrow of 1.
    Borrow = D < 0 ? 1 : 0;
    R.Bytes[I] = static_cast<uint8_t>(D + (Borrow << 8));
  }
  return R;
}

bool AddressToOffset(const TIPv4orV6Address& Address, uint32_t& Count)
{
  static const uint8_t Zero[12] = {};
  Count = 0;
  // ::1 is not taken as IPv4 but does have twelve zero bytes, so it still yields 1. Any larger
  // IPv6 value does not fit in 32 bits, and Count stays 0.
  if (!IsIPv4Address(Address) && std::memcmp(Address.Bytes, Zero, 12) != 0)
    return false;
  Count = ntohl(LastFour(Address));
  return true;
}

int32_t IPv4MaskToPrefixLength(uint32_t Mask)
{
  uint32_t M = ntohl(Mask);
  int32_t N = 0;
  while (N < 32 && (M & (0x80000000u >> N)) != 0)
    N++;
  return N;
}

int32_t MaskPtrToPrefixLength(const TIPv4orV6Address& Mask)
{
  int32_t N = 0;
  // Adding up the bytes gives the prefix length when the mask's ones are contiguous: FF F0
  // followed by zeros is 8 + 4 = 12.
  for (uint8_t B : Mask.Bytes)
    N += LeadingOnes(B);
  return N;
}

int32_t AddressMaskToPrefixLength(const TIPv4orV6Address& Mask)
{
  if (IsIPv4Address(Mask))
    return IPv4MaskToPrefixLength(LastFour(Mask));
  return MaskPtrToPrefixLength(Mask);
}

void MACToLinkLocalIPv6(TIPv4orV6Address& Address, const TMACAddress& MAC)
{
  Address = TIPv4orV6Address{};
  Address.Bytes[0] = 0xFE;
  Address.Bytes[1] = 0x80;
  // Builds the modified EUI-64 interface identifier: the universal/local bit is flipped and FF FE
  // goes between the MAC's halves. 00:11:22:33:44:55 becomes fe80::211:22ff:fe33:4455.
  Address.Bytes[8] = MAC.Bytes[0] ^ 0x02;
  Address.Bytes[9] = MAC.Bytes[1];
  Address.Bytes[10] = MAC.Bytes[2];
  Address.Bytes[11] = 0xFF;
  Address.Bytes[12] = 0xFE;
  Address.Bytes[13] = MAC.Bytes[3];
  Address.Bytes[14] = MAC.Bytes[4];
  Address.Bytes[15] = MAC.Bytes[5];
}

} // namespace corvalin
