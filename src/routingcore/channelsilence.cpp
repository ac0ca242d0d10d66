#include "routingcore/channelsilence.h"

#include "foundation/log.h"
#include "routingcore/channelconnection.h"
#include "tunnels/channelfinetuning.h"
#include "tunnels/tunnelchannel.h"

#include <algorithm>

namespace corvalin
{

int32_t ChannelSilenceLimitMs(const TTunnelChannel& Channel)
{
  const TChannelFineTuning* finetuning = Channel.GetFinetuning();
  const int64_t multiplier = finetuning != nullptr ? finetuning->GetRetransmissionMultiplier() : 4;
  const int64_t limit = multiplier * int64_t(Channel.GetOptimalLatencyBelow());
  return int32_t(std::clamp<int64_t>(limit, MinimumSilenceMs, INT32_MAX));
}

bool CheckChannelSilence(TChannelConnection& Connection, int32_t UnansweredMs, int32_t AnsweredMs,
                         int64_t QuietMs)
{
  const TTunnelChannel* channel = Connection.Channel();
  if (Connection.Silent || channel == nullptr)
    return false;
  const int32_t limit = ChannelSilenceLimitMs(*channel);
  if (UnansweredMs <= limit || QuietMs <= limit / 2)
    return false;
  Connection.Silent = true;
  ++Connection.SilenceCount;
  Connection.UnconfirmedMs = std::max(AnsweredMs, UnansweredMs);
  return true;
}

bool EndChannelSilence(TChannelConnection& Connection)
{
  if (!Connection.Silent)
    return false;
  Connection.Silent = false;
  return true;
}

void LogChannelSilence(const TChannelConnection& Connection, const std::string& Prefix)
{
  if (!Connection.Silent)
    Log(lsInformational, Prefix + "Channel answers again");
  else if (const TTunnelChannel* channel = Connection.Channel())
    LogFmt(lsNotice, Prefix, "No reply for over ", ChannelSilenceLimitMs(*channel),
           "ms, nothing it carried in the last ", Connection.UnconfirmedMs, "ms is known to have arrived");
}

} // namespace corvalin
