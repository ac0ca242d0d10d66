#include "tunnels/channelfinetuning.h"

#include "tunnels/settingfields.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace corvalin
{

const TPropertyTable& TChannelFineTuning::ClassProperties()
{
  using C = TChannelFineTuning;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TChannelFineTuning")
          .Add("CongestionControl", &C::GetCongestionControl, &C::SetCongestionControl)
          .Add("QuickCongestionResponse", &C::GetQuickCongestionResponse, &C::SetQuickCongestionResponse)
          .Add("RapidReconnects", &C::GetRapidReconnects, &C::SetRapidReconnects)
          .Add("SaveTrafficWhenIdle", &C::GetSaveTrafficWhenIdle, &C::SetSaveTrafficWhenIdle)
          .Add("AutotuningAlgorithm", &C::GetAutotuningAlgorithm, &C::SetAutotuningAlgorithm)
          .Add("SpeedtestStartValue", &C::GetSpeedtestStartValue, &C::SetSpeedtestStartValue)
          .Add("OptimalLatencyMultiplier", &C::GetOptimalLatencyMultiplierText,
               &C::SetOptimalLatencyMultiplierText)
          .Add("RetransmissionMultiplier", &C::GetRetransmissionMultiplier, &C::SetRetransmissionMultiplier)
          .Add("LinkstabilityChecks", &C::GetLinkstabilityChecks, &C::SetLinkstabilityChecks)
          .Add("WarnIfLinkStabilityBelow", &C::GetWarnIfLinkStabilityBelow, &C::SetWarnIfLinkStabilityBelow)
          .Add("LogSpeedtests", &C::GetLogSpeedtests, &C::SetLogSpeedtests)
          .Build();
  return Table;
}

TChannelFineTuning::TChannelFineTuning(TTunnelChannel* Owner) : FOwnerChannel(Owner)
{
  SetStoredInFile(true);
  SetObjectName("Finetuning");
  SetVisibleName("Performance finetuning");
  SetDescription("These settings optimise one channel for one combination of WAN link and hub connectivity. "
                 "Change them only when you know what the link needs.");
  SetOptimalLatencyMultiplierText("1,00");
  SetSpeedtestStartValue(512);
  SetAutotuningAlgorithm(atRapid);

  TPropertyMetaDataList& M = MetaData();
  M.AddProperty("CongestionControl", "Congestion Control",
                "The TCP congestion control of the channel's connection. [b]Expert setting.[/b]", true,
                uaReadWrite);
  M.AddProperty("QuickCongestionResponse", "Quick Congestion Response",
                "Limits the maximum allowed bandwidth to the TCP congestion window as soon as congestion is "
                "seen.",
                true, uaReadWrite);
  M.AddProperty("RapidReconnects", "Rapid Reconnects",
                "Reconnects aggressively; for links in vehicles faster than 100 km/h.", true, uaReadWrite);
  M.AddProperty("SaveTrafficWhenIdle", "Save traffic when idle",
                "A channel carrying less than 20 KBit/s in both directions counts as idle and pings once a "
                "second instead of every 100 ms.",
                true, uaReadWrite);
  M.AddProperty("AutotuningAlgorithm", "Autotuning Algorithm",
                "How the bandwidth is tuned; takes effect at the channel's next connect.", true, uaReadWrite);
  M.AddProperty("SpeedtestStartValue", "Speed Test Starting Value",
                "A rough lower estimate of the link's bandwidth in KBit/s.", true, uaReadWrite, 32, 100000);
  M.AddProperty("OptimalLatencyMultiplier", "Optimal Latency Multiplier",
                "A higher value raises the optimal latency and so the bandwidth, at the cost of latency.",
                true, uaReadWrite, 0.5, 5);
  M.AddProperty(
      "RetransmissionMultiplier", "Retransmission Multiplier",
      "Times the optimal latency, the latency above which packets recently sent on this channel are "
      "sent again on other channels.",
      true, uaReadWrite, 2, 10);
  M.AddProperty("LinkstabilityChecks", "Link stability checks",
                "Keeps unstable channels out of QoS classes that require a stability; when off the stability "
                "stays at 100 %.",
                true, uaReadWrite);
  M.AddProperty("WarnIfLinkStabilityBelow", "Warn if Link Stability is below",
                "Logs a warning when the link stability falls below this percentage; 0 never warns.", true,
                uaReadWrite, 0, 100);
  M.AddProperty("LogSpeedtests", "Log speed tests", "The autotuning logs its progress.", true, uaReadWrite);
}

void TChannelFineTuning::SetCongestionControl(TTCPCongestionControl Value)
{
  if (StoreWhenDifferent(FCongestionControl, Value))
    Changed(false);
}

void TChannelFineTuning::SetAutotuningAlgorithm(TAutotuningAlgorithm Value)
{
  if (StoreWhenDifferent(FAutotuningAlgorithm, Value))
    Changed(false);
}

void TChannelFineTuning::SetLinkstabilityChecks(bool Value)
{
  if (StoreWhenDifferent(FLinkstabilityChecks, Value))
    Changed(false);
}

void TChannelFineTuning::SetWarnIfLinkStabilityBelow(int32_t Value)
{
  if (StoreWhenDifferent(FWarnIfLinkStabilityBelow, Value))
    Changed(false);
}

void TChannelFineTuning::SetQuickCongestionResponse(bool Value)
{
  if (StoreWhenDifferent(FQuickCongestionResponse, Value))
    Changed(false);
}

void TChannelFineTuning::SetRapidReconnects(bool Value)
{
  if (StoreWhenDifferent(FRapidReconnects, Value))
    Changed(false);
}

void TChannelFineTuning::SetSaveTrafficWhenIdle(bool Value)
{
  if (StoreWhenDifferent(FSaveTrafficWhenIdle, Value))
    Changed(false);
}

void TChannelFineTuning::SetRetransmissionMultiplier(int32_t Value)
{
  if (Value == FRetransmissionMultiplier.load(std::memory_order_relaxed))
    return;
  FRetransmissionMultiplier.store(std::clamp(Value, 2, 10), std::memory_order_relaxed);
  Changed(false);
}

void TChannelFineTuning::SetSpeedtestStartValue(uint32_t Value)
{
  if (Value == FSpeedtestStartValue.load(std::memory_order_relaxed))
    return;
  FSpeedtestStartValue.store(std::clamp<uint32_t>(Value, 128, 100000), std::memory_order_relaxed);
  Changed(false);
}

std::string TChannelFineTuning::GetOptimalLatencyMultiplierText() const
{
  char Buffer[32];
  const auto Result = std::to_chars(Buffer, Buffer + sizeof(Buffer), FOptimalLatencyMultiplier.load(),
                                    std::chars_format::general, 7);
  return std::string(Buffer, Result.ptr);
}

void TChannelFineTuning::SetOptimalLatencyMultiplierText(const std::string& Text)
{
  std::string Decimal = Text;
  std::replace(Decimal.begin(), Decimal.end(), ',', '.');
  double Value = 1.0;
  const char* End = Decimal.data() + Decimal.size();
  const auto Result = std::from_chars(Decimal.data(), End, Value);
  // Infinity and NaN parse as numbers but would poison every latency derived
  // from the multiplier, so they count as no number.
  if (Result.ec != std::errc() || Result.ptr != End || !std::isfinite(Value))
    Value = 1.0;
  const float Multiplier = static_cast<float>(std::clamp(Value, 0.5, 5.0));
  if (Multiplier == FOptimalLatencyMultiplier.load(std::memory_order_relaxed))
    return;
  FOptimalLatencyMultiplier.store(Multiplier, std::memory_order_relaxed);
  Changed(false);
}

} // namespace corvalin
