#include "httpserver/services.h"

#include "appliance/serviceslots.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

TEST(HTTPServerServices, FillTheServerSlots)
{
  TServiceSlots Slots;
  InstallHTTPServerServices(Slots);
  EXPECT_TRUE(Slots.CreateSessionList);
  EXPECT_TRUE(Slots.CreateFileCaches);
  EXPECT_TRUE(Slots.CreateHTTPListener);
  EXPECT_TRUE(Slots.RegisterRouterHTTPModules);
  EXPECT_TRUE(Slots.StartHTTPListener);
  EXPECT_TRUE(Slots.BindHTTPListener);
}

} // namespace
} // namespace corvalin::test
