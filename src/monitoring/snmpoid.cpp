#include "monitoring/snmpoid.h"

#include <algorithm>

namespace corvalin
{

namespace
{

uint32_t Base128Length(uint64_t Value)
{
  uint32_t Length = 1;
  while (Value >= 0x80)
  {
    Value >>= 7;
    ++Length;
  }
  return Length;
}

} // namespace

uint16_t SNMPOIDEncodedLength(const std::vector<uint32_t>& SubIds)
{
  // The first two arcs share one sub-identifier, 40 x first + second.
  const uint64_t First = SubIds.empty() ? 0 : uint64_t{SubIds[0]} * 40 + (SubIds.size() > 1 ? SubIds[1] : 0);
  uint64_t Content = Base128Length(First);
  for (size_t I = 2; I < SubIds.size(); ++I)
    Content += Base128Length(SubIds[I]);
  if (Content > 65535)
    return 0;
  const uint64_t Header = Content < 128 ? 2 : Content < 256 ? 3 : 4;
  if (Content + Header > 65535)
    return 0;
  return static_cast<uint16_t>(Content + Header);
}

TSNMPOID MakeSNMPOID(std::vector<uint32_t> SubIds)
{
  TSNMPOID OID;
  OID.SubIds = std::move(SubIds);
  OID.EncodedLength = SNMPOIDEncodedLength(OID.SubIds);
  return OID;
}

TSNMPOID MakeSNMPOID(std::initializer_list<uint32_t> SubIds)
{
  return MakeSNMPOID(std::vector<uint32_t>(SubIds));
}

TSNMPOID ConcatSNMPOID(const TSNMPOID& A, const TSNMPOID& B)
{
  std::vector<uint32_t> SubIds;
  SubIds.reserve(A.SubIds.size() + B.SubIds.size());
  SubIds.insert(SubIds.end(), A.SubIds.begin(), A.SubIds.end());
  SubIds.insert(SubIds.end(), B.SubIds.begin(), B.SubIds.end());
  return MakeSNMPOID(std::move(SubIds));
}

TSNMPOID ExtendSNMPOID(const TSNMPOID& A, std::initializer_list<uint32_t> SubIds)
{
  std::vector<uint32_t> All;
  All.reserve(A.SubIds.size() + SubIds.size());
  All.insert(All.end(), A.SubIds.begin(), A.SubIds.end());
  All.insert(All.end(), SubIds.begin(), SubIds.end());
  return MakeSNMPOID(std::move(All));
}

int CompareSNMPOID(const TSNMPOID& A, const TSNMPOID& B)
{
  const size_t Common = std::min(A.SubIds.size(), B.SubIds.size());
  for (size_t I = 0; I < Common; ++I)
    if (A.SubIds[I] != B.SubIds[I])
      return A.SubIds[I] < B.SubIds[I] ? -1 : 1;
  if (A.SubIds.size() == B.SubIds.size())
    return 0;
  return A.SubIds.size() < B.SubIds.size() ? -1 : 1;
}

bool SNMPOIDMatchesPattern(const TSNMPOID& Pattern, const TSNMPOID& OID)
{
  if (OID.SubIds.size() < Pattern.SubIds.size())
    return false;
  for (size_t I = 0; I < Pattern.SubIds.size(); ++I)
    if (Pattern.SubIds[I] != SNMPOIDWildcard && Pattern.SubIds[I] != OID.SubIds[I])
      return false;
  return true;
}

std::string SNMPOIDText(const TSNMPOID& OID)
{
  std::string Text;
  for (uint32_t SubId : OID.SubIds)
  {
    if (!Text.empty())
      Text += '.';
    Text += std::to_string(SubId);
  }
  return Text;
}

} // namespace corvalin
