// Who may reach one of the appliance's own services (SSH command line, web
// administration, DNS proxy, SNMP agent): an allow list and a deny list of
// source networks, each entry narrowed to a VLAN and to the side the
// connection comes from (LAN or VPN). The default is deny: a source needs a
// matching allow entry and no matching deny entry.
//
// Applying a service's lists loads them into the process-wide rule store
// (TLocalServiceRules), which the packet path asks for connections towards
// the router: each apply compiles every service's rules into one immutable
// table and publishes it by pointer swap, so the packet path reads it
// without a lock and never sees a half-applied list.
//
// The owning service adds its default allow entry only once, when the lists
// are first made: the stored "Initialised" flag says that happened, so an
// administrator who empties the allow list keeps it empty (nobody may reach
// the service) across restarts.
#pragma once

#include "appliance/compiledservicerules.h"
#include "config/configurableobject.h"
#include "config/settingslist.h"
#include "foundation/cidr.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/snapshotpublisher.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TLocalServiceACLItem : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TLocalServiceACLItem(TConfigurableCollection& Collection);

  const std::string& GetName() const { return FName; }
  void SetName(const std::string& Value);
  const std::string& GetNetwork() const { return FNetwork.CIDRString(); }
  // A network address with its prefix ("192.168.1.0/24", "10.0.0.1");
  // other text keeps the old network.
  void SetNetwork(const std::string& Value);
  int32_t GetVLANID() const { return FVLANID; }
  void SetVLANID(int32_t Value);
  bool GetFromLAN() const { return FFromLAN; }
  void SetFromLAN(bool Value) { StoreChanged(FFromLAN, Value); }
  bool GetFromVPN() const { return FFromVPN; }
  void SetFromVPN(bool Value) { StoreChanged(FFromVPN, Value); }

  const TCIDR& Network() const { return FNetwork; }

private:
  std::string FName;
  TCIDR FNetwork{false};
  int32_t FVLANID = -1;
  bool FFromLAN = true;
  bool FFromVPN = true;
};

class TLocalServiceACL : public TSettingsListOf<TLocalServiceACLItem>
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TLocalServiceACL();
};

class TLocalServiceACLs : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Protocol: 6 TCP, 17 UDP, 0 any; Port in host order.
  TLocalServiceACLs(uint8_t Protocol, uint16_t Port, const std::string& ServiceName);
  // For the settings class registry only.
  TLocalServiceACLs() : TLocalServiceACLs(0, 0, "") {}

  TLocalServiceACL* GetAllowACL() const { return FAllowACL.get(); }
  TLocalServiceACL* GetDenyACL() const { return FDenyACL.get(); }
  bool GetWarnOnUnauthorizedAccess() const { return FWarnOnUnauthorizedAccess; }
  void SetWarnOnUnauthorizedAccess(bool Value) { StoreChanged(FWarnOnUnauthorizedAccess, Value); }
  bool GetInitialised() const { return FInitialised; }
  void SetInitialised(bool Value) { StoreChanged(FInitialised, Value); }
  // Only true applies: the lists replace the service's rules in the store.
  void SetApplySettings(bool Value);

  // The owner's first-time default: when the lists were never initialised
  // and the allow list is empty, adds Entry ("Anyone from VPN" or "Anyone
  // from everywhere": 0.0.0.0/0, any VLAN) and logs Notice. Marks the lists
  // initialised either way, so a stored list (also an emptied one) is kept.
  // True when the entry was added.
  bool AddDefaultOnce(const std::string& EntryName, bool FromLAN, bool FromVPN,
                      const std::string& NoticeLine);
  // Adds Entry (Network, any VLAN) to the allow list, without a log line;
  // false when the list refused it.
  bool AddDefaultEntry(const std::string& EntryName, bool FromLAN, bool FromVPN,
                       const std::string& Network = "0.0.0.0/0");

  uint8_t Protocol() const { return FProtocol; }
  uint16_t Port() const { return FPort; }
  const std::string& ServiceName() const { return FServiceName; }

private:
  uint8_t FProtocol;
  uint16_t FPort;
  std::string FServiceName;
  std::unique_ptr<TLocalServiceACL> FAllowACL;
  std::unique_ptr<TLocalServiceACL> FDenyACL;
  bool FWarnOnUnauthorizedAccess = false;
  bool FInitialised = false;
};

