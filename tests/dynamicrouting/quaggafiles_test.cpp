/*
 * Pins down the exact text that the quagga file builders make from plain value structs. A test
 * fills the daemon values and, for the OSPF builders, a LAN view, passes them with a head, and
 * compares the whole result, so even a changed blank fails. Builders that can refuse a value
 * return false and name it in Error. The later tests cover those refusals and the character checks
 * for words and lines.
 */
#include "dynamicrouting/quaggafiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// HeadText repeats this date and password, so the two have to change together.
const TQuaggaHead FilesHead{"2026-01-02 03:04:05", "vtysecret"};

std::string HeadText()
{
  return "! -------- Corvalin Generated Config --------\n"
         "!   2026-01-02 03:04:05\n"
         "!\n"
         "hostname Corvalin\n"
         "password vtysecret\n";
}

// The address family follows from a colon in the address, which has to be looked for before IP is
// moved from.
TQuaggaNeighbor Neighbor(std::string IP, std::string Name, uint32_t RemoteAS, bool Soft = true,
                         std::string Password = "")
{
  TQuaggaNeighbor N;
  N.IsIPv6 = IP.find(':') != std::string::npos;
  N.IP = std::move(IP);
  N.Name = std::move(Name);
  N.RemoteAS = RemoteAS;
  N.SoftReconfiguration = Soft;
  N.Password = std::move(Password);
  return N;
}

// A neighbour needs an address and a remote AS other than 0, so two of the four are left out. The
// IPv6 one appears under the router and again in its address family, and its password loses the
// surrounding blanks and tab.
TEST(QuaggaFiles, BGPFileListsUsableNeighboursAndRepeatsIPv6OnesInTheirFamily)
{
  TQuaggaDaemonValues BGP;
  // Larger than 2147483647, so a conversion through a signed 32-bit number would show in the text.
  BGP.ASNumber = 4200000000u;
  BGP.RedistributeOSPF = true;
  BGP.Neighbors = {Neighbor("192.0.2.1", "peer1", 65002), Neighbor("192.0.2.2", "no AS", 0),
                   Neighbor("", "no address", 65003),
                   Neighbor("2001:db8::1", "six", 65004, false, "  md5key \t")};
  std::string Text;
  std::string Error;
  ASSERT_TRUE(BuildBGPDConfig(FilesHead, BGP, Text, Error)) << Error;
  EXPECT_EQ(Text, HeadText() + "! log file /tmp/bgpd.log\n!\n!\n!\n!\n!\n"
                               "router bgp 4200000000\n"
                               " redistribute static\n"
                               " redistribute ospf\n"
                               " neighbor 192.0.2.1 remote-as 65002\n"
                               " neighbor 192.0.2.1 description peer1\n"
                               " neighbor 192.0.2.1 soft-reconfiguration inbound\n"
                               " neighbor 2001:db8::1 remote-as 65004\n"
                               " neighbor 2001:db8::1 description six\n"
                               " neighbor 2001:db8::1 password md5key\n"
                               "!\n"
                               "address-family ipv6\n"
                               " neighbor 2001:db8::1 remote-as 65004\n"
                               " neighbor 2001:db8::1 description six\n"
                               " neighbor 2001:db8::1 password md5key\n"
                               "exit-address-family\n"
                               "!\n");
}

TEST(QuaggaFiles, OSPFFileHasOneBlockPerInterfaceAndOneLinePerNetwork)
{
  TQuaggaDaemonValues OSPF;
  // An interval other than the default is written for eth0 and eth0.12 but not for tun0. The dead
  // interval keeps its default and gives no line.
  OSPF.HelloInterval = 5;
  OSPF.RedistributeBGP = true;
  TQuaggaLANView LAN;
  LAN.DynamicRouting = true;
  LAN.Network = "192.168.10.0/24";
  LAN.Area = "0.0.0.1";
  // The repeated alias appears once. Its 12 names the interface eth0.12, while 0 gives a network
  // line without a block. The alias whose last flag is false and the IPv6 one are left out.
  LAN.Aliases = {{"10.12.0.0/24", false, 12, "0.0.0.2", true},
                 {"10.12.0.0/24", false, 12, "0.0.0.2", true},
                 {"10.13.0.0/24", false, 0, "0.0.0.3", true},
                 {"10.14.0.0/24", false, 14, "0.0.0.4", false},
                 {"2001:db8:1::/64", true, 15, "0.0.0.5", true}};
  std::string Text;
  std::string Error;
  ASSERT_TRUE(BuildOSPFDConfig(FilesHead, OSPF, LAN, true, Text, Error)) << Error;
  EXPECT_EQ(Text, HeadText() + "! log file /tmp/ospfd.log\n!\n!\n!\n"
                               "interface eth0\n"
                               " ip ospf hello-interval 5\n"
                               "!\n"
                               "interface eth0.12\n"
                               " ip ospf hello-interval 5\n"
                               "!\n"
                               "interface tun0\n"
                               "!\n"
                               "router ospf\n"
                               " default-information originate\n"
                               " redistribute static\n"
                               " redistribute bgp\n"
                               " network 192.168.10.0/24 area 0.0.0.1\n"
                               " network 10.12.0.0/24 area 0.0.0.2\n"
                               " network 10.13.0.0/24 area 0.0.0.3\n"
                               "!\n"
                               "line vty\n"
                               "!\n");
}

