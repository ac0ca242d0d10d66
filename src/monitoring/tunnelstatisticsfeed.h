// The live statistics feed: every 100 ms (a router scheduled job) each
// tunnel's figures (message kind 1002, seven keys) and each of its channels'
// (kind 1012, six keys) go to the statistics stream writer, values as
// decimal text, keys form-encoded exactly as the stream's clients read them.
// A busy tunnel list skips the run; a busy channel list skips that tunnel's
// channels. The post never waits: one it refuses (the writer is behind) ends
// the run, and the next one, 100 ms later, brings fresher values.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace corvalin
{

class TCustomTunnelList;

inline constexpr int32_t TunnelStatisticsKind = 1002;
inline constexpr int32_t ChannelStatisticsKind = 1012;

// False: refused, the run ends.
using TStatisticsPost = std::function<bool(int32_t Kind, std::string_view Object, std::string_view Item,
                                           std::string_view Key, std::string_view Value)>;

// One run of the feed; the number of messages posted (up to a refused one).
int32_t PostTunnelStatistics(const TCustomTunnelList& Tunnels, const TStatisticsPost& Post);

} // namespace corvalin
