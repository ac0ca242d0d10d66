/*
 * Checks how ifconfig, ethtool and ARP table text is cleaned up, then runs the two port tools and
 * inspects the pages they return. The early tests call the filters directly on literal lines. The
 * later ones use a fixture that writes the same KernelTable rows to a temporary file and points
 * the ARP tool at it, so both routes work from one set of data. Started, inherited from the base
 * fixture, shows which programs a request launched.
 */
#include "webui/ajaxinterfacetools.h"

#include "tests/webui/porttoolsfixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

TEST(AjaxInterfaceTools, IfconfigLinesLoseTheNameColumn)
{
  // The indented case has twelve leading blanks and keeps two, so the older layout loses exactly
  // ten columns and not all its whitespace.
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500",
       "flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500"},
      {"        inet 10.68.0.1  netmask 255.255.255.0", "inet 10.68.0.1  netmask 255.255.255.0"},
      // The older layout: a column of 10.
      {"eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55",
       "Link encap:Ethernet  HWaddr 00:11:22:33:44:55"},
      {"          inet addr:10.68.0.1", "inet addr:10.68.0.1"},
      {"            indented further", "  indented further"},
      {"", ""},
      {"eth0:", ""},
  };
  // The pair is copied because the filter edits Line in place and the table is const.
  for (auto [Line, Expected] : Cases)
  {
    EXPECT_TRUE(TAJAXConfigInterfaceInfoTool::FilterIfconfigLine(Line));
    EXPECT_EQ(Line, Expected);
  }
}

TEST(AjaxInterfaceTools, EthtoolLinesLoseTheirTabAndTheNoise)
{
  // Only the leading tab goes; an empty line is kept, not treated as noise.
  const std::vector<std::pair<std::string, std::string>> Kept = {
      {"\tSpeed: 1000Mb/s", "Speed: 1000Mb/s"},
      {"\tLink detected: yes", "Link detected: yes"},
      {"", ""},
  };
  for (auto [Line, Expected] : Kept)
  {
    EXPECT_TRUE(TAJAXConfigInterfaceInfoTool::FilterEthtoolLine(Line)) << Expected;
    EXPECT_EQ(Line, Expected);
  }
  for (std::string Line : {"Settings for eth0:", "\tSupported ports: [ TP ]", "\tPort: Twisted Pair",
                           "\tPHYAD: 0", "\tTransceiver: internal", "\tSupports Wake-on: pumbg",
                           "\tWake-on: g", "\tCurrent message level: 0x00000007 (7)", "\tInterrupt: 17"})
    EXPECT_FALSE(TAJAXConfigInterfaceInfoTool::FilterEthtoolLine(Line)) << Line;
}

// Besides plain rows this holds a header, a row with a seventh field, a padded row with flags 0x0
// and a line with too few fields. Of these four only the padded row may appear in a result.
const std::vector<std::string> KernelTable = {
    "IP address       HW type     Flags       HW address            Mask     Device",
    "10.68.0.2        0x1         0x2         02:00:00:00:00:02     *        eth0",
    "10.69.5.9        0x1         0x2         02:00:00:00:05:09     *        eth0.5",
    "198.51.100.1     0x1         0x2         02:00:00:00:01:01     *        eth1",
    "10.68.0.3 0x1 0x2 02:00:00:00:00:03 * eth0 extra",
    "  10.68.0.4   0x1   0x0   00:00:00:00:00:00   *   eth0  ",
    "garbage",
};

TEST(AjaxInterfaceTools, ARPLinesOfOneDevice)
{
  EXPECT_EQ(
      ARPTableLines(KernelTable, "eth0"),
      (std::vector<std::string>{"10.68.0.2       02:00:00:00:00:02", "10.68.0.4       00:00:00:00:00:00"}));
  EXPECT_EQ(ARPTableLines(KernelTable, "eth0.5"),
            (std::vector<std::string>{"10.69.5.9       02:00:00:00:05:09"}));
  EXPECT_EQ(ARPTableLines(KernelTable, "eth1"),
            (std::vector<std::string>{"198.51.100.1    02:00:00:00:01:01"}));
  EXPECT_TRUE(ARPTableLines(KernelTable, "Device").empty());
  EXPECT_TRUE(ARPTableLines(KernelTable, "eth2").empty());
}

TEST(AjaxInterfaceTools, DeviceNamesThatMayReachAProgram)
{
  for (const char* Name : {"eth0", "eth0.5", "eth1", "wan_1", "a-b"})
    EXPECT_TRUE(IsSafeDeviceName(Name)) << Name;
  // A leading dash would be read as an option by the program started. The name sixteen-letters1
  // has 16 characters, one more than Linux allows for an interface.
  for (const char* Name : {"", "-a", "--help", "eth0 eth1", "eth0;reboot", "$(x)", "sixteen-letters1", "e/0"})
    EXPECT_FALSE(IsSafeDeviceName(Name)) << Name;
}

