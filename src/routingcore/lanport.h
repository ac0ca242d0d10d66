// The LAN port (eth0) as the routing core takes it over: a receive ring with
// a filter built from the router's MAC and the LAN networks, and a transmit
// ring. The kernel keeps receiving eth0's frames too; the filter decides
// which ones the routing core also gets.
//
//   closed --ReopenLAN ok--> open --reopen asked / networks changed /
//   an interface closed--> ReopenLAN ... ; a failed ReopenLAN waits 1 s,
//   doubling to 60 s, before the supervision tries again (a port that
//   cannot open must not cost a close/open and an error line every tick).
//
// The LAN networks come through TLANNetworkSource until the LAN settings
// provide their records.
#pragma once

#include "foundation/ipaddress.h"
#include "foundation/monotonicclock.h"
#include "routingcore/packetreceivering.h"
#include "routingcore/packettransmitring.h"
#include "routingcore/tundevices.h"
#include "routingcore/vlanarpanswers.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

// What the filter needs of one LAN network record. Kinds 0, 2 and 3 are the
// IPv4 ones, whose broadcast address the filter also admits.
struct TLANNetworkAddress
{
  TIPv4orV6Address Address{};
  TIPv4orV6Address Broadcast{};
  int32_t Kind = 0;
  uint16_t VLANID = 0;
};

class TLANNetworkSource
{
public:
  virtual ~TLANNetworkSource() = default;
  // In list order; routing core thread.
  virtual std::vector<TLANNetworkAddress> LANNetworks() = 0;
};

// Told around a reopen: the receive ring leaves the epoll set before it is
// closed and joins it again once it is open.
class TLANPortObserver
{
public:
  virtual ~TLANPortObserver() = default;
  virtual void BeforeLANClose() = 0;
  virtual void AfterLANOpen() = 0;
};

inline constexpr uint16_t RouterRemoteServicePort = 20022;
inline constexpr int64_t LANReopenFirstDelayMs = 1000;
inline constexpr int64_t LANReopenMaxDelayMs = 60000;
inline constexpr int64_t OversizedReportMs = 10000;
// The longest frame the routing core takes from the LAN port (a tagged
// 1500-byte packet).
inline constexpr uint32_t LANPortFrameLimit = 1518;

// ARPRequestsFor: the router's addresses (network order) whose ARP requests
// the routing core answers itself (see vlanarpanswers.h).
std::string BuildLANFilter(const TMACAddress& RouterMAC, const std::vector<TLANNetworkAddress>& Networks,
                           const std::vector<TVLANARPAddress>& ARPRequestsFor = {});

class TLANPort
{
public:
  TLANPort(TLANNetworkSource& Networks, TTunDeviceSystem& System = TTunDeviceSystem::Real(),
           const TClockSource& Clock = TClockSource::Real(), std::string Device = "eth0");

  void SetObserver(TLANPortObserver* Observer) { FObserver = Observer; }

  // Any thread (the LAN settings when applied).
  void RequestLANReopen() { FReopenRequested.store(true, std::memory_order_release); }
  bool ReopenRequested() const { return FReopenRequested.load(std::memory_order_acquire); }
  // The LAN network handlers.
  void SetLANNetworksChanged() { FNetworksChanged = true; }

  // Closes and reopens both interfaces; false (logged) when one did not open.
  bool ReopenLAN();
  // The per-tick step: reopens when asked, when the networks changed or an
  // interface is closed, unless a failed attempt's back-off is running.
  // True when it reopened (or tried to). Also reports frames the receive
  // ring skipped for their length, at most once per OversizedReportMs.
  bool Supervise();

  // An ARP request that came in VLAN (Size bytes from the ARP header): the
  // reply goes out when the routing core answers for that address there.
  // Routing core thread; true when a reply was written.
  bool AnswerARPRequest(uint16_t VLAN, const uint8_t* ARP, uint32_t Size);
  const TVLANARPAnswers& ARPAnswers() const { return FARPAnswers; }

  TPacketMMAP3RawPacketInterface& Receive() { return FReceive; }
  TPacketMMAPRawPacketInterface& Transmit() { return FTransmit; }
  const TMACAddress& RouterMAC() const { return FRouterMAC; }
  int64_t CurrentBackoffMs() const { return FBackoffMs; }

private:
  void ReportOversizedFrames();

  TLANNetworkSource& FNetworks;
  TTunDeviceSystem& FSystem;
  const TClockSource& FClock;
  std::string FDevice;
  TLANPortObserver* FObserver = nullptr;
  TMACAddress FRouterMAC{};
  std::atomic<bool> FReopenRequested{false};
  bool FNetworksChanged = false;
  int64_t FBackoffMs = 0;
  int64_t FNextAttempt = 0;
  bool FOffloadsWarned = false;
  uint64_t FOversizedReported = 0;
  int64_t FNextOversizedReport = 0;
  TVLANARPAnswers FARPAnswers;
  TPacketMMAP3RawPacketInterface FReceive;
  TPacketMMAPRawPacketInterface FTransmit;
};

} // namespace corvalin
