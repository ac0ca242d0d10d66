// A bulk connection's pacing as the flow congestion tests see it: what it
// holds and how often it was written.
#pragma once

#include "bonding/flowcongestionhooks.h"

#include <cstdint>

namespace corvalin::test
{

struct TRecordingPacing : TBulkConnectionPacing
{
  TRecordingPacing(uint32_t InitialRate = 0, uint16_t InitialDelay = 0)
      : Rate(InitialRate), Delay(InitialDelay)
  {
  }
  uint32_t PacedRate() const override { return Rate; }
  uint16_t PeerDelay() const override { return Delay; }
  void SetPacing(uint32_t NewRate, uint16_t NewDelay) override
  {
    Rate = NewRate;
    Delay = NewDelay;
    ++Stores;
  }
  uint32_t Rate;
  uint16_t Delay;
  int Stores = 0;
};

} // namespace corvalin::test
