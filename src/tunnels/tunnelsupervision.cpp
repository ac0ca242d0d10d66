/*
 * Closes the channels that fail, starts those that are down and brings in backups when too few are
 * left. CheckTunnels walks the tunnels; for each, CheckChannels has CheckChannel act on every
 * channel and add it to a TCounts. The three backup steps then work from those tallies and correct
 * them as they go, so their order matters, and the result decides the tunnel's connected state.
 * Between runs the supervisor holds only its options; reconnect pauses and the tick at which the
 * minimum was last met live in the channels and tunnels.
 */
#include "tunnels/tunnelsupervision.h"

#include "appliance/tickcount.h"
#include "foundation/log.h"
#include "tunnels/channelfinetuning.h"
#include "tunnels/clienttunnel.h"
#include "tunnels/customtunnel.h"
#include "tunnels/tunnelchannel.h"

#include <exception>
#include <string>
#include <utility>

namespace corvalin
{

namespace
{

// Runs Step; an exception is logged under Code and the run goes on.
template <typename TStep>
void Guard(const char* Code, TStep&& Step)
{
  try
  {
    Step();
  }
  catch (const std::exception& E)
  {
    LogInternalException(Code, E);
  }
}

// Calls Visit for every channel of Tunnel under the channel list's iteration
// lock; Visit answers false to stop. Nothing happens while the list is busy.
template <typename TVisit>
void WalkChannels(const TCustomTunnel& Tunnel, TVisit&& Visit)
{
  TTunnelChannelList* list = Tunnel.GetTunnelChannelList();
  if (list == nullptr)
    return;
  TTryIteration lock(*list);
  if (!lock.Locked())
    return;
  for (TConfigurableCollectionItem* item = lock.First(); item != nullptr; item = list->GetNext(item))
    if (!Visit(*static_cast<TTunnelChannel*>(item)))
      break;
}

void Notice(const TTunnelChannel& Channel, const std::string& Text)
{
  Log(lsNotice, Channel.LogPrefix() + Text);
}

bool Connected(TChannelStatus Status)
{
  return Status == csConnectedPingTest || Status == csConnectedPingTestWait || Status == csConnected ||
         Status == csConnectedTooSlow || Status == csConnectedStalled;
}

} // namespace

int64_t EffectiveBackupScore(const TTunnelChannel& Channel)
{
  // Both factors are widened first so the product cannot overflow 32 bits, and the division drops
  // the fraction: a score of 50 at stability 99 gives 4950 / 100 = 49.
  return int64_t(Channel.GetBackupScore()) * int64_t(Channel.GetLinkStability()) / 100;
}

TTunnelSupervision::TTunnelSupervision(TTunnelSupervisionOptions Options) : FOptions(std::move(Options)) {}

uint32_t TTunnelSupervision::Now() const
{
  return FOptions.Tick ? FOptions.Tick() : TickCount100ms.load(std::memory_order_relaxed);
}

bool TTunnelSupervision::Eligible(const TCustomTunnel& Tunnel, const TTunnelChannel& Channel) const
{
  // The callback is tested before it is called, because calling an empty std::function throws.
  // Without one nothing is connected, though the checks that close channels still run.
  return Tunnel.Getenabled() && FOptions.WANInterfaceActive && FOptions.WANInterfaceActive() &&
         !Tunnel.Getmaster() && Channel.Getenabled() &&
         (!Channel.GetHostname().empty() || !Tunnel.Gethostname().empty());
}

void TTunnelSupervision::Connect(TTunnelChannel& Channel)
{
  if (FOptions.Connect)
    FOptions.Connect(Channel);
  else
    Channel.Connect();
}

void TTunnelSupervision::CheckChannel(TCustomTunnel& Tunnel, TTunnelChannel& Channel, TCounts& Counts)
{
  // Read once: the routing core and the handshakes change it meanwhile.
  const TChannelStatus status = Channel.GetStatus();
  // Kept apart from the checks below, so a failure while scoring is logged and the channel is
  // still checked.
  Guard("13434ACC23273ACB",
        [&]
        {
          if (status == csConnected)
          {
            ++Counts.Connected;
            Counts.ConnectedScore += EffectiveBackupScore(Channel);
          }
        });
  if (Connected(status))
  {
    Channel.ReconnectSpread().InDataMode(Now());
    ++Counts.InDataMode;
    Guard("A234238C201FFFFF",
          [&]
          {
            const bool rapid = Channel.GetFinetuning()->GetRapidReconnects();
            const uint32_t idle = rapid ? RapidInactivityTicks : InactivityTicks;
            if (!Channel.Getenabled())
            {
              Notice(Channel, "Channel is connected but disabled, disconnecting it.");
              // The tallies are not lowered when this function closes a channel, so it still
              // counts for the rest of this run; a replacement is weighed from the next run on.
              Channel.ResetMeasurements();
            }
            // A starved routing core answers late: the lag it took itself
            // is no latency of the channel's.
            else if (const uint32_t latency = Channel.GetChannelLatency();
                     uint64_t(latency) >= 2 * uint64_t(Channel.GetMaxLatency()))
            {
              // The doubling is done in 64 bits so a large limit cannot wrap. With a MaxLatency of
              // 1500 the channel is closed from 3000 on, and a latency of 3999 is reported as 3
              // seconds because the division truncates.
              Notice(Channel, "Channel has a latency of over " + std::to_string(latency / 1000) +
                                  " seconds, shutting it down.");
              Channel.ResetMeasurements();
            }
            else if (!Channel.AwaitingDataPlane() && Channel.GetLastActivity() + idle < Now())
            {
              // The comparison is strict: with RapidReconnects and the last activity at tick 1000,
              // 1000 + 30 < Now() first holds at tick 1031. A channel still awaiting the data
              // plane is exempt, however long it has been silent.
              Notice(Channel, rapid ? "Channel did not show activity for 3 seconds, shutting it down"
                                    : "Channel did not show activity for 5 seconds, shutting it down.");
              Channel.ResetMeasurements();
            }
            else if (!Tunnel.Getenabled())
            {
              Notice(Channel, "Channel is connected but tunnel is disabled, shutting it down.");
              Channel.ResetMeasurements();
            }
          });
  }
  else if (status == csConnecting)
  {
    ++Counts.Connecting;
    Counts.ConnectingScore += EffectiveBackupScore(Channel);
    if (Channel.Getbackup())
      ++Counts.ConnectingBackups;
  }
  else if (status == csError)
  {
    Notice(Channel, "Channel has reported an error, shutting it down.");
    Channel.ResetMeasurements();
  }
  else if (status == csDisconnected)
  {
    Guard("AF324834FEE232EE",
          [&]
          {
            // The end of a connection is taken when first seen, eligible
            // or not, so the pause runs from there.
            TReconnectSpread& spread = Channel.ReconnectSpread();
            const bool paused = !spread.MayConnect(Now(), FOptions.Random != nullptr ? *FOptions.Random
                                                                                     : TRandomSource::Real());
            // Backups stop here and are left to the backup steps, which run after the whole list
            // has been counted.
            if (!Eligible(Tunnel, Channel) || Channel.Getbackup())
              return;
            if (paused)
            {
              // Counted as connecting, as it would have been without the
              // pause: the backups' decision stays as it was.
              ++Counts.Connecting;
              Counts.ConnectingScore += EffectiveBackupScore(Channel);
              // A tick is a tenth of a second, so a pause of 27 ticks is printed from 27 / 10 and
              // 27 % 10 as 2.7 seconds.
              if (spread.JustEnded())
                Notice(Channel, "Channel connection ended, connecting it again in " +
                                    std::to_string(spread.PauseTicks() / 10) + "." +
                                    std::to_string(spread.PauseTicks() % 10) + " seconds");
              return;
            }
            Notice(Channel, "Channel is disconnected but enabled, connecting it");
            Connect(Channel);
            ++Counts.Connecting;
            Counts.ConnectingScore += EffectiveBackupScore(Channel);
          });
  }
}

void TTunnelSupervision::ConnectBackups(TCustomTunnel& Tunnel, TCounts& Counts)
{
  const int32_t minimum = Tunnel.GetMinimumConnectedChannels();
  const int64_t minimumScore = Tunnel.GetMinimumBackupScore();
  // Both sums must reach the minimum, and the score too. With a minimum of 2, one channel
  // connected and one ordinary channel connecting, the first sum is 2 but the second is 1 + 0, so
  // a backup is started without waiting for the ordinary channel.
  if (Counts.Connected + Counts.Connecting >= minimum &&
      Counts.Connected + Counts.ConnectingBackups >= minimum &&
      Counts.ConnectingScore + Counts.ConnectedScore >= minimumScore)
    return;
  WalkChannels(
      Tunnel,
      [&](TTunnelChannel& Channel)
      {
        if (Channel.GetStatus() != csDisconnected || !Channel.Getbackup() || !Eligible(Tunnel, Channel))
          return true;
        Notice(Channel, "Backup channel is needed and enabled but disconnected, connecting it");
        Connect(Channel);
        ++Counts.Connecting;
        ++Counts.ConnectingBackups;
        Counts.ConnectingScore += EffectiveBackupScore(Channel);
        // Looser than the test on entry, as either count will do. With a minimum of 2, none
        // connected and one ordinary channel connecting, the first backup raises Connecting to 2
        // and ends the walk if the score suffices; the next run tests again.
        const bool enough =
            (Counts.Connecting >= minimum || Counts.Connected + Counts.ConnectingBackups >= minimum) &&
            Counts.ConnectingScore + Counts.ConnectedScore >= minimumScore;
        return !enough;
      });
}

void TTunnelSupervision::ConnectExtraBackups(TCustomTunnel& Tunnel, TCounts& Counts)
{
  // DisconnectSurplusBackups renews the tick while the minimum is met, so the sum measures how
  // long the shortage has lasted: last met at tick 1000, the walk first runs at tick 1601.
  if (Counts.Connected >= Tunnel.GetMinimumConnectedChannels() ||
      Tunnel.GetMinimumMetTick() + BackupShortageTicks >= Now())
    return;
  WalkChannels(Tunnel,
               [&](TTunnelChannel& Channel)
               {
                 if (Channel.GetStatus() != csDisconnected || !Channel.Getbackup() ||
                     !Eligible(Tunnel, Channel))
                   return true;
                 LogFmt(lsNotice, "[VPN] [", Tunnel.GetTunnelName(), "] ", Counts.Connecting,
                        " Channels connecting, but only ", Counts.Connected,
                        " connected, connecting additional backup Channel ", Channel.GetChannelName(),
                        " which is enabled but disconnected");
                 Connect(Channel);
                 ++Counts.Connecting;
                 Counts.ConnectingScore += EffectiveBackupScore(Channel);
                 return true;
               });
}

void TTunnelSupervision::DisconnectSurplusBackups(TCustomTunnel& Tunnel, TCounts& Counts)
{
  const int32_t minimum = Tunnel.GetMinimumConnectedChannels();
  const int64_t minimumScore = Tunnel.GetMinimumBackupScore();
  // Below the minimum the tick keeps its old value, which lets the wait in ConnectExtraBackups run
  // out. Exactly at the minimum it is renewed, but there is no surplus to drop.
  if (Counts.Connected == minimum)
    Tunnel.SetMinimumMetTick(Now());
  if (Counts.Connected <= minimum)
    return;
  Tunnel.SetMinimumMetTick(Now());
  if (Counts.ConnectingScore + Counts.ConnectedScore < minimumScore)
    return;
  WalkChannels(Tunnel,
               [&](TTunnelChannel& Channel)
               {
                 const TChannelStatus status = Channel.GetStatus();
                 if (!Channel.Getbackup() ||
                     (status != csConnectedPingTest && status != csConnected && status != csConnectedStalled))
                   return true;
                 const int64_t score = EffectiveBackupScore(Channel);
                 // A backup goes only if the remaining score still suffices; otherwise it stays
                 // and the walk tries the next one. With a total of 180 and a minimum of 100, a
                 // backup worth 80 goes because 100 remain, while one worth 90 stays.
                 if (Counts.ConnectingScore + Counts.ConnectedScore - score < minimumScore)
                   return true;
                 Notice(Channel, "Backup channel no longer needed, disconnecting it.");
                 Channel.ResetMeasurements();
                 --Counts.Connecting;
                 --Counts.Connected;
                 Counts.ConnectedScore -= score;
                 return Counts.Connected > minimum;
               });
}

void TTunnelSupervision::CheckChannels(TCustomTunnel& Tunnel)
{
  TCounts counts;
  TTunnelChannelList* list = Tunnel.GetTunnelChannelList();
  if (list == nullptr)
  {
    Log(lsDebug, "TunnelChannelList not assigned");
    return;
  }
  // The lock ends with this block, and each backup walk takes the list anew. An empty list skips
  // the block and goes on with all counts at 0, so a connected tunnel without channels is still
  // set disconnected.
  if (list->Count() > 0)
  {
    // A configuration change holds the list: this run changes nothing.
    TTryIteration lock(*list);
    if (!lock.Locked())
      return;
    try
    {
      for (TConfigurableCollectionItem* item = lock.First(); item != nullptr; item = list->GetNext(item))
        CheckChannel(Tunnel, *static_cast<TTunnelChannel*>(item), counts);
    }
    catch (const std::exception& E)
    {
      LogInternalException("FA23829323273ACB", E);
    }
  }
  try
  {
    Guard("3434ACEE23238011", [&] { ConnectBackups(Tunnel, counts); });
    Guard("EBA49343AFFDEEDD", [&] { ConnectExtraBackups(Tunnel, counts); });
    Guard("AFE2342323DDEEEE", [&] { DisconnectSurplusBackups(Tunnel, counts); });
    // At most one branch runs. A tunnel that loses its last connected channel is first set
    // disconnected, and NoteNoChannelsLeft can follow only on a later run, once nothing is in data
    // mode or connecting either. IsVPNClient guards the downcast, which static_cast does not
    // check.
    if (counts.Connected < 1 && Tunnel.GetReadConnected())
      Tunnel.SetConnected(false);
    else if (counts.InDataMode < 1 && counts.Connecting < 1 && Tunnel.IsVPNClient())
      static_cast<TClientTunnel&>(Tunnel).NoteNoChannelsLeft();
    else if (counts.Connected >= 1 && !Tunnel.GetReadConnected())
      Tunnel.SetConnected(true);
    Tunnel.SetConnectedChannels(counts.Connected);
  }
  catch (const std::exception& E)
  {
    Log(lsCritical, std::string("Internal error while checking channels: ") + E.what());
  }
}

void TTunnelSupervision::CheckTunnels(TCustomTunnelList& Tunnels)
{
  TTryIteration lock(Tunnels);
  if (!lock.Locked())
    return;
  try
  {
    for (TConfigurableCollectionItem* item = lock.First(); item != nullptr; item = Tunnels.GetNext(item))
    {
      auto& tunnel = *static_cast<TCustomTunnel*>(item);
      // Guarded per tunnel, so a failure in one does not keep the next from its run. An exception
      // leaving CheckChannels skips that tunnel's bandwidth totals, whereas a run given up on a
      // busy channel list still updates them.
      Guard("FEDA9482394811AB",
            [&]
            {
              CheckChannels(tunnel);
              tunnel.UpdateChannelBandwidthTotals();
            });
    }
  }
  catch (const std::exception& E)
  {
    LogInternalException("FEDA9482394811AE", E);
  }
}

} // namespace corvalin
