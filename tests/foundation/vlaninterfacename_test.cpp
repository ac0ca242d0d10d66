/*
 * Checks that an interface name is the bare port for VLAN 0 and the port, a dot and the tag
 * otherwise, and that the LAN name follows the same rule on eth0.
 */
#include "foundation/vlaninterfacename.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(VLANInterfaceName, UntaggedIsThePortItselfAndATagFollowsADot)
{
  struct TCase
  {
    std::string_view Port;
    int32_t VLANId;
    const char* Expected;
  };
  for (const TCase& Case :
       {TCase{"eth0", 0, "eth0"}, TCase{"eth0", 1, "eth0.1"}, TCase{"eth0", 4094, "eth0.4094"},
        TCase{"eth1", 12, "eth1.12"}, TCase{"wan", 0, "wan"}})
    EXPECT_EQ(Case.Expected, VLANInterfaceName(Case.Port, Case.VLANId)) << Case.Port << " " << Case.VLANId;
}

TEST(VLANInterfaceName, TheLANPortIsEth0)
{
  EXPECT_EQ("eth0", LANInterfaceName(0));
  EXPECT_EQ("eth0.7", LANInterfaceName(7));
}

} // namespace
} // namespace corvalin
