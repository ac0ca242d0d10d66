/*
 * Finds a protocol's name by linear search in a short list, and answers whether a number has a
 * name from a 256-entry table of flags derived from that list. A static object fills the flags
 * during static initialisation, so a new protocol needs only a row in ProtocolNames.
 */
#include "foundation/ipprotocols.h"

#include <atomic>

namespace corvalin
{

namespace
{

struct TProtocolName
{
  uint8_t Number;
  const char* Name;
};

const TProtocolName ProtocolNames[] = {
    {1, "ICMP"},  {2, "IGMP"},   {4, "IPIP"},   {6, "TCP"},    {8, "EGP"},  {9, "IGP"},     {17, "UDP"},
    {41, "IPV6"}, {46, "RSVP"},  {47, "GRE"},   {50, "ESP"},   {51, "AH"},  {58, "ICMPv6"}, {88, "EIGRP"},
    {89, "OSPF"}, {112, "VRRP"}, {115, "L2TP"}, {132, "SCTP"}, {133, "FC"},
};

// Atomic bytes so that a late InitKnownIPProtocols cannot race the readers.
std::atomic<uint8_t> KnownIPProtocols[256];

struct TKnownIPProtocolsInit
{
  TKnownIPProtocolsInit() { InitKnownIPProtocols(); }
} KnownIPProtocolsInit;

} // namespace

std::string IPProtocolName(uint8_t Protocol)
{
  for (const TProtocolName& P : ProtocolNames)
    if (P.Number == Protocol)
      return P.Name;
  return "Unknown";
}

void InitKnownIPProtocols()
{
  for (std::atomic<uint8_t>& Flag : KnownIPProtocols)
    Flag.store(0, std::memory_order_relaxed);
  for (const TProtocolName& P : ProtocolNames)
    KnownIPProtocols[P.Number].store(1, std::memory_order_relaxed);
}

bool IsKnownIPProtocol(uint8_t Protocol)
{
  // A uint8_t index cannot leave the 256 entries.
  return KnownIPProtocols[Protocol].load(std::memory_order_relaxed) != 0;
}

} // namespace corvalin
