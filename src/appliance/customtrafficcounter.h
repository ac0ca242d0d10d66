// The traffic counters of the configuration tree: five running totals of
// one interface (a tunnel, a VPN client account, an Ethernet port), shown
// read-only, never stored, with the write-only ResetCounters that starts
// them at zero again. Where the numbers come from is the derived class's:
// the data plane's totals of a routing target (tunnels) or the kernel's
// statistics of a port (rawinterfacetrafficcounter.h).
#pragma once

#include "config/configurableobject.h"

#include <cstdint>
#include <string>

namespace corvalin
{

enum TTrafficCounterValue
{
  tvIncomingPackets,
  tvOutgoingPackets,
  tvOutgoingDroppedPackets,
  tvIncomingBytes,
  tvOutgoingBytes,
  tvValueCount
};

class TCustomTrafficCounter : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TCustomTrafficCounter();

  int64_t GetIncomingPackets() const { return ReadValue(tvIncomingPackets); }
  int64_t GetOutgoingPackets() const { return ReadValue(tvOutgoingPackets); }
  int64_t GetOutgoingDroppedPackets() const { return ReadValue(tvOutgoingDroppedPackets); }
  int64_t GetIncomingBytes() const { return ReadValue(tvIncomingBytes); }
  int64_t GetOutgoingBytes() const { return ReadValue(tvOutgoingBytes); }
  // Any value written starts the counters at zero again.
  void SetResetCounters(bool) { ResetCounters(); }
  virtual void ResetCounters() = 0;

  // One of the five values as the user interfaces read it (never below 0).
  virtual int64_t ReadValue(TTrafficCounterValue Which) const = 0;

protected:
  // Names the interface in the object's description.
  void BindDescription(const std::string& Name);
};

} // namespace corvalin
