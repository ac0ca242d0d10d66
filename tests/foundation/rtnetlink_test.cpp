/*
 * Takes apart, in memory, the rtnetlink messages that set up links, addresses, rules and routes. A
 * builder fills a TNetlinkMessage, the test casts the payload to the fixed header of that message
 * type, and Attributes collects what follows it. U32, IPv4 and IPv6 give the expected attribute
 * values as raw bytes to compare with. One test goes the other way: it alters a built rule and
 * asks IsSourceRule whether it still recognises it.
 */
#include "foundation/rtnetlink.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <map>
#include <string>

namespace corvalin
{
namespace
{

// The attributes of a message after its fixed header, by type: their bytes.
std::map<uint16_t, std::string> Attributes(const TNetlinkMessage& Message, size_t Fixed)
{
  // Keyed by type, so a type that occurs twice keeps its last value.
  std::map<uint16_t, std::string> Found;
  const nlmsghdr* Header = Message.Header();
  const auto* At = static_cast<const char*>(mnl_nlmsg_get_payload_offset(Header, Fixed));
  const auto* End = static_cast<const char*>(mnl_nlmsg_get_payload_tail(Header));
  // Reads on only while a whole attribute header is left. The length inside the attribute is taken
  // as given and must not be 0, so this helper suits messages from the builders, not arbitrary
  // input.
  while (At + sizeof(nlattr) <= End)
  {
    const auto* Attribute = reinterpret_cast<const nlattr*>(At);
    const auto* Bytes = static_cast<const char*>(mnl_attr_get_payload(Attribute));
    Found[mnl_attr_get_type(Attribute)] = std::string(Bytes, mnl_attr_get_payload_len(Attribute));
    // nla_len counts header and payload but not the padding, so it is rounded up to a multiple of
    // 4 to reach the next attribute: 6 becomes 8.
    At += MNL_ALIGN(Attribute->nla_len);
  }
  return Found;
}

// The bytes stay in host order, as rtnetlink expects for plain integers such as an MTU or a table
// number.
std::string U32(uint32_t Value)
{
  return std::string(reinterpret_cast<const char*>(&Value), 4);
}

std::string IPv4(const char* Text)
{
  in_addr Address{};
  inet_pton(AF_INET, Text, &Address);
  return std::string(reinterpret_cast<const char*>(&Address), 4);
}

std::string IPv6(const char* Text)
{
  in6_addr Address{};
  inet_pton(AF_INET6, Text, &Address);
  return std::string(reinterpret_cast<const char*>(&Address), 16);
}

// With NLM_F_CREATE and NLM_F_EXCL together the kernel answers with an error when the object
// exists already. NLM_F_ACK asks for an answer on success as well.
constexpr uint16_t Add = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;

TEST(RtNetlinkMessages, LinkSettingsBringTheDeviceUp)
{
  TNetlinkMessage Message;
  BuildLinkSettings(Message, 7, 1500, 10000);
  EXPECT_EQ(Message.Header()->nlmsg_type, RTM_NEWLINK);
  EXPECT_EQ(Message.Header()->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK) << "changes a link, makes none";
  const auto* Link = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(Message.Header()));
  EXPECT_EQ(Link->ifi_index, 7);
  // ifi_change is the mask of the flags to touch. With IFF_UP alone in it, the other flags of the
  // device stay as they are.
  EXPECT_EQ(Link->ifi_change, unsigned(IFF_UP));
  EXPECT_EQ(Link->ifi_flags, unsigned(IFF_UP));
  const auto A = Attributes(Message, sizeof(ifinfomsg));
  EXPECT_EQ(A.at(IFLA_MTU), U32(1500));
  EXPECT_EQ(A.at(IFLA_TXQLEN), U32(10000));
  // The count makes sure that no further setting is changed along with these two.
  EXPECT_EQ(A.size(), 2u);
}

TEST(RtNetlinkMessages, PeerAddressesAreHostPrefixes)
{
  struct TCase
  {
    int Family;
    std::string Local, Peer;
    uint8_t Prefix;
  };
  // The prefix covers the whole address: 4 bytes give 32 bits, 16 bytes give 128.
  for (const TCase& C : {TCase{AF_INET, IPv4("172.23.0.1"), IPv4("172.23.0.2"), 32},
                         TCase{AF_INET6, IPv6("fd17:23::1"), IPv6("fd17:23::2"), 128}})
  {
    TNetlinkMessage Message;
    BuildPeerAddress(Message, 3, C.Family, C.Local.data(), C.Peer.data());
    EXPECT_EQ(Message.Header()->nlmsg_type, RTM_NEWADDR);
    EXPECT_EQ(Message.Header()->nlmsg_flags, Add);
    const auto* Address = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(Message.Header()));
    EXPECT_EQ(Address->ifa_family, C.Family);
    EXPECT_EQ(Address->ifa_prefixlen, C.Prefix);
    EXPECT_EQ(Address->ifa_index, 3u);
    EXPECT_EQ(Address->ifa_scope, RT_SCOPE_UNIVERSE);
    const auto A = Attributes(Message, sizeof(ifaddrmsg));
    // On a point-to-point link IFA_LOCAL is the device's own address and IFA_ADDRESS the one at
    // the other end; swapping them would turn the tunnel around.
    EXPECT_EQ(A.at(IFA_LOCAL), C.Local);
    EXPECT_EQ(A.at(IFA_ADDRESS), C.Peer);
  }
}

