// Follows the Ethernet link of named ports and logs when one gains or loses
// its link, with speed and duplex.
//
// Loop of the thread (Execute):
//   wait for a netlink link message, at most 2000 ms
//     message for a watched port   -> check that port
//   recheck flag set, or more than 10 s since the last full check
//                                  -> check every port, clear the flag
// Per port: link down (at registration) <-> link up; a check asks the driver
// (ETHTOOL_GLINK) and acts only on a change. The recheck catches changes a
// netlink message never reported.
//
// Registration (any thread) and checking share one lock, so a port is never
// checked while it is being registered.
#pragma once

#include "foundation/fixedcriticalsection.h"
#include "foundation/monotonicclock.h"
#include "foundation/processwide.h"
#include "foundation/vthread.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvalin
{

// The kernel's answers about a port; tests put their own in.
class TLinkQuery
{
public:
  virtual ~TLinkQuery() = default;
  // ETHTOOL_GLINK: false when the request fails (no such port, no driver
  // support).
  virtual bool QueryLink(const std::string& Name, bool& Up) = 0;
  // ETHTOOL_GLINKSETTINGS: speed in Mbit/s, Duplex 1 = full.
  virtual bool QueryLinkSettings(const std::string& Name, uint32_t& Speed, uint8_t& Duplex) = 0;
  // The name of the interface with that index, empty when none has it.
  virtual std::string IndexToName(int32_t Index) = 0;
};

// The real questions, through one IPv4 datagram socket for the ioctls.
class TKernelLinkQuery : public TLinkQuery
{
public:
  TKernelLinkQuery();
  ~TKernelLinkQuery() override;
  TKernelLinkQuery(const TKernelLinkQuery&) = delete;
  TKernelLinkQuery& operator=(const TKernelLinkQuery&) = delete;

  bool IsOpen() const { return FSocket > 0; }
  bool QueryLink(const std::string& Name, bool& Up) override;
  bool QueryLinkSettings(const std::string& Name, uint32_t& Speed, uint8_t& Duplex) override;
  std::string IndexToName(int32_t Index) override;

private:
  int FSocket;
};

// The query every link control thread without one of its own uses when one
// is published here (the tests publish one that knows no port); else the
// kernel's.
TProcessWide<TLinkQuery>& ProcessLinkQuery();

// What a port does beyond logging when its link changes: nothing by
// default. Up carries the speed in Mbit/s (0 when unknown).
using TLinkFollowUp = std::function<void(bool Up, uint32_t Speed)>;

struct TLinkInfo
{
  std::string InterfaceName;
  std::string LogPrefix;
  bool LinkUp = false;
  uint32_t Speed = 0;
  bool FullDuplex = false;
  TLinkFollowUp FollowUp;
};

class TLinkControlThread : public TVThread
{
public:
  // Query and Clock are the tests' seams; without a query the thread takes
  // the published one or opens the kernel's when it starts.
  explicit TLinkControlThread(const TClockSource& Clock = TClockSource::Real(), TLinkQuery* Query = nullptr);
  ~TLinkControlThread() override;

  // Watches Name from the next pass of the loop on; a second registration
  // keeps the record and its last link state.
  void WatchInterface(const std::string& Name, const std::string& LogPrefix, TLinkFollowUp FollowUp = {});
  // Name's follow-up is not called any more once this returns (its owner is
  // going away); the port stays watched.
  void DropFollowUp(const std::string& Name);

  // One pass of the loop on a descriptor that delivers netlink link
  // messages: false when the wait or the receive failed (logged) and the
  // loop must end.
  bool RunOnce(int NetlinkDescriptor, int32_t WaitMs = 2000);
  // Acts on the messages of one receive.
  void HandleMessages(const uint8_t* Data, size_t Length);
  void CheckAllLinks();

  // For tests and the web tools: a copy of the port's record.
  bool GetLinkInfo(const std::string& Name, TLinkInfo& Info) const;

protected:
  void Execute() override;

private:
  // With the lock held.
  void CheckLink(TLinkInfo& Info);

  const TClockSource& FClock;
  TLinkQuery* FQuery;
  mutable TFixedCriticalSection FLock;
  std::unordered_map<std::string, TLinkInfo*> FTable;
  std::vector<std::unique_ptr<TLinkInfo>> FList;
  bool FRecheck = false;
  int64_t FLastCheck = 0;
};

} // namespace corvalin
