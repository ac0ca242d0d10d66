/*
 * Copies the tunnel table's rows into the SNMP agent each time the group is updated. The
 * constructor registers Sync as the update callback and joins; Sync then brings the interface
 * mirrors up to date and publishes the private tunnel and channel rows. The mirrors and the two
 * sets of row numbers remember what the last update published, which is how vanished rows are
 * found and how the destructor knows what to take back.
 */
#include "monitoring/tunnelsnmpserving.h"

#include "monitoring/corvalinsnmpserver.h"
#include "monitoring/snmpinterface.h"
#include "tunnels/tunnelsnmprows.h"

#include <algorithm>
#include <limits>

namespace corvalin
{

namespace
{

TSNMPOID TunnelEntry()
{
  return MakeSNMPOID({1, 3, 6, 1, 4, 1, CorvalinEnterpriseNumber, 1, 5, 2, 1});
}

TSNMPOID ChannelEntry()
{
  return MakeSNMPOID({1, 3, 6, 1, 4, 1, CorvalinEnterpriseNumber, 1, 6, 2, 1});
}

// SNMP's INTEGER is signed with 32 bits, so larger values stop at the limit instead of wrapping:
// 3000000000 becomes 2147483647.
int64_t AsInteger(int64_t Value)
{
  return std::clamp<int64_t>(Value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

} // namespace

TTunnelSNMPServing::TTunnelSNMPServing(TCorvalinSNMPServer& Agent, const TTunnelSNMPTable& Table)
    : TCorvalinSNMPGroup(Agent, TunnelEntry(), 0), FTable(Table)
{
  // Set before Join, so that an update arriving right after joining already finds its callback.
  SetOnUpdate([this] { Sync(); });
  Join();
}

TTunnelSNMPServing::~TTunnelSNMPServing()
{
  Leave();
  FMirrors.clear();
  // The wildcard stands in the column's place, so one call removes a row's cells in all columns.
  for (uint32_t Index : FTunnelRows)
    Agent().RemoveValues(ExtendSNMPOID(TunnelEntry(), {SNMPOIDWildcard, Index}));
  for (uint32_t Index : FChannelRows)
    Agent().RemoveValues(ExtendSNMPOID(ChannelEntry(), {SNMPOIDWildcard, Index}));
  // Retire moved the counts by the change in each set's size, so the present sizes are exactly
  // what this object has added.
  Agent().ChangePrivateRowCount(ptTunnels, -static_cast<int32_t>(FTunnelRows.size()));
  Agent().ChangePrivateRowCount(ptChannels, -static_cast<int32_t>(FChannelRows.size()));
}

void TTunnelSNMPServing::Sync()
{
  SyncInterfaces();
  SyncPrivateRows();
}

void TTunnelSNMPServing::SyncInterfaces()
{
  // Unmarks every mirror; the walk marks those whose row still exists, and the erase at the end
  // drops the others.
  for (TMirror& Mirror : FMirrors)
    Mirror.Seen = false;
  // Under the table's lock: a tunnel that goes waits until its row was read.
  FTable.ForEachInterfaceRow(
      [this](const TSNMPInterfaceRow& Row)
      {
        // Address and ifIndex must both match: a new row may get a freed row's address, and an
        // interface object is bound to the index it was constructed with.
        const auto Found = std::find_if(FMirrors.begin(), FMirrors.end(),
                                        [&Row](const TMirror& Mirror)
                                        { return Mirror.Row == &Row && Mirror.IfIndex == Row.GetIfIndex(); });
        // This pointer goes into the vector and holds only until the next emplace_back, so it must
        // not outlive this call.
        TMirror* Mirror = Found == FMirrors.end() ? nullptr : &*Found;
        if (!Mirror)
          Mirror = &FMirrors.emplace_back(
              TMirror{&Row, Row.GetIfIndex(),
                      std::make_unique<TCorvalinSNMPInterface>(Agent(), Row.GetIfIndex()), true});
        Mirror->Seen = true;
        // Comes before the getters, so that the figures copied below are the refreshed ones.
        Row.Refresh();
        TCorvalinSNMPInterface& Interface = *Mirror->Interface;
        Interface.SetIfDescr(Row.GetIfDescr());
        Interface.SetAdminStatus(Row.GetAdminStatus());
        const int64_t ChangedAt = Row.GetLastChangeMilliseconds();
        // A negative change time is published as 0 ticks and is not converted.
        Interface.SetOperStatus(Row.GetOperStatus(), ChangedAt < 0 ? 0 : Agent().UptimeTicksAt(ChangedAt));
        Interface.SetInOctets(Row.GetInOctets());
        Interface.SetInUcastPkts(Row.GetInUcastPkts());
        Interface.SetOutOctets(Row.GetOutOctets());
        Interface.SetOutUcastPkts(Row.GetOutUcastPkts());
        // Keeps the low 32 bits, so the value wraps as a 32-bit counter does.
        Interface.SetOutDiscards(static_cast<uint32_t>(Row.GetOutDiscards()));
      });
  FMirrors.erase(
      std::remove_if(FMirrors.begin(), FMirrors.end(), [](const TMirror& Mirror) { return !Mirror.Seen; }),
      FMirrors.end());
}

void TTunnelSNMPServing::SyncPrivateRows()
{
  std::set<uint32_t> Tunnels;
  std::set<uint32_t> Channels;
  FTable.ForEachTunnelRow([&](const TSNMPTunnelRow& Row) { PublishTunnelRow(Row, Tunnels, Channels); });
  Retire(FTunnelRows, std::move(Tunnels), TunnelEntry(), ptTunnels);
  Retire(FChannelRows, std::move(Channels), ChannelEntry(), ptChannels);
}

void TTunnelSNMPServing::PublishTunnelRow(const TSNMPTunnelRow& Row, std::set<uint32_t>& Tunnels,
                                          std::set<uint32_t>& Channels)
{
  TCorvalinSNMPServer& Server = Agent();
  const auto Tunnel = static_cast<uint32_t>(Row.GetIndex());
  const TSNMPOID Entry = TunnelEntry();
  for (int32_t Column = 1; Column <= TSNMPTunnelRow::Columns; ++Column)
  {
    const auto C = static_cast<uint32_t>(Column);
    // Columns 2 and 11 are texts and 9 and 10 are counters, which are not clamped; the rest are
    // signed integers, with column 1 repeating the row's own index.
    if (Column == 2 || Column == 11)
      Server.SetOctetStringValue(Entry, C, Tunnel, Row.GetStringColumn(Column));
    else if (Column == 9 || Column == 10)
      Server.SetValue(Entry, C, Tunnel, stCounter32, Row.GetIntegerColumn(Column));
    else
      Server.SetValue(Entry, C, Tunnel, stInteger,
                      AsInteger(Column == 1 ? Row.GetIndex() : Row.GetIntegerColumn(Column)));
  }
  Tunnels.insert(Tunnel);
  const TSNMPOID ChannelTable = ChannelEntry();
  Row.ForEachChannelRow(
      [&](int32_t Position, const TSNMPChannelRow& Channel)
      {
        // Tunnel 3 owns the numbers 300 (position 1) to 399 (position 100). Position 101 would
        // give 400, the first channel row of tunnel 4.
        if (Position > ChannelsPerTunnel)
          return;
        const uint32_t Index = Tunnel * ChannelsPerTunnel + static_cast<uint32_t>(Position - 1);
        for (int32_t Column = 1; Column <= TSNMPChannelRow::Columns; ++Column)
        {
          const auto C = static_cast<uint32_t>(Column);
          if (Column == 9 || Column == 10)
            continue; // never set
          if (Column == 2)
            Server.SetOctetStringValue(ChannelTable, C, Index, Channel.GetStringColumn(Column));
          else if (Column == 1)
            Server.SetValue(ChannelTable, C, Index, stInteger, AsInteger(Index));
          else if (Column == 11)
            Server.SetValue(ChannelTable, C, Index, stInteger, AsInteger(Tunnel));
          else
            Server.SetValue(ChannelTable, C, Index, stInteger, AsInteger(Channel.GetIntegerColumn(Column)));
        }
        Channels.insert(Index);
      });
}

void TTunnelSNMPServing::Retire(std::set<uint32_t>& Old, std::set<uint32_t>&& Now, const TSNMPOID& Entry,
                                int32_t Table)
{
  for (uint32_t Index : Old)
    if (!Now.count(Index))
      Agent().RemoveValues(ExtendSNMPOID(Entry, {SNMPOIDWildcard, Index}));
  // Both sizes are made signed before subtracting, because the difference may be negative. With
  // Old {1, 2, 3} and Now {2, 4}, rows 1 and 3 are removed and the count moves by -1.
  const auto Delta = static_cast<int32_t>(Now.size()) - static_cast<int32_t>(Old.size());
  // The count scalar exists from the first refresh on, 0 included.
  Agent().ChangePrivateRowCount(static_cast<TPrivateTable>(Table), Delta);
  Old = std::move(Now);
}

bool TTunnelSNMPServing::Publish()
{
  // Stops at the first interface that returns false; those behind it are not asked in this call.
  for (TMirror& Mirror : FMirrors)
    if (!Mirror.Interface->Publish())
      return false;
  return true;
}

} // namespace corvalin