TEST(RtNetlinkMessages, SourceRuleLooksUpTheTable)
{
  const std::string From = IPv6("fd17:23::1");
  TNetlinkMessage Message;
  BuildSourceRule(Message, AF_INET6, From.data(), 200);
  EXPECT_EQ(Message.Header()->nlmsg_type, RTM_NEWRULE);
  EXPECT_EQ(Message.Header()->nlmsg_flags, Add) << "a second copy is refused, not added";
  const auto* Rule = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(Message.Header()));
  EXPECT_EQ(Rule->family, AF_INET6);
  EXPECT_EQ(Rule->src_len, 128);
  EXPECT_EQ(Rule->dst_len, 0);
  // The table stands both in this 8-bit header field and in the FRA_TABLE attribute. A number
  // above 255 fits only into the attribute.
  EXPECT_EQ(Rule->table, 200);
  EXPECT_EQ(Rule->action, FR_ACT_TO_TBL);
  const auto A = Attributes(Message, sizeof(fib_rule_hdr));
  EXPECT_EQ(A.at(FRA_SRC), From);
  EXPECT_EQ(A.at(FRA_TABLE), U32(200));
}

TEST(RtNetlinkMessages, RuleDumpAsksOneFamily)
{
  TNetlinkMessage Message;
  BuildRuleDump(Message, AF_INET6);
  EXPECT_EQ(Message.Header()->nlmsg_type, RTM_GETRULE);
  EXPECT_EQ(Message.Header()->nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  const auto* Rule = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(Message.Header()));
  EXPECT_EQ(Rule->family, AF_INET6);
  // The length is exactly both headers, so the request carries no attributes.
  EXPECT_EQ(Message.Length(), mnl_nlmsg_size(sizeof(fib_rule_hdr)));
}

