#include "appliance/masterconfigobject.h"
#include "support/capturelog.h"

#include <gtest/gtest.h>

using namespace corvalin;

TEST(MasterConfigObject, TextsAndNoChildrenOfItsOwn)
{
  TMasterConfigObject Master;
  EXPECT_EQ(Master.GetObjectName(), "Configuration");
  EXPECT_EQ(Master.GetVisibleName(), "Helmboard");
  EXPECT_EQ(Master.GetDescription(),
            "Welcome to Helmboard, Corvalin's web-based configuration system. All groups of configurable "
            "objects are "
            "listed below, click on one to get a list of properties and sub-objects.");
  EXPECT_EQ(Master.Server(), nullptr);
  EXPECT_EQ(Master.Properties().ClassName(), "TMasterConfigObject");
}

TEST(MasterConfigObject, EveryLoadLogsOnce)
{
  test::TCaptureLog Log;
  TMasterConfigObject Master;
  Master.Loaded();
  Master.Loaded();
  EXPECT_EQ(Log.Messages(),
            (std::vector<std::string>{"Finished reading configuration", "Finished reading configuration"}));
}
