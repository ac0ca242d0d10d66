/*
 * Builds zebra messages in one fixed sequence: clear the stream, write the header with the
 * command, append the body fields, then call FinishMessage. The stream belongs to the caller and
 * holds one message at a time, so it must be sent or copied before the next writer runs. Route
 * adds and deletes share a writer on the appliance's side and a common head on the daemon's side.
 * The order and width of the writes are the wire format, so moving or resizing one shifts what the
 * reader takes for the fields after it.
 */
#include "dynamicrouting/zebramessages.h"

#include "dynamicrouting/zebraprotocol.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

void WriteAddress(TZebraStream& Stream, bool IPv4, const TIPv4orV6Address& Address)
{
  if (IPv4)
    Stream.WriteValueBytes(ZebraIPv4Value(Address), 4);
  else
    Stream.WriteBytes(Address.Bytes, 16);
}

// The leading prefix bytes of the address (of its last four for IPv4).
void WritePrefix(TZebraStream& Stream, bool IPv4, const TIPv4orV6Address& Address, int32_t PrefixLength)
{
  // The byte count depends on the prefix length alone; the family only decides where the bytes
  // come from.
  const int32_t Count = PrefixByteCount(PrefixLength);
  if (IPv4)
    Stream.WriteValueBytes(ZebraIPv4Value(Address), Count);
  else
    Stream.WriteBytes(Address.Bytes, Count);
}

bool WriteRouteMessage(TZebraStream& Stream, const TZebraRoute& Route, bool Add)
{
  // Cleared before the check, so a refused route leaves an empty stream and not the previous
  // message.
  Stream.Clear();
  if (!IsSendableZebraRoute(Route))
    return false;
  const bool IPv4 = Route.Family == ZebraFamilyIPv4;
  if (Add)
    Stream.WriteHeader(IPv4 ? zcIPv4RouteAdd : zcIPv6RouteAdd);
  else
    Stream.WriteHeader(IPv4 ? zcIPv4RouteDelete : zcIPv6RouteDelete);
  Stream.WriteByte(Route.RouteType);
  if (Add)
  {
    Stream.WriteByte(Route.ZebraFlags);
    // 0x1F has one bit more than 0x0F, and the IPv4 body has one field more than the IPv6 one: the
    // zero long at its end.
    Stream.WriteByte(IPv4 ? 0x1F : 0x0F);
  }
  else
  {
    // A delete sends fixed zebra flags and a fixed interface index in place of the route's own,
    // and its body ends after that index, without distance or metric.
    Stream.WriteByte(ZebraDeleteZebraFlags);
    Stream.WriteByte(ZebraMessageNextHop | ZebraMessageInterfaceIndex);
  }
  // The cast loses nothing, as the check above has limited the length to 32 or 128.
  Stream.WriteByte(uint8_t(Route.PrefixLength));
  WritePrefix(Stream, IPv4, Route.Network, Route.PrefixLength);
  // One gateway and one interface index go out, each behind a byte of value 1.
  Stream.WriteByte(1);
  WriteAddress(Stream, IPv4, Route.Gateway);
  Stream.WriteByte(1);
  Stream.WriteLong(Add ? Route.InterfaceIndex : ZebraDeleteInterfaceIndex);
  if (Add)
  {
    // Capped before the cast: a distance of 300 goes out as 255, where the bare cast would give
    // 44.
    Stream.WriteByte(uint8_t(std::min<uint16_t>(Route.Distance, 255)));
    Stream.WriteLong(Route.Metric);
    if (IPv4)
      Stream.WriteLong(0);
  }
  return Stream.FinishMessage();
}

} // namespace

void WriteInterfaceMessage(TZebraStream& Stream, uint16_t Command, const TZebraInterface& Interface)
{
  Stream.Clear();
  Stream.WriteHeader(Command);
  // The zeroed array and the limited copy give a field of fixed width: "eth0" is followed by zero
  // bytes, while a name that fills the field has no closing zero.
  uint8_t Name[ZebraInterfaceNameSize] = {};
  std::memcpy(Name, Interface.Name.data(), std::min<size_t>(Interface.Name.size(), sizeof Name));
  Stream.WriteBytes(Name, sizeof Name);
  Stream.WriteLong(uint32_t(Interface.Index));
  // Status and flags are constants, and metric and bandwidth go out as zero; the Flags, Metric and
  // Bandwidth of Interface are not read here.
  Stream.WriteByte(ZebraInterfaceStatus);
  Stream.WriteQuad(ZebraInterfaceFlags);
  Stream.WriteLong(0); // metric
  Stream.WriteLong(uint32_t(Interface.MTU));
  Stream.WriteLong(uint32_t(Interface.MTU)); // IPv6 MTU
  Stream.WriteLong(0);                       // bandwidth
  Stream.WriteLong(ZebraLinkLayerEthernet);
  // The address length goes ahead of the address; both use the same sizeof so that they agree.
  Stream.WriteLong(sizeof Interface.HardwareAddress.Bytes);
  Stream.WriteBytes(Interface.HardwareAddress.Bytes, sizeof Interface.HardwareAddress.Bytes);
  Stream.WriteByte(0); // no link parameters
  Stream.FinishMessage();
}

