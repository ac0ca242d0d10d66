// The live statistics feed: every 100 ms (a router scheduled job) each
// tunnel's figures (message kind 1002, seven keys) and each of its channels'
// (kind 1012, six keys) go to the statistics stream writer, values as
// decimal text, keys form-encoded exactly as the stream's clients read them.
// A busy tunnel list skips the run; a busy channel list skips that tunnel's
// channels. The job never waits long for the stream writer: all posts of a
// run together wait at most FeedWaitBudgetMs for free blocks, beyond that a
// post takes only a block free at once, and what is refused is skipped and
// counted (the next run, 100 ms later, brings fresher values). Every post is
// tried, so a long tunnel list's last tunnels are not the ones always left
// out.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace corvalin
{

class TClockSource;
class TCustomTunnelList;
class TTunnelStatsOutputV2Writer;

inline constexpr int32_t TunnelStatisticsKind = 1002;
inline constexpr int32_t ChannelStatisticsKind = 1012;

// False: refused (skipped).
using TStatisticsPost = std::function<bool(int32_t Kind, std::string_view Object, std::string_view Item,
                                           std::string_view Key, std::string_view Value)>;

// One run of the feed; the number of messages posted.
int32_t PostTunnelStatistics(const TCustomTunnelList& Tunnels, const TStatisticsPost& Post);

// The post of one run to Writer: the wait budget counts from this call.
inline constexpr uint32_t FeedWaitBudgetMs = 20;
TStatisticsPost StatisticsWriterPost(TTunnelStatsOutputV2Writer& Writer, const TClockSource& Clock,
                                     uint32_t WaitBudgetMs = FeedWaitBudgetMs);

} // namespace corvalin
