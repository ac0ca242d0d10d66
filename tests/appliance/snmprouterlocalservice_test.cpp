#include "appliance/routerlocalservices.h"
#include "appliance/snmprouterlocalservice.h"

#include "config/deviceidentity.h"
#include "config/rttimanager.h"
#include "config/xmlstrings.h"
#include "foundation/ipaddress.h"
#include "foundation/snmpidcounter.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

class TRecordingAgent : public ISNMPAgentControl
{
public:
  bool SwitchAgent(const TSNMPAgentSwitch& Switch) override
  {
    Switches.push_back(Switch);
    return true;
  }
  std::vector<TSNMPAgentSwitch> Switches;
};

std::string WriteXML(TConfigurableBase& Object)
{
  TRTTIManager View;
  View.SetTagName("SNMP");
  View.SetRTTIObject(&Object);
  return View.ObjectsToXML(0);
}

// Reads Text into Object as a configuration load does, hooks included.
void LoadXML(TConfigurableBase& Object, const std::string& Text)
{
  TRTTIManager View;
  View.SetTagName("SNMP");
  View.SetRTTIObject(&Object);
  TXML Document;
  Document.SetText(Text);
  Document.Parse();
  if (const TXML* Root = Document.FindNode("SNMP"))
    View.ApplyXML(*Root);
  View.RunLoadedHooks();
}

bool LANPeerAllowed()
{
  TIPv4orV6Address Peer{};
  StrToAddress("192.168.1.10", Peer);
  return LocalServiceRules().IsAccessAllowed(17, 161, Peer, 0, true);
}

TEST(SNMPRouterLocalService, FreshLoadKeepsTheAgentOffAndAllowsEveryone)
{
  TCaptureLog Captured;
  TRecordingAgent Agent;
  TSNMPRouterLocalService Service;
  Service.SetAgent(&Agent);
  LoadXML(Service, "");
  ASSERT_EQ(1u, Agent.Switches.size());
  EXPECT_FALSE(Agent.Switches[0].Enabled);
  ASSERT_EQ(1, Service.GetACLs()->GetAllowACL()->Count());
  EXPECT_TRUE(Service.GetACLs()->GetAllowACL()->Items(0)->GetFromLAN());
  EXPECT_TRUE(Service.GetACLs()->GetAllowACL()->Items(0)->GetFromVPN());
  EXPECT_TRUE(
      Captured.Contains("[ACL] SNMP Allow ACLs are empty - adding default policy for SNMP: Anyone from "
                        "everywhere may access SNMP."));
  EXPECT_TRUE(LANPeerAllowed());
}

TEST(SNMPRouterLocalService, ApplyHandsTheTextsToTheAgentEachTime)
{
  TRecordingAgent Agent;
  TSNMPRouterLocalService Service;
  Service.SetAgent(&Agent);
  EXPECT_EQ(DeviceIdentity().ModelName, Service.GetSystemName());
  EXPECT_EQ("public", Service.GetCommunity());
  Service.SetEnabled(true);
  Service.SetCommunity("s3cret community");
  Service.SetContact("Ops <ops@example.net>, +49 30 1234");
  Service.SetLocation("Rack 4, Floor 2 – Zürich");
  Service.SetSystemName("node-berlin");
  Service.SetApplySettings(true);
  Service.SetApplySettings(false); // any written value applies
  ASSERT_EQ(2u, Agent.Switches.size());
  for (const TSNMPAgentSwitch& Switch : Agent.Switches)
  {
    EXPECT_TRUE(Switch.Enabled);
    EXPECT_EQ("s3cret community", Switch.Community);
    EXPECT_EQ("Ops <ops@example.net>, +49 30 1234", Switch.Contact);
    EXPECT_EQ("Rack 4, Floor 2 – Zürich", Switch.Location);
    EXPECT_EQ("node-berlin", Switch.Name);
  }
}

