/*
 * Takes frames from the LAN port and two tun devices, decides for each whether it goes on, and
 * hands over or frees its buffer. The ring callbacks copy the frame into a pool packet; LAN frames
 * then pass ProcessLANFrame, which sets the header pointers, checks and parses, filters and learns
 * the source, and splits into ARP, IPv4 and IPv6 paths. Tun packets share LoadTunFrame and part
 * ways through a member pointer. A packet has one owner at a time: it ends in Drop or in a
 * TOwnedPacket that a target takes. Checks run in order, since later steps read fields that
 * earlier ones bounded.
 */
#include "routingcore/lanreceive.h"

#include "foundation/log.h"
#include "routingcore/flowkey.h"
#include "routingcore/ipchecks.h"
#include "routingcore/ipfragmentreassembler.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"
#include "routingcore/packetreceivering.h"

#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint16_t EtherTypeIPv4 = 0x0800;
constexpr uint16_t EtherTypeIPv6 = 0x86DD;
constexpr uint16_t EtherTypeARP = 0x0806;
constexpr uint16_t EtherTypeVLAN = 0x8100;
constexpr uint32_t EthernetHeaderBytes = 14;
constexpr uint32_t TaggedHeaderBytes = 18;
constexpr uint32_t ARPBytes = 28;
// Placement of received frames in the data area.
constexpr uint32_t FrameOffset = 14;
constexpr uint32_t TunL3Offset = 28;

// Reads L3, L4, Hash and Size from the packet, so these must be set before the call; on the LAN
// paths it follows UnpadPacket.
void BuildKey(TPacketBuffer* Packet, int32_t VLAN)
{
  BuildFlowKey(Packet->L3, Packet->L4, Packet->Hash, uint16_t(VLAN), Packet->Size);
}

} // namespace

// The four collaborators are kept as references and not owned, so they must outlive this object.
TLANReceive::TLANReceive(TPacketMemoryCacheManagers& Packets, TIPFragmentReassembler& Reassembler,
                         TLANLearning& Learning, TLANReceiveTargets& Targets, int32_t LANTargetID)
    : FPackets(Packets), FReassembler(Reassembler), FLearning(Learning), FTargets(Targets),
      FLANTargetID(LANTargetID)
{
}

// Counting and freeing are kept together so that the count per reason matches the buffers
// released. The packet must not be touched after this call.
void TLANReceive::Drop(TPacketBuffer* Packet, int32_t Reason)
{
  FDrops.Count(Reason);
  FPackets.FreePacket(Packet, Reason);
}

void TLANReceive::OnLANFrame(const uint8_t* Frame, uint32_t Length, uint32_t TagControl, uint32_t Hash)
{
  // An empty read may come with no frame at all; it carries nothing.
  TPacketBuffer* packet =
      Length != 0 && Length <= PacketMaxDataSize ? FPackets.AllocPacket(Length, LANFrameTag) : nullptr;
  // Without a buffer there is nothing to pass to Drop, so these frames show up in FIgnored and not
  // in the drop table.
  if (packet == nullptr)
  {
    ++FIgnored;
    return;
  }
  packet->Ethernet = packet->Data() + FrameOffset;
  packet->Flags = 0;
  packet->Size = Length;
  packet->RxHash = Hash;
  // A transport checksum the sender left unfinished is completed where the
  // packet leaves (tunnel, LAN or tun device).
  packet->IPChecksumPending = 0;
  packet->L4ChecksumPending = (TagControl & RingChecksumNotReady) != 0 ? 1 : 0;
  std::memcpy(packet->Ethernet, Frame, Length);
  // The low 12 bits of the tag control are the VLAN number: 0x2064 gives 0x064, which is VLAN 100.
  ProcessLANFrame(packet, int32_t(TagControl & 0xFFF));
}

