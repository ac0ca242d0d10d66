// What the VPN client takes from the hub's replies: value counts within
// their bound, and only IPv4 addresses and networks of the expected shape.
#include "tunnels/vpnclientdialogue.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin::test
{

namespace
{

// A reply counts only if it is an +OK line with a number from 0 to 256; everything else gives -1,
// which keeps a refused line apart from a valid count of 0. The value 4294967297 is 2^32 + 1 and
// would pass as 1 if it were cut to 32 bits.
TEST(VPNClientRepliesTest, ValueCounts)
{
  struct TCase
  {
    std::string Line;
    int32_t Count;
  };
  const TCase Cases[] = {
      {"+OK 1 line following", 1},
      {"+OK 0 lines following", 0},
      {"+OK 2 lines following", 2},
      {"+OK 256 lines following", 256},
      {"+OK 257 lines following", -1},
      {"+OK 99999 lines following", -1},
      {"+OK 4294967297 lines following", -1},
      {"+OK -1 lines following", -1},
      {"+OK  lines following", -1},
      {"+OK lines following", -1},
      {"+OK Client chosen", -1},
      {"-ERROR 2 lines following", -1},
      {"", -1},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(VPNClientValueCount(C.Line), C.Count) << C.Line;
}

TEST(VPNClientRepliesTest, AddressesAndNetworks)
{
  struct TCase
  {
    std::string Text;
    bool RequirePrefix;
    bool Accepted;
    int32_t Prefix;
  };
  const TCase Cases[] = {
      {"10.10.0.2/29", true, true, 29},       {"0.0.0.0/0", true, true, 0},
      {"192.0.2.53", false, true, -1},        {"192.0.2.53", true, false, -1},
      {"10.0.0.1/33", true, false, -1},       {"10.0.0.1/", true, false, -1},
      {"10.0.0.1/2a", true, false, -1},       {"10.0.0/8", true, false, -1},
      {"10.0.0.256/8", true, false, -1},      {"10.0.0.1/008", true, false, -1},
      {"fd00::1/64", true, false, -1},        {"", false, false, -1},
      {"1.2.3.4 ; reboot", false, false, -1},
  };
  for (const TCase& C : Cases)
  {
    uint32_t Address = 0;
    // Starts at 7, which no case expects, so the -1 for an accepted address without a prefix must
    // really have been written.
    int32_t Prefix = 7;
    EXPECT_EQ(ParseVPNClientIPv4(C.Text, C.RequirePrefix, Address, Prefix), C.Accepted) << C.Text;
    if (C.Accepted)
    {
      EXPECT_EQ(Prefix, C.Prefix) << C.Text;
    }
  }
}

} // namespace

} // namespace corvalin::test
