/*
 * Registers the settings classes of the configuration, appliance and monitoring modules in one
 * registry and expects the shared check to find no problems in them.
 */
#include "appliance/settingsclasses.h"
#include "config/settingsclasses.h"
#include "config/settingsclassregistry.h"
#include "monitoring/settingsclasses.h"
#include "tests/support/capturelog.h"
#include "tests/support/settingsclasscheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(MonitoringSettingsClasses, EveryClassDeclaresItsPropertiesAndKeepsItsDefaults)
{
  test::TCaptureLog Log;
  TSettingsClassRegistry Registry;
  RegisterConfigSettingsClasses(Registry);
  RegisterApplianceSettingsClasses(Registry);
  RegisterMonitoringSettingsClasses(Registry);
  // These lookups fail when a class was not registered, whatever the check below reports about the
  // others.
  EXPECT_NE(Registry.Find("TRouterUpdates"), nullptr);
  EXPECT_NE(Registry.Find("TRouterHealth"), nullptr);
  EXPECT_NE(Registry.Find("TCPULoadInfo"), nullptr);
  EXPECT_THAT(test::TSettingsClassCheck(Registry).Problems(), ::testing::IsEmpty());
}

} // namespace
} // namespace corvalin
