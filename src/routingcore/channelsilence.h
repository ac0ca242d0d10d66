// Silence of a channel in data mode: a link that died without a word (its
// packets silently dropped, the channel's TCP connection merely stalled)
// shows first as probes that nobody answers. The latency rules notice it only
// once the latency average passes MaxLatency (seconds), the supervision once
// the latency reaches twice that; until then the bonding engine would keep
// sending into the dead channel and would resend nothing of what it carried
// before its retransmission timer ran out. Silence is the early signal:
//
//   answering --oldest probe unanswered for longer than the limit--> silent
//   silent    --a probe answered-->                                  answering
//
// Limit: the channel's RetransmissionMultiplier x OptimalLatencyBelow (the
// latency above which what the channel recently carried goes out again on
// the others), at least MinimumSilenceMs. OptimalLatencyBelow is measured once,
// in the ping test at connect; a test that ran while the link carried other
// channels' traffic or the daemon was busy leaves it several times too high
// for the rest of the connection, and the silence limit with it. So once
// probes have been answered in data mode, the limit is at most the multiplier
// times their smoothed round trip plus 4 x its mean deviation (TCP's allowance
// for wandering round trips): a channel that answers quickly and steadily is
// missed quickly, one whose answers wander keeps a longer limit, and a late
// answer after a silence raises it again. A channel whose peer's stream still
// arrives (nothing for less than half the limit) is slow, not silent: its
// probes wait behind this side's own queue. At the onset the connection records
// how long ago the last answered probe went out (UnconfirmedMs): a channel is
// one ordered stream, so everything written before that probe arrived, and
// everything after it is in doubt. Where the peer has fallen quiet on the
// group's other channels as well, it is the peer or this host that paused
// (a busy machine holds every stream at once), not one link: nothing counts
// as silent then, since the other channels would be no better off and the
// resends would only add to their load. The bonding engine stops using a silent
// channel and resends its pieces of that span on the other channels; the
// channel's status stays as the latency rules set it.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

class TChannelConnection;
class TTunnelChannel;

constexpr int32_t MinimumSilenceMs = 100;

// The limit the settings give (RetransmissionMultiplier x OptimalLatencyBelow).
int32_t ChannelSilenceLimitMs(const TTunnelChannel& Channel);
// The limit in force on a connection: the settings' limit, lowered to the
// multiplier x the probes' round trip + 4 x deviation once a probe was
// answered, never below
// MinimumSilenceMs; the settings' limit without a channel record's multiplier.
int32_t ConnectionSilenceLimitMs(const TChannelConnection& Connection);
// An answered probe's round trip (ms, at least 0) into the connection's estimate.
void NoteProbeRoundTrip(TChannelConnection& Connection, int32_t Ms);

// The millisecond check with the age of the oldest unanswered probe, the
// age of the last answered one, the time since the peer's stream last
// brought anything on this channel and on the group's other channels
// (OthersQuietMs < 0: the group has no other): true at the onset of a silence.
bool CheckChannelSilence(TChannelConnection& Connection, int32_t UnansweredMs, int32_t AnsweredMs,
                         int64_t QuietMs, int64_t OthersQuietMs = -1);
// The onset itself: the connection is silent, its count and its group's
// move (the group's count lets a reader skip groups where nothing began),
// UnconfirmedMs as described above.
void BeginChannelSilence(TChannelConnection& Connection, int32_t UnconfirmedMs);
// A probe was answered: true when that ended a silence.
bool EndChannelSilence(TChannelConnection& Connection);
// The line of an onset or an end; Prefix names tunnel and channel.
void LogChannelSilence(const TChannelConnection& Connection, const std::string& Prefix);

} // namespace corvalin