// True says only that the packet reached Ring.Process, which may still have dropped it.
bool TLANReceive::LoadTunFrame(const TTunRing& Ring, const uint8_t* Frame, uint32_t Length, uint32_t Hash)
{
  TPacketBuffer* packet = Length <= PacketMaxDataSize ? FPackets.AllocPacket(Length, Ring.Tag) : nullptr;
  if (packet == nullptr)
  {
    ++FIgnored;
    return false;
  }
  // No Ethernet header on a tun device; the pointers in front of L3 leave
  // room for the one a later stage may write.
  packet->L3 = packet->Data() + TunL3Offset;
  packet->Ethernet = packet->L3 - EthernetHeaderBytes;
  packet->VLANEthernetHeader = packet->L3 - TaggedHeaderBytes;
  packet->Flags = 0;
  packet->IPChecksumPending = 0;
  packet->L4ChecksumPending = 0;
  packet->Size = Length;
  packet->RxHash = Hash;
  if (Length != 0) // an empty read may come with no frame at all
    std::memcpy(packet->L3, Frame, Length);
  // An empty read is counted here as a parse failure, whereas OnLANFrame counts one as ignored.
  // The length test comes first so that no header is parsed from an empty buffer.
  if (Length == 0 || !ParsePacketHeaders(packet, false, Ring.ParseID))
  {
    Drop(packet, Ring.ParseFailed);
    return false;
  }
  BuildKey(packet, 0);
  (this->*Ring.Process)(packet);
  return true;
}

void TLANReceive::OnTunFrame(const uint8_t* Frame, uint32_t Length, uint32_t, uint32_t Hash)
{
  static constexpr TTunRing Ring{TunFrameTag, 18, ldTunParseFailed, &TLANReceive::ProcessTunPacket};
  LoadTunFrame(Ring, Frame, Length, Hash);
}

void TLANReceive::OnBulkBondingTunFrame(const uint8_t* Frame, uint32_t Length, uint32_t, uint32_t Hash)
{
  static constexpr TTunRing Ring{BulkTunFrameTag, 19, ldBulkParseFailed,
                                 &TLANReceive::ProcessBulkBondingTunPacket};
  LoadTunFrame(Ring, Frame, Length, Hash);
}

void TLANReceive::ProcessTunPacket(TPacketBuffer* Packet)
{
  // The high four bits of the first byte are the IP version. LoadTunFrame has already turned away
  // empty packets, so this byte exists.
  if ((Packet->L3[0] >> 4) == 6)
    return Drop(Packet, ldTunIPv6);
  Packet->Flags = 0;
  Packet->IPChecksumPending = 0;
  Packet->L4ChecksumPending = 0;
  if (!FTargets.TranslateTunPacket(Packet))
    return Drop(Packet, ldTunNotTranslated);
  // The handle keeps ownership while RouteTunPacket decides. It is emptied on trSent only; for the
  // other results Detach takes the packet back so that Drop can free it.
  TOwnedPacket owned = TOwnedPacket::Adopt(Packet);
  switch (FTargets.RouteTunPacket(owned))
  {
  case trSent:
    return;
  case trNoRoute:
    return Drop(owned.Detach(), ldTunNoRoute);
  case trNoFlow:
    Log(lsError, "Internal error 3 - PacketFlow not assigned");
    return Drop(owned.Detach(), ldTunNotSent);
  case trNotSent:
    return Drop(owned.Detach(), ldTunNotSent);
  }
  // Reached only by a result outside the enumerators, so that the packet is still counted under a
  // reason.
  Drop(owned.Detach(), ldTunNotSent);
}

void TLANReceive::ProcessBulkBondingTunPacket(TPacketBuffer* Packet)
{
  const uint8_t* l4 = Packet->L4;
  // Only TCP (protocol 6) can match a socket. The four bytes of the two ports must lie inside the
  // packet: with L4 20 bytes after L3, Size must be at least 24.
  if (Packet->Proto != 6 || l4 == nullptr || l4 < Packet->L3 || uint32_t(l4 - Packet->L3) + 4 > Packet->Size)
    return Drop(Packet, ldBulkNoSocket);
  TOwnedPacket owned = TOwnedPacket::Adopt(Packet);
  if (!FTargets.TakeBulkBondingPacket(ReadBE16(l4), ReadBE16(l4 + 2), owned))
    Drop(owned.Detach(), ldBulkNoSocket);
}

