/*
 * Fills a registry with the configuration core's settings classes and expects the shared class
 * check to report no problem.
 */
#include "config/settingsclasses.h"
#include "config/settingsclassregistry.h"
#include "tests/support/capturelog.h"
#include "tests/support/settingsclasscheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvalin
{

TEST(SettingsClasses, EveryConfigurationCoreClassDeclaresItsPropertiesAndKeepsItsDefaults)
{
  test::TCaptureLog Log;
  TSettingsClassRegistry Registry;
  RegisterConfigSettingsClasses(Registry);
  // Proves that registration took place before the check relies on it.
  EXPECT_NE(Registry.Find("TExampleSettings"), nullptr);
  EXPECT_THAT(test::TSettingsClassCheck(Registry).Problems(), ::testing::IsEmpty());
}

} // namespace corvalin
