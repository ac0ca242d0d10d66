/*
 * Takes connections in, decides which of them the loop must still walk, and lets them go in
 * stages. AddChannel puts a connection into the owning list, the due list and the epoll set;
 * PruneDueChannels and MayRest then judge its remaining work by the same tests, so that the loop
 * neither polls idle channels nor sleeps past a probe check. DropChannel undoes the intake and
 * passes ownership through two queues to CloseDroppedChannels, which runs on another thread and
 * frees the connection after a delay. A group left without channels is kept for a reconnect until
 * ForgetGroupIfExpired lets it go.
 */
#include "routingcore/channelside.h"

#include "appliance/tickcount.h"
#include "foundation/invariant.h"
#include "foundation/log.h"
#include "foundation/randomtoken.h"
#include "routingcore/routingcoreloop.h"
#include "tunnels/customtunnel.h"
#include "tunnels/tunnelchannel.h"

#include <algorithm>
#include <exception>

namespace corvalin
{

// The clock, tick and hooks are kept by reference or pointer, so they must outlive this object;
// the random source is used only in this body. FSpuriousLog is built on FClock, which therefore
// has to stay declared ahead of it.
TChannelSide::TChannelSide(const TChannelSideOptions& Options)
    : FClock(Options.Clock != nullptr ? *Options.Clock : TClockSource::Real()),
      FTick(Options.Tick != nullptr ? Options.Tick : &TickCount100ms),
      FHooks(Options.Hooks != nullptr ? *Options.Hooks : FNoHooks), FGroups(Options.Groups),
      FDisconnectAll(Options.DisconnectAll), FLoop(Options.Loop), FLag(Options.Lag),
      FParkAwaitedProbes(Options.ParkAwaitedProbes), FControlTargetID(Options.ControlTargetID),
      FTraffic(Options.Traffic), FSend(Options.Send), FSpuriousLog("Channel send errors", FClock)
{
  const TRandomSource& random = Options.Random != nullptr ? *Options.Random : TRandomSource::Real();
  WriteControlCommand(FFiller, ccFiller);
  // The length field is rewritten to cover the padding as well, low byte first as
  // ReceiveChannelData reads it: a payload of 1000 would be stored as 0xE8, 0x03. The random bytes
  // start behind the command's base part and leave it intact.
  const uint32_t payload = FillerCommandBytes - ControlCommandHeaderBytes;
  FFiller[0] = uint8_t(payload);
  FFiller[1] = uint8_t(payload >> 8);
  for (uint32_t i = ControlCommandBaseBytes; i < FillerCommandBytes; ++i)
    FFiller[i] = uint8_t(random.NextInRange(0, 256));
}

TChannelSide::~TChannelSide()
{
  // Each adopted pointer is freed as its condition ends, and an empty queue's null ends the loop.
  // The close delay is not waited for here.
  while (Adopt(FDeferredClose.Pop()))
    ;
  while (Adopt(FClosing.Pop()))
    ;
}

std::unique_ptr<TChannelConnection> TChannelSide::Adopt(void* Connection)
{
  // Valid only for a pointer that DropChannel released into a queue, and only once for each; null
  // gives an empty owner.
  return std::unique_ptr<TChannelConnection>(static_cast<TChannelConnection*>(Connection));
}

TChannelConnection& TChannelSide::AddChannel(std::unique_ptr<TChannelConnection> Connection)
{
  // Taken before the move below empties the parameter; the object itself stays where it is, so the
  // reference remains good.
  TChannelConnection& connection = *Connection;
  // Until a probe is answered, what the connection carried is in doubt since
  // it joined, not since the clock's zero.
  connection.ProbeSendTimes[connection.AnsweredProbeID & 0xFF] = uint16_t(uint64_t(Milliseconds()) & 0xFFFF);
  FChannels.push_back(std::move(Connection));
  ++FListVersion;
  FChannelCount.store(int32_t(FChannels.size()), std::memory_order_release);
  // The hand-over may bring buffered input and a command to send.
  FDue.Reserve(FChannels.size());
  connection.DueList = &FDue;
  FDue.Mark(connection);
  if (FLoop != nullptr && connection.Epoll.Descriptor >= 0 && FLoop->EpollAdd(connection.Epoll) != 0)
  {
    // A channel nobody reads would only fill its peer's buffers.
    LogInternalError("BCD23238811ADDC3", "A joining channel's socket could not be polled");
    // Cleared first, so that DropChannel does not try to remove a socket that never entered the
    // epoll set.
    connection.Epoll.Descriptor = -1;
    DropChannel(connection);
  }
  // After a failed poll registration this refers to a connection already dropped and waiting for
  // its deferred close, so the caller has to look at Dropped.
  return connection;
}

void TChannelSide::DropChannel(TChannelConnection& Connection)
{
  // A repeated drop must stop here: the list no longer holds the connection, and its group has
  // already been told.
  if (Connection.Dropped)
    return;
  Connection.Slot.Release();
  if (TTunnelChannel* channel = Connection.Channel())
  {
    const TChannelStatus status = channel->GetStatus();
    if (status != csDisconnected && status != csDisconnecting)
      channel->ResetMeasurements();
  }
  if (FLoop != nullptr && Connection.Epoll.Descriptor >= 0)
    FLoop->EpollRemove(Connection.Epoll);
  FDue.Remove(Connection);
  Connection.DueList = nullptr;
  // Out of the list whether or not it joined a group: the close frees it.
  std::unique_ptr<TChannelConnection> owned;
  // Erasing shifts the later entries, so a caller walking FChannels must not go on with its old
  // iterators after a drop.
  auto it = std::find_if(FChannels.begin(), FChannels.end(),
                         [&](const std::unique_ptr<TChannelConnection>& Each)
                         { return Each.get() == &Connection; });
  if (it != FChannels.end())
  {
    owned = std::move(*it);
    FChannels.erase(it);
    ++FListVersion;
    FChannelCount.store(int32_t(FChannels.size()), std::memory_order_release);
  }
  if (TChannelGroup* group = Connection.Group)
  {
    const int32_t left = group->RemoveChannel(Connection);
    const std::string name = TunnelName(Connection);
    const char* what = group->IsClientGroup() ? "client" : "tunnel";
    if (left == 0)
    {
      LogFmt(lsNotice, "[VPN] [", name, "] Dropping ", what, " channel, ", what,
             " now has no channels left (waiting up to 3 minutes for a potential reconnect)");
      if (!group->IsClientGroup())
        FHooks.NotifyInterfaceDown(group->TargetID(), group->NotificationFlags);
      // Starts the reconnect wait that ForgetGroupIfExpired measures.
      group->LastDropTime = Milliseconds();
    }
    else
      LogFmt(lsInformational, "[VPN] [", name, "] Dropping ", what, " channel, ", what, " now has ", left,
             " channels left");
  }
  // The mark has to come before the push: once queued, the connection belongs to the closing
  // thread, which reads the drop tick and frees it.
  Connection.SetDropped(true, Now());
  // A connection the side never took is its owner's to close and free.
  if (CORVALIN_ASSERT(owned != nullptr))
    FDeferredClose.Push(owned.release());
}

void TChannelSide::MarkAllDue()
{
  for (const auto& connection : FChannels)
    FDue.Mark(*connection);
}

bool TChannelSide::HasWork(const TChannelConnection& Connection)
{
  return HasWorkNow(Connection) || AwaitsAnswer(Connection);
}

bool TChannelSide::AwaitsAnswer(const TChannelConnection& Connection)
{
  // Only the low eight bits count, matching the 256 slots of ProbeSendTimes: a ProbeID of 256
  // equals an answered 0.
  return !Connection.Dropped && Connection.Socket() != nullptr &&
         (Connection.AnsweredProbeID & 0xFF) != (Connection.ProbeID & 0xFF);
}

bool TChannelSide::HasWorkNow(const TChannelConnection& Connection)
{
  const TSBBSSLVPNSocket* socket = Connection.Socket();
  if (Connection.Dropped || socket == nullptr)
    return false;
  if (Connection.PendingLength > 0 || Connection.CoalescedLength > 0 || socket->Queued() > 0 ||
      socket->HasBufferedInput() || socket->HasError())
    return true;
  if (Connection.PingReplyQueue.Count() > 0 || Connection.PendingCommand != 0 || Connection.ProbePending ||
      Connection.CapacityReportPending)
    return true;
  const TTunnelChannel* channel = Connection.Channel();
  return channel != nullptr && (channel->GetSpeedTestRunning() || channel->GetStatus() == csError);
}

void TChannelSide::PruneDueChannels()
{
  const int64_t now = Milliseconds();
  // The time returned for a channel decides its place: now keeps it listed, NoWork removes it, a
  // later time parks it. At 1000000, a check due at 1000250 parks the channel, while one due at
  // 1040000 exceeds MaxParkedMs and keeps it listed.
  FDue.Prune(now,
             [&](const TChannelConnection& Connection)
             {
               if (HasWorkNow(Connection))
                 return now;
               if (!AwaitsAnswer(Connection))
                 return TChannelDueList::NoWork;
               if (!FParkAwaitedProbes)
                 return now;
               // A check that cannot be timed (no channel record) stays
               // listed, and so does one so far ahead that the probe's 16-bit
               // age would wrap before it.
               const int64_t check = ProbeCheckDueMs(Connection);
               return check == NoProbeCheck || check - now > MaxParkedMs ? now : check;
             });
}

// CheckDueMs is meaningful only when the answer is true; an early false leaves it covering just
// part of the channels.
bool TChannelSide::MayRest(int64_t& CheckDueMs) const
{
  // A parked check the steps have not reached yet is late by now, and a
  // late probe's check is due at once.
  CheckDueMs = FDue.NextParkedMs();
  if (CheckDueMs != NoProbeCheck)
    CheckDueMs = std::max(CheckDueMs, Milliseconds());
  for (size_t i = 0; i < FDue.Size(); ++i)
  {
    const TChannelConnection* listed = FDue.At(i);
    if (listed == nullptr)
      continue;
    if (HasWorkNow(*listed))
      return false;
    const int64_t check = ProbeCheckDueMs(*listed);
    // A listed channel with neither work nor a probe also ends here, so rest is possible only
    // after PruneDueChannels has taken such channels off.
    if (check == NoProbeCheck)
      return false;
    CheckDueMs = std::min(CheckDueMs, check);
  }
  return true;
}

void TChannelSide::CloseDroppedChannels()
{
  // Emptying the shared queue into FClosing lets the wait below look at the head without involving
  // the dropping thread.
  while (void* connection = FDeferredClose.Pop())
    FClosing.Push(connection);
  while (auto* head = static_cast<TChannelConnection*>(FClosing.Peek()))
  {
    // Drops are queued in order, so if the head is too young, those behind it are too. A drop at
    // tick 500 is closed from tick 510 on.
    if (Now() - head->DropTick < CloseDelayTicks)
      break;
    std::unique_ptr<TChannelConnection> closing = Adopt(FClosing.Pop());
    closing->CloseSocket();
    if (closing->Channel() != nullptr)
      closing->Channel()->SetStatus(csDisconnected);
  }
}

void TChannelSide::ForgetGroupIfExpired(TChannelGroup& Group)
{
  if (Group.ChannelCount() > 0)
    return;
  // A group without a tunnel counts as disabled and is forgotten at once, with no boot ID to
  // renew.
  TCustomTunnel* tunnel = Group.Tunnel();
  const bool enabled = tunnel != nullptr && tunnel->Getenabled();
  const bool disconnectAll = FDisconnectAll != nullptr && FDisconnectAll->load(std::memory_order_acquire);
  // Waiting needs every condition to hold. With a last drop at 1000000 ms, an enabled tunnel is
  // kept through 1179999 and forgotten from 1180000.
  if (enabled && !Group.ForceForget && !disconnectAll &&
      Milliseconds() - Group.LastDropTime < ReconnectWaitMs)
    return;
  const std::string prefix = "[VPN] [" + (tunnel != nullptr ? tunnel->GetTunnelName() : std::string()) + "] ";
  if (!enabled)
  {
    LogFmt(lsInformational, prefix, "Tunnel got disabled, not waiting for a reconnect");
    if (tunnel != nullptr)
    {
      // The next handshake tells the peer this is a new start of the tunnel.
      try
      {
        tunnel->SetBootID(FHooks.OwnBootID() + "#" + RandomToken());
      }
      catch (const std::exception& E)
      {
        // A failure is only logged, so the group is still forgotten.
        LogInternalException("1212BAF823A23292", E);
      }
    }
  }
  else if (Group.ForceForget)
    LogFmt(lsInformational, prefix, "Forcing to forget about this tunnel, not waiting for a reconnect");
  else if (disconnectAll)
    LogFmt(lsInformational, prefix, "This tunnel right now will be kept disconnected");
  else
    LogFmt(lsNotice, prefix, "Forgetting about ", Group.IsClientGroup() ? "client" : "tunnel",
           " as it has no channels connected for over 3 minutes");
  if (FGroups != nullptr)
    FGroups->ForgetGroup(Group);
}

} // namespace corvalin
