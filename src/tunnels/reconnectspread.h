// When a node's channel comes back after its connection ended. A hub that
// drops many channels at once (a restart, a starved hub shutting channels
// down) would otherwise meet every node's reconnect within the same half
// second, and the handshakes starve it further. A channel that left data
// mode therefore waits a random pause before its next attempt: up to 2 s
// after a connection that lasted a minute or more, and twice the last window
// (up to 30 s) after one that ended sooner, so a hub that keeps dropping
// channels sees their return spread ever wider. The supervision's thread
// only; ticks of 100 ms.
#pragma once

#include "foundation/randomgenerator.h"

#include <cstdint>

namespace corvalin
{

class TReconnectSpread
{
public:
  static constexpr uint32_t FirstWindowTicks = 20;
  static constexpr uint32_t LongestWindowTicks = 300;
  static constexpr uint32_t SteadySessionTicks = 600;

  // The channel was seen in data mode at Now.
  void InDataMode(uint32_t Now);
  // The channel was seen disconnected at Now: true once its pause is over.
  // The first call after a connection ended draws the pause.
  bool MayConnect(uint32_t Now, const TRandomSource& Random);
  // The pause drawn when the last connection ended, in ticks.
  uint32_t PauseTicks() const { return FPause; }
  uint32_t WindowTicks() const { return FWindow; }
  // True on the call of MayConnect that drew a pause (once per ended
  // connection).
  bool JustEnded() const { return FJustEnded; }

private:
  bool FInDataMode = false;
  bool FJustEnded = false;
  uint32_t FSessionStart = 0;
  uint32_t FNotBefore = 0;
  uint32_t FWindow = 0; // 0: no connection ended yet
  uint32_t FPause = 0;
};

} // namespace corvalin
