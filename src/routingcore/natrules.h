// The rule records the NAT processors match packets against, and the source
// they are rebuilt from. The settings (the masquerading and port forwarding
// lists) fill them; the routing core adds its own at run time.
#pragma once

#include "foundation/log.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvalin
{

// Masquerading: packets from Network/Mask leave with MaskAddress as source.
struct TSourceNATRule
{
  uint32_t Network;        // network order
  uint32_t Mask;           // network order
  uint32_t MaskAddress;    // network order
  uint32_t SegmentationID; // 0: any segment
};
static_assert(sizeof(TSourceNATRule) == 16);

// Port forwarding: packets to DestinationAddress (0: any), protocol (0: any)
// and DestinationPort (0: any) go to NewAddress and NewPort (0: kept).
struct TPortForwardingRule
{
  uint32_t DestinationAddress; // network order
  uint16_t DestinationPort;    // network order
  uint8_t Protocol;
  uint8_t Spare1;
  uint32_t NewAddress; // network order
  uint16_t NewPort;    // network order
  uint8_t ProtocolCopy;
  uint8_t Spare2;
  uint32_t SegmentationID; // given to the connection; 0: none
};
static_assert(sizeof(TPortForwardingRule) == 20);

// Where a settings-fed processor gets its rules: a change counter read
// without a lock, and a rebuild that reads the settings under their lock.
template <typename TRule>
class TNATRuleSource
{
public:
  virtual ~TNATRuleSource() = default;
  virtual int32_t RuleChangeCount() const = 0;
  // Replaces Rules with the usable entries (control work; may allocate).
  virtual void BuildRules(std::vector<TRule>& Rules) const = 0;
};

using TSourceNATRuleSource = TNATRuleSource<TSourceNATRule>;
using TPortForwardingRuleSource = TNATRuleSource<TPortForwardingRule>;

// A processor's rules: rebuilt from their source when its counter moved, or
// added and removed one by one (told apart by their first KeyBytes bytes).
template <typename TRule, size_t KeyBytes>
class TNATRuleList
{
public:
  // Source may be null: then only Add and Remove change the rules.
  explicit TNATRuleList(const TNATRuleSource<TRule>* Source) : FSource(Source) {}

  // Logs "Fetched <n> <What>" after a rebuild. A failed rebuild keeps the
  // old rules and is tried again on the next call.
  void Reload(const char* What)
  {
    if (FSource == nullptr)
      return;
    const int32_t count = FSource->RuleChangeCount();
    if (count == FSeenChangeCount)
      return;
    try
    {
      FSource->BuildRules(FRules);
    }
    catch (...)
    {
      return;
    }
    FSeenChangeCount = count;
    LogFmt(lsInformational, "Fetched ", int64_t(FRules.size()), " ", What);
  }
  void Clear() { FRules.clear(); }
  bool Add(const TRule& Rule)
  {
    if (Find(Rule) != FRules.end())
      return false;
    FRules.push_back(Rule);
    return true;
  }
  void Remove(const TRule& Rule)
  {
    auto it = Find(Rule);
    if (it != FRules.end())
      FRules.erase(it);
  }
  const std::vector<TRule>& Items() const { return FRules; }

private:
  typename std::vector<TRule>::iterator Find(const TRule& Rule)
  {
    return std::find_if(FRules.begin(), FRules.end(),
                        [&](const TRule& r) { return std::memcmp(&r, &Rule, KeyBytes) == 0; });
  }

  std::vector<TRule> FRules;
  const TNATRuleSource<TRule>* FSource;
  int32_t FSeenChangeCount = 0;
};

} // namespace corvalin
