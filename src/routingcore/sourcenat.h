// Masquerading of IPv4: packets that leave through the LAN port get the
// public address of the best matching rule and, when their port (or ICMP
// query identifier) is taken towards the same remote endpoint, a new one
// from the shared port manager; their replies, and ICMP errors about them,
// are mapped back to the inside host. The source end of the manipulation
// core (natprocessor.h). Tables: untranslated key as it came, translated
// and reply keys with segment 0.
#pragma once

#include "routingcore/natprocessor.h"

namespace corvalin
{

class TSourceNATProcessor : public TRuledNATProcessor<TSourceNATRule, sizeof(TSourceNATRule)>
{
public:
  // Rules: the settings they are rebuilt from, or null for a processor whose
  // rules the routing core adds and removes itself.
  TSourceNATProcessor(TIPPortManager& Ports, const TSourceNATRuleSource* Rules, const TClockSource& Clock,
                      uint32_t MaxFlows = DefaultMaxFlows);

protected:
  TNATFlowRecord* NewTranslation(const TFlowKey& Key) override;

private:
  const TSourceNATRule* ChooseRule(const TFlowKey& Key) const;
};

} // namespace corvalin
