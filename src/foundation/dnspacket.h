// The DNS wire format as the resolver speaks it: one question out, the answer
// section of the reply back as "type value" lines. Replies come from the
// network, so every read is bounded by the datagram's length, compression
// pointers are followed only a few times, and a reply counts only when it
// answers exactly the question that was sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// Record types the daemon asks for.
constexpr uint16_t DNSTypeA = 1;
constexpr uint16_t DNSTypeCNAME = 5;
constexpr uint16_t DNSTypePTR = 12;
constexpr uint16_t DNSTypeAAAA = 28;

// Everything past this many bytes of a reply is cut off.
constexpr size_t DNSMaxDatagram = 512;
// Compression pointers followed while reading one name.
constexpr int32_t DNSMaxPointers = 16;

// The two bytes of Value in network order.
std::string WordToBigEndianStr(uint16_t Value);
// The 16-bit network-order value at the 1-based Position; bytes past the end
// read as 0.
uint16_t GetBigEndianWord(std::string_view Packet, int32_t Position);

// The name a question asks for. An IPv4 address text becomes its labels in
// reverse order under ".in-addr.arpa", an IPv6 address text its nibbles in
// reverse order under ".ip6.arpa"; a non-empty ReverseZone replaces either
// suffix. Any other name is used unchanged.
std::string DNSQueryName(std::string_view Name, std::string_view ReverseZone);

// The name in wire form: length-prefixed labels and a closing zero byte. A
// trailing dot adds nothing and the empty name is the zero byte alone. Empty
// when the name cannot be encoded (an empty label inside it, a label over 63
// bytes, more than 255 bytes in all).
std::string EncodeDNSName(std::string_view Name);

// A standard query with recursion desired for one question of class IN;
// empty when the name cannot be encoded.
std::string BuildDNSQuery(uint16_t Id, std::string_view QueryName, uint16_t QueryType);

enum TDNSReplyStatus : int32_t
{
  drAccepted = 0,
  drTooShort = 1,  // not even a header and a byte
  drNotAReply = 2, // the QR bit is clear
  drWrongId = 3,
  drWrongQuestion = 4, // not exactly one question, or another one than asked
  drMalformed = 5,     // a pointer loop, a pointer out of range, a bad label
};

struct TDNSReply
{
  uint16_t Id = 0;
  uint8_t ResponseCode = 0;
  // "type value" in answer order; only for response code 0.
  std::vector<std::string> Answers;
};

// The id of a datagram that holds at least a header (an error reply may be
// no more), else false.
bool PeekDNSReplyId(std::string_view Datagram, uint16_t& Id);

// Checks that Datagram answers the question (Id, QueryName, QueryType) and
// reads its answer section. Answer records are kept when their owner is the
// query name or a name the CNAME records before them led to; others are
// skipped. Records cut off by the end of the datagram give an empty value and
// end the section.
TDNSReplyStatus ParseDNSReply(std::string_view Datagram, uint16_t Id, std::string_view QueryName,
                              uint16_t QueryType, TDNSReply& Reply);

} // namespace corvalin
