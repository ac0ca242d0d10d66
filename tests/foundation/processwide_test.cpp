#include "foundation/processwide.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace corvalin
{
namespace
{

struct TService
{
  int Id = 0;
};

TEST(ProcessWide, AGuardPublishesForItsLifeAndPutsBackThePrevious)
{
  TProcessWide<TService> Slot;
  TService Outer{1};
  TService Inner{2};
  EXPECT_EQ(Slot.Get(), nullptr);
  {
    TPublishGuard<TService> First(Slot, &Outer);
    EXPECT_EQ(Slot.Get(), &Outer);
    {
      TPublishGuard<TService> Second(Slot, &Inner);
      EXPECT_EQ(Slot.Get(), &Inner);
    }
    EXPECT_EQ(Slot.Get(), &Outer);
    First.Reset();
    EXPECT_EQ(Slot.Get(), nullptr) << "reset before the object goes";
    EXPECT_FALSE(First.Active());
  }
  EXPECT_EQ(Slot.Get(), nullptr);
}

// Of an object only one may exist: a second one is refused and publishes
// nothing; once the first one's guard ends, another one may come.
TEST(ProcessWide, PublishAloneRefusesASecondObject)
{
  TProcessWide<TService> Slot;
  TService First{1};
  TService Second{2};
  TPublishGuard<TService> FirstGuard;
  ASSERT_TRUE(FirstGuard.PublishAlone(Slot, &First));
  {
    TPublishGuard<TService> SecondGuard;
    EXPECT_FALSE(SecondGuard.PublishAlone(Slot, &Second));
    EXPECT_FALSE(SecondGuard.Active());
    EXPECT_EQ(Slot.Get(), &First);
  }
  EXPECT_EQ(Slot.Get(), &First) << "the refused guard's end leaves the first publication";
  FirstGuard.Reset();
  EXPECT_EQ(Slot.Get(), nullptr);
  TPublishGuard<TService> SecondGuard;
  EXPECT_TRUE(SecondGuard.PublishAlone(Slot, &Second));
  EXPECT_EQ(Slot.Get(), &Second);
}

// The owner that fails half-way through its constructor: its members end,
// with them the guard, and nothing points into it.
TEST(ProcessWide, AFailedConstructorLeavesNothingPublished)
{
  static TProcessWide<TService> Slot;
  struct TOwner
  {
    TOwner()
    {
      Published.Publish(Slot, Own.get());
      throw 1;
    }
    std::unique_ptr<TService> Own = std::make_unique<TService>();
    TPublishGuard<TService> Published;
  };
  EXPECT_THROW(TOwner(), int);
  EXPECT_EQ(Slot.Get(), nullptr);
}

TEST(ProcessWide, AMovedGuardEndsThePublicationOnce)
{
  TProcessWide<TService> Slot;
  TService Base{1};
  TService Moved{2};
  TPublishGuard<TService> Keep(Slot, &Base);
  {
    TPublishGuard<TService> From(Slot, &Moved);
    TPublishGuard<TService> To(std::move(From));
    EXPECT_FALSE(From.Active());
    EXPECT_EQ(To.Object(), &Moved);
    From.Reset(); // a moved-from guard restores nothing
    EXPECT_EQ(Slot.Get(), &Moved);
  }
  EXPECT_EQ(Slot.Get(), &Base);
  // Publishing again through the same guard ends its earlier publication.
  TService Other{3};
  Keep.Publish(Slot, &Other);
  EXPECT_EQ(Slot.Get(), &Other);
  Keep.Reset();
  EXPECT_EQ(Slot.Get(), nullptr);
}

TEST(ProcessWide, AnOlderGuardEndingFirstLeavesTheNewerPublication)
{
  TProcessWide<TService> Slot;
  TService Older{1};
  TService Newer{2};
  auto First = std::make_unique<TPublishGuard<TService>>(Slot, &Older);
  TPublishGuard<TService> Second(Slot, &Newer);
  First.reset();
  EXPECT_EQ(Slot.Get(), &Newer);
}

} // namespace
} // namespace corvalin
