/*
 * Registers the settings classes of four modules in one registry and runs the shared class check
 * over them, expecting an empty list of problems.
 */
#include "appliance/settingsclasses.h"
#include "config/settingsclasses.h"
#include "config/settingsclassregistry.h"
#include "routingcore/settingsclasses.h"
#include "tests/support/capturelog.h"
#include "tests/support/settingsclasscheck.h"
#include "tunnels/settingsclasses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(RoutingCoreSettingsClasses, EveryRoutingCoreClassDeclaresItsPropertiesAndKeepsItsDefaults)
{
  test::TCaptureLog Log;
  TSettingsClassRegistry Registry;
  RegisterConfigSettingsClasses(Registry);
  RegisterApplianceSettingsClasses(Registry);
  RegisterTunnelsSettingsClasses(Registry);
  RegisterRoutingCoreSettingsClasses(Registry);
  // One known class must be found first, since an empty registry could yield no problems either.
  EXPECT_NE(Registry.Find("TRoutingSettings"), nullptr);
  EXPECT_THAT(test::TSettingsClassCheck(Registry).Problems(), ::testing::IsEmpty());
}

} // namespace
} // namespace corvalin
