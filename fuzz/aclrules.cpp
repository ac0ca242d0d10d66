// Access list rule sets and packets: whatever the rules and the packet, the
// compiled check answers what a plain reading of the lists answers (deny
// unless an allow entry matches and no deny entry does; ICMP always passes;
// a port nobody registered is unregistered).
//
// The table is indexed by family, mask and network, so the inputs aim at its
// edges: networks drawn around the first packet's source (nested, equal or
// one bit beside it, /0 and /32 or /128 alike), one network under several
// VLANs and sides, VLAN-bound entries beside any-VLAN ones, askers that do
// not know the VLAN.
//
// Input: a rule count byte, then per rule 20 bytes (flags: bit 0 deny,
// bit 1 from LAN, bit 2 from VPN, bit 3 IPv6, bit 4 the network around the
// first packet's source instead of the address bytes, bit 5 with the bit
// numbered by the first address byte flipped; prefix length; VLAN as a
// signed 16-bit value, where one outside -1 .. 4094 picks -1 .. 7 from its
// low byte; 16 address bytes), then one or more packets of 21 bytes
// (protocol, port, 16 source bytes, VLAN byte (bit 7: not known, else
// 0 .. 7), side byte, one byte unused).
#include "appliance/localserviceacls.h"
#include "foundation/ipaddress.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using corvalin::TLocalServiceRules;

struct TPlainRule
{
  bool IPv6 = false;
  int32_t Prefix = 0;
  uint8_t Network[16] = {};
  int32_t VLAN = -1;
  bool FromLAN = false;
  bool FromVPN = false;
};

bool PlainMatch(const TPlainRule& Rule, const uint8_t* Peer, int32_t VLAN, bool FromLAN)
{
  // An asker that does not know the VLAN (below 0) matches every VLAN's entries.
  if (Rule.VLAN != -1 && VLAN >= 0 && Rule.VLAN != VLAN)
    return false;
  static const uint8_t Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool PeerIPv4 = std::memcmp(Peer, Loopback, 12) == 0 && std::memcmp(Peer, Loopback, 16) != 0;
  if (Rule.IPv6 == PeerIPv4)
    return false;
  const int32_t Offset = Rule.IPv6 ? 0 : 96;
  for (int32_t Bit = 0; Bit < Rule.Prefix; ++Bit)
  {
    const int32_t At = Offset + Bit;
    const uint8_t Mask = static_cast<uint8_t>(0x80 >> (At % 8));
    if ((Peer[At / 8] & Mask) != (Rule.Network[At / 8] & Mask))
      return false;
  }
  return FromLAN ? Rule.FromLAN : Rule.FromVPN;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  constexpr size_t RuleBytes = 20;
  constexpr size_t PacketBytes = 21;
  if (Size < 1)
    return 0;
  const size_t Count = Data[0] % 33;
  if (Size < 1 + Count * RuleBytes + PacketBytes)
    return 0;
  const uint8_t* FirstPacket = Data + 1 + Count * RuleBytes;
  std::vector<TLocalServiceRules::TRule> Allow, Deny;
  std::vector<TPlainRule> PlainAllow, PlainDeny;
  const uint8_t* At = Data + 1;
  for (size_t I = 0; I < Count; ++I, At += RuleBytes)
  {
    TPlainRule Plain;
    Plain.IPv6 = At[0] & 8;
    Plain.Prefix = At[1] % (Plain.IPv6 ? 129 : 33);
    Plain.VLAN = static_cast<int16_t>(At[2] | (At[3] << 8));
    if (Plain.VLAN < -1 || Plain.VLAN > 4094)
      Plain.VLAN = At[2] % 9 - 1;
    Plain.FromLAN = At[0] & 2;
    Plain.FromVPN = At[0] & 4;
    corvalin::TIPv4orV6Address Address{};
    std::memcpy(Address.Bytes, (At[0] & 16) ? FirstPacket + 2 : At + 4, 16);
    if (At[0] & 32)
      Address.Bytes[At[4] % 128 / 8] ^= static_cast<uint8_t>(0x80 >> (At[4] % 8));
    if (!Plain.IPv6)
      std::memset(Address.Bytes, 0, 12);
    // Host bits cleared, so the text is a network.
    const int32_t Offset = Plain.IPv6 ? 0 : 96;
    for (int32_t Bit = Offset + Plain.Prefix; Bit < 128; ++Bit)
      Address.Bytes[Bit / 8] &= static_cast<uint8_t>(~(0x80 >> (Bit % 8)));
    std::memcpy(Plain.Network, Address.Bytes, 16);
    std::string Text = corvalin::AddressToStr(Address);
    if (Plain.IPv6 && Text.find(':') == std::string::npos)
      continue; // an IPv6 network the text would show as IPv4
    TLocalServiceRules::TRule Rule;
    Rule.Network.EmptyMeansAny = false;
    Rule.Network.SetCIDRString(Text + "/" + std::to_string(Plain.Prefix));
    if (Rule.Network.PrefixLength != Plain.Prefix)
      continue;
    Rule.VLANID = Plain.VLAN;
    Rule.FromLAN = Plain.FromLAN;
    Rule.FromVPN = Plain.FromVPN;
    if (At[0] & 1)
    {
      Deny.push_back(Rule);
      PlainDeny.push_back(Plain);
    }
    else
    {
      Allow.push_back(Rule);
      PlainAllow.push_back(Plain);
    }
  }

  TLocalServiceRules Rules;
  Rules.ReplaceService("fuzz", 6, 1, false, Allow, Deny);
  Rules.ReplaceService("any", 0, 2, false, Allow, Deny);
  for (; At + PacketBytes <= Data + Size; At += PacketBytes)
  {
    const uint8_t Protocol = At[0] % 4 == 0 ? 1 : At[0];
    const uint16_t Port = static_cast<uint16_t>(At[1] % 4);
    const uint8_t* Peer = At + 2;
    const int32_t VLAN = (At[18] & 0x80) ? -1 : At[18] % 8;
    const bool FromLAN = At[19] & 1;
    const corvalin::TServiceVerdict Verdict = Rules.Check(Protocol, Port, Peer, VLAN, FromLAN);

    corvalin::TServiceAccess Expected;
    if (Protocol == 1 || Protocol == 58)
      Expected = corvalin::saAllowed;
    else if ((Protocol == 6 && Port == 1) || Port == 2)
    {
      bool Allowed = false;
      for (const TPlainRule& Rule : PlainAllow)
        Allowed = Allowed || PlainMatch(Rule, Peer, VLAN, FromLAN);
      for (const TPlainRule& Rule : PlainDeny)
        Allowed = Allowed && !PlainMatch(Rule, Peer, VLAN, FromLAN);
      Expected = Allowed ? corvalin::saAllowed : corvalin::saRefused;
    }
    else
      Expected = corvalin::saUnregistered;
    if (Verdict.Access != Expected)
      __builtin_trap();
  }
  return 0;
}
