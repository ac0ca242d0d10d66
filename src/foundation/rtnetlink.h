// Changes to the kernel's links, addresses, policy rules and routes over
// rtnetlink, in the process's own network namespace. Each message is built
// as the ip tool builds it for the same command line, so the kernel ends in
// the same state without a program started per change. Building and sending
// are apart: tests read the messages without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

struct nlmsghdr;
struct mnl_socket;

namespace corvalin
{

struct TPolicyRule;

// One request; every builder below starts it afresh.
class TNetlinkMessage
{
public:
  TNetlinkMessage();
  nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(FBuffer); }
  const nlmsghdr* Header() const { return reinterpret_cast<const nlmsghdr*>(FBuffer); }
  const uint8_t* Data() const { return FBuffer; }
  size_t Length() const;

private:
  alignas(4) uint8_t FBuffer[512];
};

// Addresses are 4 bytes (Family AF_INET) or 16 (AF_INET6), network order.

// "ip link set DEV mtu MTU txqueuelen LENGTH up".
void BuildLinkSettings(TNetlinkMessage& Message, uint32_t Index, uint32_t MTU, uint32_t TransmitQueueLength);
// "ip addr add LOCAL peer PEER dev DEV": a host prefix (/32, /128) with the peer.
void BuildPeerAddress(TNetlinkMessage& Message, uint32_t Index, int Family, const void* Local,
                      const void* Peer);
// "ip rule add from ADDRESS table TABLE".
void BuildSourceRule(TNetlinkMessage& Message, int Family, const void* From, uint32_t Table);
// "ip rule list": every policy rule of the family, one RTM_NEWRULE each.
void BuildRuleDump(TNetlinkMessage& Message, int Family);
// One message of that listing as a rule (policyrule.h); false when it is no
// rule message or does not hold together. Reads only within the message's
// length.
bool ReadRuleMessage(const nlmsghdr* Header, TPolicyRule& Rule);
// Whether one message of that listing is the rule BuildSourceRule makes, as
// IsSourceRule of policyrule.h decides it for either road.
bool IsSourceRule(const nlmsghdr* Header, int Family, const void* From, uint32_t Table);
// "ip route add default via GATEWAY dev DEV table TABLE".
void BuildDefaultRoute(TNetlinkMessage& Message, int Family, const void* Gateway, uint32_t Index,
                       uint32_t Table);
// "ip route change DESTINATION via GATEWAY dev DEV initrwnd WINDOW initcwnd
// WINDOW" (IPv4, main table): replaces the route the kernel made for it.
void BuildHostRouteChange(TNetlinkMessage& Message, const void* Destination, const void* Gateway,
                          uint32_t Index, uint32_t InitialWindow);

// A route netlink socket; each request waits for its acknowledgement.
// Not shared between threads.
class TRtNetlink
{
public:
  TRtNetlink();
  ~TRtNetlink();
  TRtNetlink(const TRtNetlink&) = delete;
  TRtNetlink& operator=(const TRtNetlink&) = delete;

  bool Valid() const { return FSocket != nullptr; }
  // Why the socket could not be had (errno), 0 when it is valid.
  int OpenError() const { return FOpenError; }
  // 0 when the kernel took the request; otherwise the error it answered
  // (errno), or that of the socket.
  int Request(TNetlinkMessage& Message);
  // Sends a dump request and hands each message of the answer to Each until
  // the kernel's end; 0 when the listing was whole, else the errno.
  template <typename F>
  int Dump(TNetlinkMessage& Message, F&& Each)
  {
    return DumpWith(Message, &Each,
                    [](const nlmsghdr* Header, void* Data)
                    { (*static_cast<std::remove_reference_t<F>*>(Data))(Header); });
  }

private:
  // Sends the message and reads the answer to its end; Each (when given)
  // sees every message of a listing.
  int DumpWith(TNetlinkMessage& Message, void* Data, void (*Each)(const nlmsghdr*, void*));

  mnl_socket* FSocket = nullptr;
  int FOpenError = 0;
  uint32_t FPortID = 0;
  uint32_t FSequence = 0;
  std::vector<uint8_t> FBuffer;
};

} // namespace corvalin
