// What the LAN, WAN and VLAN settings tell the user interfaces about their
// properties: the captions, limits and storage that their property tables
// declare, the per-object choices of the VLAN references, and the tools
// their lists offer.
#include "appliance/hubwaninterface.h"
#include "appliance/routerlansettings.h"
#include "appliance/routervlans.h"
#include "config/propertyvalues.h"

#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <map>

namespace corvalin
{

namespace
{

class InterfaceSettingsDeclarations : public ::testing::Test
{
protected:
  test::TCaptureLog Captured;
  // Declared before LAN, which is constructed with this list and takes the choices for its VLAN
  // references from it.
  TVLANCollection VLANs;
  TRouterLANSettings LAN{VLANs, {}, {}, nullptr};
  TRouterWANInterface WAN;

  // This helper and the three below add a new entry on each call, so a test calls each one once
  // and keeps the reference.
  TConfigurableBase& LANAlias() { return *LAN.GetLANAliases()->AddNewItem("10.1.0.1/24", false); }
  TConfigurableBase& LANRoute() { return *LAN.GetAdditionalLANRoutes()->AddNewItem("office", false); }
  TConfigurableBase& WANAlias() { return *WAN.GetWANAliases()->AddNewItem("10.2.0.1/24", false); }
  TConfigurableBase& VLAN() { return *VLANs.AddNewItem("12", false); }
};

// One expected declaration. Object is a key of the map in the test, not a class name, and Stored
// tells whether the value is written to the configuration.
struct TDeclared
{
  const char* Object;
  const char* Property;
  const char* Caption;
  bool Stored;
  double Min;
  double Max;
};

} // namespace

TEST_F(InterfaceSettingsDeclarations, EachPropertyKeepsItsCaptionLimitsAndStorage)
{
  // Building the map also adds one entry to each of the four lists, because the declarations of an
  // alias, a route or a VLAN are read from a live object.
  const std::map<std::string, TConfigurableBase*> Objects = {
      {"LAN", &LAN},
      {"LANAliases", LAN.GetLANAliases()},
      {"LANAlias", &LANAlias()},
      {"LANRoutes", LAN.GetAdditionalLANRoutes()},
      {"LANRoute", &LANRoute()},
      {"OSPF", LAN.GetOSPFInterfaceSettings()},
      {"WAN", &WAN},
      {"WANAliases", WAN.GetWANAliases()},
      {"WANAlias", &WANAlias()},
      {"LinkSpeed", WAN.GetLinkSpeed()},
      {"VLANs", &VLANs},
      {"VLAN", &VLAN()},
  };
  // Netmask is stored for the WAN port but not for the aliases, whose address already carries the
  // prefix. Actions such as AddItem, DeleteItem and ApplySettings are not stored either. The LAN
  // alias is looked up as VLANID here and as VLANId in the next test, so the lookup has to accept
  // both spellings.
  const TDeclared Cases[] = {
      {"LAN", "IPAddress", "LAN IP Address", true, 0, 40},
      {"LAN", "Netmask", "LAN Netmask", false, 0, 40},
      {"LAN", "LogRouteBackDrops", "Log route-back drops", true, 0, 0},
      {"LAN", "ApplySettings", "Apply LAN settings and restart LAN interface", false, 0, 0},
      {"LAN", "OSPFInterfaceSettings", "OSPF/OSPF for IPv6 interface settings", true, 0, 0},
      {"LANAliases", "AddItem", "Create a new Alias", false, 0, 64},
      {"LANAlias", "Netmask", "Netmask", false, 0, 40},
      {"LANAlias", "VLANID", "VLAN ID", true, 0, 4094},
      {"LANAlias", "Password", "Areapassword (OSPF/OSPF for IPv6 only)", true, 0, 64},
      {"LANRoutes", "DeleteItem", "Delete an existing route entry", false, 0, 64},
      {"LANRoute", "Network", "Network", true, 2, 43},
      {"OSPF", "Password", "Password (optional)", true, 0, 64},
      {"WAN", "Netmask", "WAN Netmask", true, 0, 40},
      {"WAN", "Linkspeed", "Expected Internet link capacity", true, 0, 0},
      {"WANAliases", "DeleteItem", "Delete an existing Alias", false, 0, 64},
      {"WANAlias", "Netmask", "Netmask", false, 0, 40},
      {"WANAlias", "VLANId", "VLAN ID", true, 0, 4094},
      {"LinkSpeed", "BandwidthCapacityToWAN", "Bandwidth capacity to WAN", true, 0, 1000000},
      {"VLANs", "AddItem", "Add a VLAN", false, 0, 64},
      {"VLAN", "VLANId", "VLAN ID", true, 1, 4094},
  };
  for (const TDeclared& Case : Cases)
  {
    const std::string Where = std::string(Case.Object) + "." + Case.Property;
    // A mistyped object name throws from at, while an unknown property gives null and stops the
    // test with the name in Where.
    const TPropertyMetaData* Entry = Objects.at(Case.Object)->MetaData().FindProperty(Case.Property);
    ASSERT_NE(nullptr, Entry) << Where;
    EXPECT_EQ(Case.Caption, Entry->VisibleName) << Where;
    EXPECT_EQ(Case.Stored, Entry->StoredinConfig) << Where;
    EXPECT_EQ(Case.Min, Entry->MinValue) << Where;
    EXPECT_EQ(Case.Max, Entry->MaxValue) << Where;
    // An entry with uaNone would be declared but open to no user.
    EXPECT_NE(uaNone, Entry->UserAccess) << Where;
  }
}

TEST_F(InterfaceSettingsDeclarations, VLANReferencesOfferTheVLANsOfTheirOwnList)
{
  // The VLAN has to be in the list before the choices are read, or 12 could not be among them.
  VLAN();
  for (TConfigurableBase* Item : {&LANAlias(), &LANRoute()})
  {
    TPropertyMetaData* Entry = Item->MetaData().FindProperty("VLANId");
    ASSERT_NE(nullptr, Entry);
    // IndexOf gives -1 for a missing text. The choices are asked of each object, since they depend
    // on the VLAN list it belongs to and not on its class alone.
    EXPECT_NE(-1, Entry->GetValues().IndexOf("12")) << Item->GetObjectName();
  }
}

TEST_F(InterfaceSettingsDeclarations, OSPFTimersAreHiddenAndKeepTheirRange)
{
  TOSPFInterfaceSettings& OSPF = *LAN.GetOSPFInterfaceSettings();
  // Hidden means absent from the metadata only: the calls below still reach the timers by their
  // property names.
  EXPECT_EQ(nullptr, OSPF.MetaData().FindProperty("HelloInterval"));
  const int32_t Before = OSPF.GetChangeCount();
  // The call returns true although the setter refuses the value, so its result cannot tell whether
  // the value was taken. The test reads the getters, which still give 10 and 40.
  EXPECT_TRUE(SetPropertyValueText(&OSPF, "HelloInterval", "0"));
  EXPECT_TRUE(SetPropertyValueText(&OSPF, "DeadInterval", "65536"));
  EXPECT_EQ(10, OSPF.GetHelloInterval());
  EXPECT_EQ(40, OSPF.GetDeadInterval());
  EXPECT_EQ(Before, OSPF.GetChangeCount()) << "a refused value announces no change";
  EXPECT_TRUE(SetPropertyValueText(&OSPF, "DeadInterval", "120"));
  EXPECT_EQ(120, OSPF.GetDeadInterval());
  // Exactly one more than at the beginning: the accepted 120 counts, the refused 0 and 65536 do
  // not.
  EXPECT_EQ(Before + 1, OSPF.GetChangeCount());
}

TEST_F(InterfaceSettingsDeclarations, ListsOfferBackupAndSpreadsheetTools)
{
  // The element type is spelled out because the four pointers have different types, from which a
  // plain braced list could not deduce a common one.
  for (TConfigurableBase* List : std::initializer_list<TConfigurableBase*>{
           LAN.GetLANAliases(), LAN.GetAdditionalLANRoutes(), WAN.GetWANAliases(), &VLANs})
    for (const char* Tool : {"objectbackup", "objectrestore", "collectionexport", "collectionimport"})
      EXPECT_TRUE(List->AJAXTools().HasTool(Tool)) << List->GetObjectName() << " " << Tool;
}

} // namespace corvalin
