// The expected capacity of the Internet link behind an interface, in both
// directions: the starting point of the tunnel channels' speed auto-tuning.
// The hub WAN port owns one; the link control thread may fill it from the
// Ethernet speed while AutoConfiguration is on.
#pragma once

#include "config/configurableobject.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

class TInterfaceLinkSpeed : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TInterfaceLinkSpeed();

  // The limits belong to the user interfaces (metadata); the setters take
  // any value and raise no change, so a capacity filled in from the link
  // does not cause a configuration save. The capacities are read by the
  // routing core without the configurator's lock.
  bool GetAutoConfiguration() const { return FAutoConfiguration.load(std::memory_order_relaxed); }
  void SetAutoConfiguration(bool Value) { FAutoConfiguration.store(Value, std::memory_order_relaxed); }
  int32_t GetBandwidthCapacityToWAN() const
  {
    return FBandwidthCapacityToWAN.load(std::memory_order_relaxed);
  }
  void SetBandwidthCapacityToWAN(int32_t Value)
  {
    FBandwidthCapacityToWAN.store(Value, std::memory_order_relaxed);
  }
  int32_t GetBandwidthCapacityFromWAN() const
  {
    return FBandwidthCapacityFromWAN.load(std::memory_order_relaxed);
  }
  void SetBandwidthCapacityFromWAN(int32_t Value)
  {
    FBandwidthCapacityFromWAN.store(Value, std::memory_order_relaxed);
  }

  // The link control thread's follow-up for the port (Speed in Mbit/s, 0
  // when the driver does not know it). With AutoConfiguration on, a link
  // that comes up sets both capacities to its speed, at most the most the
  // user interfaces accept; one that goes down sets them to 0. An unknown
  // speed keeps what they hold. Off, the entered values stay.
  void TakeLinkSpeed(bool Up, uint32_t Speed);

  // The capacities' upper limit in the user interfaces, kbit/s.
  static constexpr int32_t MaxCapacity = 1000000;

private:
  std::atomic<int32_t> FBandwidthCapacityFromWAN{0}; // kbit/s, downstream
  std::atomic<int32_t> FBandwidthCapacityToWAN{0};   // kbit/s, upstream
  // Also read by the link control thread.
  std::atomic<bool> FAutoConfiguration{true};
};

} // namespace corvalin
