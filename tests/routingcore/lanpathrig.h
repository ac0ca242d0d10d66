// A LAN path over the test LAN and the fake engine, for tests that send a
// few LAN packets through the whole second stage.
#pragma once

#include "routingcore/hoststatistics.h"
#include "routingcore/lanpath.h"
#include "routingcore/routingcorenat.h"
#include "tests/routingcore/checksumcheck.h"
#include "tests/routingcore/fakeengine.h"
#include "tests/routingcore/lantestnetworks.h"
#include "tests/routingcore/packetloader.h"
#include "tests/routingcore/recordingtransmit.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/manualclock.h"

namespace corvalin::test
{

struct TLANPathRig
{
  class TCountingTun : public TTunWriter
  {
  public:
    void WriteTun(const uint8_t*, uint32_t) override { ++Writes; }
    int32_t Writes = 0;
  };

  // A sealed IPv4 packet from the LAN port in Segment; the path takes it.
  void FromLAN(std::vector<uint8_t> Bytes, uint16_t Segment = 0)
  {
    SealIPv4(Bytes);
    TPacketBuffer* p = Loader.Load(Bytes);
    BuildFlowKey(p->L3, p->L4, p->Hash, Segment, p->Size);
    Loader.Release(p);
    Path.ProcessLANPacket(TOwnedPacket::Adopt(p));
  }

  TManualClock Clock;
  TTestLAN LAN;
  TPacketLoader Loader;
  TRoutingCoreNAT NAT{nullptr, Clock};
  THostStatistics Hosts{1024, 1000};
  TFakeTunnelEngine Engine{&Loader.Pools()};
  TRecordingTransmit Transmit;
  TCountingTun Tun;
  TLANPath Path{Loader.Pools(), LAN.Networks,       NAT,       Hosts, &Engine, Transmit, Tun,
                TestLANTarget,  TestServicesTarget, &LAN.Tick, Clock};
};

} // namespace corvalin::test
