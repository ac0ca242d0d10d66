/*
 * Reads one routing daemon's messages, turns them into route changes, and announces interfaces,
 * routes and the router id in return. Control enters through ReadMessages: each pass first sends
 * what is due, then takes one whole message from FInput into FIn and hands it to its handler by
 * command. Outgoing messages are built in FOut, finished by SendMessage, gathered in FPending and
 * written to the socket by Flush. FDisconnectRequested is the shared end marker: parsing and
 * sending both set it on failure, and sending stops once it is set. Routes are accepted only after
 * a hello has registered the connection's type, which the destructor gives back.
 */
#include "dynamicrouting/zebraserver.h"

#include "dynamicrouting/zebracontrol.h"
#include "dynamicrouting/zebrainterfacetable.h"
#include "dynamicrouting/zebramessages.h"
#include "dynamicrouting/zebrarouting.h"
#include "foundation/cidr.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"

#include <algorithm>
#include <exception>

namespace corvalin
{

TZebraServer::TZebraServer(std::unique_ptr<TTCPSocket> Socket, IZebraControl& Control)
    : FSocket(std::move(Socket)), FControl(Control), FRoutePool(Control.RoutePool()),
      FTun0(Control.Tun0Record()), FEth0(Control.Eth0Record()),
      FVPNPeerAddress(IPv4AddOffset(FTun0.IPv4Address, 1)),
      FVPNIPv6PeerAddress(AddressAddOffset(FTun0.IPv6Address, 1)),
      FDropLog("[Dynamic Routing] Dropped route messages", Control.Clock())
{
  FSocket->SetBlocking();
  FSocket->SetNoDelay(true);
  // Bounds a single blocking send; Flush adds a deadline of the same length over its whole series
  // of sends.
  FSocket->SetSendTimeout(ZebraSendWaitMs);
}

// The flags set by ReadHello decide how the end is handled. A duplicate's type belongs to another
// connection, so that branch must not unregister it, or the other daemon's routes would be
// deleted.
TZebraServer::~TZebraServer()
{
  if (FDuplicateRouteType)
  {
    Log(lsDebug, "Duplicate Routetype " + GetZebraRouteTypeName(FClientRouteType) + " disconnecting ...");
    Log(lsError, "Duplicate Routetype " + GetZebraRouteTypeName(FClientRouteType) + " disconnected");
  }
  else
  {
    // Only a type this connection holds is given back: a refused or
    // out-of-range hello leaves the other daemons' routes alone.
    if (FRegistered)
      FControl.UnregisterRouteType(FClientRouteType);
    // An out-of-range hello is logged as well, because its type was stored before the range check;
    // a connection that ended before its hello leaves no line here.
    if (FRegistered || FClientRouteType != 0)
      Log(lsInformational, ConnectionPrefix() + " Shutdown");
  }
}

std::string TZebraServer::ConnectionPrefix() const
{
  return "[Dynamic Routing] " + GetBracketedZebraRouteTypeName(FClientRouteType);
}

bool TZebraServer::IsDisconnected() const
{
  // Only reports the state. The socket stays open until the object is destroyed, so callers have
  // to check this after a step.
  return FDisconnectRequested || FSocket->HasError();
}

void TZebraServer::ReadMessages(int32_t MaxCount, int32_t IdleWaitMs)
{
  // Scope guard for the step: whichever way the loop is left, by break or by exception, its
  // destructor ends the gathering and sends what is queued. A plain call after the loop would be
  // skipped when an exception is thrown.
  struct TStep
  {
    explicit TStep(TZebraServer& Server) : Server(Server) { Server.FInStep = true; }
    ~TStep()
    {
      Server.FInStep = false;
      // Destructors are noexcept by default, so an exception escaping from Flush here would
      // terminate the process.
      try
      {
        Server.Flush();
      }
      catch (const std::exception& E)
      {
        LogInternalException("FA8764FBCAEEEC9F", E);
      }
    }
    TZebraServer& Server;
  } Step(*this);
  try
  {
    int32_t Count = 0;
    for (;;)
    {
      FIn.Clear();
      // Sending comes before reading, so an interface request read in one pass is answered at the
      // top of the next, normally within the same step. If it was the MaxCount-th message, the
      // answer waits for the next step.
      if (FInterfacesRequested && !FInterfacesSent)
        FInterfacesSent = SendInterfaces();
      // Runs before each read, not once per step, so a redistribution change just read takes
      // effect before the next message is handled. Both calls are virtual and do nothing in this
      // class.
      if (FClientRouteType != 0 && FInterfacesSent)
      {
        SyncRedistributedRoutes();
        ReportRouterID();
      }
      // The sends above may have failed, so the state is checked again before waiting for input
      // that would no longer be answered.
      if (IsDisconnected() || ReadMessage(IdleWaitMs) != rrMessage)
        break;
      if (IsDisconnected() || ++Count >= MaxCount)
        break;
    }
  }
  catch (const std::exception& E)
  {
    LogInternalException("FA8764FBCAEEEC9F", E);
  }
}

// Deadline is an absolute time, so several calls can share one time budget. A fill that brings
// nothing while time is left just loops again.
TZebraReceiveBuffer::TFill TZebraServer::Await(size_t Bytes, int64_t Deadline)
{
  while (FInput.Count() < Bytes)
  {
    const int64_t Left = Deadline - GetMonotonicMilliseconds();
    // A negative remainder becomes a wait of 0, so bytes that arrived just before the deadline are
    // still picked up before giving up.
    const TZebraReceiveBuffer::TFill Fill =
        FInput.Fill(FSocket->Handle(), int32_t(std::max<int64_t>(Left, 0)));
    if (Fill == TZebraReceiveBuffer::rfClosed || Fill == TZebraReceiveBuffer::rfError)
      return Fill;
    if (Fill == TZebraReceiveBuffer::rfNothing && Left <= 0)
      return TZebraReceiveBuffer::rfNothing;
  }
  return TZebraReceiveBuffer::rfData;
}

// Marks the connection as ending for each kind of failure; a read error (rfError) gets no log line
// of its own here.
void TZebraServer::EndOnIncompleteMessage(TZebraReceiveBuffer::TFill End, size_t Length)
{
  FDisconnectRequested = true;
  if (End == TZebraReceiveBuffer::rfNothing)
    LogFmt(lsError, ConnectionPrefix(), " Message not complete within ", ZebraMessageWaitMs, " ms (", Length,
           " bytes). Closing Socket.");
  else if (End == TZebraReceiveBuffer::rfClosed)
    Log(lsError,
        ConnectionPrefix() + " The other side closed the connection inside a message. Closing Socket.");
}

TZebraServer::TReadResult TZebraServer::ReadMessage(int32_t IdleWaitMs)
{
  // Bytes left over from an earlier fill may already hold the next message, so the idle wait
  // applies only to an empty buffer.
  if (FInput.Count() == 0)
  {
    const TZebraReceiveBuffer::TFill Fill = FInput.Fill(FSocket->Handle(), IdleWaitMs);
    if (Fill == TZebraReceiveBuffer::rfNothing)
      return rrIdle;
    if (Fill != TZebraReceiveBuffer::rfData)
    {
      // A close between messages is the daemon's end, not a broken message.
      FDisconnectRequested = true;
      return rrEnded;
    }
  }
  // The time starts once at least one byte is there and covers header and body together: a header
  // that takes 700 ms leaves 300 ms for the rest.
  const int64_t Deadline = GetMonotonicMilliseconds() + ZebraMessageWaitMs;
  TZebraReceiveBuffer::TFill End = Await(ZebraHeaderSize, Deadline);
  if (End != TZebraReceiveBuffer::rfData)
  {
    EndOnIncompleteMessage(End, ZebraHeaderSize);
    return rrEnded;
  }
  const uint8_t* Header = FInput.Data();
  // The length is big-endian and includes the header: bytes 01 02 give 258.
  const size_t Length = size_t(Header[0] << 8 | Header[1]);
  // Checked before the body is awaited, so a bogus length is never waited for or buffered.
  if (Header[2] != ZebraHeaderMarker || Header[3] != ZebraVersion || Length > size_t(ZebraMaxMessageSize))
  {
    Log(lsCritical, "[Dynamic routing] Invalid packet received");
    FDisconnectRequested = true;
    return rrEnded;
  }
  // A length smaller than the header is treated as a bare header. Consume then still moves forward
  // by a full header, and the command bytes at 6 and 7 are present.
  const size_t Size = std::max(Length, size_t(ZebraHeaderSize));
  End = Await(Size, Deadline);
  if (End != TZebraReceiveBuffer::rfData)
  {
    EndOnIncompleteMessage(End, Size);
    return rrEnded;
  }
  // The message is copied to FIn before Consume releases its bytes, so the handlers work on their
  // own copy.
  FIn.Assign(FInput.Data(), Size);
  FInput.Consume(Size);
  DispatchCommand(uint16_t(FIn.Data()[6] << 8 | FIn.Data()[7]));
  return rrMessage;
}

// The message has already been taken from the buffer whole, so an unknown command, or a handler
// that returns early, cannot shift the start of the next message.
void TZebraServer::DispatchCommand(uint16_t Command)
{
  switch (Command)
  {
  case zcInterfaceAdd:
    Log(lsInformational, ConnectionPrefix() + " Changed State to Initilization");
    // Only notes the request; ReadMessages makes the announcement. A repeated request has no
    // effect once FInterfacesSent is set.
    FInterfacesRequested = true;
    break;
  case zcIPv4RouteAdd:
  case zcIPv6RouteAdd:
    ReadRouteAdd(Command == zcIPv6RouteAdd);
    break;
  case zcIPv4RouteDelete:
  case zcIPv6RouteDelete:
    ReadRouteDelete(Command == zcIPv6RouteDelete);
    break;
  case zcRedistributeAdd:
  case zcRedistributeDelete:
    ReadRedistribute(Command == zcRedistributeAdd);
    break;
  case zcRouterIDAdd:
    ReportRouterID();
    break;
  case zcRouterIDDelete:
    // The next report sends the router id again.
    FReportedRouterID = 0;
    break;
  case zcHello:
    ReadHello();
    break;
  default:
    break;
  }
}

// Route type, zebra flags, message flags, SAFI, prefix length and prefix;
// false for a message too short or a prefix longer than the family's.
bool TZebraServer::ReadRouteHead(TZebraRoute& Route, bool IPv6, uint8_t& MessageFlags)
{
  // A message without body would be read from its header.
  if (!FIn.SkipHeader())
    return false;
  Route.RouteType = FIn.ReadByte();
  Route.ZebraFlags = FIn.ReadByte();
  MessageFlags = FIn.ReadByte();
  Route.SAFI = FIn.ReadWord();
  Route.PrefixLength = FIn.ReadByte();
  Route.TargetID = FControl.LANTargetID();
  Route.Distributed = ZebraDistributed;
  if (Route.PrefixLength > (IPv6 ? 128 : 32) || FIn.Overrun())
    return false;
  // Only the bytes the prefix length needs are on the wire: a /20 brings three. The remaining
  // address bytes stay zero because the callers pass a zero-initialised route. IPv4 prefixes are
  // stored from byte 12 of the address.
  const int32_t Count = PrefixByteCount(Route.PrefixLength);
  return IPv6 ? FIn.ReadIPv6Bytes(Route.Network.Bytes, Count)
              : FIn.ReadIPv4Bytes(Route.Network.Bytes + 12, Count);
}

// Merges the next hops into the route's single gateway and single interface index, so a later hop
// of the same kind replaces an earlier one. Hops of no use to the route, such as an interface name
// or an IPv6 address in an IPv4 message, are skipped by their size so that the following fields
// are read from the right place.
bool TZebraServer::ReadNextHops(TZebraRoute& Route, bool IPv6)
{
  const uint8_t Count = FIn.ReadByte();
  for (uint8_t i = 0; i < Count && !FIn.Overrun(); ++i)
  {
    const uint8_t Type = FIn.ReadByte();
    if (Type == znInterfaceIndex)
      Route.InterfaceIndex = FIn.ReadLong();
    else if (IPv6)
    {
      if (Type == znIPv6 && !FIn.ReadIPv6Bytes(Route.Gateway.Bytes, 16))
        return false;
    }
    else if (Type == znInterfaceName)
    {
      // The name is preceded by its length byte, which the inner read takes before the skip.
      if (!FIn.SkipBytes(FIn.ReadByte()))
        return false;
    }
    else if (Type == znIPv4 || Type == znIPv4InterfaceIndex)
    {
      if (!FIn.ReadIPv4Bytes(Route.Gateway.Bytes + 12, 4))
        return false;
      if (Type == znIPv4InterfaceIndex)
        Route.InterfaceIndex = FIn.ReadLong();
    }
    else if (Type == znIPv6 && !FIn.SkipBytes(16))
      return false;
  }
  return !FIn.Overrun();
}

// A connection hands over and withdraws the routes of the type it holds
// only: a route of another type would outlive the connection, since only
// the unregistration of a type clears its routes.
bool TZebraServer::TakesRoutesOfType(uint8_t RouteType)
{
  if (FRegistered && RouteType == FClientRouteType)
    return true;
  // The rate limit affects only the log line; the message is refused either way.
  if (FDropLog.Allow())
    Log(lsError, ConnectionPrefix() + " Dropped route message of type " + GetZebraRouteTypeName(RouteType) +
                     (FRegistered ? ": not the type of this connection" : ": no hello yet"));
  return false;
}

void TZebraServer::ReadRouteAdd(bool IPv6)
{
  TZebraRoute Route{};
  uint8_t MessageFlags = 0;
  if (!ReadRouteHead(Route, IPv6, MessageFlags))
    return;
  if (CheckFlag(MessageFlags, ZebraMessageNextHop))
  {
    Route.Family = IPv6 ? ZebraFamilyIPv6 : ZebraFamilyIPv4;
    if (!ReadNextHops(Route, IPv6))
      return;
  }
  // The optional fields follow in a fixed order, next hops, distance, metric, so these blocks
  // cannot be swapped.
  if (CheckFlag(MessageFlags, ZebraMessageDistance))
    Route.Distance = FIn.ReadByte();
  if (CheckFlag(MessageFlags, ZebraMessageMetric))
    Route.Metric = FIn.ReadLong();
  // One check covers both optional reads above; a truncated message must not store a route with
  // half-read values.
  if (FIn.Overrun())
    return;
  if (IsZeroAddressPtr(Route.Network) || Route.PrefixLength == 0)
  {
    Log(lsInformational, ConnectionPrefix() + " Dropped default route via " + AddressToStr(Route.Gateway));
    return;
  }
  if (!TakesRoutesOfType(Route.RouteType))
    return;
  // The message names an interface, not a VLAN. The VLAN is part of the table's prefix key, so it
  // has to be set before the route is handed on; a negative result means the index has none.
  const int32_t VLAN = FControl.InterfaceTable().GetVLANOfIndex(int32_t(Route.InterfaceIndex));
  Route.VLANID = VLAN < 0 ? ZebraNoVLAN : uint16_t(VLAN);
  // The handler takes over the record only by answering true. When it refuses, or no handler is
  // set, the record must go back to the pool here or it would leak.
  TZebraRoute* Record = FRoutePool.CopyRoute(Route);
  if (!OnRouteAdd || !OnRouteAdd(Record))
    FRoutePool.FreeRoute(Record);
}

// A delete carries no next hops, so neither the VLAN its route was stored
// with nor its gateway: it takes the stored route of its prefix and type,
// whichever VLAN it went in with.
void TZebraServer::ResolveDeleteVLAN(TZebraRoute& Route)
{
  TZebraRouting& Table = FControl.DaemonTable();
  const TZebraInterfaceTable& Interfaces = FControl.InterfaceTable();
  // The search changes only this copy's VLAN, so failed tries leave Route as it was read. On a
  // match the stored route overwrites Route completely, which supplies the gateway, metric and
  // VLAN the delete needs to name that exact route.
  TZebraRoute Probe = Route;
  auto Try = [&](int32_t VLAN)
  {
    Probe.VLANID = uint16_t(VLAN);
    return Table.FindRouteOfType(Probe, Route.RouteType, Route);
  };
  // The order decides when the same prefix and type is stored under several VLANs: no VLAN first,
  // then 0, then the interfaces in table order. The first match wins.
  if (Try(ZebraNoVLAN) || Try(0))
    return;
  for (int32_t i = 0; i < Interfaces.Count(); ++i)
    if (Try(Interfaces.Items(i)->VLANID))
      return;
}

void TZebraServer::ReadRouteDelete(bool IPv6)
{
  TZebraRoute Route{};
  uint8_t MessageFlags = 0;
  if (!ReadRouteHead(Route, IPv6, MessageFlags))
    return;
  Route.Family = IPv6 ? ZebraFamilyIPv6 : ZebraFamilyIPv4;
  // Mirrors the filters of ReadRouteAdd: what is not accepted there is not looked up here. The
  // type check stands last, so a default route does not use up a line of the rate-limited drop
  // log.
  if (IsZeroAddressPtr(Route.Network) || Route.PrefixLength == 0 || !TakesRoutesOfType(Route.RouteType))
    return;
  ResolveDeleteVLAN(Route);
  if (OnRouteDelete)
    OnRouteDelete(Route);
}

void TZebraServer::ReadRedistribute(bool Add)
{
  if (!FIn.SkipHeader())
    return;
  const uint8_t RouteType = FIn.ReadByte();
  // A missing type byte must not pass as a valid type, so the overrun is tested before the value
  // is used.
  if (FIn.Overrun() || RouteType > ZebraMaxDaemonRouteType)
    return;
  SetRedistribution(RouteType, Add);
}

void TZebraServer::ReadHello()
{
  if (!FIn.SkipHeader())
    return;
  const uint8_t RouteType = FIn.ReadByte();
  if (FIn.Overrun())
    return;
  if (FRegistered)
  {
    // A repeated hello changes nothing; another type would leave the first
    // one registered for ever.
    if (RouteType != FClientRouteType)
    {
      Log(lsError, ConnectionPrefix() + " Hello with another route type: " +
                       GetZebraRouteTypeName(RouteType) + ". Closing Socket.");
      FDisconnectRequested = true;
    }
    return;
  }
  // Stored before the range check so that the log lines of a refused connection can name the type
  // it asked for.
  FClientRouteType = RouteType;
  if (RouteType > ZebraMaxDaemonRouteType)
  {
    FDisconnectRequested = true;
    return;
  }
  // The daemon's own type counts as redistributed from its hello on, without a separate request.
  SetRedistribution(RouteType, true);
  if (FControl.RegisterRouteType(RouteType))
    FRegistered = true;
  else
  {
    // Tells the destructor that the type belongs to another connection; FRegistered stays false.
    FDuplicateRouteType = true;
    FDisconnectRequested = true;
  }
}

bool TZebraServer::SetRedistribution(int32_t RouteType, bool On)
{
  // The range test comes first because it guards the array index. Setting a value that is already
  // in place returns false and leaves the change count alone, so a reader of that counter sees
  // real changes only.
  if (RouteType < 0 || RouteType >= ZebraRouteTypeCount || FRedistribution[size_t(RouteType)] == On)
    return false;
  FRedistribution[size_t(RouteType)] = On;
  ++FRedistributionChangeCount;
  Log(lsInformational, ConnectionPrefix() + (On ? " Added" : " Deleted") +
                           " protocol to redistribute: " + GetZebraRouteTypeName(RouteType));
  return true;
}

bool TZebraServer::IsRedistributed(int32_t RouteType) const
{
  return RouteType >= 0 && RouteType < ZebraRouteTypeCount && FRedistribution[size_t(RouteType)];
}

bool TZebraServer::SendMessage()
{
  // A connection that failed once sends nothing more (and says so once).
  if (FDisconnectRequested)
    return false;
  if (!FOut.FinishMessage())
  {
    // Messages queued earlier are dropped too, since nothing more is sent once the connection is
    // ending.
    FPending.clear();
    FDisconnectRequested = true;
    Log(lsCritical, ConnectionPrefix() + "Seems like the other side closed the connection. Closing Socket.");
    return false;
  }
  FPending.insert(FPending.end(), FOut.Data(), FOut.Data() + FOut.Size());
  // True here means queued, not sent; a later failure shows only through IsDisconnected. With
  // 65500 bytes waiting, a message of 40 makes 65540, which passes the 65536 limit and goes out at
  // once.
  if (FInStep && FPending.size() < ZebraSendBatchBytes)
    return true;
  return Flush();
}

bool TZebraServer::Flush()
{
  // An empty queue succeeds unless the connection is already ending; in that case anything queued
  // is discarded.
  if (FPending.empty() || FDisconnectRequested)
  {
    FPending.clear();
    return !FDisconnectRequested;
  }
  const int64_t Deadline = GetMonotonicMilliseconds() + ZebraSendWaitMs;
  const uint8_t* Data = FPending.data();
  size_t Left = FPending.size();
  while (Left > 0)
  {
    // A send may take only part: if 60000 of 100000 bytes go, Data moves on and 40000 remain for
    // the next round. The cap of 1 MiB keeps the size within int32_t.
    const int32_t Sent = FSocket->Send(Data, int32_t(std::min<size_t>(Left, 1 << 20)));
    // A negative result ends the loop at once, while a send of 0 bytes is retried until the
    // deadline.
    if (Sent < 0 || (Sent == 0 && GetMonotonicMilliseconds() >= Deadline))
      break;
    Data += Sent;
    Left -= size_t(Sent);
  }
  // Must come after the loop, because Data points into this vector. An unsent rest is dropped as
  // well: the daemon may hold half a message, so the connection ends instead of resuming.
  FPending.clear();
  if (Left == 0)
    return true;
  Log(lsCritical, ConnectionPrefix() + "Seems like the other side closed the connection. Closing Socket.");
  FDisconnectRequested = true;
  return false;
}

void TZebraServer::LogSendError(const char* Text)
{
  Log(lsError, ConnectionPrefix() + Text);
}

bool TZebraServer::SendInterfaceMessage(uint16_t Command, const std::string& Name, int32_t Index, int32_t MTU,
                                        const TMACAddress& MAC)
{
  TZebraInterface Interface;
  Interface.Name = Name;
  Interface.Index = Index;
  Interface.MTU = MTU;
  Interface.HardwareAddress = MAC;
  WriteInterfaceMessage(FOut, Command, Interface);
  return SendMessage();
}

bool TZebraServer::SendAddressMessage(uint16_t Command, int32_t Index, uint8_t Family,
                                      const TIPv4orV6Address& Address, int32_t PrefixLength,
                                      const TIPv4orV6Address& Destination)
{
  WriteInterfaceAddressMessage(FOut, Command, Index, Family, Address, PrefixLength, Destination);
  return SendMessage();
}

// The result decides whether FInterfacesSent is set, and only eth0 and tun0 count for it. Later
// failures are logged and the answer is still true. Each interface is sent before its addresses,
// which refer to it by index.
bool TZebraServer::SendInterfaces()
{
  if (!SendInterfaceMessage(zcInterfaceAdd, FEth0.Name, FEth0.KernelIndex, FEth0.MTU, FEth0.MAC))
  {
    LogSendError(" Could not sent interface. Error: #1");
    return false;
  }
  if (!SendInterfaceMessage(zcInterfaceAdd, "tun0", FTun0.KernelIndex, FTun0.MTU, FTun0.MAC))
  {
    LogSendError(" Could not sent interface. Error: #2");
    return false;
  }
  if (!SendAddressMessage(zcInterfaceAddressAdd, FTun0.KernelIndex, ZebraFamilyIPv4,
                          IPv4ToAddress(FTun0.IPv4Address), FTun0.IPv4PrefixLength,
                          IPv4ToAddress(FVPNPeerAddress)))
    LogSendError(" Could not sent interface address. Error: #3");
  if (!SendAddressMessage(zcInterfaceAddressAdd, FTun0.KernelIndex, ZebraFamilyIPv6, FTun0.IPv6Address,
                          FTun0.IPv6PrefixLength, FVPNIPv6PeerAddress))
    LogSendError(" Could not sent interface address. Error: #4");
  // The link-local address is announced as a /64 with the last address of that network as
  // destination: fe80::1 gives fe80::ffff:ffff:ffff:ffff. If the text cannot be parsed, the
  // message is left out without a log line.
  TCIDR LinkLocal(true);
  if (LinkLocal.Parse(AddressToStr(FControl.Eth0LinkLocal()) + "/64") &&
      !SendAddressMessage(zcInterfaceAddressAdd, FEth0.KernelIndex, ZebraFamilyIPv6, FControl.Eth0LinkLocal(),
                          64, LinkLocal.LastAddress))
    LogSendError(" Could not sent interface address. Error: #5");
  const TZebraInterfaceTable& Interfaces = FControl.InterfaceTable();
  for (int32_t i = 0; i < Interfaces.Count(); ++i)
  {
    const TZebraInterfaceEntry& Entry = *Interfaces.Items(i);
    if (!SendInterfaceMessage(zcInterfaceAdd, Interfaces.GetInterfaceName(Entry.VLANID), Entry.InterfaceIndex,
                              Entry.MTU, Entry.HardwareAddress))
    {
      LogSendError(" Could not sent interface. Error: #1");
      // Without its interface the daemon could not place the addresses, so they are skipped and
      // the next entry is tried.
      continue;
    }
    for (const auto& Address : Entry.Addresses)
      SendEntryAddress(zcInterfaceAddressAdd, Entry, *Address, " Could not sent interface address. Error: #9",
                       " Could not sent interface address. Error: #10");
  }
  return true;
}

bool TZebraServer::SendInterfaceChange(uint16_t Command, const TZebraInterfaceEntry& Entry)
{
  // Nothing is lost by answering true here: SendInterfaces reads the interface table as it stands
  // when it runs, so it includes earlier changes.
  if (!FInterfacesSent)
    return true;
  return SendInterfaceMessage(Command, FControl.InterfaceTable().GetNameOfIndex(Entry.InterfaceIndex),
                              Entry.InterfaceIndex, Entry.MTU, Entry.HardwareAddress);
}

void TZebraServer::SendEntryAddress(uint16_t Command, const TZebraInterfaceEntry& Entry,
                                    const TZebraInterfaceAddress& Address, const char* IPv4Error,
                                    const char* IPv6Error)
{
  // The address itself determines the family, which also selects the error text.
  const bool IPv4 = IsIPv4Address(Address.Address);
  if (!SendAddressMessage(Command, Entry.InterfaceIndex, IPv4 ? ZebraFamilyIPv4 : ZebraFamilyIPv6,
                          Address.Address, Address.PrefixLength, Address.Destination))
    LogSendError(IPv4 ? IPv4Error : IPv6Error);
}

void TZebraServer::SendInterfaceAddressAdd(const TZebraInterfaceEntry& Entry,
                                           const TZebraInterfaceAddress& Address)
{
  if (FInterfacesSent)
    SendEntryAddress(zcInterfaceAddressAdd, Entry, Address, " Could not sent interface address. Error: #9",
                     " Could not sent interface address. Error: #10");
}

void TZebraServer::SendInterfaceAddressDelete(const TZebraInterfaceEntry& Entry,
                                              const TZebraInterfaceAddress& Address)
{
  if (FInterfacesSent)
    SendEntryAddress(zcInterfaceAddressDelete, Entry, Address,
                     " Could not sent interface address. Error: #20",
                     " Could not sent interface address. Error: #21");
}

bool TZebraServer::SendRouteAddMessage(const TZebraRoute& Route)
{
  // Exceptions stop here and become false, so a caller sending a series of routes can carry on
  // with the next.
  try
  {
    Log(lsInformational, ConnectionPrefix() + " Distributing " + ZebraNetworkText(Route));
    // If the writer refuses the route, SendMessage is not called and nothing is queued. The log
    // line above is written before that is known, so it does not prove the route went out.
    return WriteRouteAddMessage(FOut, Route) && SendMessage();
  }
  catch (const std::exception& E)
  {
    LogInternalException("FBA2187070FBA", E);
    return false;
  }
}

bool TZebraServer::SendRouteDeleteMessage(const TZebraRoute& Route)
{
  try
  {
    Log(lsInformational, ConnectionPrefix() + " Informing " + GetZebraRouteTypeName(FClientRouteType) +
                             " to delete the Route: " + ZebraNetworkText(Route));
    // As with adding, the message is queued only if it could be written; false covers a refused
    // route, a failed connection and an exception alike.
    return WriteRouteDeleteMessage(FOut, Route) && SendMessage();
  }
  catch (const std::exception& E)
  {
    LogInternalException("FBA2187070FCA", E);
    return false;
  }
}

bool TZebraServer::SendRouterIDUpdate(uint32_t RouterID)
{
  // The id is not remembered here; the caller records it through SetReportedRouterID.
  WriteRouterIDUpdate(FOut, RouterID);
  return SendMessage();
}

} // namespace corvalin
