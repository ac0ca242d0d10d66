// The logs of what a tunnel's peer sends wrong or too much of, shared by
// every flow receiver and sender of one bonding engine: a hostile or broken
// peer can cause these per packet, so each reason is counted and logged
// rate-limited (TRateLimitedLog), never line by line.
#pragma once

#include "foundation/monotonicclock.h"
#include "routingcore/ratelimitedlog.h"

namespace corvalin
{

struct TPeerFaultLogs
{
  explicit TPeerFaultLogs(const TClockSource& Clock)
      : OversizedSlice("Slice longer than 16384 bytes from a tunnel dropped", Clock, 1, 10000, lsError),
        BrokenPacket("Packet from a tunnel dropped, its headers could not be restored", Clock, 1, 10000,
                     lsError),
        Undecodable("Packet from a tunnel dropped, its payload could not be decompressed", Clock, 1, 10000,
                    lsError),
        OutOfWindow("Packet from a tunnel dropped, sequence number outside the receive window", Clock, 1,
                    10000),
        ReceiverRefused("Packet from a tunnel dropped, no room for another flow receiver", Clock, 1, 10000),
        HeapFull("Packet from a tunnel dropped, its flow holds too much out of order", Clock, 1, 10000)
  {
  }

  TRateLimitedLog OversizedSlice;
  TRateLimitedLog BrokenPacket;
  TRateLimitedLog Undecodable;
  TRateLimitedLog OutOfWindow;
  TRateLimitedLog ReceiverRefused;
  TRateLimitedLog HeapFull;
};

} // namespace corvalin
