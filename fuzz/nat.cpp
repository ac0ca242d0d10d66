// Packets that reach source NAT and port forwarding come from the LAN and
// the tunnels, ICMP errors with their quoted packets included: every
// translation must stay inside the bytes it is given, whatever the headers
// claim. The first input byte picks the processor, the direction and the
// segment; the rest is the packet, met by processors that already hold a few
// flows so that quoted packets can match.
#include "foundation/monotonicclock.h"
#include "routingcore/flowkey.h"
#include "routingcore/ipportmanager.h"
#include "routingcore/portforwarder.h"
#include "routingcore/sourcenat.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

using namespace corvalin;

uint32_t A(const char* Text)
{
  uint32_t a = 0;
  inet_pton(AF_INET, Text, &a);
  return a;
}

void Offer(TNATProcessor& P, std::vector<uint8_t> Packet, bool Forward, uint16_t Segment)
{
  TFlowKey key;
  const uint32_t size = uint32_t(Packet.size());
  const uint32_t hl = size > 0 ? uint32_t(Packet[0] & 0x0F) * 4 : 0;
  BuildFlowKey(Packet.data(), hl < size ? Packet.data() + hl : nullptr, key, Segment, size);
  if (Forward)
    P.TranslateForward(Packet.data(), key, true, size);
  else
    P.TranslateReverse(Packet.data(), key, true, size);
}

std::vector<uint8_t> Datagram(uint8_t Proto, const char* Src, const char* Dst, std::vector<uint8_t> L4)
{
  std::vector<uint8_t> p(20);
  p[0] = 0x45;
  p[2] = uint8_t((20 + L4.size()) >> 8);
  p[3] = uint8_t(20 + L4.size());
  p[8] = 64;
  p[9] = Proto;
  const uint32_t s = A(Src);
  const uint32_t d = A(Dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  p.insert(p.end(), L4.begin(), L4.end());
  return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size < 1)
    return 0;
  const TClockSource& Clock = TClockSource::Real();
  TIPPortManager ports(TIPPortManager::MakeRange(1, 65534));
  TSourceNATProcessor nat(ports, nullptr, Clock, 64);
  TPortForwarder forwarder(ports, nullptr, true, Clock, 64);
  nat.AddRule({A("10.0.0.0"), A("255.0.0.0"), A("198.51.100.1"), 0});
  forwarder.AddRule({A("198.51.100.1"), htons(8080), 6, 0, A("10.8.0.2"), htons(80), 6, 0, 4});
  forwarder.AddRule({A("198.51.100.1"), 0, 17, 0, A("10.8.0.3"), 0, 17, 0, 0});
  // The same flows from two hosts, so that the second one's ports move.
  for (const char* host : {"10.0.0.7", "10.0.0.1"})
  {
    Offer(nat, Datagram(17, host, "203.0.113.2", {0x14, 0xE9, 0, 53, 0, 8, 0, 0}), true, 0);
    Offer(nat, Datagram(6, host, "203.0.113.2", {4, 0xD2, 0,    80,   0, 0, 0, 1, 0, 0,
                                                 0, 0,    0x50, 0x02, 0, 0, 0, 0, 0, 0}),
          true, 0);
    Offer(nat, Datagram(1, host, "203.0.113.2", {8, 0, 0, 0, 1, 2, 0, 1}), true, 0);
  }
  Offer(forwarder, Datagram(6, "203.0.113.2", "198.51.100.1", {4, 0xD2, 0x1F, 0x90, 0, 0, 0, 1, 0, 0,
                                                               0, 0,    0x50, 0x02, 0, 0, 0, 0, 0, 0}),
        true, 0);

  const uint8_t mode = Data[0];
  const uint16_t segment = uint16_t((mode >> 3) & 7);
  // An exact copy, so that any access past the end is caught.
  std::vector<uint8_t> packet(Data + 1, Data + Size);
  TNATProcessor& processor = (mode & 2) != 0 ? static_cast<TNATProcessor&>(forwarder) : nat;
  TFlowKey key;
  const uint32_t size = uint32_t(packet.size());
  const uint32_t hl = size > 0 ? uint32_t(packet[0] & 0x0F) * 4 : 0;
  BuildFlowKey(packet.data(), hl < size ? packet.data() + hl : nullptr, key, segment, size);
  const bool done = (mode & 1) != 0 ? processor.TranslateReverse(packet.data(), key, true, size)
                                    : processor.TranslateForward(packet.data(), key, true, size);
  if (done || (mode & 4) != 0)
    processor.RemoveFlow(key);
  return 0;
}
