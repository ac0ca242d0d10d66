/*
 * Decides when a channel whose probes go unanswered counts as silent, and records the start and
 * end of that state. NoteProbeRoundTrip feeds a running estimate, from which
 * ConnectionSilenceLimitMs derives the limit that CheckChannelSilence compares with the ages its
 * caller measured. LogChannelSilence words its line by the current Silent flag, so it belongs
 * after the change it reports.
 */
#include "routingcore/channelsilence.h"

#include "foundation/log.h"
#include "routingcore/channelconnection.h"
#include "routingcore/channelgroup.h"
#include "tunnels/channelfinetuning.h"
#include "tunnels/tunnelchannel.h"

#include <algorithm>

namespace corvalin
{

namespace
{

int64_t RetransmissionMultiplier(const TTunnelChannel& Channel)
{
  const TChannelFineTuning* finetuning = Channel.GetFinetuning();
  return finetuning != nullptr ? finetuning->GetRetransmissionMultiplier() : 4;
}

int32_t AtLeastTheFloor(int64_t Limit)
{
  // The product is formed in 64 bits and clamped here, so a large multiplier cannot overflow the
  // 32-bit result.
  return int32_t(std::clamp<int64_t>(Limit, MinimumSilenceMs, INT32_MAX));
}

} // namespace

int32_t ChannelSilenceLimitMs(const TTunnelChannel& Channel)
{
  return AtLeastTheFloor(RetransmissionMultiplier(Channel) * int64_t(Channel.GetOptimalLatencyBelow()));
}

int32_t ConnectionSilenceLimitMs(const TChannelConnection& Connection)
{
  const TTunnelChannel* channel = Connection.Channel();
  if (channel == nullptr)
    return MinimumSilenceMs;
  const int32_t configured = ChannelSilenceLimitMs(*channel);
  if (Connection.ProbeRoundTrips == 0)
    return configured;
  // The multiplier counts round trips, as it counts optimal latencies in the
  // settings' limit; the deviation term is TCP's allowance for a channel whose
  // answers wander (its retransmission time-out is round trip + 4 x deviation).
  const TLatencyEstimate& trip = Connection.ProbeRoundTrip;
  const int64_t measured =
      RetransmissionMultiplier(*channel) * int64_t(trip.Mean) + 4 * int64_t(trip.Deviation);
  // Measuring can only shorten the configured limit. With multiplier 4, mean 50 and deviation 10
  // the measured value is 4 * 50 + 4 * 10 = 240 ms, before the floor applies.
  return std::min(configured, AtLeastTheFloor(measured));
}

void NoteProbeRoundTrip(TChannelConnection& Connection, int32_t Ms)
{
  if (Ms < 0)
    return;
  // The first sample stands for the mean with half of it as deviation, as
  // TCP starts its own estimate.
  if (Connection.ProbeRoundTrips == 0)
    InitLatencyEstimate(Connection.ProbeRoundTrip, Ms);
  else
    UpdateLatencyEstimate(Connection.ProbeRoundTrip, Ms);
  // Stops at the maximum instead of wrapping, because zero means that nothing was measured yet.
  if (Connection.ProbeRoundTrips < UINT32_MAX)
    ++Connection.ProbeRoundTrips;
}

bool CheckChannelSilence(TChannelConnection& Connection, int32_t UnansweredMs, int32_t AnsweredMs,
                         int64_t QuietMs, int64_t OthersQuietMs)
{
  const TTunnelChannel* channel = Connection.Channel();
  if (Connection.Silent || channel == nullptr)
    return false;
  const int32_t limit = ConnectionSilenceLimitMs(Connection);
  // With a limit of 1000, silence needs a probe unanswered for 1001 ms, this channel quiet for 501
  // and the others for at most 500; if all are quiet, the channel is not singled out. The -1 for
  // no other channel passes the last test.
  if (UnansweredMs <= limit || QuietMs <= limit / 2 || OthersQuietMs > limit / 2)
    return false;
  BeginChannelSilence(Connection, std::max(AnsweredMs, UnansweredMs));
  return true;
}

void BeginChannelSilence(TChannelConnection& Connection, int32_t UnconfirmedMs)
{
  Connection.Silent = true;
  ++Connection.SilenceCount;
  if (Connection.Group != nullptr)
  {
    ++Connection.Group->SilenceCount;
    Connection.Group->SilenceBegan();
  }
  Connection.UnconfirmedMs = UnconfirmedMs;
}

bool EndChannelSilence(TChannelConnection& Connection)
{
  // True only on the change, so a caller can report the end once.
  if (!Connection.Silent)
    return false;
  Connection.Silent = false;
  return true;
}

void LogChannelSilence(const TChannelConnection& Connection, const std::string& Prefix)
{
  if (!Connection.Silent)
    Log(lsInformational, Prefix + "Channel answers again");
  else if (Connection.Channel() != nullptr)
    LogFmt(lsNotice, Prefix, "No reply for over ", ConnectionSilenceLimitMs(Connection),
           "ms, nothing it carried in the last ", Connection.UnconfirmedMs, "ms is known to have arrived");
}

} // namespace corvalin
