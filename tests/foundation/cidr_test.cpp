/*
 * Checks parsing of networks and port ranges, and the address pool that TCIDRMap builds on a
 * network. A text that is refused leaves the object as it was, which many tests show by setting a
 * good value first. The pool tracks addresses by offset from the network address, up to 65536 of
 * them, and keeps reserved addresses apart from those handed out. Its allocations of single
 * addresses are compared with a plain scan for the lowest free offset, so a faster search must
 * give the same order.
 */
#include "foundation/cidr.h"
#include "foundation/portrange.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace corvalin
{

namespace
{

// Turns a literal into an address. A bad literal marks the test as failed but doesn't stop it.
TIPv4orV6Address A(const char* Text)
{
  TIPv4orV6Address Addr{};
  EXPECT_TRUE(StrToAddress(Text, Addr)) << Text;
  return Addr;
}

// Refused rows leave the pointers null, so the loop must move on before it turns them into
// addresses.
struct TCIDRCase
{
  const char* Text;
  bool AllowHost;
  bool Accepted;
  const char* Network = nullptr;
  const char* Last = nullptr;
  const char* Address = nullptr;
  int32_t Prefix = 0;
};

TEST(CIDR, ParsesTheDocumentedTexts)
{
  const TCIDRCase Cases[] = {
      {"10.0.0.0/8", false, true, "10.0.0.0", "10.255.255.255", "0.0.0.0", 8},
      {"10.0.0.1/8", false, false},
      {"10.0.0.1/8", true, true, "10.0.0.0", "10.255.255.255", "10.0.0.1", 8},
      {"10.0.0.0/33", true, false},
      {"256.0.0.0/8", true, false},
      {"10.0.0.0.0/8", true, false},
      {"10", false, true, "10.0.0.0", "10.0.0.0", "0.0.0.0", 32},
      {"10.1", false, true, "10.1.0.0", "10.1.0.0", "0.0.0.0", 32},
      {"172.16/12", false, true, "172.16.0.0", "172.31.255.255", "0.0.0.0", 12},
      {"192.168.1.0/24", false, true, "192.168.1.0", "192.168.1.255", "0.0.0.0", 24},
      {"0.0.0.0/0", false, true, "0.0.0.0", "255.255.255.255", "0.0.0.0", 0},
      {"10..0.0/8", true, false},
      {"10.0.0.0/", true, false},
      {"10.0.0.0/x", true, false},
      {"/8", true, false},
      {"10.0.0.0/-1", true, false},
      {"fd00::/64", false, true, "fd00::", "fd00::ffff:ffff:ffff:ffff", "fd00::", 64},
      {"fd00::1/64", false, false},
      {"fd00::1/64", true, true, "fd00::", "fd00::ffff:ffff:ffff:ffff", "fd00::1", 64},
      {"fd00::1", false, true, "fd00::1", "fd00::1", "fd00::1", 128},
      {"fd00::/129", true, false},
      {"fd00::1::/64", true, false},
  };
  for (const auto& C : Cases)
  {
    TCIDR Net(C.AllowHost);
    Net.SetCIDRString(C.Text);
    EXPECT_EQ(Net.CIDRString(), C.Accepted ? C.Text : "0.0.0.0/0") << C.Text;
    if (!C.Accepted)
    {
      EXPECT_EQ(Net.PrefixLength, 0) << C.Text;
      continue;
    }
    EXPECT_EQ(Net.Network, A(C.Network)) << C.Text;
    EXPECT_EQ(Net.LastAddress, A(C.Last)) << C.Text;
    EXPECT_EQ(Net.Address, A(C.Address)) << C.Text;
    EXPECT_EQ(Net.PrefixLength, C.Prefix) << C.Text;
    bool V6 = std::string(C.Text).find(':') != std::string::npos;
    // The bits the prefix leaves over: 172.16/12 has 32 - 12 = 20.
    EXPECT_EQ(Net.HostBits, (V6 ? 128 : 32) - C.Prefix) << C.Text;
    EXPECT_EQ(Net.IsIPv6, V6) << C.Text;
    EXPECT_EQ(AddressMaskToPrefixLength(Net.Mask), C.Prefix) << C.Text;
  }
}

TEST(CIDR, MasksOfBothFamilies)
{
  TCIDR Net;
  Net.SetCIDRString("fd00::/68");
  // 68 bits are eight full bytes and four bits of the ninth, hence 0xf0 there.
  const uint8_t Expected[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(Net.Mask.Bytes, Expected, 16));
  for (int I = 0; I < 16; I++)
    EXPECT_EQ(Net.HostMask.Bytes[I], uint8_t(~Expected[I]));

  Net.SetCIDRString("10.0.0.0/8");
  EXPECT_EQ(Net.Mask, A("255.0.0.0"));
  EXPECT_EQ(Net.HostMask, A("0.255.255.255"));
}

TEST(CIDR, EmptyTextMeansAnyUnlessDisabled)
{
  TCIDR Net;
  EXPECT_EQ(Net.CIDRString(), "0.0.0.0/0");
  EXPECT_TRUE(Net.EmptyMeansAny);
  Net.SetCIDRString("10.0.0.0/8");
  Net.SetCIDRString("");
  EXPECT_EQ(Net.CIDRString(), "");
  EXPECT_EQ(Net.PrefixLength, 0);
  EXPECT_EQ(Net.HostBits, 32);
  EXPECT_FALSE(Net.IsIPv6);
  EXPECT_TRUE(Net.ContainsAddress(A("1.2.3.4")));

  // With the flag off, empty text is refused like any bad text, and the IPv6 network set before it
  // stays.
  Net.EmptyMeansAny = false;
  Net.SetCIDRString("fd00::/64");
  Net.SetCIDRString("");
  EXPECT_EQ(Net.CIDRString(), "fd00::/64");
  EXPECT_TRUE(Net.IsIPv6);
}

TEST(CIDR, ContainsAddressKeepsFamiliesApart)
{
  TCIDR V4, V6, Any, AnyV6;
  V4.SetCIDRString("10.0.0.0/8");
  V6.SetCIDRString("fd00::/64");
  Any.SetCIDRString("0.0.0.0/0");
  AnyV6.SetCIDRString("::/0");
  EXPECT_TRUE(AnyV6.IsIPv6);
  EXPECT_TRUE(V4.ContainsAddress(A("10.9.8.7")));
  EXPECT_FALSE(V4.ContainsAddress(A("11.0.0.1")));
  // An IPv6 address whose last four bytes spell 10.0.0.5.
  EXPECT_FALSE(V4.ContainsAddress(A("2001:db8::a00:5")));
  // A prefix of 0 covers its own family only, so the IPv4 "any" network contains no IPv6 address.
  EXPECT_FALSE(Any.ContainsAddress(A("2001:db8::1")));
  EXPECT_FALSE(Any.ContainsAddress(A("::1")));
  EXPECT_TRUE(V6.ContainsAddress(A("fd00::abcd")));
  EXPECT_FALSE(V6.ContainsAddress(A("fd01::1")));
  EXPECT_TRUE(AnyV6.ContainsAddress(A("2001:db8::1")));
}

TEST(CIDRMap, HostAddressInTheTextIsReserved)
{
  TCIDRMap Map;
  Map.SetCIDRString("10.1.0.1/30");
  EXPECT_EQ(Map.CIDRString(), "10.1.0.1/30");
  // Reserved addresses lower FreeCount but don't raise UsedCount, so IsEmpty is still true below.
  EXPECT_EQ(Map.FreeCount(), 3); // 4 addresses, 10.1.0.1 reserved
  ASSERT_EQ(Map.Map().size(), 4u);
  EXPECT_EQ(Map.Map()[1], TCIDRMap::Reserved);
  EXPECT_TRUE(Map.IsEmpty());
  // Releasing the reserved host address neither frees it nor makes the
  // count negative.
  Map.ReleaseAddress(A("10.1.0.1"));
  EXPECT_EQ(Map.FreeCount(), 3);
  EXPECT_EQ(Map.UsedCount(), 0);
  EXPECT_TRUE(Map.IsEmpty());
  TIPv4orV6Address Got{};
  ASSERT_TRUE(Map.AllocateAddress(Got));
  EXPECT_EQ(Got, A("10.1.0.2"));
  EXPECT_FALSE(Map.AllocateAddress(Got)); // .3 is the last address
  EXPECT_EQ(Map.UsedCount(), 1);
  // The two counted are .0 and .3, the network and last address, which AllocateAddress never gives
  // out. A free count above zero therefore doesn't promise that the next allocation succeeds.
  EXPECT_EQ(Map.FreeCount(), 2);
}

TEST(CIDRMap, RefusesTooSmallOrEmptyAndKeepsTheOldRange)
{
  TCIDRMap Map;
  EXPECT_EQ(Map.CIDRString(), "0.0.0.0/0");
  EXPECT_EQ(Map.FreeCount(), 65536);
  Map.SetCIDRString("10.1.0.1/30");
  // A /31 or /32 has no address between the first and the last. Empty text is refused here too,
  // though a plain TCIDR takes it as "any" by default.
  for (const char* Bad : {"10.1.0.0/31", "10.1.0.0/32", "", "garbage"})
  {
    Map.SetCIDRString(Bad);
    EXPECT_EQ(Map.CIDRString(), "10.1.0.1/30") << Bad;
    EXPECT_EQ(Map.PrefixLength, 30) << Bad;
    EXPECT_EQ(Map.FreeCount(), 3) << Bad;
  }
}

TEST(CIDRMap, RefusedTextKeepsReservations)
{
  TCIDRMap Map;
  Map.SetCIDRString("10.0.0.0/29");
  Map.MarkUsed(A("10.0.0.1"));
  Map.SetCIDRString("not a network");
  TIPv4orV6Address Got{};
  ASSERT_TRUE(Map.AllocateAddress(Got));
  // .1 is still reserved, so the refused text did not rebuild the map.
  EXPECT_EQ(Got, A("10.0.0.2"));
}

TEST(CIDRMap, SubnetsInOrderAroundTakenAddresses)
{
  TCIDRMap Map;
  Map.SetCIDRString("10.0.0.0/24");
  TCIDR Sub;
  for (const char* Expected : {"10.0.0.0/30", "10.0.0.4/30", "10.0.0.8/30"})
  {
    ASSERT_TRUE(Map.AllocateSubnet(30, Sub));
    EXPECT_EQ(Sub.CIDRString(), Expected);
  }
  // Three blocks of four addresses are 12 used, leaving 256 - 12 = 244. Unlike a single address, a
  // subnet may include the network address.
  EXPECT_EQ(Map.UsedCount(), 12);
  EXPECT_EQ(Map.FreeCount(), 244);

  TCIDRMap Other;
  Other.SetCIDRString("10.0.0.0/24");
  TIPv4orV6Address Got{};
  ASSERT_TRUE(Other.AllocateAddress(Got));
  EXPECT_EQ(Got, A("10.0.0.1"));
  ASSERT_TRUE(Other.AllocateSubnet(30, Sub));
  // .1 is taken, so the block .0 to .3 is not free and the next aligned block begins at .4.
  EXPECT_EQ(Sub.CIDRString(), "10.0.0.4/30");
  EXPECT_FALSE(Other.AllocateSubnet(23, Sub)); // larger than the network
  EXPECT_FALSE(Other.AllocateSubnet(33, Sub));
  // The two failed calls left Sub as it was.
  EXPECT_EQ(Sub.CIDRString(), "10.0.0.4/30");
}

TEST(CIDRMap, SubnetFailsWhenNoAlignedBlockIsFree)
{
  TCIDRMap Map;
  Map.SetCIDRString("10.0.0.0/29");
  Map.MarkUsed(A("10.0.0.1"));
  Map.MarkUsed(A("10.0.0.6"));
  TCIDR Sub;
  // The blocks are .0 to .3 and .4 to .7. For the /31 below, .0 to .1 is blocked by .1, and .2 to
  // .3 is the first that is free.
  EXPECT_FALSE(Map.AllocateSubnet(30, Sub)); // both /30 blocks have a reserved address
  EXPECT_EQ(Map.FreeCount(), 6);
  EXPECT_EQ(Map.UsedCount(), 0);
  ASSERT_TRUE(Map.AllocateSubnet(31, Sub));
  EXPECT_EQ(Sub.CIDRString(), "10.0.0.2/31");
}

TEST(CIDRMap, LargeNetworkManagesOnlyTheFirst65536)
{
  TCIDRMap Map;
  Map.SetCIDRString("10.0.0.0/8");
  EXPECT_EQ(Map.FreeCount(), 65536);
  EXPECT_EQ(Map.Map().size(), 65536u);
  Map.MarkUsed(A("10.1.0.0")); // outside the map
  EXPECT_EQ(Map.FreeCount(), 65536);
  Map.MarkUsed(A("10.0.255.255"));
  EXPECT_EQ(Map.FreeCount(), 65535);
  TCIDR Sub;
  // A /15 has 131072 addresses, more than the map holds. A /17 has 32768 and fits in the first
  // half, clear of the address marked above.
  EXPECT_FALSE(Map.AllocateSubnet(15, Sub));
  ASSERT_TRUE(Map.AllocateSubnet(17, Sub));
  EXPECT_EQ(Sub.CIDRString(), "10.0.0.0/17");
}

TEST(CIDRMap, ReleaseAndSetWhileInUse)
{
  TCIDRMap Map;
  Map.SetCIDRString("192.168.5.0/29");
  TIPv4orV6Address First{}, Second{};
  ASSERT_TRUE(Map.AllocateAddress(First));
  ASSERT_TRUE(Map.AllocateAddress(Second));
  EXPECT_FALSE(Map.IsEmpty());
  // A new range would make the offsets of the addresses already given out meaningless, so it is
  // only taken again once both are released.
  Map.SetCIDRString("10.0.0.0/24"); // ignored while addresses are handed out
  EXPECT_EQ(Map.CIDRString(), "192.168.5.0/29");

  Map.ReleaseAddress(A("10.0.0.1"));    // not in the network
  Map.ReleaseAddress(A("192.168.5.5")); // never handed out
  EXPECT_EQ(Map.UsedCount(), 2);
  Map.ReleaseAddress(First);
  Map.ReleaseAddress(First); // twice changes nothing
  EXPECT_EQ(Map.UsedCount(), 1);
  // 8 addresses less the one still in use; the second release of the same address was not counted.
  EXPECT_EQ(Map.FreeCount(), 7);
  TIPv4orV6Address Again{};
  ASSERT_TRUE(Map.AllocateAddress(Again));
  EXPECT_EQ(Again, First);
  Map.ReleaseAddress(Again);
  Map.ReleaseAddress(Second);
  EXPECT_TRUE(Map.IsEmpty());
  Map.SetCIDRString("10.0.0.0/24");
  EXPECT_EQ(Map.CIDRString(), "10.0.0.0/24");
}

// The address the pool handed out before it kept a hint: the first free
// offset after the network address, below the last address.
bool FirstFreeByScan(const TCIDRMap& Map, TIPv4orV6Address& Result)
{
  // Caps the size for wide IPv6 networks, since shifting a 64-bit value by 64 or more is
  // undefined.
  uint64_t Size = Map.HostBits >= 63 ? UINT64_MAX : uint64_t(1) << Map.HostBits;
  // Size - 1 is the last address, so the scan stops at Size - 2 or at the end of the map. A /30
  // gives 4 - 2 = 2, leaving offsets 1 and 2.
  uint64_t Last = std::min<uint64_t>(Size - 2, Map.Map().size() - 1);
  for (uint64_t Offset = 1; Offset <= Last; Offset++)
    if (Map.Map()[Offset] == 0)
    {
      Result = AddressAddOffset(Map.Network, static_cast<int32_t>(Offset));
      return true;
    }
  return false;
}

struct TPoolStep
{
  // 'a' allocate Value times, 'f' fill without comparing, 'r' release,
  // 'm' reserve, 's' subnet
  char Op;
  int32_t Value; // count, offset from the network, or prefix length
};

// The steps run in order on one map, so each one depends on what those before it left.
struct TPoolCase
{
  const char* Network;
  std::vector<TPoolStep> Steps;
};

TEST(CIDRMap, HandsOutTheSameAddressesAsAScanFromTheStart)
{
  // In the second case offsets 1 to 6 are handed out, then 3 and 5 released. The next three
  // requests must give 3, then 5, then a refusal. A search that remembers where it stopped has to
  // go back when a lower address is released.
  const std::vector<TPoolCase> Cases = {
      {"10.0.0.0/29", {{'a', 7}}}, // runs dry, then keeps refusing
      {"10.0.0.0/29", {{'a', 6}, {'r', 3}, {'r', 5}, {'a', 3}}},
      {"10.0.0.0/28", {{'a', 4}, {'r', 2}, {'a', 1}, {'r', 1}, {'r', 4}, {'a', 3}}},
      {"10.0.0.0/28", {{'a', 3}, {'m', 4}, {'m', 5}, {'a', 2}, {'r', 6}, {'a', 2}}},
      {"10.0.0.0/28", {{'m', 1}, {'a', 2}, {'r', 1}, {'a', 1}}}, // a reservation stays
      {"10.0.0.0/27", {{'a', 2}, {'s', 30}, {'a', 2}, {'r', 1}, {'s', 29}, {'a', 3}}},
      {"10.0.0.5/29", {{'a', 3}, {'r', 5}, {'a', 2}}}, // the host address is reserved
      {"10.0.0.0/30", {{'a', 3}, {'r', 2}, {'r', 1}, {'a', 3}}},
      {"fd00::/124", {{'a', 5}, {'r', 2}, {'r', 4}, {'a', 4}}},
      {"10.0.0.0/8", {{'f', 0}, {'a', 1}, {'r', 65000}, {'r', 12}, {'a', 3}}}, // beyond the map
  };
  for (size_t I = 0; I < Cases.size(); I++)
  {
    SCOPED_TRACE("case " + std::to_string(I) + " " + Cases[I].Network);
    TCIDRMap Map;
    Map.SetCIDRString(Cases[I].Network);
    // A refused network would leave the default range, and the steps would then run on the wrong
    // pool.
    ASSERT_EQ(Map.CIDRString(), Cases[I].Network);
    for (const TPoolStep& Step : Cases[I].Steps)
    {
      // Only 'r' and 'm' use this address; for the other steps Value is a count or a prefix
      // length.
      TIPv4orV6Address At = AddressAddOffset(Map.Network, Step.Value);
      if (Step.Op == 'r')
        Map.ReleaseAddress(At);
      else if (Step.Op == 'm')
        Map.MarkUsed(At);
      else if (Step.Op == 'f')
      {
        TIPv4orV6Address Got{};
        // Skips the comparison because a scan from the start for each of 65535 addresses would
        // take about two billion checks. FreeCount bounds the loop, and the first refusal ends it.
        for (int32_t Free = Map.FreeCount(); Free > 0 && Map.AllocateAddress(Got); Free--)
        {
        }
      }
      else if (Step.Op == 's')
      {
        TCIDR Sub;
        // The result isn't checked. The step only takes a block out of the map, and the
        // allocations after it must work around that.
        Map.AllocateSubnet(Step.Value, Sub);
      }
      else
        for (int32_t N = 0; N < Step.Value; N++)
        {
          TIPv4orV6Address Expected{}, Got{};
          // The scan must run before AllocateAddress, which marks the address as taken and would
          // change the answer.
          bool Expect = FirstFreeByScan(Map, Expected);
          ASSERT_EQ(Map.AllocateAddress(Got), Expect) << "allocation " << N;
          if (Expect)
          {
            ASSERT_EQ(Got, Expected) << "allocation " << N;
          }
        }
    }
  }
}

TEST(CIDRMap, IPv6Pool)
{
  TCIDRMap Map;
  Map.SetCIDRString("fd00::/120");
  EXPECT_TRUE(Map.IsIPv6);
  EXPECT_EQ(Map.FreeCount(), 256);
  TIPv4orV6Address Got{};
  ASSERT_TRUE(Map.AllocateAddress(Got));
  EXPECT_EQ(IPv6ToStr(Got), "fd00::1");
  TCIDR Sub;
  ASSERT_TRUE(Map.AllocateSubnet(126, Sub));
  // ::1 is in use, so the block ::0 to ::3 is passed over, as in IPv4.
  EXPECT_EQ(Sub.CIDRString(), "fd00::4/126");
  EXPECT_TRUE(Sub.IsIPv6);
  Map.ReleaseAddress(Got);
  // One address and a block of four, less the released address.
  EXPECT_EQ(Map.UsedCount(), 4);
}

// The rows accept IPv4 prefixes from /16 to /30 and refuse /15 and /31, and text with host bits
// set fails as well.
TEST(SplitCIDR, HalvesOrFailure)
{
  struct
  {
    const char* Text;
    const char* First;
    const char* Second;
  } Cases[] = {
      {"192.168.0.0/24", "192.168.0.0/25", "192.168.0.128/25"},
      {"10.0.0.0/30", "10.0.0.0/31", "10.0.0.2/31"},
      {"10.0.0.0/16", "10.0.0.0/17", "10.0.128.0/17"},
      {"fd00::/112", "fd00::/113", "fd00::8000/113"},
      {"192.168.0.0/31", "", ""},
      {"10.0.0.0/15", "", ""},
      {"192.168.0.5/24", "", ""},
      {"garbage", "", ""},
      {"", "", ""},
  };
  for (const auto& C : Cases)
  {
    // Filled beforehand so that a failure can be seen to clear both outputs.
    std::string First = "x", Second = "y";
    EXPECT_EQ(SplitCIDR(C.Text, First, Second), C.First[0] != 0) << C.Text;
    EXPECT_EQ(First, C.First) << C.Text;
    EXPECT_EQ(Second, C.Second) << C.Text;
  }
}

TEST(PortRange, AcceptsPortsAndRanges)
{
  struct
  {
    const char* Text;
    bool Accepted;
    uint16_t First, Last;
  } Cases[] = {
      {"8080", true, 8080, 8080},
      {"1000-2000", true, 1000, 2000},
      {" 1000 - 2000 ", true, 1000, 2000},
      {"0", true, 0, 0},
      {"0-0", true, 0, 0},
      {"65535", true, 65535, 65535},
      {"1-65535", true, 1, 65535},
      {"2000-1000", false, 0, 0},
      {"0-10", false, 0, 0},
      {"70000", false, 0, 0},
      {"", false, 0, 0},
      {"abc", false, 0, 0},
      {"10-", false, 0, 0},
      {"-10", false, 0, 0},
      {"1-70000", false, 0, 0},
  };
  for (const auto& C : Cases)
  {
    TPortRange R;
    // Gives the range a known value, so a refused text shows up as 22 still being there.
    R.SetPortString("22");
    R.SetPortString(C.Text);
    // Accepted text is kept exactly as given, spaces included. Port 0 is taken alone or as "0-0",
    // but "0-10" is refused.
    EXPECT_EQ(R.PortString(), C.Accepted ? C.Text : "22") << C.Text;
    EXPECT_EQ(R.FirstPort, C.Accepted ? C.First : 22) << C.Text;
    EXPECT_EQ(R.LastPort, C.Accepted ? C.Last : 22) << C.Text;
  }
  TPortRange Fresh;
  EXPECT_EQ(Fresh.PortString(), "");
  EXPECT_EQ(Fresh.FirstPort, 0);
  EXPECT_EQ(Fresh.LastPort, 0);
}

} // namespace

} // namespace corvalin