// With local networks not distributed and the default route argument false, the redistribute and
// default-information lines go. LAN.DynamicRouting is not set here, which drops the LAN's own
// network, but the alias has its own flag and stays.
TEST(QuaggaFiles, OSPFWithoutLANRoutingAndDefaultIntervalsHasOnlyTun0)
{
  TQuaggaDaemonValues OSPF;
  OSPF.DistributeLocalNetworks = false;
  TQuaggaLANView LAN;
  LAN.Network = "192.168.10.0/24";
  LAN.Aliases = {{"10.13.0.0/24", false, 0, "0.0.0.3", true}};
  std::string Text;
  std::string Error;
  ASSERT_TRUE(BuildOSPFDConfig(FilesHead, OSPF, LAN, false, Text, Error));
  EXPECT_EQ(Text, HeadText() + "! log file /tmp/ospfd.log\n!\n!\n!\n"
                               "interface eth0\n!\n"
                               "interface tun0\n!\n"
                               "router ospf\n"
                               " network 10.13.0.0/24 area 0.0.0.3\n"
                               "!\nline vty\n!\n");
}

TEST(QuaggaFiles, OSPF6FileCarriesTheIPv6NetworksAsAreaRanges)
{
  TQuaggaDaemonValues OSPF6;
  OSPF6.DeadInterval = 60;
  OSPF6.RedistributeRIP = true;
  TQuaggaLANView LAN;
  LAN.DynamicRouting = true;
  LAN.Network = "2001:db8::/64";
  LAN.NetworkIsIPv6 = true;
  LAN.Area = "0.0.0.1";
  LAN.OSPFPassword = "areakey";
  // The alias with 0 adds a range inside the router block, while the one with 7 gets an interface
  // line ahead of its range. The IPv4 alias has no place in this file and is skipped.
  LAN.Aliases = {{"2001:db8:2::/64", true, 0, "0.0.0.2", true},
                 {"2001:db8:3::/64", true, 7, "0.0.0.2", true},
                 {"10.0.0.0/24", false, 0, "0.0.0.9", true}};
  std::string Text;
  std::string Error;
  ASSERT_TRUE(BuildOSPF6DConfig(FilesHead, OSPF6, LAN, Text, Error)) << Error;
  EXPECT_EQ(Text, HeadText() + "! log file /tmp/ospf6d.log\n!\n!\n!\n"
                               "interface eth0\n"
                               " ipv6 ospf6 network broadcast\n"
                               " ipv6 ospf6 dead-interval 60\n"
                               " ipv6 ospf6 message-digest-key 1 areakey\n"
                               "!\n"
                               "interface tun0\n"
                               "!\n"
                               "router ospf6\n"
                               " redistribute static\n"
                               " redistribute rip\n"
                               " area 0.0.0.1 range 2001:db8::/64\n"
                               " area 0.0.0.2 range 2001:db8:2::/64\n"
                               "interface eth0 area 0.0.0.2\n"
                               " area 0.0.0.2 range 2001:db8:3::/64\n"
                               "!\nline vty\n!\n");
}

// The two files differ in the router line alone; the interfaces are the same.
TEST(QuaggaFiles, RIPFilesNameTheirRouterAndBothInterfaces)
{
  for (const char* Router : {"rip", "ripng"})
  {
    std::string Text;
    std::string Error;
    ASSERT_TRUE(BuildRIPConfig(FilesHead, Router, Text, Error));
    EXPECT_EQ(Text, HeadText() + "router " + Router + "\n network eth0\n network tun0\n");
  }
}

