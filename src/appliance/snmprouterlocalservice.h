// "SNMP": the settings of the appliance's SNMP agent (v1 and v2c on UDP 161
// of the tunnel address): whether it answers, its community, contact and
// location, the system name it reports, and who may query it. Applying
// switches the agent off, hands it the texts and, when enabled, switches it
// on again. Unlike the other services it applies itself whenever the
// configuration has been loaded.
#pragma once

#include "appliance/localserviceacls.h"
#include "appliance/localservices.h"
#include "appliance/snmpagentcontrol.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TSNMPRouterLocalService : public TLocalService
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TSNMPRouterLocalService();

  // The byte limit of every SNMP text here (a DisplayString's).
  static constexpr size_t MaxTextLength = 255;

  const std::string& GetCommunity() const { return FCommunity; }
  // Up to 255 printable ASCII characters.
  void SetCommunity(const std::string& Value);
  const std::string& GetContact() const { return FContact; }
  // Up to 255 bytes without control characters.
  void SetContact(const std::string& Value);
  const std::string& GetLocation() const { return FLocation; }
  void SetLocation(const std::string& Value);
  // The router's name as sysName; the device's model name until one is set.
  const std::string& GetSystemName() const { return FSystemName; }
  void SetSystemName(const std::string& Value);
  // The process-wide counter of tunnel SNMP identifiers.
  uint32_t GetSNMPIDCount() const;
  void SetSNMPIDCount(uint32_t Value);
  TLocalServiceACLs* GetACLs() const { return FACLs.get(); }

  void Loaded() override;
  void SetApplySettings(bool Value) override;

  // The agent the apply switches; none leaves the settings without effect.
  void SetAgent(ISNMPAgentControl* Agent) { FAgent = Agent; }

private:
  std::string FCommunity = "public";
  std::string FContact;
  std::string FLocation;
  std::unique_ptr<TLocalServiceACLs> FACLs;
  std::string FSystemName;
  ISNMPAgentControl* FAgent = nullptr;
};

// Up to 255 bytes without control characters (the SNMP texts).
bool IsValidSNMPText(const std::string& Text);
// Up to 255 printable ASCII characters (the community).
bool IsValidSNMPCommunityText(const std::string& Text);

} // namespace corvalin
