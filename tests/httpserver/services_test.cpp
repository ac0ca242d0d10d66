#include "httpserver/services.h"

#include "appliance/serviceslots.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

TEST(HTTPServerServices, FillTheSessionListSlotOnly)
{
  TServiceSlots Slots;
  InstallHTTPServerServices(Slots);
  EXPECT_TRUE(Slots.CreateSessionList);
  EXPECT_FALSE(Slots.CreateHTTPListener) << "the listener is not built yet";
  EXPECT_FALSE(Slots.StartHTTPListener);
  EXPECT_FALSE(Slots.BindHTTPListener);
}

} // namespace
} // namespace corvalin::test