TEST(QuaggaFiles, WatchquaggaListsTheRunningDaemonsWithoutOuterBlanks)
{
  struct TCase
  {
    bool Flags[5];
    const char* Daemons;
  };
  // The flags stand for ospfd, ospf6d, bgpd, rip and ripng in that order. With the first and last
  // set, the result is "ospfd ripng", joined by one blank however many daemons between them are
  // off.
  const TCase Cases[] = {
      {{true, true, true, true, true}, "ospfd ospf6d bgpd rip ripng"},
      {{false, false, false, false, false}, ""},
      {{false, false, true, false, false}, "bgpd"},
      {{true, false, false, false, true}, "ospfd ripng"},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(BuildWatchquaggaConf(Case.Flags[0], Case.Flags[1], Case.Flags[2], Case.Flags[3], Case.Flags[4]),
              std::string("DAEMONS=\"") + Case.Daemons + "\"\nDAEMON_FLAGS=\"-u root -A 127.0.0.1 -d\"\n");
}

// The writer refuses what the setters should have refused already: a value
// that would end its line or start a comment never reaches a file.
TEST(QuaggaFiles, UnfitValuesBuildNoFileAndAreNamedWithoutTheirContent)
{
  // What doubles as the exact error text, which proves that the refused value itself is not
  // repeated there.
  struct TCase
  {
    const char* What;
    TQuaggaNeighbor Neighbor;
    TQuaggaHead Head;
  };
  const TCase Cases[] = {
      {"neighbor name", Neighbor("192.0.2.1", "peer\nneighbor 10.0.0.1 remote-as 1", 1), FilesHead},
      {"neighbor name", Neighbor("192.0.2.1", "peer ! hidden", 1), FilesHead},
      {"neighbor password", Neighbor("192.0.2.1", "peer", 1, true, "two words"), FilesHead},
      {"neighbor password", Neighbor("192.0.2.1", "peer", 1, true, "pw\rx"), FilesHead},
      {"neighbor password", Neighbor("192.0.2.1", "peer", 1, true, "pw#x"), FilesHead},
      {"vty password", Neighbor("192.0.2.1", "peer", 1), {"date", "vty password"}},
      {"date text", Neighbor("192.0.2.1", "peer", 1), {"date\nrouter bgp 1", "vty"}},
  };
  for (const TCase& Case : Cases)
  {
    TQuaggaDaemonValues BGP;
    BGP.ASNumber = 65001;
    BGP.Neighbors = {Case.Neighbor};
    // Starts non-empty to show that a refusal clears the output, so a caller cannot take old text
    // for a new file.
    std::string Text = "old";
    std::string Error;
    EXPECT_FALSE(BuildBGPDConfig(Case.Head, BGP, Text, Error)) << Case.What;
    EXPECT_EQ(Error, Case.What);
    EXPECT_TRUE(Text.empty());
  }
  TQuaggaLANView LAN;
  LAN.OSPFPassword = "a b";
  std::string Text;
  std::string Error;
  EXPECT_FALSE(BuildOSPF6DConfig(FilesHead, {}, LAN, Text, Error));
  EXPECT_EQ(Error, "OSPF interface password");
  TQuaggaDaemonValues OSPF;
  // The builder checks the range itself and does not rely on the setter having refused 0.
  OSPF.HelloInterval = 0;
  EXPECT_FALSE(BuildOSPFDConfig(FilesHead, OSPF, {}, false, Text, Error));
  EXPECT_EQ(Error, "hello interval");
}

TEST(QuaggaFiles, WordAndLineChecks)
{
  struct TCase
  {
    std::string Text;
    bool Word;
    bool Line;
  };
  // A word must be non-empty and free of blanks and non-ASCII bytes, while a line may be empty or
  // hold either. Both refuse control characters, "!" and "#". The explicit length 3 keeps the zero
  // byte in the string, which would otherwise end at "a".
  const std::vector<TCase> Cases = {
      {"abc-123_X", true, true}, {"", false, true},
      {"a b", false, true},      {"a\tb", false, false},
      {"a!b", false, false},     {"a#b", false, false},
      {"Zürich", false, true},   {std::string("a\0b", 3), false, false},
      {"a\x7f", false, false},   {"line\n", false, false},
  };
  for (const TCase& Case : Cases)
  {
    EXPECT_EQ(IsQuaggaWord(Case.Text), Case.Word) << Case.Text;
    EXPECT_EQ(IsQuaggaLineText(Case.Text), Case.Line) << Case.Text;
  }
  // Trimming takes off control characters as well as blanks, at both ends.
  EXPECT_EQ(TrimmedNeighborPassword(" \t\x01key\r\n "), "key");
}

} // namespace
} // namespace corvalin
