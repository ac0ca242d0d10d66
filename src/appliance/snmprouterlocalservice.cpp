/*
 * Holds the SNMP settings, checks their texts and hands them to the agent. The property table
 * connects the stored names to the getters and setters; the texts go through a validity check on
 * their way into the fields. After loading, and whenever "ApplySettings" is written, the current
 * values are gathered into one switch for the agent and the access lists are applied. Without an
 * agent only the access lists are.
 */
#include "appliance/snmprouterlocalservice.h"

#include "config/configtypes.h"
#include "config/deviceidentity.h"
#include "foundation/log.h"
#include "foundation/snmpidcounter.h"

namespace corvalin
{

namespace
{

constexpr size_t MaxSNMPText = TSNMPRouterLocalService::MaxTextLength;

} // namespace

bool IsValidSNMPCommunityText(const std::string& Text)
{
  // The limit counts bytes: 255 pass, 256 are refused. An empty text is valid.
  if (Text.size() > MaxSNMPText)
    return false;
  // Bytes from 0x80 up are refused whether char is signed or not: they are either negative, hence
  // below 0x20, or above 0x7E.
  for (char C : Text)
    if (C < 0x20 || C > 0x7E)
      return false;
  return true;
}

bool IsValidSNMPText(const std::string& Text)
{
  if (Text.size() > MaxSNMPText)
    return false;
  // Unsigned on purpose: bytes from 0x80 up count as 128 to 255 and pass, so UTF-8 text is
  // accepted, unlike in the community. A letter of two bytes uses two of the 255.
  for (unsigned char C : Text)
    if (C < 0x20 || C == 0x7F)
      return false;
  return true;
}

const TPropertyTable& TSNMPRouterLocalService::ClassProperties()
{
  using C = TSNMPRouterLocalService;
  // Built at the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TLocalService>("TSNMPRouterLocalService")
          .Add("Enabled", &C::GetEnabled, &C::SetEnabled,
               Shown("Enabled", "When enabled, this router will reply to SNMP (V1, V2c) queries"))
          // A secret: SNMPv1 and v2c know no other credential, so whoever
          // reads it may read the router. Written through the user
          // interfaces, never read back or logged.
          .Add<TPasswordString>(
              "Community", &C::GetCommunity, &C::SetCommunity,
              Shown("Community string",
                    "The community string acts like a user name or password: only SNMP clients that know it "
                    "can read information from this router.")
                  .Limits(0, 255))
          .Add("Location", &C::GetLocation, &C::SetLocation,
               Shown("Location information",
                     "Where this router is located (for example street address, floor and rack).")
                   .Limits(0, 255))
          .Add("Contact", &C::GetContact, &C::SetContact,
               Shown("Contact information",
                     "The administrative contact of this router (for example name, e-mail address and phone "
                     "number).")
                   .Limits(0, 255))
          .Add("SNMPIDCount", &C::GetSNMPIDCount, &C::SetSNMPIDCount,
               Shown("SNMP Id Count", "Total Counter of SNMP IDs.").Access(uaNone))
          .Add<bool>(
              "ApplySettings", NoGetter, &C::SetApplySettings,
              Shown("Apply settings (and restart service)",
                    "Do you wish to apply the settings and restart (or stop, if disabled) the SNMP service?")
                  .NotStored())
          .Add("ACLs", &C::GetACLs, Shown("Access Control Lists", ""))
          .Build();
  return Table;
}

// The system name starts as the device's model name. It has no entry in the property table, so it
// changes only through SetSystemName.
TSNMPRouterLocalService::TSNMPRouterLocalService()
    : TLocalService(false), FACLs(std::make_unique<TLocalServiceACLs>(17, 161, "SNMP")),
      FSystemName(DeviceIdentity().ModelName)
{
  SetObjectName("SNMP");
  SetVisibleName("SNMP Settings");
  SetDescription(
      "Settings of the Simple Network Management Protocol. When enabled, the router replies to SNMP "
      "(V1, V2c) queries with health and uptime information.");
  SetStoredInFile(true);
  FACLs->SetOwner(this);
}

void TSNMPRouterLocalService::SetCommunity(const std::string& Value)
{
  StoreValid(FCommunity, Value, IsValidSNMPCommunityText,
             "SNMP community refused: up to 255 printable characters are allowed");
}

void TSNMPRouterLocalService::SetContact(const std::string& Value)
{
  StoreValid(FContact, Value, IsValidSNMPText,
             "SNMP contact refused: up to 255 characters without control characters are allowed");
}

void TSNMPRouterLocalService::SetLocation(const std::string& Value)
{
  StoreValid(FLocation, Value, IsValidSNMPText,
             "SNMP location refused: up to 255 characters without control characters are allowed");
}

void TSNMPRouterLocalService::SetSystemName(const std::string& Value)
{
  // Unlike the setters above, this one passes no message for a refused text.
  StoreValid(FSystemName, Value, IsValidSNMPText);
}

uint32_t TSNMPRouterLocalService::GetSNMPIDCount() const
{
  // The count lives in a process-wide atomic, not in this object, so each instance would report
  // the same number. Relaxed order is enough for reading the number alone; it orders no other
  // data.
  return SNMPIDCounter().load(std::memory_order_relaxed);
}

void TSNMPRouterLocalService::SetSNMPIDCount(uint32_t Value)
{
  // Loading a stored count lands here and replaces the running one, so numbering goes on from the
  // saved value.
  SNMPIDCounter().store(Value, std::memory_order_relaxed);
}

void TSNMPRouterLocalService::Loaded()
{
  // The order matters: the base class finishes loading first, then the default access entry is
  // added, and only then is everything applied, so that the agent and the access lists start from
  // the complete settings.
  TLocalService::Loaded();
  FACLs->AddDefaultOnce(
      "Anyone from everywhere", true, true,
      "[ACL] SNMP Allow ACLs are empty - adding default policy for SNMP: Anyone from everywhere "
      "may access SNMP.");
  SetApplySettings(true);
}

// The argument is ignored: writing false applies the settings just as true does.
void TSNMPRouterLocalService::SetApplySettings(bool)
{
  // Without an agent this part is skipped, and the values stay in the fields for a later call.
  if (FAgent)
  {
    TSNMPAgentSwitch Switch;
    // A disabled service is handed over too; that is how the agent learns to stay off.
    Switch.Enabled = GetEnabled();
    Switch.Community = FCommunity;
    Switch.Contact = FContact;
    Switch.Location = FLocation;
    Switch.Name = FSystemName;
    FAgent->SwitchAgent(Switch);
  }
  // Outside the condition, so that changed access lists take effect even when there is no agent.
  FACLs->SetApplySettings(true);
}

} // namespace corvalin
