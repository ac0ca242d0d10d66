// The base of the bandwidth autotuning algorithms a connected channel runs.
// The channel owns its object across reconnects as long as the configured
// algorithm stays the same; a reconnect only resets it.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

class TChannelConnection;
class TTunnelChannel;

class TCustomChannelAutotuning
{
public:
  explicit TCustomChannelAutotuning(TTunnelChannel& Channel) : FChannel(Channel) {}
  virtual ~TCustomChannelAutotuning() = default;
  TCustomChannelAutotuning(const TCustomChannelAutotuning&) = delete;
  TCustomChannelAutotuning& operator=(const TCustomChannelAutotuning&) = delete;

  // The algorithm's periodic step, on the routing core thread, with the
  // channel's connection (link capacities, control commands, filler).
  virtual void Process(TChannelConnection& Connection) = 0;
  // Start over.
  virtual void Reset() = 0;
  virtual void ReportCongestion(int32_t Value) { FCongestionReport = Value; }
  // Selects the link profile Key and tells it the link's reported Value;
  // only algorithms that keep profiles act on it.
  virtual void SetLinkProfile(int32_t Key, uint32_t Value)
  {
    (void)Key;
    (void)Value;
  }
  // The AutotuningAlgorithm value this exact class implements; an object
  // of a derived class never stands in for its base's algorithm.
  virtual int32_t Algorithm() const = 0;

  TTunnelChannel& Channel() const { return FChannel; }
  int32_t CongestionReport() const { return FCongestionReport; }

private:
  TTunnelChannel& FChannel;
  int32_t FCongestionReport = 0;
};

// The log name of an AutotuningAlgorithm value ("Unknown" outside 0..4).
std::string AutotuningLogName(int32_t Algorithm);

} // namespace corvalin
