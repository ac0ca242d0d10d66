// Reading an agent's registry in the SNMP tests.
#pragma once

#include "monitoring/snmpserverthread.h"

#include <optional>
#include <string>
#include <vector>

namespace corvalin::test
{

// The stored value of Name, none when it is not registered.
inline std::optional<TSNMPValue> AgentValue(TSNMPServerThread& Agent, const std::vector<uint32_t>& Name)
{
  TLockGuard Guard(Agent.AgentLock());
  const int32_t Index = Agent.Registry().Find(MakeSNMPOID(Name));
  if (Index < 0)
    return std::nullopt;
  return Agent.Registry().At(Index);
}

inline int64_t AgentNumber(TSNMPServerThread& Agent, const std::vector<uint32_t>& Name)
{
  const auto Value = AgentValue(Agent, Name);
  return Value ? Value->Last.Number : -999999;
}

inline std::string AgentText(TSNMPServerThread& Agent, const std::vector<uint32_t>& Name)
{
  const auto Value = AgentValue(Agent, Name);
  return Value ? Value->Last.Text : "<none>";
}

// The names registered under Prefix, as dotted texts.
inline std::vector<std::string> AgentNames(TSNMPServerThread& Agent, const std::vector<uint32_t>& Prefix)
{
  std::vector<std::string> Names;
  TLockGuard Guard(Agent.AgentLock());
  const TSNMPOID Pattern = MakeSNMPOID(Prefix);
  for (int32_t I = 0; I < Agent.Registry().Count(); ++I)
    if (SNMPOIDMatchesPattern(Pattern, Agent.Registry().At(I).OID))
      Names.push_back(SNMPOIDText(Agent.Registry().At(I).OID));
  return Names;
}

// Names of the tables the tests read.
inline std::vector<uint32_t> IfColumn(uint32_t Column, uint32_t IfIndex)
{
  return {1, 3, 6, 1, 2, 1, 2, 2, 1, Column, IfIndex};
}

inline std::vector<uint32_t> IfXColumn(uint32_t Column, uint32_t IfIndex)
{
  return {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, Column, IfIndex};
}

inline const std::vector<uint32_t> IfNumberName{1, 3, 6, 1, 2, 1, 2, 1, 0};
inline const std::vector<uint32_t> SysNameName{1, 3, 6, 1, 2, 1, 1, 5, 0};

// 1.3.6.1.4.1.32473.1 followed by Tail.
inline std::vector<uint32_t> PrivateName(std::initializer_list<uint32_t> Tail)
{
  std::vector<uint32_t> Name{1, 3, 6, 1, 4, 1, 32473, 1};
  Name.insert(Name.end(), Tail);
  return Name;
}

} // namespace corvalin::test
