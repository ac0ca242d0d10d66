/*
 * Builds rtnetlink requests for links, addresses, policy rules and routes, sends them over one
 * socket, and decodes the rules the kernel lists. A Build function fills a message, then Request
 * or DumpWith numbers it, sends it and reads until the kernel ends the exchange. Results are 0 or
 * a positive errno value. The socket object reuses one receive buffer and one sequence counter, so
 * an exchange has to finish before the next begins.
 */
#include "foundation/rtnetlink.h"

#include "foundation/policyrule.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace corvalin
{

namespace
{

nlmsghdr* Start(TNetlinkMessage& Message, uint16_t Type, uint16_t Flags)
{
  nlmsghdr* Header = mnl_nlmsg_put_header(Message.Header());
  Header->nlmsg_type = Type;
  // NLM_F_ACK makes the kernel answer success too; without it DumpWith would wait for a reply that
  // does not come.
  Header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | Flags;
  return Header;
}

// What ip puts into every route it adds from a command line.
rtmsg* StartRoute(nlmsghdr* Header, int Family, uint32_t Table)
{
  auto* Route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(Header, sizeof(rtmsg)));
  Route->rtm_family = static_cast<uint8_t>(Family);
  // The header field holds only 8 bits. Table 254 fits and is sent in both places, while table 300
  // leaves the field unspecified and travels in RTA_TABLE alone.
  Route->rtm_table = Table < 256 ? static_cast<uint8_t>(Table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  Route->rtm_protocol = RTPROT_BOOT;
  Route->rtm_scope = RT_SCOPE_UNIVERSE;
  Route->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(Header, RTA_TABLE, Table);
  return Route;
}

} // namespace

TNetlinkMessage::TNetlinkMessage()
{
  std::memset(FBuffer, 0, sizeof FBuffer);
}

size_t TNetlinkMessage::Length() const
{
  return Header()->nlmsg_len;
}

void BuildLinkSettings(TNetlinkMessage& Message, uint32_t Index, uint32_t MTU, uint32_t TransmitQueueLength)
{
  // No create flag is passed: the settings apply to an existing interface, chosen by its index.
  nlmsghdr* Header = Start(Message, RTM_NEWLINK, 0);
  auto* Link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(Header, sizeof(ifinfomsg)));
  Link->ifi_family = AF_UNSPEC;
  Link->ifi_index = static_cast<int>(Index);
  // ifi_change is the mask of flags to alter, so the interface is brought up and its other flags
  // stay as they are.
  Link->ifi_change = IFF_UP;
  Link->ifi_flags = IFF_UP;
  mnl_attr_put_u32(Header, IFLA_MTU, MTU);
  mnl_attr_put_u32(Header, IFLA_TXQLEN, TransmitQueueLength);
}

void BuildPeerAddress(TNetlinkMessage& Message, uint32_t Index, int Family, const void* Local,
                      const void* Peer)
{
  // With NLM_F_EXCL an address that is already there is answered with EEXIST instead of being
  // accepted silently.
  nlmsghdr* Header = Start(Message, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  auto* Address = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(Header, sizeof(ifaddrmsg)));
  Address->ifa_family = static_cast<uint8_t>(Family);
  Address->ifa_prefixlen = HostPrefix(Family);
  Address->ifa_scope = RT_SCOPE_UNIVERSE;
  Address->ifa_index = Index;
  // On a point-to-point link IFA_LOCAL is this end and IFA_ADDRESS the other; swapping them would
  // assign the peer's address to this host.
  mnl_attr_put(Header, IFA_LOCAL, AddressSize(Family), Local);
  mnl_attr_put(Header, IFA_ADDRESS, AddressSize(Family), Peer);
}

void BuildSourceRule(TNetlinkMessage& Message, int Family, const void* From, uint32_t Table)
{
  nlmsghdr* Header = Start(Message, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
  auto* Rule = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(Header, sizeof(fib_rule_hdr)));
  Rule->family = static_cast<uint8_t>(Family);
  Rule->src_len = HostPrefix(Family);
  Rule->table = Table < 256 ? static_cast<uint8_t>(Table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  Rule->action = FR_ACT_TO_TBL;
  mnl_attr_put(Header, FRA_SRC, AddressSize(Family), From);
  mnl_attr_put_u32(Header, FRA_TABLE, Table);
}

void BuildRuleDump(TNetlinkMessage& Message, int Family)
{
  nlmsghdr* Header = mnl_nlmsg_put_header(Message.Header());
  Header->nlmsg_type = RTM_GETRULE;
  // No acknowledgement is requested, unlike in Start, because a listing has its own end message.
  Header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* Rule = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(Header, sizeof(fib_rule_hdr)));
  Rule->family = static_cast<uint8_t>(Family);
}

