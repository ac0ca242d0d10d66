// The packet-matching record of compiled QoS rules (and of the routing rules'
// records): what a rule compares, flattened into plain fields so that the data
// plane walks a table of them without touching configuration objects.
#pragma once

#include "foundation/ipaddress.h"
#include "tunnels/qosenums.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace corvalin
{

// A rule collection holds at most this many rules; a compiled table has this
// many entries.
inline constexpr int32_t MaxTrafficRules = 4096;

struct TRuleMatchRecord
{
  // QoS: the target class's TrafficClassID; routing: the routing target ID.
  // Entries with a negative value never match.
  int32_t ResultID;
  uint8_t IPAddressKind;  // TClassifyIPAddress
  uint8_t AddressFamily;  // 4, 6, or 0 when addresses are ignored (both match)
  uint8_t IPProtocolKind; // TClassifyIPProtocol
  uint8_t SizeKind;       // 0 ignore; 1 SizeValue > size, 2 equal, 3 SizeValue < size
  uint8_t TCPUDPPortKind; // TClassifyTCPUDPPort
  TIPv4orV6Address NetworkMask;
  TIPv4orV6Address NetworkAddress;
  uint32_t SizeValue;
  uint16_t FirstPort; // host order
  uint16_t LastPort;
  uint8_t TOSKind; // TClassifyTOS
  uint8_t TOS;     // DSCP, compared with the upper six bits of the IPv4 TOS byte
  uint32_t VLANId; // 0 = any
  int16_t Distribute;
};

// The match fields every rule kind shares, read through the getters the QoS
// and routing rule items have in common; the result ID is the caller's.
template <typename TRule>
void FillRuleMatchFields(const TRule& Rule, TRuleMatchRecord& Record)
{
  const auto& Range = Rule.IPRange();
  Record.IPAddressKind = Rule.GetIPAddressKind();
  Record.AddressFamily = Rule.GetIPAddressKind() == caIgnore ? 0 : IsIPv4Address(Range.Network) ? 4 : 6;
  Record.IPProtocolKind = Rule.GetIPProtocolKind();
  Record.SizeKind = Rule.GetSizeKind();
  Record.TCPUDPPortKind = Rule.GetTCPUDPPortKind();
  Record.NetworkMask = Range.Mask;
  Record.NetworkAddress = Range.Network;
  Record.SizeValue = Rule.GetSizeValue();
  Record.FirstPort = Rule.PortRange().FirstPort;
  Record.LastPort = Rule.PortRange().LastPort;
  Record.TOSKind = Rule.GetTOSKind();
  Record.TOS = static_cast<uint8_t>(Rule.GetTOS() & 0xFF);
  Record.VLANId = Rule.GetVLANId();
}

// One tunnel's compiled QoS rules, as the data plane holds them. The table
// has room for the rules compiled into it, not for the most a collection
// may hold: a hub keeps one per tunnel, and a full-size one (a quarter of a
// megabyte) per tunnel would be most of a thousand tunnels' memory.
struct TCompiledTrafficRules
{
  static constexpr int32_t SmallestCapacity = 32;

  // Room for at least Needed entries (at most MaxTrafficRules); growing
  // forgets what was compiled (Count 0).
  void Reserve(int32_t Needed)
  {
    Needed = std::min(Needed, MaxTrafficRules);
    if (Needed <= Capacity)
      return;
    const int32_t Size = std::min(std::max({Needed, SmallestCapacity, Capacity * 2}), MaxTrafficRules);
    Entries = std::make_unique<TRuleMatchRecord[]>(size_t(Size));
    Capacity = Size;
    Count = 0;
  }

  std::unique_ptr<TRuleMatchRecord[]> Entries;
  int32_t Capacity = 0;
  int32_t Count = 0;
  int32_t DefaultClassID = -1;
};

} // namespace corvalin
