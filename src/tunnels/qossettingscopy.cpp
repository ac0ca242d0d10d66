/*
 * Rebuilds a target pair of QoS collections from a source pair, item by item: classes first, then
 * the rules that refer to them, then the default class text if asked.
 */
#include "tunnels/qossettingscopy.h"

#include "config/itemwalk.h"
#include "tunnels/customtunnel.h"
#include "tunnels/trafficclasses.h"
#include "tunnels/trafficrules.h"

namespace corvalin
{

bool QoSSettingsEmpty(const TTrafficClassCollection& Classes, const TTrafficRuleCollection& Rules)
{
  return Classes.Count() <= 1 && Rules.Count() == 0;
}

void CopyQoSSettings(const TTunnelTrafficClassCollection& FromClasses,
                     const TTrafficRuleCollection& FromRules, TTunnelTrafficClassCollection& ToClasses,
                     TTrafficRuleCollection& ToRules, bool CopyDefaultClass)
{
  // The target is emptied before the source is read, so the two pairs must be different objects;
  // copied onto itself, a set would be lost.
  ToRules.Clear();
  ToClasses.Clear();
  TTunnelChannelList* Channels =
      ToClasses.GetOwnerTunnel() ? ToClasses.GetOwnerTunnel()->GetTunnelChannelList() : nullptr;
  for (auto* Item : TItemWalk(FromClasses))
  {
    const auto& Source = static_cast<const TTunnelTrafficClassCollectionItem&>(*Item);
    auto* Copy =
        static_cast<TTunnelTrafficClassCollectionItem*>(ToClasses.AddNewItem(Source.GetName(), true));
    if (!Copy)
      continue;
    Copy->Assign(Source);
    // Comes after Assign, so that the binding to the target's channels is the one that stays.
    Copy->BindExcludedChannels(Channels);
  }
  for (auto* Item : TItemWalk(FromRules))
  {
    const auto& Source = static_cast<const TTrafficRuleCollectionItem&>(*Item);
    if (auto* Copy = static_cast<TTrafficRuleCollectionItem*>(ToRules.AddNewItem(Source.GetName(), true)))
      Copy->Assign(Source);
  }
  if (CopyDefaultClass)
    ToRules.SetDefaultClassText(FromRules.GetDefaultClassText());
}

} // namespace corvalin
