// One connected channel of a hub tunnel with its routing-core connection (no
// socket), a manual clock whose ticks move only when told, a seeded random
// source and a settable CPU load, for walking the autotuning algorithms
// through their rules. The channel's smoothed figures (latency, sending
// rate, send queue) are set exactly, as if measured.
#pragma once

#include "bonding/autotuningsupport.h"
#include "routingcore/channelconnection.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/tunnelchannel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvalin::test
{

struct TAutotuningFixture : TTunnelFixture
{
  static constexpr int32_t SendBuffer = 100000;

  TAutotuningFixture()
  {
    Clock.Advance(100000); // tick 1000
    Environment.Clock = &Clock;
    Environment.Random = &Random;
    Environment.CPULoad = [this] { return Load; };
    Dsl.SetStatus(csConnected);
    Dsl.SocketFigures.SendBufferSize.store(SendBuffer);
    SetLatencies(20, 20);
  }

  uint32_t Now() const { return uint32_t(Clock.Milliseconds() / 100); }
  void Advance(uint32_t Ticks) { Clock.Advance(int64_t(Ticks) * 100); }

  // Feeds a smoothed figure until its mean is exactly Value: samples of
  // Value bring it close, one last sample lands it.
  static void Land(int32_t Value, const std::function<void(int64_t)>& Sample,
                   const std::function<int32_t()>& Mean)
  {
    for (int i = 0; i < 80 && Mean() != Value; ++i)
      Sample(Value);
    if (Mean() != Value)
      Sample(int64_t(Mean()) + 8 * (int64_t(Value) - Mean()));
  }
  // The smoothed sending rate, with the last tick's sample at the same rate
  // (a steady link) or at Latest.
  void SetSending(uint32_t KBit) { SetSending(KBit, KBit); }
  void SetSending(uint32_t KBit, uint32_t Latest)
  {
    const auto sample = [this](int64_t v)
    { Dsl.SetCurrentBandwidthToWAN(uint32_t(std::max<int64_t>(v, 0))); };
    const auto mean = [this] { return Dsl.GetSmoothedBandwidthToWAN(); };
    // The mean one sample of Latest away from KBit.
    const int64_t base = int64_t(KBit) - (int64_t(Latest) - int64_t(KBit)) / 7;
    for (int64_t d = 0; d < 64; ++d)
      for (const int64_t start : {base + d, base - d})
      {
        Land(int32_t(std::max<int64_t>(start, 0)), sample, mean);
        sample(Latest);
        if (mean() == int32_t(KBit) && Dsl.GetCurrentBandwidthToWAN() == Latest)
          return;
      }
    // A smoothed 0 is out of reach from above (samples cannot go below 0):
    // as close as it gets.
    if (Latest == KBit)
      Land(int32_t(KBit), sample, mean);
    else
      FAIL() << "no start gives " << KBit << " after a sample of " << Latest;
  }
  void SetFill(int32_t Percent)
  {
    Land(
        Percent * SendBuffer / 100,
        [this](int64_t v) { Dsl.SetSendQueueBytes(uint32_t(std::max<int64_t>(v, 0))); },
        [this] { return Dsl.GetSmoothedSendQueue(); });
  }
  // The average and the latest latency sample.
  void SetLatencies(uint32_t Average, uint32_t Latest)
  {
    for (int32_t start = int32_t(Average) - 2000; start <= int32_t(Average) + 2000; ++start)
    {
      Dsl.ResetLatencyAverage(start);
      Dsl.SetLatency(Latest);
      if (Dsl.GetSmoothedLatency() == int32_t(Average))
        return;
    }
    FAIL() << "no latency start gives " << Average << " after " << Latest;
  }
  void SetWindow(uint32_t Instant, uint32_t Smoothed)
  {
    Dsl.SocketFigures.WindowRate.store(Instant);
    Dsl.SocketFigures.WindowRateAverage.store(Smoothed);
  }
  void Logging(bool On) { Dsl.GetFinetuning()->SetLogSpeedtests(On); }

  // The lines about dsl, without the prefix and the status changes.
  std::vector<std::string> Lines() const
  {
    const std::string prefix = "[VPN] [hub] [dsl] ";
    std::vector<std::string> out;
    for (const auto& m : Capture.Messages())
      if (m.rfind(prefix, 0) == 0 && m.find("Status changed") == std::string::npos)
        out.push_back(m.substr(prefix.size()));
    return out;
  }
  bool Logged(const std::string& Line) const
  {
    for (const auto& l : Lines())
      if (l == Line)
        return true;
    return false;
  }

  TCaptureLog Capture;
  TTunnel& Hub = AddTunnel("hub", {"dsl"});
  TTunnelChannel& Dsl = Channel(Hub, "dsl");
  TManualClock Clock;
  TSeededRandom Random{7};
  TCPULoadFigures Load;
  TAutotuningEnvironment Environment;
  TChannelConnection Connection{nullptr, &Dsl, 0};
};

} // namespace corvalin::test
