// IP addresses as the whole daemon passes them around: one 16-byte value for
// both families, IPv4 held in the compatible form ::a.b.c.d. Plain functions,
// no state; none of them raises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

// 16 bytes in network order. Counts as IPv4 when the first twelve bytes are
// zero and the address is not ::1, so the all-zero address is 0.0.0.0.
struct TIPv4orV6Address
{
  uint8_t Bytes[16];

  bool operator==(const TIPv4orV6Address&) const = default;
};

// 6 bytes, first byte first.
struct TMACAddress
{
  uint8_t Bytes[6];

  bool operator==(const TMACAddress&) const = default;
};

// IPv4 values outside TIPv4orV6Address are network-order 32-bit numbers (the
// first octet in the lowest-addressed byte); ports are network-order 16-bit.

// Text to address.
bool StrToIPv4(std::string_view Text, uint32_t& Value);
// 0 (0.0.0.0) for text that is not a dotted IPv4 address.
uint32_t StrToIPv4Value(std::string_view Text);
bool StrToIPv6(std::string_view Text, TIPv4orV6Address& Address);
bool TryStrToIPv6(const std::string& Text, TIPv4orV6Address& Address);
// Eight explicit groups for a text with "::"; empty for text it refuses.
std::string ExpandIPv6Str(std::string_view Text);
TIPv4orV6Address IPv4ToAddress(uint32_t Value);
// Text without ':' is read as IPv4 (into the ::a.b.c.d form), any other as IPv6.
bool StrToAddress(std::string_view Text, TIPv4orV6Address& Address);

// Address to text.
std::string IPv4ToStr(uint32_t Value);
std::string IPv4ToShortStr(uint32_t Value);
// Lower case, the longest run of zero groups (earliest on a tie) as "::";
// the all-zero address is "::0".
std::string IPv6ToStr(TIPv4orV6Address Address);
std::string IPv6PtrToStr(const TIPv4orV6Address& Address);
std::string IPv6ToShortStr(const TIPv4orV6Address& Address);
std::string AddressToStr(const TIPv4orV6Address& Address);
std::string PortToStr(uint16_t Port);
// "00:1A:2B:3C:4D:5E"
std::string MACToStr(const TMACAddress& MAC);

// Comparison and arithmetic.
bool IsIPv4Address(const TIPv4orV6Address& Address);
bool IsZeroAddress(TIPv4orV6Address Address);
bool IsZeroAddressPtr(const TIPv4orV6Address& Address);
void ClearAddress(TIPv4orV6Address& Address);
void InitAddress(TIPv4orV6Address& Address);
bool AddressesEqual(TIPv4orV6Address A, TIPv4orV6Address B);
bool AddressesEqualPtr(const TIPv4orV6Address& A, const TIPv4orV6Address& B);
// IPv4 (by A) compares the last four bytes as unsigned numbers, otherwise
// byte by byte; 1, 0 or -1.
int32_t CompareAddresses(const TIPv4orV6Address& A, const TIPv4orV6Address& B);
int32_t CompareAddressBytes(const TIPv4orV6Address& A, const TIPv4orV6Address& B);
bool AddressLessOrEqual(const TIPv4orV6Address& A, const TIPv4orV6Address& B);
TIPv4orV6Address AndAddress(const TIPv4orV6Address& Address, const TIPv4orV6Address& Mask);
bool AddressInNetwork(TIPv4orV6Address Address, TIPv4orV6Address Mask, TIPv4orV6Address Network);
bool AddressInNetworkPtr(const TIPv4orV6Address& Address, const TIPv4orV6Address& Mask,
                         const TIPv4orV6Address& Network);
uint32_t IPv4AddOffset(uint32_t Value, int32_t Offset);
// IPv4: 32-bit wrap-around; IPv6: the offset as an unsigned 32-bit number
// added to the 128-bit value, a carry out of the top giving the zero address.
TIPv4orV6Address AddressAddOffset(const TIPv4orV6Address& Address, int32_t Offset);
TIPv4orV6Address SubtractAddresses(const TIPv4orV6Address& A, const TIPv4orV6Address& B);
// False (Count 0) for an IPv6 value that does not fit in the last four bytes.
bool AddressToOffset(const TIPv4orV6Address& Address, uint32_t& Count);

// Masks.
int32_t IPv4MaskToPrefixLength(uint32_t Mask);
int32_t AddressMaskToPrefixLength(const TIPv4orV6Address& Mask);
int32_t MaskPtrToPrefixLength(const TIPv4orV6Address& Mask);
// fe80::/64 with the modified EUI-64 identifier of the MAC.
void MACToLinkLocalIPv6(TIPv4orV6Address& Address, const TMACAddress& MAC);

} // namespace corvalin
