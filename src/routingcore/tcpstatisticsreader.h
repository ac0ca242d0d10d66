// Where the per-tick supervision reads a channel socket's TCP statistics:
// the kernel's TCP_INFO and the packet counters (packets sent, packets lost)
// that appliance kernels offer as TCP socket option 1000. Tests install a
// reader of their own.
#pragma once

#include "foundation/tcpinfo.h"

#include <cstdint>

namespace corvalin
{

class TTCPStatisticsReader
{
public:
  virtual ~TTCPStatisticsReader() = default;
  virtual bool ReadTCPInfo(int Descriptor, TTCPInfo& Info);
  // False where the kernel does not offer the counters; the first such
  // answer is logged once for the process.
  virtual bool ReadPacketCounters(int Descriptor, uint32_t& Sent, uint32_t& Lost);

  // The kernel's.
  static TTCPStatisticsReader& Real();
};

} // namespace corvalin
