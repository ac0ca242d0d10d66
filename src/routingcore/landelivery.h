// Writing routed IPv4 packets to the LAN port as whole Ethernet frames, and
// the ICMP errors the routing core answers undeliverable IPv4 packets with.
//
// A packet's VLAN (its key's Segment) picks the next-hop cache: its own
// VLAN's when the destination lies there, else the untagged LAN's (then NAT
// runs after the next hop is known), else with route-back allowed the VLAN
// whose networks hold the destination. Segment 0 goes to the untagged LAN,
// or, with "all VLANs may talk to segment-0 tunnels", to the destination's
// VLAN. A packet whose next hop is still being asked for waits in a small
// pool (see neighbourwaitpool.h) and leaves when the ARP reply completes the
// next hop; the untagged LAN's NAT has run on it before it waits.
//
// Frames: destination MAC, the port's MAC, then EtherType 0x0800, or 0x8100,
// the VLAN ID (priority 0) and 0x0800. Packets above 1500 bytes leave as
// IPv4 fragments, each in its own frame with the same link header.
//
// Routing core thread only; nothing is allocated per packet.
#pragma once

#include "foundation/monotonicclock.h"
#include "routingcore/ipfragmenter.h"
#include "routingcore/lannetworks.h"
#include "routingcore/neighbourwaitpool.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/ratelimitedlog.h"
#include "routingcore/rawpacketinterface.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace corvalin
{

// The LAN-side NAT on the way out: the port forwarder's reverse translation,
// else the source NAT's forward one.
class TLANEgressNAT
{
public:
  virtual ~TLANEgressNAT() = default;
  virtual void TranslateToLAN(TPacketBuffer& Packet) = 0;
};

inline constexpr uint32_t LANMTU = 1500;
inline constexpr uint32_t UntaggedFrameLimit = 1515; // frames this long or longer are not written
inline constexpr uint32_t TaggedFrameLimit = 1519;

// The text of a CheckIPPacket result code ("OK", "Too small to be IP", ...).
const char* IPCheckResultText(int32_t Code);

// The IPv4 source of an ICMP error about a packet from Source (network
// order) in Segment: an IPv4 record of that VLAN whose network holds Source
// or that has a gateway, else an untagged one whose network holds it, else
// the first main address, else the first record. False when there is none.
bool ChooseICMPSource(const std::vector<TLANNetworkEntry>& Records, uint32_t Source, uint16_t Segment,
                      uint32_t& Address);

// The ICMP error (IPv4 header, ICMP header, quote of the offending packet's
// header and 8 bytes) into Out; its length, 28 + quote, or 0 when Out is too
// small or the offending packet has no IPv4 header.
uint32_t BuildICMPError(const uint8_t* Offending, uint32_t OffendingSize, uint8_t Type, uint8_t Code,
                        uint32_t Source, uint8_t* Out, uint32_t Room);

// CheckIPPacket before a packet goes to the LAN: true with Length set to the
// packet's own length; false for a refused packet, logged at Error (within
// Log's rate) with the flow and the reason.
bool CheckPacketForLAN(const TPacketBuffer& Packet, uint32_t& Length, TRateLimitedLog& Log);
// After a write to the LAN: frames the ring dropped meanwhile are logged (at
// Warning when Loud, else Notice) and the count starts again.
void ReportTransmitDrops(TRawPacketInterface& Transmit, TRateLimitedLog& Log, bool Loud);

class TLANDelivery
{
public:
  // Tick: the 100 ms tick the waiting packets are timed by (null: the
  // process's).
  TLANDelivery(TLANNetworks& Networks, TRawPacketInterface& Transmit, TLANEgressNAT* NAT,
               const TClockSource& Clock = TClockSource::Real(), const std::atomic<uint32_t>* Tick = nullptr);

  // Writes the packet (or its fragments), now or once its next hop is
  // known; the caller keeps the buffer.
  void WriteIPv4ToLAN(TPacketBuffer& Packet);
  // An ARP reply completed next hops in VLAN: the packets waiting for them
  // leave.
  void NextHopLearned(uint16_t VLAN);

  int64_t FramesWritten() const { return FFramesWritten; }
  int64_t Refused() const { return FRefused; }
  const TNeighbourWaitPool& Waiting() const { return FWaiting; }

private:
  // Resolves Destination in Cache and writes the packet with the link header
  // of VLAN (0: untagged); false when the next hop is unknown.
  bool ResolveAndSend(TPacketBuffer& Packet, TMinimalRouteARPCache& Cache, uint32_t Destination,
                      uint16_t VLAN, bool Translate, bool Untagged0);
  // ResolveAndSend, else the packet waits for its next hop when Cache
  // routes Destination.
  void Deliver(TPacketBuffer& Packet, TMinimalRouteARPCache& Cache, uint32_t Destination, uint16_t VLAN,
               bool Translate, bool LoudDrops);
  void Wait(TPacketBuffer& Packet, uint32_t Destination, uint16_t VLAN, bool Translate);
  void Send(TPacketBuffer& Packet, const TMACAddress& Destination, uint16_t VLAN, bool LoudDrops);
  uint32_t Now() const { return FTick->load(std::memory_order_relaxed); }

  TLANNetworks& FNetworks;
  TRawPacketInterface& FTransmit;
  TLANEgressNAT* FNAT;
  TRateLimitedLog FLog;
  TFragmentScratch FFragments;
  const std::atomic<uint32_t>* FTick;
  TNeighbourWaitPool FWaiting{"IPv4"};
  int64_t FFramesWritten = 0;
  int64_t FRefused = 0;
};

} // namespace corvalin
