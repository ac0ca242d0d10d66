/*
 * Describes a channel's expert settings to the configuration system and stores them so that other
 * threads can read them while they change. ClassProperties binds each setting's name to its getter
 * and setter, with display text and, for some, limits. The setters write atomic fields, either
 * through StoreChanged or by limiting the value themselves and then calling Changed. The latency
 * multiplier is the special case: it is a float inside but is exchanged as text, so it has its own
 * parser and formatter.
 */
#include "tunnels/channelfinetuning.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace corvalin
{

const TPropertyTable& TChannelFineTuning::ClassProperties()
{
  using C = TChannelFineTuning;
  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe. Later calls return the same table, so the reference stays valid for callers. A
  // new setting needs an Add entry here besides its field and accessors. OptimalLatencyMultiplier
  // is bound to the text accessors, not to the float getter.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TChannelFineTuning")
          .Add("CongestionControl", &C::GetCongestionControl, &C::SetCongestionControl,
               Shown("Congestion Control",
                     "The TCP congestion control of the channel's connection. [b]Expert setting.[/b]"))
          .Add("QuickCongestionResponse", &C::GetQuickCongestionResponse, &C::SetQuickCongestionResponse,
               Shown("Quick Congestion Response", "Limits the maximum allowed bandwidth to the TCP "
                                                  "congestion window as soon as congestion is "
                                                  "seen."))
          .Add("RapidReconnects", &C::GetRapidReconnects, &C::SetRapidReconnects,
               Shown("Rapid Reconnects",
                     "Reconnects aggressively; for links in vehicles faster than 100 km/h."))
          .Add(
              "SaveTrafficWhenIdle", &C::GetSaveTrafficWhenIdle, &C::SetSaveTrafficWhenIdle,
              Shown(
                  "Save traffic when idle",
                  "A channel carrying less than 20 KBit/s in both directions counts as idle and pings once a "
                  "second instead of every 100 ms."))
          .Add("AutotuningAlgorithm", &C::GetAutotuningAlgorithm, &C::SetAutotuningAlgorithm,
               Shown("Autotuning Algorithm",
                     "How the bandwidth is tuned; takes effect at the channel's next connect."))
          .Add("SpeedtestStartValue", &C::GetSpeedtestStartValue, &C::SetSpeedtestStartValue,
               Shown("Speed Test Starting Value", "A rough lower estimate of the link's bandwidth in KBit/s.")
                   .Limits(32, 100000))
          .Add(
              "OptimalLatencyMultiplier", &C::GetOptimalLatencyMultiplierText,
              &C::SetOptimalLatencyMultiplierText,
              Shown("Optimal Latency Multiplier",
                    "A higher value raises the optimal latency and so the bandwidth, at the cost of latency.")
                  .Limits(0.5, 5))
          .Add("RetransmissionMultiplier", &C::GetRetransmissionMultiplier, &C::SetRetransmissionMultiplier,
               Shown("Retransmission Multiplier", "Times the optimal latency, the latency above which "
                                                  "packets recently sent on this channel are "
                                                  "sent again on other channels.")
                   .Limits(2, 10))
          .Add("LinkstabilityChecks", &C::GetLinkstabilityChecks, &C::SetLinkstabilityChecks,
               Shown("Link stability checks", "Keeps unstable channels out of QoS classes that require a "
                                              "stability; when off the stability "
                                              "stays at 100 %."))
          .Add("WarnIfLinkStabilityBelow", &C::GetWarnIfLinkStabilityBelow, &C::SetWarnIfLinkStabilityBelow,
               Shown("Warn if Link Stability is below",
                     "Logs a warning when the link stability falls below this percentage; 0 never warns.")
                   .Limits(0, 100))
          .Add("LogSpeedtests", &C::GetLogSpeedtests, &C::SetLogSpeedtests,
               Shown("Log speed tests", "The autotuning logs its progress."))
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
  // The text takes the same path as configured input: "1,00" becomes "1.00" and parses to 1.0.
  // That equals the field's initial value, as 512 does in the next call, so both setters return
  // early without calling Changed.
  SetOptimalLatencyMultiplierText("1,00");
  SetSpeedtestStartValue(512);
  SetAutotuningAlgorithm(atRapid);
}

void TChannelFineTuning::SetCongestionControl(TTCPCongestionControl Value)
{
  StoreChanged(FCongestionControl, Value);
}

void TChannelFineTuning::SetAutotuningAlgorithm(TAutotuningAlgorithm Value)
{
  StoreChanged(FAutotuningAlgorithm, Value);
}

void TChannelFineTuning::SetLinkstabilityChecks(bool Value)
{
  StoreChanged(FLinkstabilityChecks, Value);
}

void TChannelFineTuning::SetWarnIfLinkStabilityBelow(int32_t Value)
{
  StoreChanged(FWarnIfLinkStabilityBelow, Value);
}

void TChannelFineTuning::SetQuickCongestionResponse(bool Value)
{
  StoreChanged(FQuickCongestionResponse, Value);
}

void TChannelFineTuning::SetRapidReconnects(bool Value)
{
  StoreChanged(FRapidReconnects, Value);
}

void TChannelFineTuning::SetSaveTrafficWhenIdle(bool Value)
{
  StoreChanged(FSaveTrafficWhenIdle, Value);
}

void TChannelFineTuning::SetRetransmissionMultiplier(int32_t Value)
{
  // Setting the stored value again returns here and announces no change.
  if (Value == FRetransmissionMultiplier.load(std::memory_order_relaxed))
    return;
  // Out-of-range values are moved to the nearest bound, not refused: 1 is stored as 2 and 20 as
  // 10. The store comes before Changed, so whoever reacts to the change reads the new value.
  FRetransmissionMultiplier.store(std::clamp(Value, 2, 10), std::memory_order_relaxed);
  Changed(false);
}

void TChannelFineTuning::SetSpeedtestStartValue(uint32_t Value)
{
  if (Value == FSpeedtestStartValue.load(std::memory_order_relaxed))
    return;
  // 100 is stored as 128 and 200000 as 100000. Relaxed order is enough for the field itself: the
  // number is read whole, and no other data is published through it.
  FSpeedtestStartValue.store(std::clamp<uint32_t>(Value, 128, 100000), std::memory_order_relaxed);
  Changed(false);
}

std::string TChannelFineTuning::GetOptimalLatencyMultiplierText() const
{
  // to_chars ignores the locale, so the separator is a point on every system. It writes no
  // terminating zero, which is why the string is built up to Result.ptr. The general format drops
  // trailing zeros: 1.0 reads back as "1" and 1.25 as "1.25". Values within 0.5..5.0 at 7 digits
  // fit easily into the 32 bytes.
  char Buffer[32];
  const auto Result = std::to_chars(Buffer, Buffer + sizeof(Buffer), FOptimalLatencyMultiplier.load(),
                                    std::chars_format::general, 7);
  return std::string(Buffer, Result.ptr);
}

void TChannelFineTuning::SetOptimalLatencyMultiplierText(const std::string& Text)
{
  // from_chars accepts only a point as the decimal separator, so commas are replaced in a copy
  // first.
  std::string Decimal = Text;
  std::replace(Decimal.begin(), Decimal.end(), ',', '.');
  double Value = 1.0;
  const char* End = Decimal.data() + Decimal.size();
  // Parsing must consume the whole text, hence the comparison with End: "1.5x" gives 1.0, not 1.5.
  // "1.000,5" becomes "1.000.5", stops at the second point and gives 1.0 as well. Empty text, a
  // leading space and a leading plus sign are errors for from_chars and end the same way.
  const auto Result = std::from_chars(Decimal.data(), End, Value);
  // Infinity and NaN parse as numbers but would poison every latency derived
  // from the multiplier, so they count as no number.
  if (Result.ec != std::errc() || Result.ptr != End || !std::isfinite(Value))
    Value = 1.0;
  // "7,5" ends as 5.0 and "0.1" as 0.5. The finite check has to come first, because comparisons
  // with NaN are false and the clamp would not catch it.
  const float Multiplier = static_cast<float>(std::clamp(Value, 0.5, 5.0));
  // The comparison is made after narrowing to float. 1.1 as a double differs from 1.1 as a float,
  // so comparing the double would report a change each time the same text is set.
  if (Multiplier == FOptimalLatencyMultiplier.load(std::memory_order_relaxed))
    return;
  FOptimalLatencyMultiplier.store(Multiplier, std::memory_order_relaxed);
  Changed(false);
}

} // namespace corvalin
