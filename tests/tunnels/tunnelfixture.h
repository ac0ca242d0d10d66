// Fakes of the routing target registry and the statistics stream, and a
// tunnel list wired to them whose pauses are recorded instead of slept.
#pragma once

#include "config/configtext.h"
#include "tunnels/targettraffictotals.h"
#include "tunnels/tunnel.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvalin::test
{

// Targets are keyed by their lower-cased name, so "RoadWarrior" and "roadwarrior" are one target.
// A test that reads FTargets directly has to use the lower-case key.
class TFakeRouteTargets : public ITunnelRouteTargets
{
public:
  bool TargetExists(const std::string& Name) const override
  {
    return FTargets.count(configtext::Lower(Name)) > 0;
  }
  int32_t RegisterTarget(const std::string& Name, TTunnelTargetKind) override
  {
    // emplace leaves an existing entry alone, so registering a name twice returns its first ID and
    // uses up no number.
    auto [It, Added] = FTargets.emplace(configtext::Lower(Name), FNext);
    if (Added)
      ++FNext;
    return It->second;
  }
  void RenameTarget(const std::string& OldName, const std::string& NewName) override
  {
    auto It = FTargets.find(configtext::Lower(OldName));
    if (It == FTargets.end())
      return;
    // The ID is copied before erase makes the iterator invalid. Erasing before inserting also
    // keeps the entry when just the letter case changes: "beta" to "Beta" has the same key, and
    // the other order would lose it.
    const int32_t ID = It->second;
    FTargets.erase(It);
    FTargets[configtext::Lower(NewName)] = ID;
  }
  void UnregisterTarget(const std::string& Name) override { FTargets.erase(configtext::Lower(Name)); }

  std::map<std::string, int32_t> FTargets;
  int32_t FNext = 10;
};

class TFakeStatistics : public ITunnelStatisticsStream
{
public:
  void PostValue(const std::string& Object, const std::string& Item, const std::string& Key,
                 const std::string& Value) override
  {
    // The four parts are joined with "|" so that a test can compare a whole post as one string.
    Posts.push_back(Object + "|" + Item + "|" + Key + "|" + Value);
  }
  // The number in front keeps the two kinds of deletion apart in the one list: 1001 for a whole
  // object, 1011 for a single value.
  void DeleteObject(const std::string& Object) override { Deleted.push_back("1001|" + Object); }
  void DeleteValue(const std::string& Object, const std::string& Item) override
  {
    Deleted.push_back("1011|" + Object + "|" + Item);
  }

  std::vector<std::string> Posts;
  std::vector<std::string> Deleted;
};

struct TTunnelFixture
{
  // VLANs: the list the tunnels choose their VLANs from (none by default).
  explicit TTunnelFixture(TConfigurableCollection* VLANs = nullptr)
  {
    TTunnelEnvironment Environment;
    Environment.VLANs = VLANs;
    Environment.RouteTargets = &Targets;
    Environment.Statistics = &Statistics;
    Environment.Traffic = &Traffic;
    Environment.Sleep = [this](int32_t Milliseconds)
    {
      // The pause is recorded before the hook runs, so OnPause sees the tunnel as it is in the
      // middle of the pause.
      Pauses.push_back(Milliseconds);
      if (OnPause)
        OnPause();
    };
    // Model 2 gives 30 and the others 100, so a test can tell a smaller peer from the default.
    Environment.ModelCapacityMBit = [](uint8_t Model) { return Model == 2 ? 30 : 100; };
    List = std::make_unique<TTunnelList>(std::move(Environment));
    List->Loaded();
  }

  // A tunnel with a password (so it may stay enabled) and its channels.
  TTunnel& AddTunnel(const std::string& Name, std::initializer_list<const char*> Channels = {})
  {
    // The result is used unchecked, and AddNewItem returns null for a name it refuses, so the name
    // must be new to the list and to Targets.
    auto* Tunnel = static_cast<TTunnel*>(List->AddNewItem(Name, true));
    Tunnel->Setpassword("secret");
    for (const char* Channel : Channels)
      Tunnel->GetTunnelChannelList()->AddNewItem(Channel, true);
    return *Tunnel;
  }
  static TTunnelChannel& Channel(TTunnel& Tunnel, const std::string& Name)
  {
    return *Tunnel.GetTunnelChannelList()->FindChannel(Name);
  }

  TFakeRouteTargets Targets;
  TFakeStatistics Statistics;
  TTargetTrafficTotals Traffic;
  std::vector<int32_t> Pauses;
  std::function<void()> OnPause;
  // Declared last so that it is destroyed first, while the fakes its environment points to still
  // exist.
  std::unique_ptr<TTunnelList> List;
};

} // namespace corvalin::test
