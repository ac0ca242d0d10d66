/*
 * Checks the router's form of the Helmboard service, which adds an access list for HTTP and one
 * for HTTPS to the certificate settings. Settings are loaded from XML text; a load fills empty
 * lists where the default is due and applies both to the store behind LocalServiceRules. The tests
 * then ask that store whether a peer may enter, and so see what is in force and not just what the
 * service object holds. Because the store is shared by the whole process, it is cleared around
 * each fixture test and also between steps within some. The last test covers the groups that own
 * the services.
 */
#include "appliance/helmboardrouterlocalservice.h"
#include "appliance/routerlocalservices.h"

#include "config/propertytable.h"
#include "foundation/memorycertstorage.h"
#include "tests/appliance/servicerules.h"
#include "tests/appliance/settingsxml.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

// Compared with whole log messages when counted, so it must match the logged text to the last
// character.
constexpr const char* CNotice = "[ACL] Helmboard HTTP/HTTPS Allow ACLs are empty - adding default policy for "
                                "Helmboard: Anyone from everywhere may access Helmboard through both HTTP "
                                "and HTTPS.";

// Each test starts and ends with no applied lists in the process's store.
class HelmboardRouterLocalService : public ::testing::Test
{
protected:
  HelmboardRouterLocalService() { LocalServiceRules().Clear(); }
  ~HelmboardRouterLocalService() override { LocalServiceRules().Clear(); }

  static bool Allowed(uint16_t Port, const std::string& Peer, bool FromLAN)
  {
    return LocalServiceRules().IsAccessAllowed(6, Port, ServicePeer(Peer), 0, FromLAN);
  }
  // An empty text stands for a device that has nothing stored yet.
  static void Load(THelmboardRouterLocalService& Service, const std::string& Text)
  {
    LoadSettingsXML(Service, "HELMBOARD", Text);
  }
  // Uses the same section name as Load, so the result can be fed straight back to it.
  static std::string Stored(THelmboardRouterLocalService& Service)
  {
    return SettingsToXML(Service, "HELMBOARD");
  }
  // The stored text as written before the lists had their flag.
  static std::string WithoutFlags(std::string Text)
  {
    // Each round removes one flag from its tag through the line break: with the tag at 40 and the
    // break at 63, 63 + 1 - 40 = 24 characters go. If no break follows, npos + 1 wraps to 0 and
    // the count becomes huge, which erase cuts off at the end of the text.
    for (size_t Flag; (Flag = Text.find("<INITIALISED>")) != std::string::npos;)
      Text.erase(Flag, Text.find('\n', Flag) + 1 - Flag);
    return Text;
  }
  static void AddEntry(TLocalServiceACLs& ACLs, const std::string& Network, bool FromLAN, bool FromVPN)
  {
    auto* Entry = static_cast<TLocalServiceACLItem*>(ACLs.GetAllowACL()->AddNewItem("entry", true));
    // A fatal check leaves only this helper, not the test that called it.
    ASSERT_NE(nullptr, Entry);
    Entry->SetNetwork(Network);
    Entry->SetFromLAN(FromLAN);
    Entry->SetFromVPN(FromVPN);
  }
};

TEST_F(HelmboardRouterLocalService, PublishesBothListsAfterTheCertificateSettings)
{
  std::vector<std::string> Names;
  for (const TPropertyInfo& Info : THelmboardRouterLocalService::ClassProperties())
    Names.push_back(Info.Name());
  // Guards the end() - 2 below, which needs two names to step back over.
  ASSERT_GE(Names.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{"HTTPACLs", "HTTPSACLs"}),
            std::vector<std::string>(Names.end() - 2, Names.end()));
  EXPECT_EQ(nullptr, THelmboardRouterLocalService::ClassProperties().Find("Enabled"));
  THelmboardRouterLocalService Service;
  EXPECT_EQ(80, Service.GetHTTPACLs()->Port());
  EXPECT_EQ(443, Service.GetHTTPSACLs()->Port());
  EXPECT_EQ("Helmboard HTTP", Service.GetHTTPACLs()->ServiceName());
  EXPECT_EQ("Helmboard HTTPS", Service.GetHTTPSACLs()->ServiceName());
}

