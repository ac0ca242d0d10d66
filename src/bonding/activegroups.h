// The tunnel groups the bonding engine's per-pass and per-millisecond steps
// visit: only those that may have something to do (a sweep that is not
// quiet, a class ready, group packets or acknowledgements waiting, a silence
// to follow, copies awaiting their acknowledgement, a reorder wait). A hub's
// thousand idle groups would otherwise be walked a thousand times a second
// to find nothing.
//
// A group is marked when something may have given it work: its creation,
// anything that wakes its sweep (a packet for a class, a resend, a channel
// that joins or leaves, the classes' synchronisation, the tick), a slice or
// an acknowledgement received, a silence onset on one of its channels, and
// bulk packets other threads queued. The pass keeps only the marked groups
// that still have work; a forgotten group leaves at once.
//
// Routing core thread only; room is reserved for every group of the engine.
#pragma once

#include "bonding/enginegroup.h"
#include "routingcore/markedlist.h"

namespace corvalin
{

class TActiveGroupList : public TMarkedList<TEngineTunnelGroup, &TEngineTunnelGroup::Listed>
{
};

} // namespace corvalin
