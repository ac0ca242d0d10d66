/*
 * Settings of one tunnel channel: publishes them as a property table, checks and stores new
 * values, and passes some of them on to the channel's SNMP row and the statistics stream. A setter
 * writes an atomic or a locked string, so other threads can read the value without a lock around
 * the whole channel. A channel starts with only its creator tunnel known; until SetOwningTunnel is
 * called, statistics are dropped and the environment is an empty default. Changes to the
 * autotuning switches or the minimum bandwidth also rewind the probe timer. Dropping and reopening
 * a connection is not done here: the enabled flag is flipped and the supervision reacts to it.
 */
#include "tunnels/tunnelchannel.h"

#include "appliance/tickcount.h"
#include "foundation/inputvalidation.h"
#include "foundation/log.h"
#include "foundation/urlencoding.h"
#include "tunnels/channelautotuning.h"
#include "tunnels/customtunnel.h"
#include "tunnels/sbbsslvpnsocket.h"
#include "tunnels/tunnelrecordmode.h"
#include "tunnels/tunnelsnmprows.h"

#include <thread>

namespace corvalin
{

// The table is a function-local static, built at the first call and shared by every channel, so
// nothing specific to one channel may go into it. Entries with a getter alone are read-only.
// Run-time figures shown to the user carry NotStored, which keeps them out of the saved settings.
// Limits describe the accepted range here, but code that calls a setter directly meets only the
// setter's own checks.
const TPropertyTable& TTunnelChannel::ClassProperties()
{
  using C = TTunnelChannel;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TTunnelChannel")
          .Add("ChannelName", &C::GetChannelName, &C::SetChannelName,
               Shown("Channel name", "A channel of the same name must exist on the remote router.")
                   .Limits(0, 64))
          .Add("ReadStatus", &C::GetStatus, Shown("Status", "The channel's connection status.").NotStored())
          .Add("Hostname", &C::GetHostname, &C::SetHostname,
               Shown("IP for this channel to connect to (only for VPN Nodes)",
                     "Optional; needed only when this channel is to reach another WAN address of the hub "
                     "than the "
                     "tunnel's.")
                   .Limits(0, 256))
          .Add("enabled", &C::Getenabled, &C::Setenabled, Shown("Enabled", "Whether the channel is used."))
          .Add("backup", &C::Getbackup, &C::Setbackup,
               Shown("Backup channel", "A backup channel connects only when the tunnel needs it."))
          .Add("BackupScore", &C::GetBackupScore, &C::SetBackupScore,
               Shown("Backup score", "Counts while the channel is connected, weighted by its link stability: "
                                     "a score of 50 at a link "
                                     "stability of 90 counts 45."))
          .Add("Cost", &C::GetCost, &C::SetCost,
               Shown(
                   "Cost",
                   "Channels of lower cost are preferred while they satisfy the demand; equal costs are used "
                   "equally.")
                   .Limits(0, 100))
          .Add("DataEncryption", &C::GetDataEncryption, &C::SetDataEncryption,
               Shown("Data encryption", "Encrypts all data of the channel with 256-bit AES and protects it "
                                        "against change; without it "
                                        "only the handshake is encrypted. Must match on hub and node."))
          .Add("MaxBandwidthToWAN", &C::GetMaxBandwidthToWAN, &C::SetMaxBandwidthToWAN,
               Shown("Maximum allowed Bandwidth to WAN",
                     "In KBit/s; chosen by the bandwidth autotuning when that is on.")
                   .Limits(0, 1000000))
          .Add("MinBandwidthToWAN", &C::GetMinBandwidthToWAN, &C::SetMinBandwidthToWAN,
               Shown("Minimum required Bandwidth to WAN",
                     "In KBit/s; keeps an underperforming link out of use. Not changed by the autotuning.")
                   .Limits(0, 1000000))
          .Add("BandwidthAutotuning", &C::GetBandwidthAutotuning, &C::SetBandwidthAutotuning,
               Shown("Bandwidth autotuning", "Tunes the maximum bandwidth to WAN."))
          .Add("MinimizeAutotuningTraffic", &C::GetMinimizeAutotuningTraffic,
               &C::SetMinimizeAutotuningTraffic,
               Shown("Minimize autotuning traffic", "Keeps the traffic of the autotuning low."))
          .Add("MaxLatencyAutotuning", &C::GetMaxLatencyAutotuning, &C::SetMaxLatencyAutotuning,
               Shown("Latency autotuning", "Tunes the latency limits."))
          .Add("MaxLatency", &C::GetMaxLatency, &C::SetMaxLatency,
               Shown("Maximum allowed Latency",
                     "Round-trip time in ms above which the channel counts as broken.")
                   .Limits(500, 5000))
          .Add("OptimalLatencyBelow", &C::GetOptimalLatencyBelow, &C::SetOptimalLatencyBelow,
               Shown("Optimal latency below",
                     "Latency in ms under which the bandwidth autotuning may try to raise the bandwidth.")
                   .Limits(5, 2500))
          .Add("LastConnectionError", &C::GetLastConnectionError,
               Shown("Last connection error", "Why the last connection failed.").NotStored())
          .Add("PacketLoss", &C::GetPacketLoss,
               Shown("Packet loss", "Loss between hub and node in percent.").NotStored())
          .Add("LinkStability", &C::GetLinkStability,
               Shown("Link stability", "Rates the last 60 minutes from 0 to 100 %.")
                   .Limits(0, 100)
                   .NotStored())
          .Add("Security", &C::GetSecurity, Shown("Security", "The negotiated encryption.").NotStored())
          .Add("AllowSessionResume", &C::GetAllowSessionResume, &C::SetAllowSessionResume,
               Shown("Allow TLS/Channel session resume",
                     "Reconnecting channels may re-use a TLS session and their autotuning parameters."))
          .Add("Finetuning", &C::GetFinetuning,
               Shown("Performance finetuning", "Expert settings of this channel."))
          .Add<bool>("Reconnect", NoGetter, &C::SetReconnect,
                     Shown("Reconnect", "Closes the channel's connection and opens it again.").NotStored())
          .Add("MaxBandwidthFromWAN", &C::GetMaxBandwidthFromWAN, Hidden)
          .Add("CurrentBandwidthFromWAN", &C::GetCurrentBandwidthFromWAN, Hidden)
          .Add("CurrentBandwidthToWAN", &C::GetCurrentBandwidthToWAN, Hidden)
          .Build();
  return Table;
}

// The list passed in supplies the creator tunnel; with any other kind of collection the cast
// yields null, and the channel then starts disabled. The owning tunnel stays null until
// SetOwningTunnel is called.
TTunnelChannel::TTunnelChannel(TConfigurableCollection& Collection)
    : TConfigurableCollectionItem(Collection), FFinetuning(std::make_unique<TChannelFineTuning>(this))
{
  if (auto* List = dynamic_cast<TTunnelChannelList*>(&Collection))
    FCreatorTunnel = List->GetOwningTunnel();
  FFinetuning->SetOwner(this);
  // The default follows the tunnel's side: enabled when its Getmaster is true, otherwise disabled
  // until the configuration or the user enables it.
  FEnabled.store(FCreatorTunnel != nullptr && FCreatorTunnel->Getmaster(), std::memory_order_relaxed);
  SetStoredInFile(true);

  SetDescription(
      "The channel connects the tunnel through the chosen WAN link. A channel of the same name must "
      "exist on the remote system.");
  AJAXTools().AddTool("objectbackup", "Backup", "", false, false);
  AJAXTools().AddTool("objectrestore", "Restore", "", false, false);
}

TTunnelChannel::~TTunnelChannel()
{
  // Runs in the destructor body, while the channel's members still exist; they are destroyed only
  // after it.
  RemoveSNMPRow();
}

const TTunnelEnvironment& TTunnelChannel::Environment() const
{
  // Static because a reference is returned: a channel without a tunnel still needs an environment
  // that outlives the call.
  static const TTunnelEnvironment None;
  TCustomTunnel* Tunnel = GetOwningTunnel();
  return Tunnel ? Tunnel->Environment() : None;
}

std::string TTunnelChannel::LogPrefix() const
{
  // Falls back to the creator tunnel, so messages logged before the channel has an owner still
  // name the tunnel it belongs to.
  TCustomTunnel* Tunnel = GetOwningTunnel() ? GetOwningTunnel() : FCreatorTunnel;
  return "[VPN] [" + (Tunnel ? Tunnel->GetTunnelName() : std::string()) + "] [" + GetChannelName() + "] ";
}

void TTunnelChannel::PostStatistic(const std::string& Key, const std::string& Value) const
{
  // Read once into a local, so the null check and the uses below see the same tunnel even if
  // another thread changes the owner.
  TCustomTunnel* Tunnel = GetOwningTunnel();
  if (Tunnel && Tunnel->Environment().Statistics)
    Tunnel->Environment().Statistics->PostValue(Tunnel->GetEncodedName(), GetEncodedName(), Key, Value);
}

// Name checks come first and the stores last, so a refused name leaves the old one in place
// everywhere. The visible name, object name, channel name and encoded name must change together:
// the encoded one is the key under which PostStatistic reports.
void TTunnelChannel::SetChannelName(const std::string& Name)
{
  if (!IsValidName(Name))
  {
    // Once loaded, an illegal name is refused. During loading it is only logged and then accepted,
    // so that a channel from an existing configuration is not lost.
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
  // An empty name, or one made of spaces only, ends here without a message.
  if (Name.find_first_not_of(' ') == std::string::npos)
    return;
  // The hub finds a channel by its name, so a rename must not make two.
  TConfigurableCollectionItem* Namesake = GetCollection().FindItem(Name);
  // Finding the channel itself is no conflict, so setting its present name again passes.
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
  // The row may not exist yet, for instance while the configuration loads; then there is nothing
  // to update.
  if (TSNMPChannelRow* Row = FSNMPRow.load(std::memory_order_acquire))
    Row->SetStringColumn(2, Name);
  Changed(false);
}

void TTunnelChannel::Setenabled(bool Value)
{
  FEnabled.store(Value, std::memory_order_relaxed);
  // Column 3 takes 2, not 0, for a disabled channel.
  SetSNMPColumn(3, Value ? 1 : 2);
}

void TTunnelChannel::SetOwningTunnel(TCustomTunnel* Tunnel)
{
  // Stored before the post, because PostStatistic looks the owner up itself and would otherwise
  // find the previous one or none. Passing null detaches the channel and posts nothing.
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
  StoreChanged(FBackupScore, Value);
}

void TTunnelChannel::SetCost(int32_t Value)
{
  // The cast lets one comparison reject both ends: -1 becomes 4294967295, which is above 100,
  // while 0 and 100 pass.
  if (static_cast<uint32_t>(Value) > 100)
    return;
  StoreChanged(FCost, Value);
}

// Starts the wait for the next probe afresh from the current tick, with an interval of 50 ticks of
// 100 ms, or 5 seconds, whatever interval had been reached before. A running speed test keeps its
// timing undisturbed.
void TTunnelChannel::RestartProbing()
{
  if (GetSpeedTestRunning())
    return;
  SetLastProbeTime(TickCount100ms.load(std::memory_order_relaxed));
  FMeasured.ProbeInterval.store(50, std::memory_order_relaxed);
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

// Writing false, or writing to a disabled channel, does nothing, so a reconnect cannot enable a
// channel that was off. The caller is held for the length of the pause.
void TTunnelChannel::SetReconnect(bool Value)
{
  if (!Value || !Getenabled())
    return;
  // Stored directly rather than through Setenabled, so the SNMP row does not show the channel as
  // disabled during the short gap.
  FEnabled.store(false, std::memory_order_relaxed);
  Environment().Pause(1000);
  FEnabled.store(true, std::memory_order_relaxed);
}

bool TTunnelChannel::CanDelete() const
{
  // Disabling alone is not enough: while the status is still csConnecting or csDisconnecting, for
  // example, the connection has not fully ended and deletion is refused.
  return !Getenabled() && GetStatus() == csDisconnected;
}

// Static and free of channel state, so the text can be built for any mode. With a mode above
// rmUnencrypted and the connection text "X", the result is "Encrypted using X; TLS Blocksize of "
// followed by the mode's name; at or below it, the connection text is ignored.
std::string TTunnelChannel::SecurityText(uint8_t RecordMode, const std::string& ConnectionText)
{
  if (RecordMode <= rmUnencrypted)
    return "Unencrypted";
  return "Encrypted using " + ConnectionText + "; TLS Blocksize of " +
         std::string(TunnelRecordModeName(RecordMode));
}

void TTunnelChannel::BuildSecurityText(const TSBBSSLVPNSocket& Socket)
{
  // Uses the record mode stored at this moment, so the agreed mode must be set before the call; a
  // later SetRecordMode does not refresh the text.
  SetSecurity(SecurityText(GetRecordMode(), Socket.GetSSLConnectionInfoText()));
}

} // namespace corvalin