TEST_F(HelmboardRouterLocalService, AFreshDeviceAdmitsEveryoneOnBothPortsOnce)
{
  TCaptureLog Captured;
  THelmboardRouterLocalService Service;
  Load(Service, "");
  for (TLocalServiceACLs* ACLs : {Service.GetHTTPACLs(), Service.GetHTTPSACLs()})
  {
    // Both entries must exist before the loop below reads them by index.
    ASSERT_EQ(2, ACLs->GetAllowACL()->Count());
    const char* Names[] = {"Anyone from everywhere", "Anyone from everywhere (IPv6)"};
    const char* Networks[] = {"0.0.0.0/0", "::/0"};
    for (int32_t Index = 0; Index < 2; ++Index)
    {
      auto* Entry = static_cast<TLocalServiceACLItem*>(ACLs->GetAllowACL()->Items(Index));
      EXPECT_EQ(Names[Index], Entry->GetName());
      EXPECT_EQ(Networks[Index], Entry->GetNetwork());
      EXPECT_EQ(-1, Entry->GetVLANID());
      EXPECT_TRUE(Entry->GetFromLAN());
      EXPECT_TRUE(Entry->GetFromVPN());
    }
  }
  // Reads the log afresh at each call, so the same helper also covers the restart further down.
  auto Notices = [&]
  {
    const std::vector<std::string> Lines = Captured.Messages();
    return std::count(Lines.begin(), Lines.end(), std::string(CNotice));
  };
  // Two lists were filled, but the notice names both and is logged once.
  EXPECT_EQ(1, Notices());
  // The load applied them.
  for (uint16_t Port : {80, 443})
    for (bool FromLAN : {true, false})
      for (const char* Peer : {"192.168.1.10", "2001:db8::5"})
        EXPECT_TRUE(Allowed(Port, Peer, FromLAN)) << Port << FromLAN << Peer;

  // A restart with the stored lists adds nothing.
  const std::string Text = Stored(Service);
  THelmboardRouterLocalService Restarted;
  Load(Restarted, Text);
  // Still 2 and not 4: the stored entries are loaded and the default is not added to them again.
  EXPECT_EQ(2, Restarted.GetHTTPACLs()->GetAllowACL()->Count());
  EXPECT_EQ(2, Restarted.GetHTTPSACLs()->GetAllowACL()->Count());
  EXPECT_EQ(1, Notices());
}

// Stored lists are kept as they are, whether written with or without the
// flag: only one list empty gets no default in either; an emptied list
// refuses everyone after a restart.
TEST_F(HelmboardRouterLocalService, StoredListsAreKeptAndAnEmptyOneRefuses)
{
  for (bool Flagged : {true, false})
  {
    SCOPED_TRACE(Flagged ? "flagged" : "written before the flag");
    LocalServiceRules().Clear();
    std::string Text;
    {
      THelmboardRouterLocalService Written;
      Load(Written, "");
      // A list that was filled and then emptied must differ from one never filled. Entry 0 is
      // deleted until none is left, as the next one moves up into its place.
      for (TLocalServiceACLs* ACLs : {Written.GetHTTPACLs(), Written.GetHTTPSACLs()})
        while (ACLs->GetAllowACL()->Count() > 0)
          ACLs->GetAllowACL()->DeleteItem(ACLs->GetAllowACL()->Items(0)->GetObjectName(), true);
      AddEntry(*Written.GetHTTPACLs(), "192.168.1.0/24", true, false);
      Text = Stored(Written);
    }
    if (!Flagged)
      Text = WithoutFlags(Text);
    // The load of Written applied a policy that admits everyone. It is removed here so that the
    // answers below come from the second load.
    LocalServiceRules().Clear();
    // Starts after Written was loaded, since that load logs the very notice that must be absent
    // here.
    TCaptureLog Captured;
    THelmboardRouterLocalService Service;
    Load(Service, Text);
    EXPECT_FALSE(Captured.Contains("adding default policy"));
    EXPECT_EQ(1, Service.GetHTTPACLs()->GetAllowACL()->Count());
    EXPECT_EQ(0, Service.GetHTTPSACLs()->GetAllowACL()->Count());
    // True for the text without flags as well: the load marks the list itself, so it counts as
    // emptied on purpose from then on.
    EXPECT_TRUE(Service.GetHTTPSACLs()->GetInitialised());
    EXPECT_TRUE(Allowed(80, "192.168.1.10", true));
    EXPECT_FALSE(Allowed(80, "192.168.1.10", false)) << "the entry is LAN only";
    EXPECT_FALSE(Allowed(80, "10.1.1.1", true)) << "another network";
    EXPECT_FALSE(Allowed(443, "192.168.1.10", true)) << "the emptied list";
  }
}

