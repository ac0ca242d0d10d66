#include "routingcore/tcpstatisticsreader.h"

#include "foundation/log.h"

#include <atomic>
#include <cerrno>

namespace corvalin
{

namespace
{

std::atomic<bool> GCountersMissingLogged{false};

} // namespace

bool TTCPStatisticsReader::ReadTCPInfo(int Descriptor, TTCPInfo& Info)
{
  return GetTCPInfo(Descriptor, Info);
}

bool TTCPStatisticsReader::AskPacketCounters(int Descriptor, uint64_t& Value, int& Error)
{
  if (GetTCPOption1000(Descriptor, Value))
    return true;
  Error = errno;
  return false;
}

bool TTCPStatisticsReader::ReadPacketCounters(int Descriptor, uint32_t& Sent, uint32_t& Lost)
{
  if (CountersMissing())
    return false;
  uint64_t value = 0;
  int error = 0;
  if (!AskPacketCounters(Descriptor, value, error))
  {
    // Only the kernel's own refusal of the option says it has none; a
    // closed or odd socket says nothing about the others.
    if (error == ENOPROTOOPT || error == EOPNOTSUPP)
      FCountersMissing.store(true, std::memory_order_relaxed);
    if (!GCountersMissingLogged.exchange(true, std::memory_order_relaxed))
      Log(lsNotice, "[VPN] This kernel does not count lost TCP packets per socket: channel packet loss and "
                    "link stability are not measured");
    return false;
  }
  // Sent in the lower, lost in the upper half, as the kernel lays them out.
  Sent = uint32_t(value);
  Lost = uint32_t(value >> 32);
  return true;
}

TTCPStatisticsReader& TTCPStatisticsReader::Real()
{
  static TTCPStatisticsReader Reader;
  return Reader;
}

} // namespace corvalin
