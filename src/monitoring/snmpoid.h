// SNMP object identifiers as the agent keeps them: the sub-identifiers (the
// first two are the two leading arcs, 1.3.6.1 is {1, 3, 6, 1}) and the number
// of bytes their complete BER encoding takes. Ordered as SNMP orders names:
// position by position, unsigned, a proper prefix before its extensions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace corvalin
{

// In a pattern (removal, renumbering) this sub-identifier stands for any.
inline constexpr uint32_t SNMPOIDWildcard = 0xFFFFFFFEu;

struct TSNMPOID
{
  std::vector<uint32_t> SubIds;
  // Tag, length octets and content; 0 when the name cannot be encoded.
  uint16_t EncodedLength = 0;

  bool operator==(const TSNMPOID& Other) const { return SubIds == Other.SubIds; }
};

// Bytes of the complete TLV of these sub-identifiers, 0 when the content
// would be longer than 65535 bytes.
uint16_t SNMPOIDEncodedLength(const std::vector<uint32_t>& SubIds);
TSNMPOID MakeSNMPOID(std::vector<uint32_t> SubIds);
TSNMPOID MakeSNMPOID(std::initializer_list<uint32_t> SubIds);
TSNMPOID ConcatSNMPOID(const TSNMPOID& A, const TSNMPOID& B);
// A followed by the given sub-identifiers.
TSNMPOID ExtendSNMPOID(const TSNMPOID& A, std::initializer_list<uint32_t> SubIds);
// -1, 0 or 1.
int CompareSNMPOID(const TSNMPOID& A, const TSNMPOID& B);
// The OID has at least the pattern's length and agrees with it wherever the
// pattern is not the wildcard.
bool SNMPOIDMatchesPattern(const TSNMPOID& Pattern, const TSNMPOID& OID);
// "1.3.6.1.2.1.1.1.0".
std::string SNMPOIDText(const TSNMPOID& OID);

} // namespace corvalin
