#include "cli/wakedescriptor.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace corvalin
{

namespace
{

bool Readable(const TWakeDescriptor& Wake)
{
  pollfd Wait{Wake.Get(), POLLIN, 0};
  return ::poll(&Wait, 1, 0) == 1 && (Wait.revents & POLLIN);
}

} // namespace

TEST(WakeDescriptor, ASignalDrainedElsewhereIsStillSeenByTheWaiter)
{
  TWakeDescriptor Wake;
  ASSERT_GE(Wake.Get(), 0);
  EXPECT_FALSE(Wake.Raised());

  Wake.Signal();
  Wake.Signal();
  EXPECT_TRUE(Readable(Wake));
  // As libssh does when it polls the event context inside a channel write.
  Wake.Drain();
  EXPECT_FALSE(Readable(Wake));
  EXPECT_TRUE(Wake.Raised());

  EXPECT_TRUE(Wake.TakeRaised());
  EXPECT_FALSE(Wake.Raised());
  EXPECT_FALSE(Wake.TakeRaised());

  // A signal after the flag went down raises it again.
  Wake.Signal();
  EXPECT_TRUE(Wake.Raised());
  EXPECT_TRUE(Readable(Wake));
}

} // namespace corvalin
