/*
 * Asks the shared rules about a source address, counts each refusal and warns through a
 * rate-limited log. The rules hand the service's name to a callback, which the two questions use
 * differently: the packet check writes its line there, the web check keeps the name until both
 * sides have refused.
 */
#include "httpserver/localserviceaclprocessor.h"

#include "foundation/ipaddress.h"

#include <cstring>

namespace corvalin
{

TLocalServiceACLProcessor::TLocalServiceACLProcessor(TLocalServiceRules& Rules, const TClockSource& Clock)
    : FRules(Rules), FPacketWarnings("[ACL] Blocked unauthorized attempts", Clock),
      FAcceptWarnings("[ACL] Blocked unauthorized web connections", Clock)
{
}

bool TLocalServiceACLProcessor::IsAccessAllowed(uint8_t Protocol, uint16_t Port, const uint8_t* Source,
                                                uint16_t VLAN, bool FromLAN)
{
  const TServiceVerdict Verdict =
      FRules.Check(Protocol, Port, Source, VLAN, FromLAN,
                   [&](const std::string& Name)
                   {
                     // Formatting (and its allocation) only for
                     // a line that goes out.
                     if (!FPacketWarnings.Allow())
                       return;
                     TIPv4orV6Address Peer;
                     // Source must point to at least sizeof(Peer.Bytes) bytes, as no length comes
                     // with it.
                     std::memcpy(Peer.Bytes, Source, sizeof(Peer.Bytes));
                     FPacketWarnings.Write(TLocalServiceRules::RefusalLine(Name, Peer, FromLAN));
                   });
  if (Verdict.Access != saRefused)
    return true;
  FRefusedPackets.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool TLocalServiceACLProcessor::AdmitWebConnection(const TIPv4orV6Address& Peer, bool HTTPS)
{
  const uint16_t Port = HTTPS ? HTTPSServicePort : HTTPServicePort;
  std::string Name;
  auto Keep = [&](const std::string& ServiceName) { Name = ServiceName; };
  // One side that does not refuse is enough; a name kept from the first side is then discarded
  // unlogged.
  if (FRules.Check(6, Port, Peer.Bytes, TLocalServiceRules::UnknownVLAN, true, Keep).Access != saRefused ||
      FRules.Check(6, Port, Peer.Bytes, TLocalServiceRules::UnknownVLAN, false, Keep).Access != saRefused)
    return true;
  FRefusedConnections.fetch_add(1, std::memory_order_relaxed);
  // Name stays empty when the rules did not call back, and the refusal is then only counted.
  if (!Name.empty() && FAcceptWarnings.Allow())
    FAcceptWarnings.Write("[ACL] Blocked unauthorized attempt to access " + Name + " by IP " +
                          AddressToStr(Peer) + " at the web listener");
  return false;
}

} // namespace corvalin