void WriteInterfaceAddressMessage(TZebraStream& Stream, uint16_t Command, int32_t Index, uint8_t Family,
                                  const TIPv4orV6Address& Address, int32_t PrefixLength,
                                  const TIPv4orV6Address& Destination)
{
  // A family other than IPv4 gets sixteen-byte addresses, while the family byte itself goes out as
  // given.
  const bool IPv4 = Family == ZebraFamilyIPv4;
  Stream.Clear();
  Stream.WriteHeader(Command);
  Stream.WriteLong(uint32_t(Index));
  Stream.WriteByte(0); // address flags
  Stream.WriteByte(Family);
  WriteAddress(Stream, IPv4, Address);
  Stream.WriteByte(uint8_t(PrefixLength));
  WriteAddress(Stream, IPv4, Destination);
  Stream.FinishMessage();
}

// WriteRouteMessage relies on this check: it treats whatever is not IPv4 as IPv6. The limits are
// inclusive, so host routes of /32 and /128 pass.
bool IsSendableZebraRoute(const TZebraRoute& Route)
{
  if (Route.Family == ZebraFamilyIPv4)
    return Route.PrefixLength <= 32;
  if (Route.Family == ZebraFamilyIPv6)
    return Route.PrefixLength <= 128;
  return false;
}

bool WriteRouteAddMessage(TZebraStream& Stream, const TZebraRoute& Route)
{
  return WriteRouteMessage(Stream, Route, true);
}

bool WriteRouteDeleteMessage(TZebraStream& Stream, const TZebraRoute& Route)
{
  return WriteRouteMessage(Stream, Route, false);
}

void WriteRouterIDUpdate(TZebraStream& Stream, uint32_t RouterID)
{
  Stream.Clear();
  Stream.WriteHeader(zcRouterIDUpdate);
  Stream.WriteByte(ZebraFamilyIPv4);
  Stream.WriteValueBytes(RouterID, 4);
  // The id travels as an IPv4 host prefix, with the length behind the address; in route messages
  // the length comes first.
  Stream.WriteByte(32);
  Stream.FinishMessage();
}

void WriteDaemonHello(TZebraStream& Stream, uint8_t RouteType)
{
  Stream.Clear();
  Stream.WriteHeader(zcHello);
  Stream.WriteByte(RouteType);
  Stream.FinishMessage();
}

void WriteDaemonRequest(TZebraStream& Stream, uint16_t Command)
{
  Stream.Clear();
  Stream.WriteHeader(Command);
  Stream.FinishMessage();
}

void WriteDaemonRedistribute(TZebraStream& Stream, uint16_t Command, uint8_t RouteType)
{
  Stream.Clear();
  Stream.WriteHeader(Command);
  Stream.WriteByte(RouteType);
  Stream.FinishMessage();
}

namespace
{

void WriteDaemonRouteHead(TZebraStream& Stream, uint16_t Command, const TZebraDaemonRoute& Route)
{
  Stream.Clear();
  Stream.WriteHeader(Command);
  Stream.WriteByte(Route.RouteType);
  Stream.WriteByte(Route.ZebraFlags);
  Stream.WriteByte(Route.MessageFlags);
  Stream.WriteWord(Route.SAFI);
  Stream.WriteByte(Route.PrefixLength);
  // The length byte above goes out as given, but the prefix bytes are counted from a capped
  // length. An IPv4 length of 40 is sent as 40 with the bytes of a /32, which keeps the read
  // inside the address.
  WritePrefix(Stream, !Route.IPv6, Route.Prefix,
              std::min<int32_t>(Route.PrefixLength, Route.IPv6 ? 128 : 32));
}

} // namespace

void WriteDaemonRouteAdd(TZebraStream& Stream, const TZebraDaemonRoute& Route)
{
  WriteDaemonRouteHead(Stream, Route.IPv6 ? zcIPv6RouteAdd : zcIPv4RouteAdd, Route);
  // The optional parts carry no marks of their own: the flags in the head tell the reader which
  // follow, so their order of next hops, distance, metric must stay.
  if (CheckFlag(Route.MessageFlags, ZebraMessageNextHop))
  {
    Stream.WriteByte(uint8_t(Route.NextHops.size()));
    for (const TZebraNextHop& Hop : Route.NextHops)
    {
      Stream.WriteByte(Hop.Type);
      switch (Hop.Type)
      {
      case znInterfaceIndex:
        Stream.WriteLong(Hop.InterfaceIndex);
        break;
      case znInterfaceName:
        // The name has no fixed width here, unlike in the interface messages, so a length byte
        // goes before it.
        Stream.WriteByte(uint8_t(Hop.InterfaceName.size()));
        Stream.WriteBytes(Hop.InterfaceName.data(), int32_t(Hop.InterfaceName.size()));
        break;
      case znIPv4:
        WriteAddress(Stream, true, Hop.Gateway);
        break;
      case znIPv4InterfaceIndex:
        WriteAddress(Stream, true, Hop.Gateway);
        Stream.WriteLong(Hop.InterfaceIndex);
        break;
      case znIPv6:
        WriteAddress(Stream, false, Hop.Gateway);
        break;
      // A type without a case sends its type byte alone.
      default:
        break;
      }
    }
  }
  if (CheckFlag(Route.MessageFlags, ZebraMessageDistance))
    Stream.WriteByte(Route.Distance);
  if (CheckFlag(Route.MessageFlags, ZebraMessageMetric))
    Stream.WriteLong(Route.Metric);
  Stream.FinishMessage();
}

void WriteDaemonRouteDelete(TZebraStream& Stream, const TZebraDaemonRoute& Route)
{
  // The head is the whole body: next hops, distance and metric are left out even where their
  // message flags are set.
  WriteDaemonRouteHead(Stream, Route.IPv6 ? zcIPv6RouteDelete : zcIPv4RouteDelete, Route);
  Stream.FinishMessage();
}

} // namespace corvalin
