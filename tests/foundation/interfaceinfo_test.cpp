#include "foundation/interfaceinfo.h"
#include "foundation/ipprotocols.h"
#include "foundation/socketoptions.h"
#include "foundation/uniquedescriptor.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <fstream>
#include <string>

namespace corvalin
{

namespace
{

TEST(InterfaceInfo, LoopbackAnswers)
{
  EXPECT_EQ(GetInterfaceIPv4Str("lo"), "127.0.0.1");
  EXPECT_EQ(GetInterfaceNetmaskStr("lo"), "255.0.0.0");
  EXPECT_EQ(GetInterfaceIndex("lo"), static_cast<int32_t>(if_nametoindex("lo")));
  EXPECT_GE(GetInterfaceMTU("lo"), 1280);
  // Starts non-zero so that the zeros expected below prove the call wrote to it.
  TMACAddress MAC{{1, 2, 3, 4, 5, 6}};
  EXPECT_TRUE(GetInterfaceMAC(MAC, "lo"));
  EXPECT_EQ(MAC, TMACAddress{}); // loopback has no hardware address
  // ::1 where the kernel gave loopback its IPv6 address.
  std::ifstream Inet6("/proc/net/if_inet6");
  std::string Line;
  bool LoopbackIPv6 = false;
  // The kernel writes each address as 32 hex digits without colons, so ::1 is 31 zeros and a 1. If
  // the file cannot be opened the loop never runs, and an empty string is expected.
  while (std::getline(Inet6, Line))
    LoopbackIPv6 = LoopbackIPv6 || Line.starts_with("00000000000000000000000000000001 ");
  EXPECT_EQ(GetInterfaceIPv6Str("lo"), LoopbackIPv6 ? "::1" : "");
}

TEST(InterfaceInfo, MissingInterfaceGivesFallbacks)
{
  // The last name has 22 characters, more than the 15 that IFNAMSIZ leaves beside the terminating
  // zero.
  for (const char* Name : {"nosuchif0", "", "averyveryverylongname0"})
  {
    EXPECT_EQ(GetInterfaceIPv4Str(Name), "0.0.0.0") << Name;
    EXPECT_EQ(GetInterfaceNetmaskStr(Name), "0.0.0.0") << Name;
    EXPECT_EQ(GetInterfaceIPv6Str(Name), "") << Name;
    EXPECT_EQ(GetInterfaceIndex(Name), -1) << Name;
    EXPECT_EQ(GetInterfaceMTU(Name), -1) << Name;
    TMACAddress MAC{{1, 2, 3, 4, 5, 6}};
    EXPECT_FALSE(GetInterfaceMAC(MAC, Name)) << Name;
    EXPECT_EQ(MAC, TMACAddress{}) << Name;
  }
}

TEST(SocketOptions, LingerZeroAndDeviceBinding)
{
  TUniqueDescriptor S(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(S.Valid());
  // Lingering for zero seconds makes close() drop unsent data and reset the connection.
  EXPECT_TRUE(SetSocketLingerZero(S.Get()));
  linger L{};
  socklen_t Len = sizeof L;
  ASSERT_EQ(getsockopt(S.Get(), SOL_SOCKET, SO_LINGER, &L, &Len), 0);
  EXPECT_EQ(L.l_onoff, 1);
  EXPECT_EQ(L.l_linger, 0);

  EXPECT_TRUE(BindSocketToDevice(S.Get(), "lo"));
  char Name[IFNAMSIZ] = {};
  // getsockopt left the size of the linger struct in Len. Without this reset the kernel would find
  // the buffer too short for a device name.
  Len = sizeof Name;
  ASSERT_EQ(getsockopt(S.Get(), SOL_SOCKET, SO_BINDTODEVICE, Name, &Len), 0);
  EXPECT_STREQ(Name, "lo");
  EXPECT_FALSE(BindSocketToDevice(S.Get(), "nosuchif0"));
  EXPECT_FALSE(BindSocketToDevice(S.Get(), "averyveryverylongname0"));
  EXPECT_FALSE(SetSocketLingerZero(-1));
}

TEST(IPProtocols, NamesAndKnownTable)
{
  struct
  {
    int Number;
    const char* Name;
  } Cases[] = {{1, "ICMP"},   {2, "IGMP"},   {4, "IPIP"},    {6, "TCP"},    {8, "EGP"},
               {9, "IGP"},    {17, "UDP"},   {41, "IPV6"},   {46, "RSVP"},  {47, "GRE"},
               {50, "ESP"},   {51, "AH"},    {58, "ICMPv6"}, {88, "EIGRP"}, {89, "OSPF"},
               {112, "VRRP"}, {115, "L2TP"}, {132, "SCTP"},  {133, "FC"}};
  // All 19 rows are checked as known below, so a total of 19 proves that no other number is. N is
  // an int because a uint8_t would wrap before reaching 256.
  int Known = 0;
  for (int N = 0; N < 256; N++)
    Known += IsKnownIPProtocol(static_cast<uint8_t>(N));
  EXPECT_EQ(Known, 19);
  for (const auto& C : Cases)
  {
    EXPECT_EQ(IPProtocolName(static_cast<uint8_t>(C.Number)), C.Name);
    EXPECT_TRUE(IsKnownIPProtocol(static_cast<uint8_t>(C.Number)));
  }
  EXPECT_EQ(IPProtocolName(0), "Unknown");
  EXPECT_EQ(IPProtocolName(255), "Unknown");
  // The lookups above already worked without this call, and making it must not turn 3 into a known
  // number.
  InitKnownIPProtocols();
  EXPECT_FALSE(IsKnownIPProtocol(3));
}

} // namespace

} // namespace corvalin
