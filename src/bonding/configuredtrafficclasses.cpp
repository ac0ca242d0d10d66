/*
 * Copies the configured traffic classes into plain settings the bonding group can read.
 * TryLockFirst takes the collection's lock and rebuilds the copies only when the change count
 * differs from the one last copied; after a true result the caller reads Count and Item and must
 * then call Unlock. ChangeCounter is what the group compares before it locks, so an unchanged
 * configuration costs no lock.
 */
#include "bonding/configuredtrafficclasses.h"

#include "tunnels/trafficclasses.h"

namespace corvalin
{

TTrafficClassSettings TrafficClassSettingsOf(const TTunnelTrafficClassCollectionItem& Class)
{
  TTrafficClassSettings S;
  S.ClassID = Class.GetTrafficClassID();
  S.Name = Class.GetName().substr(0, MaxTrafficClassNameLength);
  S.FirstPriority = Class.GetFirstPriority();
  S.SecondPriority = Class.GetSecondPriority();
  S.ThirdPriority = Class.GetThirdPriority();
  S.PreferredNumberOfChannels = Class.GetPreferredNumberOfChannels();
  S.FECLevel = Class.GetFECLevel();
  S.WANOptimization = Class.GetWANOptimization();
  S.MaxBandwidthKBit = static_cast<uint32_t>(Class.GetMaxBandwidthKBit());
  S.MinBandwidthKBit = static_cast<uint32_t>(Class.GetMinBandwidthKBit());
  S.MaxBandwidthPercent = static_cast<uint32_t>(Class.GetMaxBandwidthPercent());
  S.MinBandwidthPercent = static_cast<uint32_t>(Class.GetMinBandwidthPercent());
  S.QueueSize = Class.GetQueueSize();
  S.ModerateQueue = Class.GetModerateQueue();
  S.MaxBondingLatency = static_cast<int32_t>(Class.GetMaxBondingLatency());
  S.MinDiversity = static_cast<int32_t>(Class.GetMinDiversity());
  S.MaxDiversity = static_cast<int32_t>(Class.GetMaxDiversity());
  S.RequiredLinkStability = Class.GetRequiredLinkStability();
  S.GuaranteedDelivery = Class.GetGuaranteedDelivery();
  S.DataCompression = Class.GetDataCompression();
  S.LogNewConnections = Class.GetLogNewConnections();
  S.MaxCost = static_cast<int32_t>(Class.GetMaxCost());
  S.WhenNoCompliantChannelsAvailable = Class.GetWhenNoCompliantChannelsAvailable();
  return S;
}

TConfiguredTrafficClasses::TConfiguredTrafficClasses(const TTunnelTrafficClassCollection& Classes,
                                                     TChannelLookup Lookup)
    : FClasses(Classes), FLookup(std::move(Lookup))
{
}

bool TConfiguredTrafficClasses::TryLockFirst()
{
  TConfigurableCollectionItem* First = nullptr;
  // No Unlock is due after false, and the earlier copies stay as they were.
  if (!FClasses.TryLockFirst(First))
    return false;
  const int32_t ChangeCount = FClasses.GetChangeCount();
  // The lock stays held on this path too, so Unlock is due even when nothing was copied.
  if (ChangeCount == FCopiedChangeCount)
    return true;
  FCopiedChangeCount = ChangeCount;
  FSettings.clear();
  for (auto* Item = First; Item != nullptr; Item = FClasses.GetNext(Item))
  {
    const auto& Class = static_cast<const TTunnelTrafficClassCollectionItem&>(*Item);
    // S refers into the vector and is valid only until the next emplace_back, so it is filled
    // within this pass.
    TTrafficClassSettings& S = FSettings.emplace_back(TrafficClassSettingsOf(Class));
    const TConfigurableCollectionSelection* Excluded = Class.GetExcludedChannels();
    if (!Excluded || !FLookup)
      continue;
    // Names are resolved to channels at copy time. The limit counts channels found, so names
    // without a connected channel use up no room.
    for (int32_t i = 0, n = Excluded->GetCount(); i < n && S.ExcludedChannels.size() < MaxExcludedChannels;
         ++i)
      if (TTunnelChannelState* Channel = FLookup(Excluded->Get(i)))
        S.ExcludedChannels.push_back(Channel);
  }
  return true;
}

void TConfiguredTrafficClasses::Unlock()
{
  FClasses.EndIteration();
}

uint32_t TConfiguredTrafficClasses::ChangeCounter() const
{
  return static_cast<uint32_t>(FClasses.GetChangeCount());
}

} // namespace corvalin
