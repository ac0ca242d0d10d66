// The channel's row in the SNMP channel table. The row belongs to the channel
// table of the tunnel that created the channel; VPN client accounts keep no
// channel rows.
#include "foundation/log.h"
#include "tunnels/customtunnel.h"
#include "tunnels/tunnelchannel.h"
#include "tunnels/tunnelsnmprows.h"

namespace corvalin
{

void TTunnelChannel::SetSNMPColumn(int32_t Column, int64_t Value) const
{
  // Sequentially consistent: a setter that writes the row only on a change
  // and the row's creation each store first and read the other's second.
  if (TSNMPChannelRow* Row = FSNMPRow.load(std::memory_order_seq_cst))
    Row->SetIntegerColumn(Column, Value);
}

void TTunnelChannel::CreateSNMPRow()
{
  if (GetSNMPRow() || !FCreatorTunnel || !FCreatorTunnel->KeepsChannelSNMPRows() ||
      !FCreatorTunnel->Environment().SNMP)
    return;
  TSNMPTunnelRow* TunnelRow = FCreatorTunnel->GetSNMPTunnelRow();
  if (!TunnelRow)
  {
    LogFmt(lsError, "Cannot create SNMP infos for channel '", GetChannelName(), "' at this point.");
    return;
  }
  TSNMPChannelRow& Row = TunnelRow->AddChannelRow();
  Row.SetIntegerColumn(1, Row.GetIndex());
  Row.SetIntegerColumn(11, TunnelRow->GetIndex());
  Row.SetIntegerColumn(13, 0);
  Row.SetStringColumn(2, GetChannelName());
  Row.SetIntegerColumn(3, Getenabled() ? 1 : 2);
  Row.SetIntegerColumn(4, ChannelStatusSNMPValue(GetStatus()));
  Row.SetIntegerColumn(5, GetMaxBandwidthToWAN());
  Row.SetIntegerColumn(6, GetMaxBandwidthFromWAN());
  Row.SetIntegerColumn(7, GetCurrentBandwidthToWAN());
  Row.SetIntegerColumn(8, GetCurrentBandwidthFromWAN());
  Row.SetIntegerColumn(13, 1);
  FSNMPRow.store(&Row, std::memory_order_seq_cst);
  // A current bandwidth that changed while the row was filled found no row
  // to write, and the next write comes only with the next change.
  Row.SetIntegerColumn(7, FMeasured.CurrentBandwidthToWAN.load(std::memory_order_seq_cst));
  Row.SetIntegerColumn(8, FMeasured.CurrentBandwidthFromWAN.load(std::memory_order_seq_cst));
  Setbackup(Getbackup());
  // The current values are written again, not folded in as a new sample.
  SetSNMPColumn(14, GetPacketLoss());
  SetSNMPColumn(15, GetLinkStability());
}

void TTunnelChannel::RemoveSNMPRow()
{
  TSNMPChannelRow* Row = FSNMPRow.exchange(nullptr, std::memory_order_acq_rel);
  if (!Row)
    return;
  if (TSNMPTunnelRow* TunnelRow = FCreatorTunnel ? FCreatorTunnel->GetSNMPTunnelRow() : nullptr)
    TunnelRow->RemoveChannelRow(Row);
}

} // namespace corvalin
