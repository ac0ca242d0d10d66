#include "appliance/settingsclasses.h"
#include "config/settingsclasses.h"
#include "config/settingsclassregistry.h"
#include "tests/support/capturelog.h"
#include "tests/support/settingsclasscheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvalin
{

TEST(SettingsClasses, EveryApplianceClassDeclaresItsPropertiesAndKeepsItsDefaults)
{
  test::TCaptureLog Log;
  TSettingsClassRegistry Registry;
  RegisterConfigSettingsClasses(Registry);
  RegisterApplianceSettingsClasses(Registry);
  EXPECT_NE(Registry.Find("TMasterConfigObject"), nullptr);
  EXPECT_THAT(test::TSettingsClassCheck(Registry).Problems(), ::testing::IsEmpty());
}

} // namespace corvalin
