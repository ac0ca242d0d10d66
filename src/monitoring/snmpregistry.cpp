#include "monitoring/snmpregistry.h"

#include <algorithm>
#include <limits>

namespace corvalin
{

namespace
{

bool EncodeName(const TSNMPOID& Name, std::string& Out)
{
  Out.clear();
  return Name.EncodedLength != 0 && AppendBEROID(Out, Name.SubIds);
}

bool Before(const TSNMPValue& A, const TSNMPValue& B)
{
  return CompareSNMPOID(A.OID, B.OID) < 0;
}

} // namespace

bool TSNMPRegistry::Prepare(const TSNMPOID& Name, uint8_t Type, const TSNMPValueLast& Last,
                            TSNMPValue*& Entry)
{
  Entry = nullptr;
  SortIfDirty();
  const int32_t Index = Find(Name);
  if (Index >= 0)
  {
    TSNMPValue& Found = FValues[static_cast<size_t>(Index)];
    if (Last.Kind == TSNMPValueLast::lkNone || Found.ValueType != Type || !(Found.Last == Last) ||
        Found.Encoded.empty())
      Entry = &Found;
    return true;
  }
  TSNMPValue Made;
  Made.OID = Name;
  if (!EncodeName(Name, Made.EncodedName))
    return false;
  const int32_t At = Next(Name);
  const auto Position = At < 0 ? FValues.end() : FValues.begin() + At;
  Entry = &*FValues.insert(Position, std::move(Made));
  return true;
}

bool TSNMPRegistry::SetNumber(const TSNMPOID& Name, uint8_t Type, int64_t Number)
{
  TSNMPValueLast Last;
  switch (Type)
  {
  case stInteger:
    if (Number < std::numeric_limits<int32_t>::min() || Number > std::numeric_limits<int32_t>::max())
      return false;
    Last.Kind = TSNMPValueLast::lkSigned;
    break;
  case stIpAddress:
  case stCounter32:
  case stGauge32:
  case stTimeTicks:
    Number = static_cast<int64_t>(static_cast<uint32_t>(Number));
    Last.Kind = TSNMPValueLast::lkUnsigned;
    break;
  case stCounter64:
    Last.Kind = TSNMPValueLast::lkUnsigned;
    break;
  default:
    return false;
  }
  Last.Number = Number;
  if (Name.EncodedLength == 0)
    return false;
  TSNMPValue* Entry;
  if (!Prepare(Name, Type, Last, Entry))
    return false;
  if (!Entry)
    return true;
  Entry->Encoded.clear();
  if (Type == stInteger)
    AppendBERInteger(Entry->Encoded, Number);
  else if (Type == stIpAddress)
    AppendBERIpAddress(Entry->Encoded, static_cast<uint32_t>(Number));
  else
    AppendBERUnsigned(Entry->Encoded, Type, static_cast<uint64_t>(Number));
  Entry->ValueType = Type;
  Entry->Last = std::move(Last);
  return true;
}

bool TSNMPRegistry::SetText(const TSNMPOID& Name, const std::string& Text)
{
  if (Name.EncodedLength == 0 || Text.size() > 65535)
    return false;
  TSNMPValueLast Last;
  Last.Kind = TSNMPValueLast::lkText;
  Last.Text = Text;
  TSNMPValue* Entry;
  if (!Prepare(Name, stOctetString, Last, Entry))
    return false;
  if (!Entry)
    return true;
  Entry->Encoded.clear();
  AppendBEROctetString(Entry->Encoded, Text);
  Entry->ValueType = stOctetString;
  Entry->Last = std::move(Last);
  return true;
}

bool TSNMPRegistry::SetOID(const TSNMPOID& Name, const TSNMPOID& Value)
{
  if (Name.EncodedLength == 0 || Value.EncodedLength == 0)
    return false;
  TSNMPValueLast Last;
  Last.Kind = TSNMPValueLast::lkText;
  Last.Text.assign(reinterpret_cast<const char*>(Value.SubIds.data()),
                   Value.SubIds.size() * sizeof(uint32_t));
  TSNMPValue* Entry;
  if (!Prepare(Name, stObjectIdentifier, Last, Entry))
    return false;
  if (!Entry)
    return true;
  Entry->Encoded.clear();
  AppendBEROID(Entry->Encoded, Value.SubIds);
  Entry->ValueType = stObjectIdentifier;
  Entry->Last = std::move(Last);
  return true;
}

int32_t TSNMPRegistry::Remove(const TSNMPOID& Pattern)
{
  // Order-keeping, so the registry needs no sort afterwards.
  const auto Kept = std::remove_if(FValues.begin(), FValues.end(),
                                   [&Pattern](const TSNMPValue& Value)
                                   { return SNMPOIDMatchesPattern(Pattern, Value.OID); });
  const auto Removed = static_cast<int32_t>(FValues.end() - Kept);
  FValues.erase(Kept, FValues.end());
  return Removed;
}

int32_t TSNMPRegistry::Renumber(const TSNMPOID& Pattern, uint32_t Old, uint32_t New)
{
  int32_t Changed = 0;
  for (TSNMPValue& Value : FValues)
  {
    if (Value.OID.SubIds.empty() || Value.OID.SubIds.back() != Old ||
        !SNMPOIDMatchesPattern(Pattern, Value.OID))
      continue;
    Value.OID.SubIds.back() = New;
    Value.OID.EncodedLength = SNMPOIDEncodedLength(Value.OID.SubIds);
    EncodeName(Value.OID, Value.EncodedName);
    ++Changed;
  }
  if (Changed == 0)
    return 0;
  FDirty = true;
  SortIfDirty();
  // Two entries of one name (a renumbering onto a live row) keep the one
  // moved last out: the first of each run stays.
  FValues.erase(std::unique(FValues.begin(), FValues.end(),
                            [](const TSNMPValue& A, const TSNMPValue& B)
                            { return CompareSNMPOID(A.OID, B.OID) == 0; }),
                FValues.end());
  return Changed;
}

void TSNMPRegistry::SortIfDirty()
{
  if (!FDirty)
    return;
  // Nearly sorted in practice: a stable sort keeps equal names in order.
  std::stable_sort(FValues.begin(), FValues.end(), Before);
  FDirty = false;
}

int32_t TSNMPRegistry::Find(const TSNMPOID& Name, TFindResult* Result) const
{
  bool Near = false;
  int32_t Low = 0;
  int32_t High = Count() - 1;
  while (Low <= High)
  {
    const int32_t Middle = Low + (High - Low) / 2;
    const TSNMPOID& Entry = FValues[static_cast<size_t>(Middle)].OID;
    const size_t Common = std::min(Entry.SubIds.size(), Name.SubIds.size());
    size_t Position = 0;
    while (Position < Common && Entry.SubIds[Position] == Name.SubIds[Position])
      ++Position;
    if (Position == Common && Entry.SubIds.size() == Name.SubIds.size())
    {
      if (Result)
        *Result = frFound;
      return Middle;
    }
    const size_t Longer = std::max(Entry.SubIds.size(), Name.SubIds.size());
    if (Position == Common || Position + 1 == Longer)
      Near = true;
    const bool EntryBefore = Position == Common ? Entry.SubIds.size() < Name.SubIds.size()
                                                : Entry.SubIds[Position] < Name.SubIds[Position];
    if (EntryBefore)
      Low = Middle + 1;
    else
      High = Middle - 1;
  }
  if (Result)
    *Result = Near ? frNotFoundNear : frNotFound;
  return -1;
}

int32_t TSNMPRegistry::Next(const TSNMPOID& Name) const
{
  const auto Found = std::upper_bound(FValues.begin(), FValues.end(), Name,
                                      [](const TSNMPOID& Key, const TSNMPValue& Value)
                                      { return CompareSNMPOID(Key, Value.OID) < 0; });
  return Found == FValues.end() ? -1 : static_cast<int32_t>(Found - FValues.begin());
}

} // namespace corvalin
