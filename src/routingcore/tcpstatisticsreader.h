// Where the per-tick supervision reads a channel socket's TCP statistics:
// the kernel's TCP_INFO and the packet counters (packets sent, packets lost)
// that appliance kernels offer as TCP socket option 1000. Tests install a
// reader of their own.
#pragma once

#include "foundation/tcpinfo.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

class TTCPStatisticsReader
{
public:
  virtual ~TTCPStatisticsReader() = default;
  virtual bool ReadTCPInfo(int Descriptor, TTCPInfo& Info);
  // False where the kernel does not offer the counters; the first such
  // answer is logged once for the process. A kernel without the option is
  // not asked again by this reader: every channel asked it every second.
  virtual bool ReadPacketCounters(int Descriptor, uint32_t& Sent, uint32_t& Lost);
  bool CountersMissing() const { return FCountersMissing.load(std::memory_order_relaxed); }

  // The kernel's.
  static TTCPStatisticsReader& Real();

protected:
  // The option's value, or false with the errno value in Error.
  virtual bool AskPacketCounters(int Descriptor, uint64_t& Value, int& Error);

private:
  std::atomic<bool> FCountersMissing{false};
};

} // namespace corvalin