// A rule as the kernel lists it: what BuildSourceRule sent, with the
// priority and origin the kernel adds, then changed by the case.
TEST(RtNetlinkMessages, ASourceRuleIsFoundOnlyAsItWasAdded)
{
  const std::string V4 = IPv4("172.23.0.1"), V6 = IPv6("fd17:23::1");
  struct TCase
  {
    const char* Name;
    int Family;
    uint32_t Table;
    // Edits the finished message in place just before the check. The lambdas capture nothing,
    // which lets them convert to this plain function pointer.
    void (*Change)(nlmsghdr*, fib_rule_hdr*);
    bool Found;
  };
  const auto Same = [](nlmsghdr*, fib_rule_hdr*) {};
  // Some cases work through nlmsg_len, with 28 bytes for both headers: 28 cuts off the attributes,
  // 27 is shorter than the headers, and 31 leaves three bytes, too few for an attribute header of
  // four. The last case appends a second table attribute of the wrong size behind the good one.
  const TCase Cases[] = {
      {"as added", AF_INET, 200, Same, true},
      {"IPv6 as added", AF_INET6, 200, Same, true},
      {"a table above 255, named by its attribute", AF_INET, 1000, Same, true},
      {"the other family", AF_INET, 200, [](nlmsghdr*, fib_rule_hdr* R) { R->family = AF_INET6; }, false},
      {"another address", AF_INET, 200,
       [](nlmsghdr* H, fib_rule_hdr*)
       {
         auto* Source = static_cast<uint8_t*>(mnl_attr_get_payload(
             static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(H, sizeof(fib_rule_hdr)))));
         Source[3] = 9;
       },
       false},
      {"another table", AF_INET, 201, Same, false},
      {"a network, not the host", AF_INET, 200, [](nlmsghdr*, fib_rule_hdr* R) { R->src_len = 24; }, false},
      {"a destination as well", AF_INET, 200, [](nlmsghdr*, fib_rule_hdr* R) { R->dst_len = 8; }, false},
      {"inverted", AF_INET, 200, [](nlmsghdr*, fib_rule_hdr* R) { R->flags |= FIB_RULE_INVERT; }, false},
      {"another action", AF_INET, 200, [](nlmsghdr*, fib_rule_hdr* R) { R->action = FR_ACT_BLACKHOLE; },
       false},
      {"an input device", AF_INET, 200,
       [](nlmsghdr* H, fib_rule_hdr*) { mnl_attr_put_strz(H, FRA_IIFNAME, "eth0"); }, false},
      {"a mark", AF_INET, 200, [](nlmsghdr* H, fib_rule_hdr*) { mnl_attr_put_u32(H, FRA_FWMARK, 7); }, false},
      {"nothing suppressed, as the kernel lists every rule", AF_INET, 200,
       [](nlmsghdr* H, fib_rule_hdr*)
       {
         // UINT32_MAX means that nothing is suppressed, so these attributes must not spoil the
         // match. A prefix length of 0, as in the next case, does change what the rule does.
         mnl_attr_put_u32(H, FRA_SUPPRESS_PREFIXLEN, UINT32_MAX);
         mnl_attr_put_u32(H, FRA_SUPPRESS_IFGROUP, UINT32_MAX);
       },
       true},
      {"its default route suppressed", AF_INET, 200,
       [](nlmsghdr* H, fib_rule_hdr*) { mnl_attr_put_u32(H, FRA_SUPPRESS_PREFIXLEN, 0); }, false},
      {"a source length without its address", AF_INET, 200,
       [](nlmsghdr* H, fib_rule_hdr*) { H->nlmsg_len = mnl_nlmsg_size(sizeof(fib_rule_hdr)); }, false},
      {"not a rule", AF_INET, 200, [](nlmsghdr* H, fib_rule_hdr*) { H->nlmsg_type = RTM_NEWROUTE; }, false},
      {"shorter than its header", AF_INET, 200,
       [](nlmsghdr* H, fib_rule_hdr*) { H->nlmsg_len = mnl_nlmsg_size(sizeof(fib_rule_hdr)) - 1; }, false},
      {"an attribute beyond the message", AF_INET, 200,
       [](nlmsghdr* H, fib_rule_hdr*) { H->nlmsg_len = mnl_nlmsg_size(sizeof(fib_rule_hdr)) + 3; }, false},
      {"a table attribute of two bytes", AF_INET, 200,
       [](nlmsghdr* H, fib_rule_hdr*) { mnl_attr_put_u16(H, FRA_TABLE, 200); }, false},
  };
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    const std::string& From = C.Family == AF_INET ? V4 : V6;
    // For 201 the rule is built with table 200, so the search meets a rule of a different table.
    // In the other cases both numbers agree.
    const uint32_t AddedTable = C.Table == 201 ? 200 : C.Table;
    TNetlinkMessage Message;
    BuildSourceRule(Message, C.Family, From.data(), AddedTable);
    nlmsghdr* Header = Message.Header();
    // Replaces the request flags by the one that marks an entry of a multi-part dump.
    Header->nlmsg_flags = NLM_F_MULTI;
    // The priority and protocol go in before Change runs, so that a case that shortens the message
    // cuts them off too. IsSourceRule has to pass over both.
    mnl_attr_put_u32(Header, FRA_PRIORITY, 32765);
    mnl_attr_put_u8(Header, FRA_PROTOCOL, RTPROT_BOOT);
    C.Change(Header, static_cast<fib_rule_hdr*>(mnl_nlmsg_get_payload(Header)));
    EXPECT_EQ(IsSourceRule(Header, C.Family, From.data(), C.Table), C.Found);
  }
}

