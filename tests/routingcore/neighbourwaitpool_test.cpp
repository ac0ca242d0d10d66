/*
 * Checks the pool that holds packets while the MAC address of their LAN neighbour is still
 * unknown. Park copies a packet into a slot under its VLAN and destination; Release asks a
 * resolver callback about the waiting packets of one VLAN and passes the resolved ones to a send
 * callback. The tests cover the limits per destination, in total and by length, the sending order,
 * and the expiry of packets that waited too long. Refused and expired packets have separate
 * counters.
 */
#include "routingcore/neighbourwaitpool.h"

#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvalin
{
namespace
{

TIPv4orV6Address Host(uint8_t Last)
{
  return IPv4ToAddress(StrToIPv4Value("192.168.1." + std::to_string(Last)));
}

// What the send callback saw. The bytes are copied out, as the slot may be used again once the
// callback returns. Room is the space in front of the packet, and MAC keeps only the last byte,
// which equals the host's number.
struct TSent
{
  std::vector<uint8_t> Bytes;
  uint32_t Room;
  uint8_t MAC;
};

class NeighbourWaitPoolTest : public ::testing::Test
{
protected:
  // Fills the packet with Marker, so that a test can tell from the bytes which packet left.
  bool Park(uint8_t Marker, uint8_t Last, uint16_t VLAN = 0, uint32_t Length = 40)
  {
    std::vector<uint8_t> packet(Length, Marker);
    return FPool.Park(packet.data(), Length, VLAN, Host(Last), FNow, FLog);
  }

  // Releases VLAN's packets to the hosts in Known; what left, in order.
  std::vector<TSent> Release(uint16_t VLAN, std::vector<uint8_t> Known)
  {
    std::vector<TSent> sent;
    FPool.Release(
        VLAN, FNow,
        [&](const TIPv4orV6Address& Destination, TMACAddress& MAC)
        {
          for (uint8_t k : Known)
            if (Destination == Host(k))
            {
              MAC = TMACAddress{{2, 0, 0, 0, 0, k}};
              return true;
            }
          return false;
        },
        [&](uint8_t* L3, uint32_t Room, uint32_t Length, const TMACAddress& MAC)
        {
          // The link header must fit in front.
          L3[-int32_t(Room)] = 0xEE;
          sent.push_back({std::vector<uint8_t>(L3, L3 + Length), Room, MAC.Bytes[5]});
        });
    return sent;
  }

  TManualClock FClock;
  // Holds a reference to FClock, which has to be declared first.
  TRateLimitedLog FLog{"test", FClock};
  TNeighbourWaitPool FPool{"IPv4"};
  // The pool's time in ticks, passed in with each call. It is independent of FClock, and tests
  // move it by hand.
  uint32_t FNow = 100;
};

TEST_F(NeighbourWaitPoolTest, BoundedPerDestinationInAllAndByLength)
{
  test::TCaptureLog log;
  for (int i = 0; i < TNeighbourWaitPool::PerDestination; ++i)
    EXPECT_TRUE(Park(1, 7));
  EXPECT_FALSE(Park(1, 7)) << "a destination has its share";
  EXPECT_TRUE(Park(1, 7, 12)) << "the same address in another VLAN is another destination";
  EXPECT_TRUE(
      log.Contains("IPv4 packet to 192.168.1.7 dropped: too many packets wait for their LAN neighbours"))
      << ::testing::PrintToString(log.Messages());
  // Each new host parks a single packet, so the limit per destination cannot stop the filling.
  for (uint8_t last = 100; FPool.Count() < TNeighbourWaitPool::Slots; ++last)
    EXPECT_TRUE(Park(2, last));
  // Host 50 has nothing waiting, so only the full pool can be the reason for the refusal.
  EXPECT_FALSE(Park(3, 50)) << "the pool is full";
  EXPECT_EQ(TNeighbourWaitPool::Slots, FPool.Count());
  EXPECT_EQ(2, FPool.Dropped());

  TNeighbourWaitPool other("IPv6");
  // One byte longer than the limit, so the oversized length still describes real memory.
  std::vector<uint8_t> frame(TNeighbourWaitPool::MaxLength + 1, 0);
  EXPECT_TRUE(other.Park(frame.data(), TNeighbourWaitPool::MaxLength, 0, Host(1), FNow, FLog));
  EXPECT_FALSE(other.Park(frame.data(), TNeighbourWaitPool::MaxLength + 1, 0, Host(2), FNow, FLog));
  EXPECT_EQ(1, other.Dropped());
}

TEST_F(NeighbourWaitPoolTest, ReleaseSendsTheVLANsResolvedPacketsInTheirOrder)
{
  ASSERT_TRUE(Park(0xB1, 8));     // slot 0
  ASSERT_TRUE(Park(0xA1, 7));     // slot 1
  ASSERT_TRUE(Park(0xC1, 7, 12)); // another VLAN
  ASSERT_EQ(1u, Release(0, {8}).size());
  ASSERT_TRUE(Park(0xA2, 7)); // the freed slot 0, after 0xA1
  ASSERT_TRUE(Park(0xB2, 8));

  // Slot order and arrival order now disagree: 0xA2 sits in slot 0 and 0xA1 in slot 1. A release
  // that simply walked the slots would send 0xA2 first.
  const auto sent = Release(0, {7});
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(std::vector<uint8_t>(40, 0xA1), sent[0].Bytes);
  EXPECT_EQ(std::vector<uint8_t>(40, 0xA2), sent[1].Bytes);
  EXPECT_EQ(TNeighbourWaitPool::LinkRoom, sent[0].Room);
  EXPECT_EQ(7, sent[0].MAC);
  EXPECT_EQ(2, FPool.Count()) << "the unresolved host and the other VLAN's packet wait on";
  EXPECT_TRUE(Release(0, {7}).empty()) << "each packet leaves once";
  EXPECT_EQ(1u, Release(12, {7}).size());
}

TEST_F(NeighbourWaitPoolTest, PacketsLeaveWithinTheirTimeAndAreCountedAfterIt)
{
  ASSERT_TRUE(Park(1, 7));
  FNow += TNeighbourWaitPool::WaitTicks - 1;
  EXPECT_EQ(1u, Release(0, {7}).size()) << "still within its time";
  ASSERT_TRUE(Park(2, 8));
  // An age of exactly WaitTicks is already too late, while WaitTicks - 1 above was still in time.
  // Release counts the packet as expired although its host is known.
  FNow += TNeighbourWaitPool::WaitTicks;
  EXPECT_TRUE(Release(0, {8}).empty()) << "the answer came too late";
  EXPECT_EQ(1, FPool.Expired());
  ASSERT_TRUE(Park(3, 9));
  FNow += TNeighbourWaitPool::WaitTicks;
  // Expire clears old packets without any answer from a neighbour; otherwise a silent host would
  // keep its slots occupied.
  FPool.Expire(FNow);
  EXPECT_EQ(0, FPool.Count());
  EXPECT_EQ(2, FPool.Expired());
  EXPECT_EQ(0, FPool.Dropped());
}

} // namespace
} // namespace corvalin
