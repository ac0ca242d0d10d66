// Sources and rules of the local services' access lists, written as text in
// the tests' case tables.
#pragma once

#include "appliance/localserviceacls.h"
#include "foundation/ipaddress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvalin::test
{

inline TIPv4orV6Address ServicePeer(const std::string& Text)
{
  TIPv4orV6Address Address{};
  EXPECT_TRUE(StrToAddress(Text, Address)) << Text;
  return Address;
}

inline TLocalServiceRules::TRule ServiceRule(const std::string& Network, int32_t VLANID, bool FromLAN,
                                             bool FromVPN)
{
  TLocalServiceRules::TRule Result;
  Result.Network.SetCIDRString(Network);
  EXPECT_EQ(Network, Result.Network.CIDRString());
  Result.VLANID = VLANID;
  Result.FromLAN = FromLAN;
  Result.FromVPN = FromVPN;
  return Result;
}

} // namespace corvalin::test