// A certificate that cannot be made is reported to the caller, and the
// lists are applied all the same.
TEST_F(HelmboardRouterLocalService, ApplyAppliesTheListsWhenTheCertificateFails)
{
  TCaptureLog Captured;
  TElMemoryCertStorage Storage;
  THelmboardRouterLocalService Service("SER123", &Storage);
  Service.SetCertificateHostNames("bad\x01name");
  // During a load the failure goes to the log and is not thrown, unlike in the apply below.
  Load(Service, "");
  EXPECT_TRUE(Captured.Contains("Helmboard the HTTPS SSL certificate could not be generated"));
  // Without this the rules from the load would still admit the peer, and the checks after the
  // throw would prove nothing about the apply.
  LocalServiceRules().Clear();
  EXPECT_THROW(Service.SetApplySettings(true), std::runtime_error);
  EXPECT_TRUE(Allowed(80, "192.168.1.10", true));
  EXPECT_TRUE(Allowed(443, "192.168.1.10", true));
  EXPECT_EQ(0, Storage.Count());
}

TEST(LocalServices, TheBaseGroupHoldsTheTwoServicesTheRouterGroupAddsItsOwn)
{
  std::vector<std::string> Names;
  for (const TPropertyInfo& Info : TLocalServices::ClassProperties())
    Names.push_back(Info.Name());
  EXPECT_EQ((std::vector<std::string>{"Helmboard", "SSHCLI"}),
            std::vector<std::string>(Names.end() - 2, Names.end()));
  TLocalServices Plain;
  ASSERT_NE(nullptr, Plain.GetHelmboard());
  ASSERT_NE(nullptr, Plain.GetSSHCLI());
  // The group is the owner of its services.
  EXPECT_EQ(&Plain, Plain.GetHelmboard()->GetOwner());

  // The router's group: the base's two, then its own four, in this order.
  Names.clear();
  for (const TPropertyInfo& Info : TRouterLocalServices::ClassProperties())
    Names.push_back(Info.Name());
  const std::vector<std::string> Want = {"Helmboard", "SSHCLI", "SNMP", "DNS", "NTP", "DynamicRouting"};
  ASSERT_GE(Names.size(), Want.size());
  EXPECT_EQ(Want, std::vector<std::string>(Names.end() - Want.size(), Names.end()));
  TRouterLocalServices Router;
  // Seen as its base or as itself, the router's group must return the same service objects; a
  // second set would split the settings.
  EXPECT_EQ(static_cast<TLocalServices&>(Router).GetHelmboard(), Router.GetHelmboard());
  EXPECT_EQ(static_cast<TLocalServices&>(Router).GetSSHCLI(), Router.GetSSHCLI());
  // The lists belong to the router's form of the service, so finding their tag shows that the
  // group writes that form and not the plain one.
  EXPECT_NE(std::string::npos, SettingsToXML(Router, "ROUTERSERVICES").find("<HTTPSACLS>"));
}

} // namespace
} // namespace corvalin::test