namespace
{

struct TRuleReading
{
  TPolicyRule& Rule;
  // Set once FRA_SRC was read. The prefix length comes from the fixed header, so the address needs
  // its own evidence of having arrived.
  bool Source = false;
};

// Every attribute a plain "from ADDRESS table TABLE" rule does not have
// marks the rule as selecting or doing something else.
int ReadRuleAttribute(const nlattr* Attribute, void* Data)
{
  auto& Reading = *static_cast<TRuleReading*>(Data);
  TPolicyRule& Rule = Reading.Rule;
  switch (mnl_attr_get_type(Attribute))
  {
  case FRA_SRC:
    // The length must match the family exactly before the copy, which relies on Rule.Family having
    // been set before the attributes are parsed.
    if (mnl_attr_get_payload_len(Attribute) != AddressSize(Rule.Family))
      return MNL_CB_ERROR;
    std::memcpy(Rule.Source, mnl_attr_get_payload(Attribute), AddressSize(Rule.Family));
    Reading.Source = true;
    break;
  case FRA_TABLE:
    // Tables above 255 are named by the attribute only.
    if (mnl_attr_validate(Attribute, MNL_TYPE_U32) < 0)
      return MNL_CB_ERROR;
    // Replaces the 8-bit table number that ReadRuleMessage took from the header.
    Rule.Table = mnl_attr_get_u32(Attribute);
    break;
  case FRA_DST:
  case FRA_IIFNAME:
  case FRA_OIFNAME:
  case FRA_FWMARK:
  case FRA_FWMASK:
  case FRA_L3MDEV:
  case FRA_UID_RANGE:
  case FRA_IP_PROTO:
  case FRA_SPORT_RANGE:
  case FRA_DPORT_RANGE:
  case FRA_TUN_ID:
    Rule.OtherSelector = true;
    break;
  case FRA_SUPPRESS_PREFIXLEN:
  case FRA_SUPPRESS_IFGROUP:
    // The kernel lists both with every rule; -1 is "none".
    if (mnl_attr_validate(Attribute, MNL_TYPE_U32) < 0)
      return MNL_CB_ERROR;
    Rule.OtherSelector = Rule.OtherSelector || mnl_attr_get_u32(Attribute) != UINT32_MAX;
    break;
  case FRA_FLOW:
    if (mnl_attr_validate(Attribute, MNL_TYPE_U32) < 0)
      return MNL_CB_ERROR;
    // A realm value of 0 means none is set.
    Rule.OtherSelector = Rule.OtherSelector || mnl_attr_get_u32(Attribute) != 0;
    break;
  // Attributes not named above, such as the priority, neither mark the rule nor fail the reading.
  default:
    break;
  }
  return MNL_CB_OK;
}

} // namespace

bool ReadRuleMessage(const nlmsghdr* Header, TPolicyRule& Rule)
{
  // Reset first, so nothing of an earlier rule survives. After a false return Rule may still be
  // partly filled and should not be used.
  Rule = TPolicyRule{};
  if (Header == nullptr || Header->nlmsg_type != RTM_NEWRULE ||
      Header->nlmsg_len < mnl_nlmsg_size(sizeof(fib_rule_hdr)))
    return false;
  const auto* Message = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(Header));
  if (Message->family != AF_INET && Message->family != AF_INET6)
    return false;
  Rule.Family = Message->family;
  Rule.SourceLength = Message->src_len;
  Rule.LooksUpTable = Message->action == FR_ACT_TO_TBL;
  Rule.Table = Message->table;
  Rule.Inverted = (Message->flags & FIB_RULE_INVERT) != 0;
  // The destination length and type of service sit in the fixed header, so they are judged here;
  // the attributes can only add to the mark.
  Rule.OtherSelector = Message->dst_len != 0 || Message->tos != 0;
  TRuleReading Reading{Rule};
  if (mnl_attr_parse(Header, sizeof(fib_rule_hdr), ReadRuleAttribute, &Reading) != MNL_CB_OK)
    return false;
  // A source length without its address is no rule this reader knows.
  return Rule.SourceLength == 0 || Reading.Source;
}

bool IsSourceRule(const nlmsghdr* Header, int Family, const void* From, uint32_t Table)
{
  TPolicyRule Rule;
  // A message that cannot be read as a rule counts as no match.
  return ReadRuleMessage(Header, Rule) && IsSourceRule(Rule, Family, From, Table);
}