TEST(RtNetlinkMessages, RoutesAsTheIpToolMakesThem)
{
  const std::string Gateway = IPv4("172.23.0.2");
  TNetlinkMessage Message;
  BuildDefaultRoute(Message, AF_INET, Gateway.data(), 5, 200);
  EXPECT_EQ(Message.Header()->nlmsg_type, RTM_NEWROUTE);
  EXPECT_EQ(Message.Header()->nlmsg_flags, Add);
  const auto* Route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(Message.Header()));
  // A destination length of 0 matches every address, and such a route carries no RTA_DST, as
  // checked below.
  EXPECT_EQ(Route->rtm_dst_len, 0) << "default";
  EXPECT_EQ(Route->rtm_table, 200);
  EXPECT_EQ(Route->rtm_protocol, RTPROT_BOOT);
  EXPECT_EQ(Route->rtm_scope, RT_SCOPE_UNIVERSE);
  EXPECT_EQ(Route->rtm_type, RTN_UNICAST);
  auto A = Attributes(Message, sizeof(rtmsg));
  EXPECT_EQ(A.at(RTA_GATEWAY), Gateway);
  EXPECT_EQ(A.at(RTA_OIF), U32(5));
  EXPECT_EQ(A.at(RTA_TABLE), U32(200));
  EXPECT_EQ(A.count(RTA_DST), 0u);

  const std::string Peer = IPv4("172.23.128.2"), Local = IPv4("172.23.128.1");
  BuildHostRouteChange(Message, Peer.data(), Local.data(), 6, 20);
  // Without NLM_F_CREATE the kernel reports an error when there is no such route to replace.
  EXPECT_EQ(Message.Header()->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_REPLACE)
      << "replaces the kernel's own route, creates none";
  // Taken again, since the second builder has written the same message object anew.
  Route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(Message.Header()));
  EXPECT_EQ(Route->rtm_dst_len, 32);
  EXPECT_EQ(Route->rtm_table, RT_TABLE_MAIN);
  A = Attributes(Message, sizeof(rtmsg));
  EXPECT_EQ(A.at(RTA_DST), Peer);
  EXPECT_EQ(A.at(RTA_GATEWAY), Local);
  EXPECT_EQ(A.at(RTA_OIF), U32(6));
  // The nested metrics: the initial congestion and receive windows.
  const std::string& Metrics = A.at(RTA_METRICS);
  // The payload of RTA_METRICS is itself a row of attributes whose types are RTAX numbers, so it
  // is walked like the outer message.
  std::map<uint16_t, uint32_t> Windows;
  for (size_t Offset = 0; Offset + sizeof(nlattr) <= Metrics.size();)
  {
    const auto* Metric = reinterpret_cast<const nlattr*>(Metrics.data() + Offset);
    // Each metric here is a 4-byte header and a 4-byte value, which puts the two at offsets 0 and
    // 8.
    Windows[Metric->nla_type] = *reinterpret_cast<const uint32_t*>(Metrics.data() + Offset + sizeof(nlattr));
    Offset += MNL_ALIGN(Metric->nla_len);
  }
  // The single argument 20 sets both windows, and no other metric is sent.
  EXPECT_EQ(Windows, (std::map<uint16_t, uint32_t>{{RTAX_INITCWND, 20}, {RTAX_INITRWND, 20}}));
}

} // namespace
} // namespace corvalin
