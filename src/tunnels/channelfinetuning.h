// The expert settings of one channel ("Performance finetuning"): the TCP
// congestion control of its socket, the autotuning algorithm and its start
// value, the latency and retransmission multipliers, the link stability
// checks and the reconnect and idle behaviour. The channel owns it; the
// readers are the channel's measurements, the supervision, the data-mode
// set-up, the routing core and the autotuning.
#pragma once

#include "config/configurableobject.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace corvalin
{

class TTunnelChannel;

CORVALIN_ENUM(TTCPCongestionControl, tcBIC, tcCubic, tcHybla, tcBBR);
CORVALIN_ENUM(TAutotuningAlgorithm, atClassic, atHeuristic, atPassive, atHybrid, atRapid);

class TChannelFineTuning : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TChannelFineTuning(TTunnelChannel* Owner);

  TTunnelChannel* GetOwnerChannel() const { return FOwnerChannel; }

  TTCPCongestionControl GetCongestionControl() const { return FCongestionControl; }
  void SetCongestionControl(TTCPCongestionControl Value);
  TAutotuningAlgorithm GetAutotuningAlgorithm() const { return FAutotuningAlgorithm; }
  void SetAutotuningAlgorithm(TAutotuningAlgorithm Value);
  bool GetLinkstabilityChecks() const { return FLinkstabilityChecks; }
  void SetLinkstabilityChecks(bool Value);
  int32_t GetWarnIfLinkStabilityBelow() const { return FWarnIfLinkStabilityBelow; }
  void SetWarnIfLinkStabilityBelow(int32_t Value);
  bool GetQuickCongestionResponse() const { return FQuickCongestionResponse; }
  void SetQuickCongestionResponse(bool Value);
  bool GetRapidReconnects() const { return FRapidReconnects; }
  void SetRapidReconnects(bool Value);
  bool GetSaveTrafficWhenIdle() const { return FSaveTrafficWhenIdle; }
  void SetSaveTrafficWhenIdle(bool Value);
  // Written without a change notification.
  bool GetLogSpeedtests() const { return FLogSpeedtests; }
  void SetLogSpeedtests(bool Value) { FLogSpeedtests = Value; }
  // Clamped to 2..10.
  int32_t GetRetransmissionMultiplier() const { return FRetransmissionMultiplier; }
  void SetRetransmissionMultiplier(int32_t Value);
  // Clamped to 128..100000 KBit/s.
  uint32_t GetSpeedtestStartValue() const { return FSpeedtestStartValue; }
  void SetSpeedtestStartValue(uint32_t Value);
  // Decimal text with "," or "." as the separator; not a number gives 1.0;
  // clamped to 0.5..5.0. Read back with a point and at most 7 digits.
  std::string GetOptimalLatencyMultiplierText() const;
  void SetOptimalLatencyMultiplierText(const std::string& Text);
  float GetOptimalLatencyMultiplier() const { return FOptimalLatencyMultiplier; }

private:
  TTunnelChannel* FOwnerChannel;
  std::atomic<float> FOptimalLatencyMultiplier{1.0F};
  std::atomic<int32_t> FRetransmissionMultiplier{4};
  std::atomic<uint32_t> FSpeedtestStartValue{512};
  std::atomic<int32_t> FWarnIfLinkStabilityBelow{75};
  std::atomic<TTCPCongestionControl> FCongestionControl{tcBIC};
  std::atomic<TAutotuningAlgorithm> FAutotuningAlgorithm{atRapid};
  std::atomic<bool> FLinkstabilityChecks{true};
  std::atomic<bool> FQuickCongestionResponse{false};
  std::atomic<bool> FLogSpeedtests{false};
  std::atomic<bool> FRapidReconnects{false};
  std::atomic<bool> FSaveTrafficWhenIdle{true};
};

} // namespace corvalin