void TLANReceive::ProcessLANFrame(TPacketBuffer* Packet, int32_t VLAN)
{
  uint8_t* frame = Packet->Ethernet;
  const uint32_t length = Packet->Size;
  // Size still covers the whole frame here; from the tag handling on it counts from L3.
  if (length < EthernetHeaderBytes)
    return Drop(Packet, ldOtherEtherType);
  uint16_t type = ReadBE16(frame + 12);
  const bool tagged = type == EtherTypeVLAN;
  if (tagged)
  {
    if (length < TaggedHeaderBytes)
      return Drop(Packet, ldOtherEtherType);
    // Ethernet moves up by 4 so that it stays 14 bytes before L3 (18 - 14), with
    // VLANEthernetHeader 18 before. The bytes are not moved, so the MAC addresses must still be
    // read through frame.
    Packet->VLANEthernetHeader = frame;
    Packet->Ethernet = frame + 4;
    Packet->L3 = frame + TaggedHeaderBytes;
    Packet->Size = length - TaggedHeaderBytes;
    // A tag inside the frame overrides the VLAN number the caller passed.
    VLAN = ReadBE16(frame + 14) & 0xFFF;
    type = ReadBE16(frame + 16);
  }
  else
  {
    Packet->VLANEthernetHeader = frame - 4;
    Packet->L3 = frame + EthernetHeaderBytes;
    Packet->Size = length - EthernetHeaderBytes;
  }
  if (type == EtherTypeARP)
    return ARPFrame(Packet, VLAN);
  if (type != EtherTypeIPv4 && type != EtherTypeIPv6)
    return Drop(Packet, ldOtherEtherType);

  // The version must agree with the EtherType, or a later stage would read
  // one family's fields from the other's header.
  const uint8_t version = type == EtherTypeIPv4 ? 4 : 6;
  uint32_t size = Packet->Size;
  // The order matters: the empty test guards the read of the first byte, and the version is known
  // before CheckIPPacket runs. A first byte of 0x45 gives version 4.
  if (size == 0 || (Packet->L3[0] >> 4) != version || CheckIPPacket(Packet->L3, size) != irAccepted)
    return Drop(Packet, tagged ? ldTaggedCheckFailed : ldUntaggedCheckFailed);
  Packet->Size = size;
  if (!ParsePacketHeaders(Packet, false, tagged ? 12 : 13))
    return Drop(Packet, tagged ? ldTaggedParseFailed : ldUntaggedParseFailed);

  // The source MAC lies before any tag, so offset 6 from frame holds for both layouts.
  const uint8_t* mac = frame + 6;
  if (version == 6)
  {
    const uint8_t* source = Packet->L3 + 8;
    // The filter comes before learning, so a refused source never enters the neighbour cache.
    if (FLearning.RouteFilterOn() && !FLearning.IsIPv6Routable(VLAN, source))
      return Drop(Packet, ldRouteFilter);
    FLearning.UpdateIPv6Neighbour(VLAN, source, mac);
    return RouteLANIPv6(Packet, VLAN);
  }
  // In a VLAN without a LAN network, IPv4 skips both the route filter and learning; the IPv6
  // branch has no such condition.
  if (FLearning.HasLANNetwork(VLAN))
  {
    const uint8_t* source = Packet->L3 + 12;
    if (FLearning.RouteFilterOn() && !FLearning.IsIPv4Routable(VLAN, source))
      return Drop(Packet, ldRouteFilter);
    FLearning.LearnIPv4MAC(VLAN, source, mac);
  }
  RouteLANIPv4(Packet, VLAN);
}

