/*
 * Registers the config and dynamic routing settings classes in one registry, looks two of them up
 * by name and runs the shared settings check over the registry.
 */
#include "dynamicrouting/settingsclasses.h"

#include "config/settingsclasses.h"
#include "config/settingsclassregistry.h"
#include "tests/support/capturelog.h"
#include "tests/support/settingsclasscheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvalin
{

TEST(SettingsClasses, EveryDynamicRoutingClassDeclaresItsPropertiesAndKeepsItsDefaults)
{
  test::TCaptureLog Log;
  TSettingsClassRegistry Registry;
  RegisterConfigSettingsClasses(Registry);
  RegisterDynamicRoutingSettingsClasses(Registry);
  EXPECT_NE(Registry.Find("TDynamicRoutingSettings"), nullptr);
  EXPECT_NE(Registry.Find("TBGPNeighborItem"), nullptr);
  // On failure the matcher prints the problems found.
  EXPECT_THAT(test::TSettingsClassCheck(Registry).Problems(), ::testing::IsEmpty());
}

} // namespace corvalin
