/*
 * Checks the bandwidth capacities of an interface: their defaults and declared limit, and how a
 * reported link speed replaces them. The setters store what they are given, while TakeLinkSpeed
 * converts, caps and respects AutoConfiguration.
 */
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
  // Only the last three names are compared, so properties listed ahead of them do not matter, but
  // the order of these three does.
  EXPECT_EQ(
      (std::vector<std::string>{"AutoConfiguration", "BandwidthCapacityToWAN", "BandwidthCapacityFromWAN"}),
      std::vector<std::string>(Names.end() - 3, Names.end()));
  Speed.SetBandwidthCapacityToWAN(2000000);
  EXPECT_EQ(2000000, Speed.GetBandwidthCapacityToWAN()) << "the limit belongs to the user interfaces";
  const TPropertyMetaData* Meta = Speed.MetaData().FindProperty("BandwidthCapacityToWAN");
  ASSERT_NE(nullptr, Meta);
  EXPECT_EQ(1000000, Meta->MaxValue);
}

// Speed in Mbit/s from the port's driver; the capacities are kbit/s.
TEST(InterfaceLinkSpeed, TheLinkFillsBothCapacitiesOnlyWithAutoConfiguration)
{
  struct TCase
  {
    const char* Name;
    bool Auto;
    bool Up;
    uint32_t Speed;
    int32_t Expected;
  };
  // Each starts from 5000 kbit/s entered in both directions.
  for (const TCase& Case :
       {TCase{"100 Mbit/s", true, true, 100, 100000}, TCase{"1 Gbit/s", true, true, 1000, 1000000},
        TCase{"10 Gbit/s (veth), capped", true, true, 10000, 1000000},
        TCase{"speed unknown keeps the values", true, true, 0, 5000}, TCase{"link lost", true, false, 0, 0},
        TCase{"off: up", false, true, 100, 5000}, TCase{"off: link lost", false, false, 0, 5000}})
  {
    TInterfaceLinkSpeed Speed;
    Speed.SetAutoConfiguration(Case.Auto);
    Speed.SetBandwidthCapacityToWAN(5000);
    Speed.SetBandwidthCapacityFromWAN(5000);
    // The speed is multiplied by 1000 and capped: 10000 Mbit/s would be 10000000 kbit/s and
    // becomes 1000000. Speed 0 on a live link means unknown and keeps 5000, whereas a lost link
    // sets 0. With AutoConfiguration off neither changes anything.
    Speed.TakeLinkSpeed(Case.Up, Case.Speed);
    EXPECT_EQ(Case.Expected, Speed.GetBandwidthCapacityToWAN()) << Case.Name;
    EXPECT_EQ(Case.Expected, Speed.GetBandwidthCapacityFromWAN()) << Case.Name;
  }
}

} // namespace corvalin