class AjaxPortTables : public test::TPortToolsFixture
{
protected:
  AjaxPortTables()
  {
    // OTHER gets both tools so that the tests can request them on an object that is not a
    // supported port.
    for (const char* Path : {"OTHER"})
    {
      F.Configuration.Objects[Path]->AJAXTools().AddTool("arptable", "ARP", "", true, false);
      F.Configuration.Objects[Path]->AJAXTools().AddTool("interfaceinfo", "Info", "", true, false);
    }
    // The stream closes when the constructor ends, so the rows are on disk before a test body
    // reads them.
    std::ofstream File(Table);
    for (const std::string& Line : KernelTable)
      File << Line << "\n";
    TAJAXConfigARPTool::TablePath = Table;
  }
  ~AjaxPortTables() override
  {
    std::remove(Table.c_str());
    // TablePath is static and outlives the fixture; left alone, it would point later tests to the
    // file just removed.
    TAJAXConfigARPTool::TablePath = "/proc/net/arp";
  }
  std::string Table = ::testing::TempDir() + "arptable_test";
};

TEST_F(AjaxPortTables, ARPTableOfEachPort)
{
  struct TCase
  {
    std::string Path;
    std::string Heading;
    std::string Lines;
  };
  // The alias shares eth0 with the LAN port and so lists the same rows. The doubled backslashes
  // stand for a literal \r\n inside the page's quoted script string, not for real line ends.
  const std::vector<TCase> Cases = {
      {"LANSETTINGS", "ARP table for LAN Interface",
       "10.68.0.2       02:00:00:00:00:02\\r\\n10.68.0.4       00:00:00:00:00:00\\r\\n"},
      {"LANSETTINGS.ALIASES.office", "ARP table for LAN alias office",
       "10.68.0.2       02:00:00:00:00:02\\r\\n10.68.0.4       00:00:00:00:00:00\\r\\n"},
      {"WAN", "ARP table for WAN Interface", "198.51.100.1    02:00:00:00:01:01\\r\\n"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Path);
    std::string Page;
    ASSERT_TRUE(Run("arptable", "sourceobject=" + Case.Path, Page));
    EXPECT_EQ(Page.rfind("{ \"success\": true, \"vtoolfinished\": true, ", 0), 0u) << Page;
    EXPECT_NE(Page.find("\"vtoolvisiblename\": \"ARP table\""), std::string::npos);
    EXPECT_NE(Page.find("\"vtoolsubmitmethod\": \"refresh\""), std::string::npos);
    EXPECT_NE(Page.find("html: '<h1>" + Case.Heading + "</h1>'"), std::string::npos) << Page;
    EXPECT_NE(Page.find("value: '" + Case.Lines + "'\r\n}"), std::string::npos) << Page;
  }
  std::string Page;
  // Run still succeeds here: the refusal is the reply itself, compared whole so that no part of a
  // table can slip in.
  ASSERT_TRUE(Run("arptable", "sourceobject=OTHER", Page));
  EXPECT_EQ(Page, "{ \"success\": false, \"errormsg\": \"Unsupported Interface type.\"}\r\n");
}

TEST_F(AjaxPortTables, InterfaceInfoRunsIfconfigAndEthtoolOnThePortOnly)
{
  std::string Page;
  ASSERT_TRUE(Run("interfaceinfo", "sourceobject=LANSETTINGS", Page));
  EXPECT_NE(Page.find("html: '<h1>Ethernet Info for LAN Interface</h1>'"), std::string::npos) << Page;
  EXPECT_NE(Page.find("\"vtoolvisiblename\": \"Ethernet Interface info\""), std::string::npos);
  EXPECT_EQ(Started, (std::vector<std::string>{"ifconfig|eth0", "ethtool|eth0"}));
  // The hub's WAN port is down until it is started.
  ASSERT_TRUE(Run("interfaceinfo", "sourceobject=WAN", Page));
  EXPECT_NE(Page.find("html: '<h1>Ethernet Info for WAN Interface</h1>'"), std::string::npos) << Page;
  EXPECT_NE(Page.find("value: 'Interface is down\\r\\n'"), std::string::npos) << Page;
  // A port that is down is answered without launching anything, so the count stays at the two LAN
  // entries.
  EXPECT_EQ(Started.size(), 2u);
  for (const char* Path : {"OTHER", "LANSETTINGS.ALIASES.office"})
  {
    // Either outcome is accepted, no such tool or a refusal, as long as no program starts.
    const bool Found = Run("interfaceinfo", std::string("sourceobject=") + Path, Page);
    EXPECT_TRUE(!Found || Page == "{ \"success\": false, \"errormsg\": \"Unsupported Interface type.\"}\r\n")
        << Path << Page;
  }
  EXPECT_EQ(Started.size(), 2u);
}

} // namespace
} // namespace corvalin
