// The live statistics feed: every 100 ms (a router scheduled job) each
// tunnel's figures (message kind 1002, seven keys) and each of its channels'
// (kind 1012, six keys) go to the statistics stream writer, values as
// decimal text, keys form-encoded exactly as the stream's clients read them.
// A busy tunnel list skips the run; a busy channel list skips that tunnel's
// channels.
//
// With a memory, a figure goes out only when it differs from the one the
// memory holds for it, or when its tunnel is watched (its clients keep a
// line per figure per run): an idle hub's feed then sends next to nothing
// instead of thousands of unchanged values ten times a second, and the
// store still holds every current value for a client that joins later.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvalin
{

class TCustomTunnelList;

inline constexpr int32_t TunnelStatisticsKind = 1002;
inline constexpr int32_t ChannelStatisticsKind = 1012;

using TStatisticsPost = std::function<void(int32_t Kind, std::string_view Object, std::string_view Item,
                                           std::string_view Key, std::string_view Value)>;

// The values the feed sent last, per tunnel and per channel. The feed's
// thread only; entries of tunnels and channels a run no longer met go at
// its end.
class TStatisticsFeedMemory
{
public:
  static constexpr size_t MaxRows = 8;
  struct TRows
  {
    std::array<int64_t, MaxRows> Values{};
    uint32_t Known = 0; // one bit per row
    uint32_t Run = 0;
  };

  // Everything forgotten: the next run sends every value.
  void Clear()
  {
    FEntries.clear();
    FOrder.clear();
  }
  // The rows of Object (Item empty for the tunnel's own), taken as met by
  // this run.
  TRows& Rows(std::string_view Object, std::string_view Item);
  void BeginRun()
  {
    ++FRun;
    FPlace = 0;
    FMet = 0;
  }
  void EndRun();
  size_t Size() const { return FEntries.size(); }

private:
  using TEntries = std::unordered_map<std::string, TRows>;
  TEntries FEntries;
  // The entries in the order the runs met them. A run meets the tunnels and
  // channels in the order of the last one unless the lists changed, so the
  // entry at its place is tried before the hash: an idle hub's run then
  // looks at each entry once instead of missing the cache through buckets.
  // Elements of an unordered map keep their address until erased, and only
  // EndRun erases.
  std::vector<TEntries::value_type*> FOrder;
  std::string FKey;
  size_t FPlace = 0;
  // Entries met by this run: all of them leave nothing to erase.
  size_t FMet = 0;
  uint32_t FRun = 0;
};

struct TStatisticsFeedFilter
{
  TStatisticsFeedMemory* Memory = nullptr;
  // True while a client watches the tunnel of that name; none: never.
  std::function<bool(std::string_view Object)> Watched;
};

// One run of the feed; the number of messages posted. Without a memory in
// the filter every value is posted.
int32_t PostTunnelStatistics(const TCustomTunnelList& Tunnels, const TStatisticsPost& Post,
                             const TStatisticsFeedFilter& Filter = {});

} // namespace corvalin
