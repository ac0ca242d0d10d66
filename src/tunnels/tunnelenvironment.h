// What the tunnel model needs of subsystems that come after it in link
// order, as small interfaces they implement: the routing core's registry of
// routing targets (tunnel names are targets; a tunnel and a VPN client
// account may not share one) and the monitoring side's live statistics
// stream. The tunnel list holds one TTunnelEnvironment; its tunnels and
// channels reach the services through it, so tests hand in fakes and a
// daemon without a routing core or statistics stream simply has none.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace corvalin
{

class TConfigurableCollection;
class TTargetTrafficTotals;
class TTunnelSNMPTable;
class TTunnelTrafficClassCollection;
class TTrafficRuleCollection;

// A pair of QoS class and rule collections (the rules over those classes).
struct TQoSSettings
{
  const TTunnelTrafficClassCollection* Classes = nullptr;
  const TTrafficRuleCollection* Rules = nullptr;
};

// Kinds of routing targets that tunnels register (numbered as the routing
// core numbers them; prefixed apart so both can meet in one unit).
enum TTunnelTargetKind : int32_t
{
  ttVPNTunnel = 0,
  ttVPNClient = 1,
};

class ITunnelRouteTargets
{
public:
  virtual ~ITunnelRouteTargets() = default;
  // A tunnel or VPN client account of that name (any letter case) exists.
  virtual bool TargetExists(const std::string& Name) const = 0;
  // The target's identifier; -1 when none could be registered.
  virtual int32_t RegisterTarget(const std::string& Name, TTunnelTargetKind Kind) = 0;
  virtual void RenameTarget(const std::string& OldName, const std::string& NewName) = 0;
  virtual void UnregisterTarget(const std::string& Name) = 0;
};

class ITunnelStatisticsStream
{
public:
  virtual ~ITunnelStatisticsStream() = default;
  // One value of an item (a channel) of an object (a tunnel); the keys are
  // URL-encoded texts ("Status", "Link+stability+%28percent%29").
  virtual void PostValue(const std::string& Object, const std::string& Item, const std::string& Key,
                         const std::string& Value) = 0;
  // The object and all its items are gone (message kind 1001).
  virtual void DeleteObject(const std::string& Object) = 0;
  // The item's values are gone (message kind 1011).
  virtual void DeleteValue(const std::string& Object, const std::string& Item) = 0;
};

struct THandshakeEnvironment;

struct TTunnelEnvironment
{
  ITunnelRouteTargets* RouteTargets = nullptr;
  ITunnelStatisticsStream* Statistics = nullptr;
  // The pause of a deletion or reconnect that lets the supervision close
  // connections; tests replace it. Empty: the calling thread sleeps.
  std::function<void(int32_t Milliseconds)> Sleep;
  // Bonding capacity in MBit/s of a device model index, 0 when unknown.
  std::function<int32_t(uint8_t ModelIndex)> ModelCapacityMBit;
  // This device's model index.
  uint8_t OwnModelIndex = 0;
  // This device's TLS certificate fingerprint as hexadecimal text, empty
  // while there is none.
  std::function<std::string()> OwnFingerprint;
  // What the channel handshakes need; none: channels do not connect.
  const THandshakeEnvironment* Handshake = nullptr;
  // The QoS templates new tunnels start from; empty while there are none.
  std::function<TQoSSettings()> QoSTemplates;
  // The VLAN list (the routing settings' "VLANs") that the tunnels'
  // segmentation choice and VLAN selection refer to; none: the list keeps
  // an empty one of its own.
  TConfigurableCollection* VLANs = nullptr;
  // The traffic totals per routing target the tunnels' counters read and reset.
  TTargetTrafficTotals* Traffic = nullptr;
  // Where the tunnels and channels keep their SNMP rows; none: no rows.
  TTunnelSNMPTable* SNMP = nullptr;

  void Pause(int32_t Milliseconds) const;
  int32_t CapacityKBitOf(uint8_t ModelIndex) const;
};

} // namespace corvalin
