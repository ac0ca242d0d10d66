/*
 * Checks that a directory maps port pairs and listener ports to connection pointers, with ports
 * picked by the directory and returned through a and b in network byte order. One test covers
 * lookup and key ownership, the other the key limit and removal of an absent key.
 */
#include "bonding/bulkbondinglocalsocketsdirectory.h"
#include "tests/support/capturelog.h"
#include "tests/support/seededrandom.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <set>

namespace corvalin
{
namespace
{

TCustomBulkConnection* Fake(uintptr_t N)
{
  // Gives distinct, non-null, 16-byte-aligned values for N from 1; they point at no object, so
  // tests may only compare them.
  return reinterpret_cast<TCustomBulkConnection*>(N * 16);
}

TEST(BulkBondingLocalSocketsDirectory, ConnectionAndListenerKeysFindTheirConnection)
{
  TSeededRandom random(5);
  TBulkBondingLocalSocketsDirectory d(random);
  std::set<int32_t> keys;
  for (uintptr_t i = 1; i <= 500; ++i)
  {
    uint16_t a = 0, b = 0;
    ASSERT_TRUE(d.RegisterConnection(Fake(i), a, b));
    EXPECT_GE(ntohs(a), BulkBondingPortLow);
    EXPECT_GE(ntohs(b), BulkBondingPortLow);
    EXPECT_LT(ntohs(a), BulkBondingPortHigh);
    EXPECT_TRUE(keys.insert(TBulkBondingLocalSocketsDirectory::ConnectionKey(a, b)).second);
    EXPECT_EQ(d.FindSocket(a, b), Fake(i));
    if (i == 7)
    {
      EXPECT_TRUE(d.RegisterListener(Fake(i), a));
      EXPECT_FALSE(d.RegisterListener(Fake(8), a));
      d.UnregisterListener(Fake(8), a); // not its key: stays
      // Seven connections plus one listener make 8 keys; dropping the listener next keeps the
      // final count at 500.
      EXPECT_EQ(d.KeyCount(), 8u);
      d.UnregisterListener(Fake(i), a);
    }
  }
  EXPECT_EQ(d.KeyCount(), 500u);
}

TEST(BulkBondingLocalSocketsDirectory, RefusesPastTheLimitAndLogsAMissingKey)
{
  TSeededRandom random(9);
  TBulkBondingLocalSocketsDirectory d(random);
  uint16_t a = 0, b = 0;
  uint32_t filed = 0;
  while (d.RegisterConnection(Fake(filed + 1), a, b))
    ++filed;
  // Registration still succeeds with exactly BulkBondingKeyLimit keys filed, hence the extra one.
  EXPECT_EQ(filed, BulkBondingKeyLimit + 1);
  EXPECT_FALSE(d.HasRoomForConnection());
  // Relies on the refused call leaving a and b naming a filed pair.
  d.UnregisterConnection(a, b);
  EXPECT_TRUE(d.HasRoomForConnection());
  test::TCaptureLog log;
  d.UnregisterConnection(a, b);
  EXPECT_TRUE(log.Contains("UnregisterConnectionPort failed"));
}

} // namespace
} // namespace corvalin
