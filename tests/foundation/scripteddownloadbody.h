// A download body whose reads are scripted, on a manual clock: each entry of
// Script is what one read returns; a read costs its whole time-out when it
// returns nothing and CostMs otherwise. An empty script ends the body
// (EndWhenDone) or stalls.
#pragma once

#include "foundation/downloadmeasurement.h"
#include "tests/support/manualclock.h"

#include <algorithm>
#include <deque>
#include <string>

namespace corvalin::test
{

class TScriptedDownloadBody : public TDownloadBody
{
public:
  explicit TScriptedDownloadBody(const TManualClock& Clock) : FClock(Clock) {}

  int32_t Read(int32_t TimeoutMs) override
  {
    ++Reads;
    if (!FConnected)
      return -1;
    if (Script.empty())
    {
      if (EndWhenDone)
      {
        FConnected = false;
        return -1;
      }
      FClock.Advance(TimeoutMs);
      return 0;
    }
    const int32_t Count = Script.front();
    Script.pop_front();
    FClock.Advance(Count > 0 ? CostMs : TimeoutMs);
    FPiece.assign(static_cast<size_t>(std::max(Count, 0)), 'x');
    return Count;
  }
  std::string_view LastPiece() const override { return FPiece; }
  bool Connected() const override { return FConnected; }
  void Disconnect() override { FConnected = false; }
  bool RoundTripMicroseconds(uint32_t& Value) const override
  {
    Value = RoundTripUs;
    return WithRTT;
  }

  std::deque<int32_t> Script;
  int64_t CostMs = 50;
  bool EndWhenDone = true;
  uint32_t RoundTripUs = 12900;
  bool WithRTT = true;
  int32_t Reads = 0;

private:
  const TManualClock& FClock;
  bool FConnected = true;
  std::string FPiece;
};

} // namespace corvalin::test
