// A policy routing rule as the kernel lists it, read from an rtnetlink
// listing (rtnetlink.h) or from a line of "ip rule show", and the one
// question the tun devices ask of it before they add theirs: is it already
// the plain "from ADDRESS table TABLE" rule? Both roads answer it here, so
// the command and the netlink request never disagree about what counts as
// present.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace corvalin
{

// Bytes of an address of Family (AF_INET or AF_INET6) and the prefix length
// that names one host of it.
inline uint16_t AddressSize(int Family)
{
  return Family == AF_INET6 ? 16 : 4;
}

inline uint8_t HostPrefix(int Family)
{
  return Family == AF_INET6 ? 128 : 32;
}

struct TPolicyRule
{
  int Family = 0;
  // Prefix length of the source; 0 is "from all".
  uint8_t SourceLength = 0;
  // Network order, 4 bytes for AF_INET, 16 for AF_INET6.
  uint8_t Source[16] = {};
  // The action looks up a table (not goto, blackhole, unreachable ...).
  bool LooksUpTable = false;
  // 0 when the table is one whose number is not known.
  uint32_t Table = 0;
  // "not from ...".
  bool Inverted = false;
  // Anything else that narrows the rule or changes what its lookup does:
  // destination, devices, mark, type of service, protocol, ports, user
  // range, tunnel id, suppressed prefixes or groups, realms. The kernel's own
  // additions (priority, protocol) are none.
  bool OtherSelector = false;
};

// The rule the tun devices add: from that host address (AF_INET: 4 bytes,
// AF_INET6: 16, network order) to that table, selecting nothing else.
bool IsSourceRule(const TPolicyRule& Rule, int Family, const void* From, uint32_t Table);

// One line of "ip -4 rule show" or "ip -6 rule show" (Family says which),
// such as "32765:\tfrom 10.0.0.1 lookup tun0". A lookup of TableName or of
// its number gives TableID; the kernel's own tables are known by name; any
// other name reads as an unknown table. False (and the rule as far as it
// was read) when the line is not a rule in that form: an empty or cut line,
// a source that is no address of the family.
bool ReadRuleLine(std::string_view Line, int Family, std::string_view TableName, uint32_t TableID,
                  TPolicyRule& Rule);

// Whether "ip rule show" of the address's family (IPv4 when it is one)
// lists the rule already, asked through the process's command runner; false
// too when the listing could not be had. The road without rtnetlink: a
// daemon started again in the same namespace adds no copy.
struct TIPv4orV6Address;
bool ListsSourceRule(const TIPv4orV6Address& From, uint32_t Table, const std::string& TableName);

} // namespace corvalin
