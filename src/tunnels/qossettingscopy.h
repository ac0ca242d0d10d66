// Copies one set of QoS classes and rules over another: the templates into a
// tunnel, and into the VPN clients' shared settings.
#pragma once

namespace corvalin
{

class TTrafficClassCollection;
class TTunnelTrafficClassCollection;
class TTrafficRuleCollection;

// Settings nobody has filled yet: at most the one default class, no rule.
// Only such settings are filled from the templates at start-up.
bool QoSSettingsEmpty(const TTrafficClassCollection& Classes, const TTrafficRuleCollection& Rules);

// Clears the target classes and rules, then adds a class of the same name for
// every source class and copies its settings (a target with an owner tunnel
// gives each class a fresh, empty channel exclusion over that tunnel's
// channels), then the same for every rule. With CopyDefaultClass the rules'
// default class text is copied too.
void CopyQoSSettings(const TTunnelTrafficClassCollection& FromClasses,
                     const TTrafficRuleCollection& FromRules, TTunnelTrafficClassCollection& ToClasses,
                     TTrafficRuleCollection& ToRules, bool CopyDefaultClass);

} // namespace corvalin