TEST(SNMPRouterLocalService, TextLimitsKeepTheOldValue)
{
  TCaptureLog Captured;
  TSNMPRouterLocalService Service;
  const std::string Long255(255, 'a');
  const std::string Long256(256, 'a');
  struct TCase
  {
    const char* Property;
    std::string Value;
    bool Taken;
  } Cases[] = {
      {"Community", Long255, true},
      {"Community", Long256, false},
      {"Community", "a\nb", false},
      {"Community", "tab\there", false},
      {"Community", "ümlaut", false},
      {"Community", "", true},
      {"Contact", Long255, true},
      {"Contact", Long256, false},
      {"Contact", "x\r\ny", false},
      {"Contact", "Zoë", true},
      {"Location", "del\x7f", false},
      {"Location", Long256, false},
      {"Location", std::string("nul\0x", 5), false},
  };
  for (const TCase& Case : Cases)
  {
    Service.SetCommunity("before");
    Service.SetContact("before");
    Service.SetLocation("before");
    Captured.Clear();
    const std::string Property = Case.Property;
    if (Property == "Community")
      Service.SetCommunity(Case.Value);
    else if (Property == "Contact")
      Service.SetContact(Case.Value);
    else
      Service.SetLocation(Case.Value);
    const std::string Now = Property == "Community" ? Service.GetCommunity()
                            : Property == "Contact" ? Service.GetContact()
                                                    : Service.GetLocation();
    EXPECT_EQ(Case.Taken ? Case.Value : "before", Now) << Property << " " << Case.Value.size();
    EXPECT_EQ(!Case.Taken, Captured.Contains("SNMP " +
                                             std::string(Property == "Community" ? "community"
                                                         : Property == "Contact" ? "contact"
                                                                                 : "location") +
                                             " refused"))
        << Property;
  }
}

TEST(SNMPRouterLocalService, AnEmptiedAllowListStaysEmptyAfterARestart)
{
  TRecordingAgent Agent;
  std::string Stored;
  {
    TSNMPRouterLocalService Service;
    LoadXML(Service, "");
    ASSERT_EQ(1, Service.GetACLs()->GetAllowACL()->Count());
    TLocalServiceACL& Allow = *Service.GetACLs()->GetAllowACL();
    Allow.DeleteItem(Allow.Items(0)->GetObjectName(), true);
    Service.SetApplySettings(true);
    EXPECT_FALSE(LANPeerAllowed());
    Stored = WriteXML(Service);
  }
  TCaptureLog Captured;
  TSNMPRouterLocalService Restarted;
  Restarted.SetAgent(&Agent);
  LoadXML(Restarted, Stored);
  EXPECT_EQ(0, Restarted.GetACLs()->GetAllowACL()->Count());
  EXPECT_FALSE(Captured.Contains("adding default policy"));
  EXPECT_FALSE(LANPeerAllowed());
}

TEST(SNMPRouterLocalService, AStoredListWithoutTheFlagIsKept)
{
  // As written before the flag existed: one LAN-only entry.
  TSNMPRouterLocalService Written;
  auto* Entry = static_cast<TLocalServiceACLItem*>(Written.GetACLs()->GetAllowACL()->AddNewItem("lan", true));
  Entry->SetNetwork("192.168.1.0/24");
  Entry->SetFromVPN(false);
  std::string Stored = WriteXML(Written);
  const size_t Flag = Stored.find("<INITIALISED>");
  ASSERT_NE(std::string::npos, Flag);
  Stored.erase(Flag, Stored.find('\n', Flag) + 1 - Flag);

  TSNMPRouterLocalService Upgraded;
  LoadXML(Upgraded, Stored);
  ASSERT_EQ(1, Upgraded.GetACLs()->GetAllowACL()->Count());
  EXPECT_EQ("192.168.1.0/24", Upgraded.GetACLs()->GetAllowACL()->Items(0)->GetNetwork());
  EXPECT_TRUE(Upgraded.GetACLs()->GetInitialised());
  EXPECT_TRUE(LANPeerAllowed());
}

TEST(SNMPRouterLocalService, SNMPIDCountIsTheProcessCounter)
{
  TSNMPRouterLocalService Service;
  const uint32_t Before = SNMPIDCounter().load();
  Service.SetSNMPIDCount(41);
  EXPECT_EQ(42u, NextSNMPID());
  EXPECT_EQ(42u, Service.GetSNMPIDCount());
  SNMPIDCounter().store(Before);
}

// The community is the only credential of SNMPv1 and v2c: write-only in the
// user interfaces and out of every log line, yet stored as before.
TEST(SNMPRouterLocalService, TheCommunityIsASecret)
{
  const TPropertyInfo* Info = TSNMPRouterLocalService::ClassProperties().Find("Community");
  ASSERT_NE(nullptr, Info);
  EXPECT_TRUE(Info->IsSecret());
  EXPECT_EQ("TPasswordString", Info->TypeName());
  for (const char* Name : {"Location", "Contact"})
  {
    const TPropertyInfo* Text = TSNMPRouterLocalService::ClassProperties().Find(Name);
    ASSERT_NE(nullptr, Text) << Name;
    EXPECT_FALSE(Text->IsSecret()) << Name;
  }
}

TEST(RouterLocalServices, PublishesTheSNMPSettings)
{
  TRouterLocalServices Services;
  ASSERT_NE(nullptr, Services.GetSNMP());
  EXPECT_EQ("RouterServices", Services.GetObjectName());
  EXPECT_NE(std::string::npos, WriteXML(Services).find("<COMMUNITY>public</COMMUNITY>"));
}

} // namespace
} // namespace corvalin::test
