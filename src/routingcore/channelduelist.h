// The channels the main loop's per-pass and per-millisecond steps visit: only
// those that may have something to do (output queued or refused by the
// kernel, gathered records, buffered input, commands to send, a probe
// awaiting its answer, a speed test). An idle hub with thousands of channels
// would otherwise walk all of them a thousand times a second to find nothing.
//
// A channel is marked when something may have given it work: a write to its
// socket, a read of its stream, its intake, and every channel once per tick
// (the tick's supervision requests probes and reports, and settings other
// threads change are seen there). The millisecond step keeps only the marked
// channels that still have work. A dropped channel leaves at once (its entry
// is emptied, so indexes held by a walk stay valid).
//
// Routing core thread only. The list never holds a channel twice; its room
// is reserved for every channel of the side, so marking allocates nothing.
#pragma once

#include "routingcore/channelconnection.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvalin
{

class TChannelDueList
{
public:
  // Room for Channels entries (and the emptied ones of a pass's drops).
  void Reserve(size_t Channels)
  {
    if (FItems.capacity() < Channels + Spare)
      FItems.reserve(Channels + Spare);
  }
  // Marked: listed (once) until a prune finds it without work.
  void Mark(TChannelConnection& Connection)
  {
    if (Connection.Due)
      return;
    Connection.Due = true;
    FItems.push_back(&Connection);
  }
  void Remove(TChannelConnection& Connection)
  {
    if (!Connection.Due)
      return;
    Connection.Due = false;
    const auto it = std::find(FItems.begin(), FItems.end(), &Connection);
    if (it != FItems.end())
      *it = nullptr;
  }
  // Entries, an emptied one is null; walks go by index, and entries marked
  // during a walk are appended behind it.
  size_t Size() const { return FItems.size(); }
  TChannelConnection* At(size_t Index) const { return FItems[Index]; }
  // Keeps, in their order, the entries for which Keep answers true; the
  // others lose their mark.
  template <class TKeep>
  void Prune(TKeep Keep)
  {
    size_t kept = 0;
    for (size_t i = 0; i < FItems.size(); ++i)
    {
      TChannelConnection* connection = FItems[i];
      if (connection == nullptr)
        continue;
      if (Keep(*connection))
        FItems[kept++] = connection;
      else
        connection->Due = false;
    }
    FItems.resize(kept);
  }

private:
  static constexpr size_t Spare = 64;
  std::vector<TChannelConnection*> FItems;
};

} // namespace corvalin
