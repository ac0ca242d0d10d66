// Serves the tunnels' own SNMP rows (tunnels/tunnelsnmprows.h): at every
// refresh it walks the tunnel table, calls each interface row's refresh
// callback, mirrors the row into an ifTable/ifXTable row (ifIndex SNMPID +
// 999) and publishes the private tunnel rows (1.3.6.1.4.1.32473.1.5.2.1.c.T,
// T the tunnel's SNMPID) and channel rows (.1.6.2.1.c.(T x 100 + position),
// positions from 0) with their row counts. Rows that went since the last
// refresh leave the registry, so a removed channel renumbers the rows behind
// it. Channels past position 99 would take the next tunnel's numbers and are
// not shown.
#pragma once

#include "monitoring/snmpmibgroup.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace corvalin
{

class TCorvalinSNMPInterface;
class TSNMPInterfaceRow;
class TSNMPTunnelRow;
class TTunnelSNMPTable;

class TTunnelSNMPServing : public TCorvalinSNMPGroup
{
public:
  static constexpr int32_t ChannelsPerTunnel = 100;

  TTunnelSNMPServing(TCorvalinSNMPServer& Agent, const TTunnelSNMPTable& Table);
  ~TTunnelSNMPServing() override;

  bool Publish() override;

private:
  struct TMirror
  {
    const TSNMPInterfaceRow* Row;
    int32_t IfIndex;
    std::unique_ptr<TCorvalinSNMPInterface> Interface;
    bool Seen;
  };

  void Sync();
  void SyncInterfaces();
  void SyncPrivateRows();
  void PublishTunnelRow(const TSNMPTunnelRow& Row, std::set<uint32_t>& Tunnels, std::set<uint32_t>& Channels);
  // Removes the rows of Old that are not in Now, and moves the count.
  void Retire(std::set<uint32_t>& Old, std::set<uint32_t>&& Now, const TSNMPOID& Entry, int32_t Table);

  const TTunnelSNMPTable& FTable;
  std::vector<TMirror> FMirrors;
  std::set<uint32_t> FTunnelRows;
  std::set<uint32_t> FChannelRows;
};

} // namespace corvalin
