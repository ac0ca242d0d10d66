// The traffic counter of an Ethernet port (the LAN port, the hub's WAN
// port): the kernel's statistics of the Linux interface, shown relative to
// the values they had at the last reset. The kernel's counters cannot be
// zeroed, so a reset remembers them as bases; a value below its base (the
// interface was made again) reads 0.
#pragma once

#include "appliance/customtrafficcounter.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace corvalin
{

class TRawInterfaceTrafficCounter : public TCustomTrafficCounter
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // SysClassNet: where the kernel shows its interfaces (a test's folder).
  explicit TRawInterfaceTrafficCounter(std::string SysClassNet = "/sys/class/net");

  // Binds the counter to a Linux interface and names it in the description;
  // called once, before other threads see the counter. Until then, and for
  // a name that is no plain interface name, every value reads 0.
  void SetInterface(const std::string& InterfaceName, const std::string& Name);
  const std::string& GetInterfaceName() const { return FInterfaceName; }

  void ResetCounters() override;
  int64_t ReadValue(TTrafficCounterValue Which) const override;
  // The kernel's value itself; 0 when the file is missing or holds no number.
  int64_t ReadRawValue(TTrafficCounterValue Which) const;

private:
  int64_t ReadStatistic(const char* FileName) const;

  const std::string FSysClassNet;
  std::string FInterfaceName;
  std::array<std::atomic<int64_t>, tvValueCount> FBases{};
};

} // namespace corvalin
