// The LAN setup listener on UDP 5000 (datagrams in discovery.h).
//
//   datagram            status          answer (broadcast to port 5000)
//   scan request        any             status datagram
//   config request      unconfigured    "accepted"; the LAN address and
//     for our serial                    netmask are set (or cleared into the
//                                       zero configuration for address 0),
//                                       the SSH CLI enabled; about 1 s later
//                                       the LAN settings are applied and saved
//                       any other       "refused", nothing changes
//   anything else       -               nothing
//
// The port is open to the LAN and unauthenticated, so: only the LAN address
// and netmask can ever be reached through it, and only while unconfigured;
// a new address must be a unicast address with a contiguous netmask that
// leaves room for hosts; no password is set or revealed. Every answer is a
// broadcast, so answers are rate-limited per source and in total (each
// window of one second: MaxRepliesPerSource per sender address, MaxSources
// senders, MaxRepliesPerWindow in all); datagrams beyond are dropped
// silently.
//
// TLANSetupResponder decides (no sockets, injected time); the thread
// TTunnelConfigInitThread owns the sockets: one bound to 0.0.0.0:5000 that
// receives, one bound to the tun0 address (0.0.0.0 without one) that sends
// the broadcasts out of the LAN port. After a handled configuration request
// the sockets are closed and made anew, bound to the new address.
#pragma once

#include "appliance/discovery.h"
#include "foundation/vthread.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvalin
{

class TClockSource;

struct TLANSetupLinks
{
  std::string DeviceSerial;
  std::function<TRouterConfigurationStatus()> Status;
  // The LAN port's IPv4 address (network order), 0 without one.
  std::function<uint32_t()> LANAddress;
  std::function<std::string()> RouterName;
  // Address and netmask (network order; both 0: no address, zero
  // configuration) into the LAN settings, and the SSH CLI enabled.
  std::function<void(uint32_t Address, uint32_t Netmask)> Configure;
  // The LAN settings applied and the configuration saved.
  std::function<void()> ApplyAndSave;
};

class TLANSetupResponder
{
public:
  static constexpr int64_t WindowMs = 1000;
  static constexpr int32_t MaxRepliesPerSource = 4;
  static constexpr size_t MaxSources = 256;
  static constexpr int32_t MaxRepliesPerWindow = 64;

  enum TOutcome
  {
    soIgnored,     // not ours, malformed or for another serial
    soRateLimited, // would have been answered
    soStatus,      // Reply holds the status datagram
    soAccepted,    // Reply holds "accepted"; ApplyAndSave is due in about 1 s
    soRefused,     // Reply holds "refused"
  };

  explicit TLANSetupResponder(TLANSetupLinks Links);

  // Source is the sender's IPv4 address (network order), for the limits and
  // the log.
  TOutcome Handle(const uint8_t* Data, size_t Length, uint32_t Source, int64_t NowMs,
                  std::vector<uint8_t>& Reply);
  void ApplyAndSave();

  const TLANSetupLinks& Links() const { return FLinks; }

private:
  bool TakeReply(uint32_t Source, int64_t NowMs);

  TLANSetupLinks FLinks;
  TDiscoverySerial FSerial;
  int64_t FWindowStart = -1;
  int32_t FWindowReplies = 0;
  std::unordered_map<uint32_t, int32_t> FSources;
};

// True for an address the LAN port may take with this netmask: unicast
// (not 0, loopback, multicast, broadcast, link-local), a contiguous mask of
// /8 to /30, neither the network nor the broadcast address.
bool IsUsableLANAddress(uint32_t Address, uint32_t Netmask);

struct TLANSetupSockets
{
  uint16_t Port = DiscoveryPort;
  std::string BroadcastAddress = "255.255.255.255";
  // The interface whose address the sending socket binds (0.0.0.0 without).
  std::string SourceInterface = "tun0";
  // The interface the broadcasts leave through; none when empty.
  std::string LANInterface = "eth0";
  // Where the answers go; Port when 0.
  uint16_t ReplyPort = 0;
};

class TTunnelConfigInitThread : public TVThread
{
public:
  TTunnelConfigInitThread(TLANSetupLinks Links, const TClockSource& Clock, TLANSetupSockets Sockets = {});
  ~TTunnelConfigInitThread() override;

  // Datagrams dropped by the limits, for the tests and the statistics.
  uint64_t RateLimited() const { return FRateLimited.load(std::memory_order_relaxed); }

protected:
  void Execute() override;

private:
  // One life of the two sockets: until a configuration request was handled
  // (true) or the thread is told to end.
  bool Serve(int Receiver, int Sender);
  void Pause(uint32_t Ms);

  TLANSetupResponder FResponder;
  const TClockSource& FClock;
  TLANSetupSockets FSockets;
  std::atomic<uint64_t> FRateLimited{0};
};

} // namespace corvalin
