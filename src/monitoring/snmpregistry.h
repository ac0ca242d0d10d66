// The agent's registry: every value the agent can report, already encoded,
// sorted by name. Groups publish into it whenever a fact changes; a request is
// answered by binary searches and copies of the stored encodings. Publishing a
// value equal to the last one given (same type, same number or text) changes
// nothing, so owners may republish everything at every refresh.
//
// Not locked: the agent's lock guards it.
#pragma once

#include "monitoring/snmpber.h"
#include "monitoring/snmpoid.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

// The value last given for an entry, for change detection.
struct TSNMPValueLast
{
  enum TKind : uint8_t
  {
    lkNone = 0, // every new value counts as a change
    lkSigned = 1,
    lkUnsigned = 2,
    lkText = 3,
  };
  std::string Text;
  TKind Kind = lkNone;
  int64_t Number = 0;

  bool operator==(const TSNMPValueLast&) const = default;
};

struct TSNMPValue
{
  TSNMPOID OID;
  // The complete TLV of the name and of the value.
  std::string EncodedName;
  std::string Encoded;
  uint8_t ValueType = 0;
  TSNMPValueLast Last;
};

class TSNMPRegistry
{
public:
  enum TFindResult
  {
    frFound,
    frNotFound,
    // Not found, but a compared entry differed only at the last position of
    // the longer name or was a prefix of it: an instance of a known object.
    frNotFoundNear,
  };

  // Publishes Name with the given type. Numbers: INTEGER takes the signed
  // 32-bit range (false outside it); IpAddress, Counter32, Gauge32 and
  // TimeTicks their low 32 bits; Counter64 all 64 bits.
  bool SetNumber(const TSNMPOID& Name, uint8_t Type, int64_t Number);
  // OCTET STRING (false above 65535 bytes).
  bool SetText(const TSNMPOID& Name, const std::string& Text);
  bool SetOID(const TSNMPOID& Name, const TSNMPOID& Value);

  // Entries matching the pattern leave; the count removed.
  int32_t Remove(const TSNMPOID& Pattern);
  // Entries matching the pattern whose last sub-identifier is Old get New.
  int32_t Renumber(const TSNMPOID& Pattern, uint32_t Old, uint32_t New);

  // Index of the entry named Name, -1 when none; Result says how near.
  int32_t Find(const TSNMPOID& Name, TFindResult* Result = nullptr) const;
  // Index of the first entry strictly after Name, -1 when none.
  int32_t Next(const TSNMPOID& Name) const;

  const TSNMPValue& At(int32_t Index) const { return FValues[static_cast<size_t>(Index)]; }
  int32_t Count() const { return static_cast<int32_t>(FValues.size()); }
  // Whether the order was restored after a renumbering; kept for the callers
  // that sort lazily (the order is restored at once).
  bool Dirty() const { return FDirty; }
  void SortIfDirty();

private:
  // Entry: the entry for Name, made at its place when missing; nullptr when
  // the value is unchanged (nothing to do). False when Name cannot be encoded.
  bool Prepare(const TSNMPOID& Name, uint8_t Type, const TSNMPValueLast& Last, TSNMPValue*& Entry);

  std::vector<TSNMPValue> FValues;
  bool FDirty = false;
};

} // namespace corvalin
