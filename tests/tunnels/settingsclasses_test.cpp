/*
 * Registers the settings classes of the configuration, the appliance and the tunnels in one
 * registry and passes if the shared checker reports no problems with them.
 */
#include "appliance/settingsclasses.h"
#include "config/settingsclasses.h"
#include "config/settingsclassregistry.h"
#include "tests/support/capturelog.h"
#include "tests/support/settingsclasscheck.h"
#include "tunnels/settingsclasses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvalin
{

TEST(SettingsClasses, EveryTunnelsClassDeclaresItsPropertiesAndKeepsItsDefaults)
{
  test::TCaptureLog Log;
  TSettingsClassRegistry Registry;
  RegisterConfigSettingsClasses(Registry);
  RegisterApplianceSettingsClasses(Registry);
  RegisterTunnelsSettingsClasses(Registry);
  // Without this, a registry that lacks the tunnels' classes could pass the check below.
  EXPECT_NE(Registry.Find("TTunnelList"), nullptr);
  EXPECT_THAT(test::TSettingsClassCheck(Registry).Problems(), ::testing::IsEmpty());
}

} // namespace corvalin
