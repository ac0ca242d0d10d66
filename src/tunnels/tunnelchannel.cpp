#include "tunnels/tunnelchannel.h"

#include "appliance/tickcount.h"
#include "foundation/inputvalidation.h"
#include "foundation/log.h"
#include "foundation/urlencoding.h"
#include "tunnels/channelautotuning.h"
#include "tunnels/customtunnel.h"
#include "tunnels/sbbsslvpnsocket.h"
#include "tunnels/settingfields.h"
#include "tunnels/tunnelrecordmode.h"
#include "tunnels/tunnelsnmprows.h"

#include <thread>

namespace corvalin
{

const TPropertyTable& TTunnelChannel::ClassProperties()
{
  using C = TTunnelChannel;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TTunnelChannel")
          .Add("ChannelName", &C::GetChannelName, &C::SetChannelName)
          .Add("ReadStatus", &C::GetStatus)
          .Add("Hostname", &C::GetHostname, &C::SetHostname)
          .Add("enabled", &C::Getenabled, &C::Setenabled)
          .Add("backup", &C::Getbackup, &C::Setbackup)
          .Add("BackupScore", &C::GetBackupScore, &C::SetBackupScore)
          .Add("Cost", &C::GetCost, &C::SetCost)
          .Add("DataEncryption", &C::GetDataEncryption, &C::SetDataEncryption)
          .Add("MaxBandwidthToWAN", &C::GetMaxBandwidthToWAN, &C::SetMaxBandwidthToWAN)
          .Add("MinBandwidthToWAN", &C::GetMinBandwidthToWAN, &C::SetMinBandwidthToWAN)
          .Add("BandwidthAutotuning", &C::GetBandwidthAutotuning, &C::SetBandwidthAutotuning)
          .Add("MinimizeAutotuningTraffic", &C::GetMinimizeAutotuningTraffic,
               &C::SetMinimizeAutotuningTraffic)
          .Add("MaxLatencyAutotuning", &C::GetMaxLatencyAutotuning, &C::SetMaxLatencyAutotuning)
          .Add("MaxLatency", &C::GetMaxLatency, &C::SetMaxLatency)
          .Add("OptimalLatencyBelow", &C::GetOptimalLatencyBelow, &C::SetOptimalLatencyBelow)
          .Add("LastConnectionError", &C::GetLastConnectionError)
          .Add("PacketLoss", &C::GetPacketLoss)
          .Add("LinkStability", &C::GetLinkStability)
          .Add("Security", &C::GetSecurity)
          .Add("AllowSessionResume", &C::GetAllowSessionResume, &C::SetAllowSessionResume)
          .Add("Finetuning", &C::GetFinetuning)
          .Add<bool>("Reconnect", NoGetter, &C::SetReconnect)
          .Add("MaxBandwidthFromWAN", &C::GetMaxBandwidthFromWAN, Hidden)
          .Add("CurrentBandwidthFromWAN", &C::GetCurrentBandwidthFromWAN, Hidden)
          .Add("CurrentBandwidthToWAN", &C::GetCurrentBandwidthToWAN, Hidden)
          .Build();
  return Table;
}

TTunnelChannel::TTunnelChannel(TConfigurableCollection& Collection)
    : TConfigurableCollectionItem(Collection), FFinetuning(std::make_unique<TChannelFineTuning>(this))
{
  if (auto* List = dynamic_cast<TTunnelChannelList*>(&Collection))
    FCreatorTunnel = List->GetOwningTunnel();
  FFinetuning->SetOwner(this);
  FEnabled.store(FCreatorTunnel != nullptr && FCreatorTunnel->Getmaster(), std::memory_order_relaxed);
  SetStoredInFile(true);

  TPropertyMetaDataList& M = MetaData();
  M.AddProperty("ChannelName", "Channel name", "A channel of the same name must exist on the remote router.",
                true, uaReadWrite, 0, 64);
  M.AddProperty("ReadStatus", "Status", "The channel's connection status.", false, uaReadWrite);
  M.AddProperty("Hostname", "IP for this channel to connect to (only for VPN Nodes)",
                "Optional; needed only when this channel is to reach another WAN address of the hub than the "
                "tunnel's.",
                true, uaReadWrite, 0, 256);
  M.AddProperty("enabled", "Enabled", "Whether the channel is used.", true, uaReadWrite);
  M.AddProperty("backup", "Backup channel", "A backup channel connects only when the tunnel needs it.", true,
                uaReadWrite);
  M.AddProperty(
      "BackupScore", "Backup score",
      "Counts while the channel is connected, weighted by its link stability: a score of 50 at a link "
      "stability of 90 counts 45.",
      true, uaReadWrite);
  M.AddProperty("Cost", "Cost",
                "Channels of lower cost are preferred while they satisfy the demand; equal costs are used "
                "equally.",
                true, uaReadWrite, 0, 100);
  M.AddProperty(
      "DataEncryption", "Data encryption",
      "Encrypts all data of the channel with 256-bit AES and protects it against change; without it "
      "only the handshake is encrypted. Must match on hub and node.",
      true, uaReadWrite);
  M.AddProperty("MaxBandwidthToWAN", "Maximum allowed Bandwidth to WAN",
                "In KBit/s; chosen by the bandwidth autotuning when that is on.", true, uaReadWrite, 0,
                1000000);
  M.AddProperty("MinBandwidthToWAN", "Minimum required Bandwidth to WAN",
                "In KBit/s; keeps an underperforming link out of use. Not changed by the autotuning.", true,
                uaReadWrite, 0, 1000000);
  M.AddProperty("BandwidthAutotuning", "Bandwidth autotuning", "Tunes the maximum bandwidth to WAN.", true,
                uaReadWrite);
  M.AddProperty("MinimizeAutotuningTraffic", "Minimize autotuning traffic",
                "Keeps the traffic of the autotuning low.", true, uaReadWrite);
  M.AddProperty("MaxLatencyAutotuning", "Latency autotuning", "Tunes the latency limits.", true, uaReadWrite);
  M.AddProperty("MaxLatency", "Maximum allowed Latency",
                "Round-trip time in ms above which the channel counts as broken.", true, uaReadWrite, 500,
                5000);
  M.AddProperty("OptimalLatencyBelow", "Optimal latency below",
                "Latency in ms under which the bandwidth autotuning may try to raise the bandwidth.", true,
                uaReadWrite, 5, 2500);
  M.AddProperty("LastConnectionError", "Last connection error", "Why the last connection failed.", false,
                uaReadWrite);
  M.AddProperty("PacketLoss", "Packet loss", "Loss between hub and node in percent.", false, uaReadWrite);
  M.AddProperty("LinkStability", "Link stability", "Rates the last 60 minutes from 0 to 100 %.", false,
                uaReadWrite, 0, 100);
  M.AddProperty("Security", "Security", "The negotiated encryption.", false, uaReadWrite);
  M.AddProperty("AllowSessionResume", "Allow TLS/Channel session resume",
                "Reconnecting channels may re-use a TLS session and their autotuning parameters.", true,
                uaReadWrite);
  M.AddProperty("Finetuning", "Performance finetuning", "Expert settings of this channel.", true,
                uaReadWrite);
  M.AddProperty("Reconnect", "Reconnect", "Closes the channel's connection and opens it again.", false,
                uaReadWrite);
  SetDescription(
      "The channel connects the tunnel through the chosen WAN link. A channel of the same name must "
      "exist on the remote system.");
  AJAXTools().AddTool("objectbackup", "Backup", "", false, false);
  AJAXTools().AddTool("objectrestore", "Restore", "", false, false);
}

TTunnelChannel::~TTunnelChannel()
{
  RemoveSNMPRow();
}

const TTunnelEnvironment& TTunnelChannel::Environment() const
{
  static const TTunnelEnvironment None;
  TCustomTunnel* Tunnel = GetOwningTunnel();
  return Tunnel ? Tunnel->Environment() : None;
}

std::string TTunnelChannel::LogPrefix() const
{
  TCustomTunnel* Tunnel = GetOwningTunnel() ? GetOwningTunnel() : FCreatorTunnel;
  return "[VPN] [" + (Tunnel ? Tunnel->GetTunnelName() : std::string()) + "] [" + GetChannelName() + "] ";
}

void TTunnelChannel::PostStatistic(const std::string& Key, const std::string& Value) const
{
  TCustomTunnel* Tunnel = GetOwningTunnel();
  if (Tunnel && Tunnel->Environment().Statistics)
    Tunnel->Environment().Statistics->PostValue(Tunnel->GetEncodedName(), GetEncodedName(), Key, Value);
}

void TTunnelChannel::SetChannelName(const std::string& Name)
{
  if (!IsValidName(Name))
  {
    if (GetIsLoaded())
    {
      Log(lsError, "The channel name supplied contains illegal characters. The channel name can not be set.");
      return;
    }
    LogFmt(
        lsCritical, "The channel name ", Name,
        " contains illegal characters. In future firmware releases, this object will be no longer created. "
        "Rename the object now!");
  }
  if (Name.find_first_not_of(' ') == std::string::npos)
    return;
  // The hub finds a channel by its name, so a rename must not make two.
  TConfigurableCollectionItem* Namesake = GetCollection().FindItem(Name);
  if (Namesake && Namesake != this)
  {
    LogFmt(lsError, LogPrefix(), "A channel named ", Name,
           " exists already. The channel name can not be set.");
    return;
  }
  SetVisibleName(Name);
  SetObjectName(Name);
  FChannelName.Exchange(Name);
  FEncodedName.Exchange(URLEncode(Name));
  if (TSNMPChannelRow* Row = FSNMPRow.load(std::memory_order_acquire))
    Row->SetStringColumn(2, Name);
  Changed(false);
}

void TTunnelChannel::Setenabled(bool Value)
{
  FEnabled.store(Value, std::memory_order_relaxed);
  SetSNMPColumn(3, Value ? 1 : 2);
}

void TTunnelChannel::SetOwningTunnel(TCustomTunnel* Tunnel)
{
  FOwningTunnel.store(Tunnel, std::memory_order_release);
  if (Tunnel)
    PostStatistic("Status", "Disconnected");
}

void TTunnelChannel::Setbackup(bool Value)
{
  FBackup.store(Value, std::memory_order_relaxed);
  SetSNMPColumn(12, Value ? 1 : 0);
  Changed(false);
}

void TTunnelChannel::SetBackupScore(int32_t Value)
{
  if (StoreWhenDifferent(FBackupScore, Value))
    Changed(false);
}

void TTunnelChannel::SetCost(int32_t Value)
{
  if (static_cast<uint32_t>(Value) > 100)
    return;
  if (StoreWhenDifferent(FCost, Value))
    Changed(false);
}

void TTunnelChannel::RestartProbing()
{
  if (GetSpeedTestRunning())
    return;
  SetLastProbeTime(TickCount100ms.load(std::memory_order_relaxed));
  FProbeInterval.store(50, std::memory_order_relaxed);
}

void TTunnelChannel::SetBandwidthAutotuning(bool Value)
{
  FBandwidthAutotuning.store(Value, std::memory_order_relaxed);
  RestartProbing();
}

void TTunnelChannel::SetMaxLatencyAutotuning(bool Value)
{
  FMaxLatencyAutotuning.store(Value, std::memory_order_relaxed);
  RestartProbing();
}

void TTunnelChannel::SetMinBandwidthToWAN(uint32_t Value)
{
  FMinBandwidthToWAN.store(Value, std::memory_order_relaxed);
  RestartProbing();
}

void TTunnelChannel::SetReconnect(bool Value)
{
  if (!Value || !Getenabled())
    return;
  FEnabled.store(false, std::memory_order_relaxed);
  Environment().Pause(1000);
  FEnabled.store(true, std::memory_order_relaxed);
}

bool TTunnelChannel::CanDelete() const
{
  return !Getenabled() && GetStatus() == csDisconnected;
}

std::string TTunnelChannel::SecurityText(uint8_t RecordMode, const std::string& ConnectionText)
{
  if (RecordMode <= rmUnencrypted)
    return "Unencrypted";
  return "Encrypted using " + ConnectionText + "; TLS Blocksize of " +
         std::string(TunnelRecordModeName(RecordMode));
}

void TTunnelChannel::BuildSecurityText(const TSBBSSLVPNSocket& Socket)
{
  SetSecurity(SecurityText(GetRecordMode(), Socket.GetSSLConnectionInfoText()));
}

} // namespace corvalin
