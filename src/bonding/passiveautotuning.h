// Passive bandwidth autotuning: no speed tests while the channel is usable.
// It follows the channel's own traffic: a link that is limited (at its
// effective capacity, or with a latency at or above OptimalLatencyBelow)
// and whose send queue backs up is lowered by half a percent per tick; an
// unlimited link that carries nearly its MaxBandwidthToWAN with an empty
// send queue is raised toward what the TCP congestion window allows, in
// steps of a fiftieth of the capacity (or of the rate), smaller as the
// latency nears the optimum. While the channel is csConnectedTooSlow the
// classic speed tests run instead, since they are what lifts it out.
//
// With QuickCongestionResponse a congestion report lowers the rate at once
// to the congestion window's rate when the send queue is more than half
// full.
#pragma once

#include "bonding/classicautotuning.h"

namespace corvalin
{

class TPassiveAutotuning : public TClassicAutotuning
{
public:
  static constexpr uint32_t LowestRate = 48;

  using TClassicAutotuning::TClassicAutotuning;

  void Process(TChannelConnection& Connection) override;
  void Reset() override;
  void ReportCongestion(int32_t Value) override;
  int32_t Algorithm() const override { return atPassive; }

protected:
  // Whether the passive rules run this tick: autotuning on and csConnected.
  // While csConnectedTooSlow the classic step runs instead (and false).
  bool PassiveTurn(TChannelConnection& Connection);
  // The send queue backs up on a limited link: (latency above the optimum
  // and the queue more than half full) or the queue full, and more than 32
  // KBit/s: lower gently, not below 48. Below MinBandwidthToWAN: start over
  // at half the minimum, csConnectedTooSlow.
  void LowerOnBackedUpQueue(uint32_t Average);
  // Below MinBandwidthToWAN: start over at half the minimum,
  // csConnectedTooSlow.
  void StartOverWhenTooSlow();
};

} // namespace corvalin
