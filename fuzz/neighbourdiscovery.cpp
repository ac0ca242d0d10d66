// Neighbour and router discovery messages come from the LAN and are
// untrusted: the LAN's IPv6 resolver must read only inside the message,
// whatever its lengths and options say, and answer only with frames it
// built whole.
//
// Input: one option byte (bit 0: the message arrives on VLAN 12 instead of
// the untagged LAN; bit 1: the resolver's tick runs afterwards), then the
// IPv6 packet: its fixed header (40 bytes) and the ICMPv6 message, which is
// everything after the header.
#include "routingcore/neighbourdiscovery.h"
#include "routingcore/v6routeresolver.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

using namespace corvalin;

TIPv4orV6Address V6(const char* Text)
{
  TIPv4orV6Address a{};
  inet_pton(AF_INET6, Text, a.Bytes);
  return a;
}

class TCheckingResolver : public TV6RouteResolver
{
public:
  using TV6RouteResolver::TV6RouteResolver;

protected:
  void SendFrame(uint16_t, const uint8_t* Frame, uint32_t Length) override
  {
    // Every frame is one of the three kinds, whole, with its checksum.
    const uint32_t link = Frame[12] == 0x81 ? 18 : 14;
    if (Length < link + 40 + 4 || Length > MaxNDFrameLength ||
        ICMPv6Checksum(Frame + link + 8, Frame + link + 24, Frame + link + 40, Length - link - 40) != 0)
      std::abort();
  }
};

struct TSetup
{
  TSetup()
  {
    for (uint16_t vlan : {uint16_t(0), uint16_t(12)})
    {
      Resolver.AddInterface(vlan, V6(vlan == 0 ? "2001:db8::1" : "2001:db8:c::1"),
                            TMACAddress{{0x02, 0, 0, 0, 0, uint8_t(vlan + 1)}});
      Resolver.AddRoute(vlan, V6(vlan == 0 ? "2001:db8::" : "2001:db8:c::"), V6("ffff:ffff:ffff:ffff::"),
                        TIPv4orV6Address{}, true);
    }
    Resolver.AddRoute(0, TIPv4orV6Address{}, TIPv4orV6Address{}, V6("2001:db8::fe"), false);
    Resolver.MarkChanged();
    Resolver.TimerTick();
  }

  std::atomic<uint32_t> Tick{1000};
  TCheckingResolver Resolver{&Tick};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  static TSetup setup;
  if (Size < 1 + 40)
    return 0;
  const uint8_t options = Data[0];
  // An exact copy, so a read past the message is a read past the input.
  std::vector<uint8_t> packet(Data + 1, Data + Size);
  const uint16_t vlan = (options & 1) != 0 ? 12 : 0;
  const uint32_t length = uint32_t(packet.size() - 40);
  TNDMessage message;
  ReadNDMessage(packet.data(), packet.data() + 40, length, message);
  setup.Resolver.HandleICMPv6(vlan, packet.data(), packet.data() + 40, length);
  if (length >= 24)
  {
    TIPv4orV6Address target;
    std::memcpy(target.Bytes, packet.data() + 48, 16);
    TMACAddress mac;
    setup.Resolver.ResolveIP(vlan, target, mac);
  }
  if ((options & 2) != 0)
  {
    setup.Tick += 11;
    setup.Resolver.TimerTick();
  }
  return 0;
}
