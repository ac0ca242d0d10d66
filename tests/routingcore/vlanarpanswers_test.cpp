/*
 * Tests the answers to ARP requests for alias addresses in VLANs that have no network device of
 * their own. Rebuild turns the configured networks and a device lookup into a list of VLAN and
 * address pairs, and BuildReply matches a received request against that list and writes a complete
 * tagged Ethernet frame, or returns 0 for no answer. The helpers make the network records and the
 * raw ARP requests the tests feed in.
 */
#include "routingcore/vlanarpanswers.h"

#include "routingcore/lanport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace corvalin::test
{

namespace
{

const TMACAddress ARPOwnMAC{{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}};
const uint8_t ARPAskerMAC[6] = {0x02, 0, 0, 0, 0, 0x09};

// The default kind is that of an IPv4 alias; the records below with another kind are expected to
// stay unanswered.
TLANNetworkAddress ARPAlias(const char* Address, uint16_t VLAN, int32_t Kind = 3)
{
  TLANNetworkAddress r;
  StrToAddress(Address, r.Address);
  r.Kind = Kind;
  r.VLANID = VLAN;
  return r;
}

uint32_t ARPIPv4(const char* Text)
{
  // inet_pton writes the address in network byte order, so the integer's memory can be copied into
  // a packet without swapping. Text that does not parse leaves 0.
  uint32_t value = 0;
  inet_pton(AF_INET, Text, &value);
  return value;
}

std::vector<uint8_t> ARPRequestFor(const char* Target, uint16_t Operation = 1, uint8_t HardwareLength = 6)
{
  // Hardware type 1 is Ethernet and protocol 0x0800 is IPv4. HardwareLength changes just this
  // length byte; the MAC fields stay six bytes long, so the request is 28 bytes in each case.
  std::vector<uint8_t> a = {0, 1, 8, 0, HardwareLength, 4, 0, uint8_t(Operation)};
  a.insert(a.end(), ARPAskerMAC, ARPAskerMAC + 6);
  const uint32_t asker = ARPIPv4("10.69.0.2");
  a.insert(a.end(), reinterpret_cast<const uint8_t*>(&asker), reinterpret_cast<const uint8_t*>(&asker) + 4);
  // The target's MAC is what a request asks for, so it is sent as zeros.
  a.insert(a.end(), 6, 0);
  const uint32_t target = ARPIPv4(Target);
  a.insert(a.end(), reinterpret_cast<const uint8_t*>(&target), reinterpret_cast<const uint8_t*>(&target) + 4);
  return a;
}

TVLANARPAnswers AnswersBuilt(const std::vector<TLANNetworkAddress>& Networks,
                             const std::vector<std::string>& Devices)
{
  TVLANARPAnswers answers;
  answers.Rebuild(Networks, "eth0",
                  [&](const std::string& Name)
                  { return std::find(Devices.begin(), Devices.end(), Name) != Devices.end(); });
  return answers;
}

// Which addresses are answered: IPv4 aliases of VLANs without their device,
// each once; untagged, IPv6, segment and main records never.
TEST(VLANARPAnswers, AnswersAliasesOfVLANsWithoutDevice)
{
  const auto answers =
      AnswersBuilt({ARPAlias("192.168.0.1", 0, 0), ARPAlias("10.69.0.1", 5), ARPAlias("10.69.0.1", 5),
                    ARPAlias("10.69.1.1", 5), ARPAlias("10.70.0.1", 6), ARPAlias("10.71.0.1", 7, 7),
                    ARPAlias("fd00::1", 5, 4), ARPAlias("10.72.0.1", 0)},
                   {"eth0", "eth0.6"});
  EXPECT_EQ(answers.Answered(),
            (std::vector<TVLANARPAddress>{{5, ARPIPv4("10.69.0.1")}, {5, ARPIPv4("10.69.1.1")}}));
}

TEST(VLANARPAnswers, Replies)
{
  const auto answers = AnswersBuilt({ARPAlias("10.69.0.1", 5)}, {});
  auto shortRequest = ARPRequestFor("10.69.0.1");
  // Leaves 27 of the 28 bytes, one short of a whole request.
  shortRequest.pop_back();
  struct TCase
  {
    const char* Name;
    uint16_t VLAN;
    std::vector<uint8_t> ARP;
    bool Answered;
  };
  const std::vector<TCase> cases = {
      {"request for the alias in its VLAN", 5, ARPRequestFor("10.69.0.1"), true},
      {"another VLAN", 6, ARPRequestFor("10.69.0.1"), false},
      {"untagged", 0, ARPRequestFor("10.69.0.1"), false},
      {"another address", 5, ARPRequestFor("10.69.0.3"), false},
      {"a reply", 5, ARPRequestFor("10.69.0.1", 2), false},
      {"odd hardware length", 5, ARPRequestFor("10.69.0.1", 1, 8), false},
      {"short", 5, shortRequest, false},
  };
  for (const auto& c : cases)
  {
    uint8_t frame[VLANARPReplyLength];
    const uint32_t length =
        answers.BuildReply(c.VLAN, c.ARP.data(), uint32_t(c.ARP.size()), ARPOwnMAC, frame);
    EXPECT_EQ(length != 0, c.Answered) << c.Name;
  }

  const auto request = ARPRequestFor("10.69.0.1");
  uint8_t frame[VLANARPReplyLength];
  // The fill makes sure that the zero padding at the end is written by BuildReply and is not left
  // over from the buffer.
  std::memset(frame, 0xEE, sizeof(frame));
  ASSERT_EQ(answers.BuildReply(5, request.data(), uint32_t(request.size()), ARPOwnMAC, frame), 64u);
  // Sender and target trade places compared with the request, and the alias is given the MAC
  // passed to BuildReply. The content takes 12 + 6 + 28 = 46 bytes, so 18 zeros follow up to 64.
  std::vector<uint8_t> expected = {0x02, 0,    0,    0,    0,    0x09, 0x02, 0xAA, 0xBB, 0xCC,
                                   0xDD, 0x01,                                               // MACs
                                   0x81, 0x00, 0x00, 0x05, 0x08, 0x06,                       // VLAN 5, ARP
                                   0,    1,    8,    0,    6,    4,    0,    2,              // a reply
                                   0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 10,   69,   0,    1,  // from the alias
                                   0x02, 0,    0,    0,    0,    0x09, 10,   69,   0,    2}; // to the asker
  expected.resize(64, 0);
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + 64), expected);
}

} // namespace
} // namespace corvalin::test
