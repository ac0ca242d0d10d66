#include "appliance/interfacelinkspeed.h"

#include "config/propertyvalues.h"

#include <gtest/gtest.h>

namespace corvalin
{

TEST(InterfaceLinkSpeed, DefaultsOrderAndUncheckedSetters)
{
  TInterfaceLinkSpeed Speed;
  EXPECT_TRUE(Speed.GetAutoConfiguration());
  EXPECT_EQ(0, Speed.GetBandwidthCapacityToWAN());
  EXPECT_EQ(0, Speed.GetBandwidthCapacityFromWAN());
  const TPropertyTable& Table = Speed.Properties();
  std::vector<std::string> Names;
  for (const auto& Info : Table)
    Names.push_back(Info.Name());
  EXPECT_EQ(
      (std::vector<std::string>{"AutoConfiguration", "BandwidthCapacityToWAN", "BandwidthCapacityFromWAN"}),
      std::vector<std::string>(Names.end() - 3, Names.end()));
  Speed.SetBandwidthCapacityToWAN(2000000);
  EXPECT_EQ(2000000, Speed.GetBandwidthCapacityToWAN()) << "the limit belongs to the user interfaces";
  const TPropertyMetaData* Meta = Speed.MetaData().FindProperty("BandwidthCapacityToWAN");
  ASSERT_NE(nullptr, Meta);
  EXPECT_EQ(1000000, Meta->MaxValue);
}

} // namespace corvalin
