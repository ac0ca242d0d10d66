// The MIB-II scalar groups: ip (1.3.6.1.2.1.4), icmp (.5), tcp (.6) and udp
// (.7) with the kernel's counters of the agent's network namespace
// (/proc/net/snmp, matched by name, so a kernel with other columns changes
// nothing), and snmp (.11) with the agent's own counts. Objects the kernel
// does not report keep their fixed values.
#pragma once

#include "monitoring/snmpmibgroup.h"

#include <string>

namespace corvalin
{

// One object of a kernel group: the kernel's column name in its section.
struct TKernelStatsNode
{
  const char* KernelName; // nullptr: not read from the kernel
  uint32_t SubId;
  TSNMPNodeKind Kind;
  int64_t Initial;
};

class TCorvalinKernelStats : public TCorvalinSNMPGroup
{
public:
  template <size_t N>
  TCorvalinKernelStats(TCorvalinSNMPServer& Agent, TSNMPOID Prefix, const char* Section,
                       const TKernelStatsNode (&Nodes)[N], std::string Path)
      : TCorvalinKernelStats(Agent, std::move(Prefix), Section, Nodes, N, std::move(Path))
  {
  }
  ~TCorvalinKernelStats() override;

  // Reads the section and stores the values it names.
  void ReadKernelCounters();

private:
  TCorvalinKernelStats(TCorvalinSNMPServer& Agent, TSNMPOID Prefix, const char* Section,
                       const TKernelStatsNode* Nodes, size_t Count, std::string Path);

  const char* FSection;
  const TKernelStatsNode* FNodes;
  size_t FCount;
  std::string FPath;
};

class TCorvalinIPStats : public TCorvalinKernelStats
{
public:
  TCorvalinIPStats(TCorvalinSNMPServer& Agent, std::string Path);
};

class TCorvalinICMPStats : public TCorvalinKernelStats
{
public:
  TCorvalinICMPStats(TCorvalinSNMPServer& Agent, std::string Path);
};

class TCorvalinTCPStats : public TCorvalinKernelStats
{
public:
  TCorvalinTCPStats(TCorvalinSNMPServer& Agent, std::string Path);
};

class TCorvalinUDPStats : public TCorvalinKernelStats
{
public:
  TCorvalinUDPStats(TCorvalinSNMPServer& Agent, std::string Path);
};

class TCorvalinSNMPStats : public TCorvalinSNMPGroup
{
public:
  explicit TCorvalinSNMPStats(TCorvalinSNMPServer& Agent);
  ~TCorvalinSNMPStats() override;
};

} // namespace corvalin
