// The channels the main loop's per-pass and per-millisecond steps visit: only
// those that may have something to do (output queued or refused by the
// kernel, gathered records, buffered input, commands to send, a probe
// awaiting its answer, a speed test). An idle hub with thousands of channels
// would otherwise walk all of them a thousand times a second to find nothing.
//
// A channel is marked when something may have given it work: a write to its
// socket, a read of its stream, its intake, and the tick's supervision, which
// visits every channel and lists those it found with work (the probes and
// reports it requested, what other threads changed). The millisecond step keeps only the marked
// channels that still have work. A dropped channel leaves at once (its entry
// is emptied, so indexes held by a walk stay valid).
//
// Routing core thread only. The list never holds a channel twice; its room
// is reserved for every channel of the side, so marking allocates nothing.
#pragma once

#include "routingcore/channelconnection.h"
#include "routingcore/markedlist.h"

namespace corvalin
{

class TChannelDueList : public TMarkedList<TChannelConnection, &TChannelConnection::Due>
{
};

} // namespace corvalin