// The rules of every applied service list, asked for connections towards the
// router's own services. Thread-safe; never throws.
class TLocalServiceRules
{
public:
  struct TRule
  {
    TCIDR Network;
    int32_t VLANID = -1;
    bool FromLAN = true;
    bool FromVPN = true;
  };

  // Bounds of the table: a list or service beyond them is refused (logged
  // at Error) and the rules applied before stay.
  static constexpr size_t MaxServices = 256;
  static constexpr size_t MaxRulesPerList = 1024;

  // Registers a service, or clears the rules of a registered one.
  void RegisterService(const std::string& Name, uint8_t Protocol, uint16_t Port,
                       bool WarnOnUnauthorizedAccess);
  void AddRule(uint8_t Protocol, uint16_t Port, const TRule& Rule, bool Allow);
  // Registers a service with exactly these rules in one step: the packet
  // path sees either the old rules or the new ones.
  // False when refused by the bounds.
  bool ReplaceService(const std::string& Name, uint8_t Protocol, uint16_t Port, bool WarnOnUnauthorizedAccess,
                      std::vector<TRule> Allow, std::vector<TRule> Deny);
  // Whether a service guards Protocol/Port (a service of protocol 0 guards
  // the port for every protocol).
  bool IsRegistered(uint8_t Protocol, uint16_t Port) const;
  // Deny unless an allow rule matches and no deny rule does; unregistered
  // services are refused. ICMP is always allowed.
  bool IsAccessAllowed(uint8_t Protocol, uint16_t Port, const TIPv4orV6Address& Peer, int32_t VLANID,
                       bool FromLAN) const;
  void Clear();
  // The warning a refusal of a service that asks for it writes.
  static std::string RefusalLine(const std::string& ServiceName, const TIPv4orV6Address& Peer, bool FromLAN);
  // The packet path's question: no lock, no allocation, no log line (the
  // caller counts and logs refusals).
  TServiceVerdict Check(uint8_t Protocol, uint16_t Port, const uint8_t* Peer, int32_t VLANID,
                        bool FromLAN) const noexcept
  {
    return FCompiled.Read([&](const TCompiledServiceRules& Rules)
                          { return Rules.Check(Protocol, Port, Peer, VLANID, FromLAN); });
  }
  // The packet path's question, with what it needs to say about a refusal:
  // Refused(const std::string& ServiceName) runs only for a refusal of a
  // service that asks for warnings, while the table is held (it must not
  // throw nor apply settings).
  template <typename TRefused>
  TServiceVerdict Check(uint8_t Protocol, uint16_t Port, const uint8_t* Peer, int32_t VLANID, bool FromLAN,
                        TRefused&& Refused) const noexcept
  {
    return FCompiled.Read(
        [&](const TCompiledServiceRules& Rules)
        {
          const std::string* Name = nullptr;
          const TServiceVerdict Verdict = Rules.Check(Protocol, Port, Peer, VLANID, FromLAN, Name);
          if (Verdict.Access == saRefused && Verdict.Warn && Name)
            Refused(*Name);
          return Verdict;
        });
  }

  // The VLAN argument of an asker that does not know it: entries of every
  // VLAN match.
  static constexpr int32_t UnknownVLAN = -1;

  static uint32_t ServiceKey(uint8_t Protocol, uint16_t Port) { return (uint32_t(Protocol) << 16) | Port; }
  // A rule as the compiled table holds it.
  static TCompiledServiceRules::TRule Compile(const TRule& Rule);

private:
  struct TService
  {
    uint32_t Key = 0;
    std::string Name;
    bool Warn = false;
    std::vector<TRule> Allow;
    std::vector<TRule> Deny;
  };
  // The service of Protocol, else the one of protocol 0 on Port.
  const TService* FindLocked(uint8_t Protocol, uint16_t Port) const;
  const TService* FindLocked(uint32_t Key) const;
  TService* FindLocked(uint32_t Key);
  // Compiles FServices and publishes the table.
  void PublishLocked();

  mutable TFixedCriticalSection FLock;
  std::vector<TService> FServices;
  TSnapshotPublisher<TCompiledServiceRules> FCompiled;
};

// The store of the process.
TLocalServiceRules& LocalServiceRules();

} // namespace corvalin
