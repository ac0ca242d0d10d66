/*
 * Turns routed IPv4 packets into Ethernet frames for the LAN. WriteIPv4ToLAN checks and trims a
 * packet and picks the next-hop cache by its segment; ResolveAndSend writes it at once when the
 * MAC is known, otherwise it may be parked until NextHopLearned resolves its destination again.
 * NAT runs at most once per packet, after a successful resolve or just before parking, so a failed
 * resolve must leave the packet untouched. The ICMP error helpers are free functions that keep no
 * state between calls.
 */
#include "routingcore/landelivery.h"

#include "appliance/tickcount.h"
#include "foundation/internetchecksum.h"
#include "foundation/log.h"
#include "routingcore/flowkey.h"
#include "routingcore/ipchecks.h"
#include "routingcore/ipfragmenter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace corvalin
{

namespace
{

// Indexed by the result code of CheckIPPacket, so the order is fixed: code 0 reads "OK", code 19
// "Invalid IPv4 checksum". A new code needs its text at the matching position.
constexpr std::array<const char*, 37> CheckTexts = {
    "OK",
    "Too small to be IP",
    "Truncated IPv6",
    "Broken IPv6 Extension header",
    "Invalid IPv6 extension headers size",
    "Unsupported IPv6 L3 protocol",
    "IPv6 TCP MSS without SYN set",
    "IPv6 TCP MSS option has Invalid size",
    "IPv6 TCP WSCALE option has Invalid size",
    "IPv6 Illegal TCP Option",
    "IPv6 Illegal TCP Option size",
    "IPv6 Corrupted TCP Options",
    "Invalid IPv6 TCP size",
    "Invalid IPv6 TCP Checksum",
    "Invalid IPv6 UDP size",
    "Invalid IPv6 UDP checksum",
    "Invalid IPv6 ICMPv6 size",
    "Invalid IPv6 ICMPv6 checksum",
    "Truncated IPv4",
    "Invalid IPv4 checksum",
    "Unsupported IPv4 L3 protocol",
    "IPv4 TCP MSS without SYN set",
    "IPv4 TCP MSS option has Invalid size",
    "IPv4 TCP WSCALE option has Invalid size",
    "IPv4 Illegal TCP Option",
    "IPv4 Illegal TCP Option size",
    "IPv4 Corrupted TCP Options",
    "Invalid IPv4 TCP size",
    "Invalid IPv4 TCP checksum",
    "Invalid IPv4 UDP size",
    "Invalid IPv4 UDP checksum",
    "Invalid IPv4 ICMP size",
    "Invalid IPv4 ICMP checksum",
    "Invalid IP version",
    "Internal error accessing data",
    "Internal error parsing V4",
    "Internal error parsing V6",
};

// An IPv4 address sits in the last four of the 16 bytes. It is copied in memory order, so it
// compares directly with addresses taken from a packet.
uint32_t V4(const TIPv4orV6Address& Address)
{
  uint32_t value;
  std::memcpy(&value, Address.Bytes + 12, 4);
  return value;
}

void Put16(uint8_t* To, uint16_t Value)
{
  To[0] = uint8_t(Value >> 8);
  To[1] = uint8_t(Value);
}

void PutChecksum(uint8_t* To, uint16_t Checksum)
{
  // InternetChecksum gives the value as it lies in memory.
  std::memcpy(To, &Checksum, 2);
}

} // namespace

const char* IPCheckResultText(int32_t Code)
{
  return Code >= 0 && size_t(Code) < CheckTexts.size() ? CheckTexts[size_t(Code)] : "Unknown";
}

bool ChooseICMPSource(const std::vector<TLANNetworkEntry>& Records, uint32_t Source, uint16_t Segment,
                      uint32_t& Address)
{
  // Mask, network and source are all in network order, so no swapping is needed. A record whose
  // Network has bits set outside its Mask never matches.
  auto holds = [&](const TLANNetworkEntry& R) { return (Source & V4(R.Mask)) == V4(R.Network); };
  const TLANNetworkEntry* chosen = nullptr;
  // Each pass runs only while nothing is chosen, and takes the first match in record order;
  // segment 0 skips this one.
  if (Segment != 0)
    for (const auto& r : Records)
      if (r.IsIPv4Address() && r.VLANID == Segment && (holds(r) || !IsZeroAddressPtr(r.Gateway)))
      {
        chosen = &r;
        break;
      }
  if (chosen == nullptr)
    for (const auto& r : Records)
      if (r.IsIPv4Address() && r.VLANID == 0 && holds(r))
      {
        chosen = &r;
        break;
      }
  if (chosen == nullptr)
    for (const auto& r : Records)
      if (r.Kind == lkMainIPv4)
      {
        chosen = &r;
        break;
      }
  if (chosen == nullptr && !Records.empty())
    chosen = &Records.front();
  if (chosen == nullptr)
    return false;
  Address = V4(chosen->Address);
  return true;
}

uint32_t BuildICMPError(const uint8_t* Offending, uint32_t OffendingSize, uint8_t Type, uint8_t Code,
                        uint32_t Source, uint8_t* Out, uint32_t Room)
{
  if (OffendingSize < 20 || (Offending[0] >> 4) != 4)
    return 0;
  const uint32_t header = uint32_t(Offending[0] & 0x0F) * 4;
  // Quotes no more than the packet has: a 100-byte packet with a 20-byte header gives a quote of
  // 28 and a total of 56, a 24-byte packet gives 24 and 52.
  const uint32_t quote = std::min(header + 8, OffendingSize);
  const uint32_t total = 28 + quote;
  if (total > Room)
    return 0;
  // Zeroes both checksum fields, which must be 0 while the sums are taken, and the header fields
  // not set below.
  std::memset(Out, 0, 28);
  Out[0] = 0x45;
  Put16(Out + 2, uint16_t(total));
  Out[8] = 50;
  Out[9] = 1;
  std::memcpy(Out + 12, &Source, 4);
  // The error goes back to the sender of the offending packet.
  std::memcpy(Out + 16, Offending + 12, 4);
  PutChecksum(Out + 10, InternetChecksum(Out, 20, 0));
  uint8_t* icmp = Out + 20;
  icmp[0] = Type;
  icmp[1] = Code;
  std::memcpy(icmp + 8, Offending, quote);
  // The ICMP checksum covers the quote too, so it can only be taken after the copy.
  PutChecksum(icmp + 2, InternetChecksum(icmp, int32_t(8 + quote), 0));
  return total;
}

bool CheckPacketForLAN(const TPacketBuffer& Packet, uint32_t& Length, TRateLimitedLog& Log)
{
  Length = Packet.Size;
  const int32_t code = CheckIPPacket(Packet.L3, Length);
  if (code == 0)
    return true;
  if (Log.Allow())
  {
    std::string detail;
    DescribeDroppedPacket(detail, Packet.L3, Packet.Size, code);
    corvalin::Log(lsError, "Tried to send invalid packet to LAN: " + FormatFlowKey(Packet.Hash) + " " +
                               IPCheckResultText(code) + ": " + detail);
  }
  return false;
}

void ReportTransmitDrops(TRawPacketInterface& Transmit, TRateLimitedLog& Log, bool Loud)
{
  if (const uint32_t dropped = Transmit.TransmitDrops(); dropped != 0)
  {
    if (Log.Allow())
      LogFmt(Loud ? lsWarning : lsNotice, dropped, " packets have been dropped writing to LAN");
    // The count restarts even when the rate limit held the message back; those drops appear in no
    // later line.
    Transmit.ResetTransmitDrops();
  }
}

TLANDelivery::TLANDelivery(TLANNetworks& Networks, TRawPacketInterface& Transmit, TLANEgressNAT* NAT,
                           const TClockSource& Clock, const std::atomic<uint32_t>* Tick)
    : FNetworks(Networks), FTransmit(Transmit), FNAT(NAT), FLog("LAN delivery", Clock), FFragments(LANMTU),
      FTick(Tick != nullptr ? Tick : &TickCount100ms)
{
}

void TLANDelivery::Send(TPacketBuffer& Packet, const TMACAddress& Destination, uint16_t VLAN, bool LoudDrops)
{
  // Room for the longer, tagged header: 12 bytes of MAC addresses, 4 of VLAN tag and 2 of
  // EtherType.
  uint8_t link[18];
  const uint32_t linkLength = PutLinkHeader(link, Destination, FTransmit.OwnMAC(), VLAN, 0x0800);

  TFragmentOutput output = FFragments.Output();
  // On true the fragments lie in the scratch buffer with their link headers; on false the packet
  // leaves whole from its own buffer.
  if (FragmentIPv4Packet(Packet.L3, Packet.Size, LANMTU, link, linkLength, output))
  {
    for (int32_t i = 0; i < output.Count; ++i)
      if (FTransmit.SendFrame(FFragments.Fragment(output, i), output.Lengths[i]))
        ++FFramesWritten;
  }
  else
  {
    const uint32_t frameLength = Packet.Size + linkLength;
    const bool roomInFront = Packet.L3 - Packet.Data() >= std::ptrdiff_t(linkLength);
    // A full 1500-byte packet just passes: 1514 bytes untagged against 1515, 1518 tagged against
    // 1519. The header is written in place, so the buffer also needs linkLength bytes before L3.
    if (frameLength >= (VLAN != 0 ? TaggedFrameLimit : UntaggedFrameLimit) || !roomInFront)
    {
      ++FRefused;
      if (FLog.Allow())
        LogFmt(lsError, FormatFlowKey(Packet.Hash), " tried to write oversized Ethernet frame size ",
               frameLength, VLAN != 0 ? " to VLAN" : " to LAN");
      return;
    }
    uint8_t* frame = Packet.L3 - linkLength;
    std::memcpy(frame, link, linkLength);
    if (VLAN != 0)
    {
      Packet.VLANEthernetHeader = frame;
      Packet.Ethernet = nullptr;
    }
    else
      Packet.Ethernet = frame;
    if (FTransmit.SendFrame(frame, frameLength))
      ++FFramesWritten;
  }
  ReportTransmitDrops(FTransmit, FLog, LoudDrops);
}

bool TLANDelivery::ResolveAndSend(TPacketBuffer& Packet, TMinimalRouteARPCache& Cache, uint32_t Destination,
                                  uint16_t VLAN, bool Translate, bool LoudDrops)
{
  TMACAddress mac{};
  if (!Cache.ResolveNextHop(Destination, mac))
    return false;
  // Translates only once the next hop is known. After a false return the packet is still
  // untranslated, so the caller can try another cache or call Wait, which translates by itself.
  if (Translate && FNAT != nullptr)
    FNAT->TranslateToLAN(Packet);
  Send(Packet, mac, VLAN, LoudDrops);
  return true;
}

void TLANDelivery::Deliver(TPacketBuffer& Packet, TMinimalRouteARPCache& Cache, uint32_t Destination,
                           uint16_t VLAN, bool Translate, bool LoudDrops)
{
  // A destination the cache does not route is neither sent nor parked, and no counter records it.
  if (!ResolveAndSend(Packet, Cache, Destination, VLAN, Translate, LoudDrops) &&
      Cache.IsRoutable(Destination))
    Wait(Packet, Destination, VLAN, Translate);
}

void TLANDelivery::Wait(TPacketBuffer& Packet, uint32_t Destination, uint16_t VLAN, bool Translate)
{
  // The translation does not depend on the next hop: it runs now, and the
  // waiting copy leaves as it is.
  if (Translate && FNAT != nullptr)
    FNAT->TranslateToLAN(Packet);
  // Only the IP packet is parked; its link header is written in NextHopLearned, when the MAC is
  // known. The address is widened here and narrowed again there by V4.
  FWaiting.Park(Packet.L3, Packet.Size, VLAN, IPv4ToAddress(Destination), Now(), FLog);
}

void TLANDelivery::NextHopLearned(uint16_t VLAN)
{
  if (FWaiting.Count() == 0)
    return;
  TMinimalRouteARPCache* cache = FNetworks.RouteCache(VLAN);
  if (cache == nullptr)
    return;
  FWaiting.Release(
      VLAN, Now(),
      [&](const TIPv4orV6Address& Destination, TMACAddress& MAC)
      { return cache->ResolveNextHop(V4(Destination), MAC); },
      [&](uint8_t* L3, uint32_t, uint32_t Length, const TMACAddress& MAC)
      {
        // A waiting packet fits one frame: the pool takes none longer.
        uint8_t* frame = L3 - (VLAN != 0 ? 18 : 14);
        // Writes straight into the bytes before L3, so the 14 or 18 subtracted above must equal
        // the length PutLinkHeader returns for the same VLAN.
        const uint32_t linkLength = PutLinkHeader(frame, MAC, FTransmit.OwnMAC(), VLAN, 0x0800);
        if (FTransmit.SendFrame(frame, linkLength + Length))
          ++FFramesWritten;
        ReportTransmitDrops(FTransmit, FLog, VLAN == 0);
      });
}

void TLANDelivery::WriteIPv4ToLAN(TPacketBuffer& Packet)
{
  uint32_t length = Packet.Size;
  if (!CheckPacketForLAN(Packet, length, FLog))
  {
    ++FRefused;
    return;
  }
  // Cuts the packet to the length the check found, so that trailing bytes beyond the IP packet do
  // not reach the frame.
  Packet.Size = length;
  uint32_t destination;
  std::memcpy(&destination, Packet.L3 + 16, 4);
  const uint16_t segment = Packet.Hash.Segment;

  // A segment with its own cache is settled inside this block, even if nothing takes the packet. A
  // segment without one falls through and is treated like segment 0.
  if (segment != 0)
    if (TMinimalRouteARPCache* own = FNetworks.RouteCache(segment))
    {
      if (own->IsRoutable(destination))
      {
        Deliver(Packet, *own, destination, segment, false, false);
        return;
      }
      if (TMinimalRouteARPCache* untagged = FNetworks.RouteCache(0);
          untagged && untagged->IsRoutable(destination))
      {
        // Translate is true only towards the untagged LAN; deliveries into a VLAN pass false.
        Deliver(Packet, *untagged, destination, 0, true, false);
        return;
      }
      if (FNetworks.AllowRouteBack())
        if (TMinimalRouteARPCache* other = FNetworks.FindSegmentForAddress(destination))
          Deliver(Packet, *other, destination, other->VLANID(), false, false);
      return;
    }

  TMinimalRouteARPCache* untagged = FNetworks.RouteCache(0);
  if (untagged == nullptr)
    return;
  // Uses ResolveAndSend instead of Deliver, because Deliver would park an unresolved packet before
  // the VLANs below had their turn.
  if (ResolveAndSend(Packet, *untagged, destination, 0, true, true))
    return;
  if (FNetworks.AllVLANsMayTalkToSeg0Tunnels())
    if (TMinimalRouteARPCache* other = FNetworks.FindSegmentForAddress(destination))
    {
      Deliver(Packet, *other, destination, other->VLANID(), false, false);
      return;
    }
  if (untagged->IsRoutable(destination))
    Wait(Packet, destination, 0, true);
}

} // namespace corvalin