void BuildDefaultRoute(TNetlinkMessage& Message, int Family, const void* Gateway, uint32_t Index,
                       uint32_t Table)
{
  // The route carries no RTA_DST and its destination length stays 0, which is what makes it the
  // default route. An existing equal route makes the request fail with EEXIST.
  nlmsghdr* Header = Start(Message, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  StartRoute(Header, Family, Table);
  mnl_attr_put(Header, RTA_GATEWAY, AddressSize(Family), Gateway);
  mnl_attr_put_u32(Header, RTA_OIF, Index);
}

void BuildHostRouteChange(TNetlinkMessage& Message, const void* Destination, const void* Gateway,
                          uint32_t Index, uint32_t InitialWindow)
{
  // Replace without create: a route to this host must already exist in the main table, otherwise
  // the kernel refuses the change.
  nlmsghdr* Header = Start(Message, RTM_NEWROUTE, NLM_F_REPLACE);
  rtmsg* Route = StartRoute(Header, AF_INET, RT_TABLE_MAIN);
  Route->rtm_dst_len = 32;
  mnl_attr_put(Header, RTA_DST, 4, Destination);
  mnl_attr_put(Header, RTA_GATEWAY, 4, Gateway);
  mnl_attr_put_u32(Header, RTA_OIF, Index);
  // The metrics are attributes nested inside RTA_METRICS. Closing the nest writes its final
  // length, so both windows must be added before that.
  nlattr* Metrics = mnl_attr_nest_start(Header, RTA_METRICS);
  mnl_attr_put_u32(Header, RTAX_INITCWND, InitialWindow);
  mnl_attr_put_u32(Header, RTAX_INITRWND, InitialWindow);
  mnl_attr_nest_end(Header, Metrics);
}

TRtNetlink::TRtNetlink() : FBuffer(MNL_SOCKET_BUFFER_SIZE)
{
  FSocket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (FSocket != nullptr && mnl_socket_bind(FSocket, 0, MNL_SOCKET_AUTOPID) < 0)
  {
    // Saved before the close, which may overwrite errno. The constructor does not throw; the error
    // comes back from each later request instead.
    FOpenError = errno;
    mnl_socket_close(FSocket);
    FSocket = nullptr;
    return;
  }
  if (FSocket == nullptr)
  {
    FOpenError = errno;
    return;
  }
  FPortID = mnl_socket_get_portid(FSocket);
}

TRtNetlink::~TRtNetlink()
{
  if (FSocket != nullptr)
    mnl_socket_close(FSocket);
}

int TRtNetlink::Request(TNetlinkMessage& Message)
{
  // Without a callback, messages other than the end or error reply are skipped.
  return DumpWith(Message, nullptr, nullptr);
}

namespace
{

struct TDumpReader
{
  // libmnl hands its callback a single pointer, so the caller's function and its data travel
  // together in this pair.
  void* Data;
  void (*Each)(const nlmsghdr*, void*);
};

int ReadDumpMessage(const nlmsghdr* Header, void* Data)
{
  const auto& Reader = *static_cast<const TDumpReader*>(Data);
  // Each runs while FBuffer is still being walked, so it must not start another request on the
  // same TRtNetlink, and must copy what it wants to keep.
  Reader.Each(Header, Reader.Data);
  return MNL_CB_OK;
}

} // namespace

int TRtNetlink::DumpWith(TNetlinkMessage& Message, void* Data, void (*Each)(const nlmsghdr*, void*))
{
  if (FSocket == nullptr)
    return FOpenError != 0 ? FOpenError : ENOTSOCK;
  nlmsghdr* Header = Message.Header();
  // A fresh number per exchange lets mnl_cb_run reject replies that belong to another one; it
  // compares the port number as well.
  Header->nlmsg_seq = ++FSequence;
  if (mnl_socket_sendto(FSocket, Header, Header->nlmsg_len) < 0)
    return errno;
  TDumpReader Reader{Data, Each};
  // A long listing arrives in several datagrams, so one receive is not enough.
  for (;;)
  {
    const ssize_t Received = mnl_socket_recvfrom(FSocket, FBuffer.data(), FBuffer.size());
    if (Received <= 0)
      return Received < 0 ? errno : EPROTO;
    // A request ends with its acknowledgement (an error message with code
    // 0), a listing with the kernel's NLMSG_DONE: both are MNL_CB_STOP.
    // libmnl turns any other error code into -1 with errno set.
    const int Result = mnl_cb_run(FBuffer.data(), static_cast<size_t>(Received), FSequence, FPortID,
                                  Each != nullptr ? ReadDumpMessage : nullptr, &Reader);
    if (Result == MNL_CB_STOP)
      return 0;
    if (Result == MNL_CB_ERROR)
      return errno != 0 ? errno : EPROTO;
    // A message that is neither: read on.
  }
}

} // namespace corvalin