// Every ARP frame ends in Drop, whether or not it taught anything. Sender MAC and IPv4 address are
// at offsets 8 and 14 of the ARP header.
void TLANReceive::ARPFrame(TPacketBuffer* Packet, int32_t VLAN)
{
  const uint8_t* arp = Packet->L3;
  // Ethernet/IPv4 only: hardware type 1, protocol 0x0800, address lengths 6
  // and 4; replies (opcode 2) teach, requests in a VLAN may need an answer.
  if (Packet->Size >= ARPBytes && ReadBE16(arp) == 1 && ReadBE16(arp + 2) == EtherTypeIPv4 && arp[4] == 6 &&
      arp[5] == 4)
  {
    const uint16_t operation = ReadBE16(arp + 6);
    if (operation == 2 && FLearning.HasLANNetwork(VLAN))
      FLearning.LearnFromARPReply(VLAN, arp + 14, arp + 8);
    else if (operation == 1 && VLAN != 0)
      FLearning.AnswerARPRequest(VLAN, arp, ARPBytes);
  }
  Drop(Packet, ldARPOrUnpadIPv4);
}

void TLANReceive::ToIngress(TPacketBuffer* Packet)
{
  // Capture must come first, because the next call gives the packet away.
  if (FTargets.CaptureActive())
    FTargets.CapturePacket(Packet, FLANTargetID);
  FTargets.ProcessLANPacket(TOwnedPacket::Adopt(Packet));
}

void TLANReceive::RouteLANIPv4(TPacketBuffer* Packet, int32_t VLAN)
{
  if (!UnpadPacket(Packet, 14))
    return Drop(Packet, ldARPOrUnpadIPv4);
  if (Packet->L3 == nullptr)
  {
    LogInternalErrorFmt("3423497EFD23ECA3", "LAN packet without L3, size ", Packet->Size);
    return Drop(Packet, ldNoL3);
  }
  // The mask keeps the more-fragments bit (0x2000) and the 13-bit offset, leaving out
  // don't-fragment. So 0x4000 passes as a whole packet, while 0x2000 is a first fragment and
  // 0x00B9 a last one at byte 185 * 8 = 1480.
  if ((ReadBE16(Packet->L3 + 6) & 0x3FFF) != 0)
  {
    TPacketBuffer* whole = FReassembler.AddFragment(Packet);
    // The hash is saved before Drop frees the fragment. A completed packet is a separate buffer
    // and takes the hash of the fragment that completed it.
    const uint32_t hash = Packet->RxHash;
    Drop(Packet, ldFragmentTaken);
    if (whole != nullptr)
    {
      whole->RxHash = hash;
      BuildKey(whole, VLAN);
      ToIngress(whole);
    }
    return;
  }
  BuildKey(Packet, VLAN);
  // Offset 12 is the source address: a packet claiming to come from the router itself is not
  // routed.
  if (FLearning.IsRouterOwnIPv4(Packet->L3 + 12))
    return Drop(Packet, ldRouterOwnIPv4);
  ToIngress(Packet);
}

void TLANReceive::RouteLANIPv6(TPacketBuffer* Packet, int32_t VLAN)
{
  if (!UnpadPacket(Packet, 15))
    return Drop(Packet, ldUnpadIPv6);
  BuildKey(Packet, VLAN);
  if (FLearning.IsRouterOwnIPv6(Packet->L3 + 8))
    return Drop(Packet, ldRouterOwnIPv6);
  // Capture is done here and not through ToIngress so that link-local multicast, which is dropped
  // below, is captured too.
  if (FTargets.CaptureActive())
    FTargets.CapturePacket(Packet, FLANTargetID);
  // Bytes 24 and 25 start the destination address, so this matches ff02::/16. ICMPv6 (protocol 58)
  // is lent to the resolver, and the packet is freed afterwards in either case.
  if (Packet->L3[24] == 0xFF && Packet->L3[25] == 0x02)
  {
    // Solicitations and router solicitations go to such groups: the
    // resolver hears them before the packet goes.
    if (Packet->Proto == 58)
      FTargets.OfferLinkLocalICMPv6(*Packet, VLAN);
    return Drop(Packet, ldIPv6LinkLocalMulticast);
  }
  FTargets.ProcessLANPacket(TOwnedPacket::Adopt(Packet));
}

} // namespace corvalin
