// The rule records the NAT processors match packets against, and the source
// they are rebuilt from. The settings (the masquerading and port forwarding
// lists) fill them; the routing core adds its own at run time.
#pragma once

#include <cstdint>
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

} // namespace corvalin
