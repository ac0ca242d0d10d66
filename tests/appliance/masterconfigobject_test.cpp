/*
 * Holds the root of the configuration to two tables: one with the captions, descriptions and
 * access rights of its children in display order, the other with their order in the configuration
 * file. The class's published properties are compared with the file order and its metadata entries
 * with the display order. Both comparisons accept children that do not exist yet, but not unknown
 * or misplaced ones. A last step checks that the two sets of names agree, apart from the WAN
 * settings on a device with one Ethernet port.
 */
#include "appliance/masterconfigobject.h"
#include "config/deviceidentity.h"
#include "config/propertymetadata.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace corvalin
{

namespace
{

// One row of what the metadata must say about a child; the rows are matched by Name.
struct TChild
{
  std::string Name;
  std::string Caption;
  std::string Description;
  TUserAccess Access;
};

// Every child the root may have, in the order of their captions in the user
// interfaces; whichever children exist so far must match their rows.
const std::vector<TChild> ListedChildren = {
    {"Adminrights", "Administration",
     "You may configure accounts for accessing Helmboard here. The usernames/passwords are checked using the "
     "user database. After you have registered your accounts there, you may add these accounts to one of the "
     "administrator groups below. Members of the root-group are allowed to access and change all Helmboard "
     "objects. You may also create additional groups to restrict access to certain Helmboard objects, e.g. "
     "create a group which is only allowed to change the settings of one specific configuration object. You "
     "may "
     "configure which groups are allowed to view or change the current Helmboard object using the panel on "
     "the "
     "left.",
     uaReadWrite},
    {"LANSettings", "LAN settings", "LAN settings", uaReadWrite},
    {"WANSettings", "WAN settings", "WAN settings", uaReadWrite},
    {"TunnelList", "Tunnels", "Tunnels", uaReadWrite},
    {"VPNClientSettings", "VPN Clients", "VPN Clients", uaReadWrite},
    {"Routing", "WAN/VPN Routing and NAT", "Routing", uaReadWrite},
    {"RouterServices", "Router Services", "", uaReadWrite},
    {"RouterLoggingSettings", "Logging & Maintenance", "Logging & Maintenance settings", uaReadWrite},
    {"MasterVPNCert", "MasterVPNCert", "", uaNone},
    {"TrafficAccounting", "Traffic Accounting", "Traffic Accounting settings", uaReadWrite},
    {"QoSTemplates", "QoS rules and classes templates", "", uaReadWrite},
};

// The order of the elements in the configuration file.
const std::vector<std::string> StoredChildren = {
    "MasterVPNCert",         "TunnelList",        "VPNClientSettings", "Routing",
    "RouterLoggingSettings", "TrafficAccounting", "QoSTemplates",      "RouterServices",
    "LANSettings",           "WANSettings",       "Adminrights"};

// The properties the root publishes beyond those of every configurable object.
std::vector<std::string> PublishedChildren()
{
  // Works on the class's static property list, so no object is needed, and keeps the order of
  // publication, on which the order test relies. Properties inherited from TConfigurableObject are
  // left out by name.
  std::vector<std::string> Names;
  for (const TPropertyInfo& Property : TMasterConfigObject::ClassProperties())
    if (!TConfigurableObject::ClassProperties().Find(Property.Name()))
      Names.push_back(Property.Name());
  return Names;
}

} // namespace

TEST(MasterConfigObject, TextsAndNoChildrenOfItsOwn)
{
  TMasterConfigObject Master;
  EXPECT_EQ(Master.GetObjectName(), "Configuration");
  EXPECT_EQ(Master.GetVisibleName(), "Helmboard");
  EXPECT_EQ(Master.GetDescription(),
            "Welcome to Helmboard, Corvalin's web-based configuration system. All groups of configurable "
            "objects are "
            "listed below, click on one to get a list of properties and sub-objects.");
  // A root created on its own belongs to no server.
  EXPECT_EQ(Master.Server(), nullptr);
  EXPECT_EQ(Master.Properties().ClassName(), "TMasterConfigObject");
}

TEST(MasterConfigObject, EveryLoadLogsOnce)
{
  // The capture has to exist before Loaded is called, as the lines are taken from it afterwards.
  // The second call must log again, so a reload of the configuration shows in the log too.
  test::TCaptureLog Log;
  TMasterConfigObject Master;
  Master.Loaded();
  Master.Loaded();
  EXPECT_EQ(Log.Messages(),
            (std::vector<std::string>{"Finished reading configuration", "Finished reading configuration"}));
}

TEST(MasterConfigObject, ChildrenArePublishedInTheirOrder)
{
  const std::vector<std::string> Published = PublishedChildren();
  // Ends the test on an empty list, on which back() must not be called.
  ASSERT_FALSE(Published.empty());
  EXPECT_EQ(Published.back(), "Adminrights");
  // Those that exist keep the order of the file, the others left out.
  std::vector<std::string> Expected;
  // Filters the file order down to the published names. A published name missing from
  // StoredChildren is not copied, so the comparison below fails for it as well as for a wrong
  // order.
  std::copy_if(StoredChildren.begin(), StoredChildren.end(), std::back_inserter(Expected),
               [&](const std::string& Name)
               { return std::find(Published.begin(), Published.end(), Name) != Published.end(); });
  EXPECT_EQ(Published, Expected);
  // Find cannot come back empty here, since the names were taken from this same list.
  for (const std::string& Name : Published)
    EXPECT_TRUE(TMasterConfigObject::ClassProperties().Find(Name)->HoldsConfigurable()) << Name;
}

TEST(MasterConfigObject, EveryChildHasItsCaptionInTheListedOrder)
{
  TMasterConfigObject Master;
  const TPropertyMetaDataList& Meta = Master.MetaData();
  std::vector<std::string> Registered;
  // Moves only forward through the display order. After LANSettings the search starts at
  // WANSettings; if that child is missing, TunnelList is still found further on. An entry that
  // comes too late, or a second time, lies behind Row and is not found.
  auto Row = ListedChildren.begin();
  for (int32_t I = 0; I < Meta.Count(); ++I)
  {
    const TPropertyMetaData& Entry = Meta.Items(I);
    if (TConfigurableObject::ClassProperties().Find(Entry.GetPropertyName()))
      continue; // every configurable object's own
    Registered.push_back(Entry.GetPropertyName());
    Row = std::find_if(Row, ListedChildren.end(),
                       [&](const TChild& Child) { return Child.Name == Entry.GetPropertyName(); });
    // Must stop the test, because the checks below read through Row.
    ASSERT_NE(Row, ListedChildren.end()) << Entry.GetPropertyName() << " is unknown or out of order";
    EXPECT_EQ(Entry.VisibleName, Row->Caption);
    EXPECT_EQ(Entry.Description, Row->Description);
    EXPECT_EQ(Entry.UserAccess, Row->Access) << Row->Name;
    // Holds for MasterVPNCert too: users have no access to it, yet it is saved with the rest.
    EXPECT_TRUE(Entry.StoredinConfig) << Row->Name;
    EXPECT_EQ(Entry.MinValue, 0);
    EXPECT_EQ(Entry.MaxValue, 0);
    EXPECT_EQ(Entry.ExpertiseLevel, ueAny);
    // Steps past the matched row so that the same child cannot match twice.
    ++Row;
  }
  // Every published child can be reached through the configurator.
  std::vector<std::string> Published = PublishedChildren();
  // The class publishes WANSettings on any device, but without a second Ethernet port it gets no
  // metadata. The name is therefore taken out before the two lists are compared.
  if (!DeviceIdentity().HasSecondEthernetPort)
  {
    EXPECT_EQ(Meta.FindProperty("WANSettings"), nullptr);
    std::erase(Published, "WANSettings");
  }
  // Both lists are sorted because their orders differ by design: MasterVPNCert comes first in the
  // file but near the end of the display order. Only the sets of names have to agree here.
  std::sort(Published.begin(), Published.end());
  std::sort(Registered.begin(), Registered.end());
  EXPECT_EQ(Registered, Published);
}

} // namespace corvalin
