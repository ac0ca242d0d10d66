/*
 * Turns kernel link messages and periodic checks into follow-up calls and log lines for the
 * watched ports. A message serves only as a prompt: its interface index leads to a name, the name
 * to a record, and the driver is then asked for the link state. CheckLink compares that answer
 * with the record and is the one place where the state changes and the follow-up is called. It
 * runs with FLock held, so a slow follow-up holds up registration and GetLinkInfo too.
 */
#include "appliance/linkcontrol.h"

#include "appliance/netlinklinkmessages.h"
#include "foundation/easypolls.h"
#include "foundation/interfaceinfo.h"
#include "foundation/log.h"

#include <libmnl/libmnl.h>
#include <linux/ethtool.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <exception>

namespace corvalin
{

namespace
{

constexpr int64_t FullCheckIntervalMs = 10000;
// Slept with FLock held, once per port that comes up: four ports found up in one full check keep
// other users of the lock waiting at least 400 ms.
constexpr uint32_t SettleBeforeSpeedMs = 100;
constexpr size_t ReceiveSize = 4096;

// libmnl's socket, closed with the scope.
struct TNetlinkSocket
{
  mnl_socket* Socket = mnl_socket_open(NETLINK_ROUTE);
  ~TNetlinkSocket()
  {
    if (Socket)
      mnl_socket_close(Socket);
  }
};

TProcessWide<TLinkQuery> GLinkQuery;

} // namespace

TProcessWide<TLinkQuery>& ProcessLinkQuery()
{
  return GLinkQuery;
}

TKernelLinkQuery::TKernelLinkQuery() : FSocket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

TKernelLinkQuery::~TKernelLinkQuery()
{
  if (FSocket >= 0)
    close(FSocket);
}

bool TKernelLinkQuery::QueryLink(const std::string& Name, bool& Up)
{
  ethtool_value Value{};
  Value.cmd = ETHTOOL_GLINK;
  // Up is left untouched on failure, so callers may read it only after true.
  if (!EthtoolRequest(FSocket, Name, &Value))
    return false;
  Up = Value.data != 0;
  return true;
}

bool TKernelLinkQuery::QueryLinkSettings(const std::string& Name, uint32_t& Speed, uint8_t& Duplex)
{
  // The settings are followed by three link-mode masks whose size the kernel
  // tells in a first call made with a size of 0.
  constexpr int MaxWords = 127;
  // 127 is the most the signed 8-bit word count can express, so the buffer has 3 * 127 * 4 = 1524
  // bytes for the masks and no accepted count can overrun it. The alignment lets the structure be
  // laid over the bytes.
  alignas(8) std::array<uint8_t, sizeof(ethtool_link_settings) + 3 * MaxWords * sizeof(uint32_t)> Buffer{};
  auto* Settings = reinterpret_cast<ethtool_link_settings*>(Buffer.data());
  Settings->cmd = ETHTOOL_GLINKSETTINGS;
  if (!EthtoolRequest(FSocket, Name, Buffer.data()))
    return false;
  // The kernel answers the size-0 call with the negated count: -3 means three 32-bit words per
  // mask. A zero or positive value is not that answer, and -128 would exceed the buffer, so both
  // end here.
  const int Words = -Settings->link_mode_masks_nwords;
  if (Words <= 0 || Words > MaxWords)
    return false;
  // The second request must carry only the command and the word count, without remains of the
  // first answer.
  Buffer.fill(0);
  Settings->cmd = ETHTOOL_GLINKSETTINGS;
  Settings->link_mode_masks_nwords = static_cast<int8_t>(Words);
  if (!EthtoolRequest(FSocket, Name, Buffer.data()) || Settings->link_mode_masks_nwords <= 0)
    return false;
  Speed = Settings->speed == static_cast<uint32_t>(SPEED_UNKNOWN) ? 0 : Settings->speed;
  Duplex = Settings->duplex;
  return true;
}

std::string TKernelLinkQuery::IndexToName(int32_t Index)
{
  char Name[IF_NAMESIZE] = {};
  // An interface that disappeared after its message was sent also ends up here, because the kernel
  // no longer knows the index.
  if (Index <= 0 || if_indextoname(static_cast<unsigned>(Index), Name) == nullptr)
    return {};
  return std::string(Name, strnlen(Name, IF_NAMESIZE - 1));
}

TLinkControlThread::TLinkControlThread(const TClockSource& Clock, TLinkQuery* Query)
    : TVThread("TLinkControlThread"), FClock(Clock), FQuery(Query)
{
}

TLinkControlThread::~TLinkControlThread()
{
  // The thread has to be joined before the members go, since Execute works with the lock, the
  // table and the records. Execute looks at Terminated between passes, so a pass under way is
  // finished first.
  Terminate();
  WaitFor();
}

void TLinkControlThread::WatchInterface(const std::string& Name, const std::string& LogPrefix,
                                        TLinkFollowUp FollowUp)
{
  TLockGuard Guard(FLock);
  // A new name creates an empty slot that is filled below. The records sit behind unique_ptr in
  // FList, so the plain pointers in the table stay valid when the vector grows.
  TLinkInfo*& Info = FTable[Name];
  if (!Info)
  {
    FList.push_back(std::make_unique<TLinkInfo>());
    Info = FList.back().get();
  }
  Info->InterfaceName = Name;
  Info->LogPrefix = LogPrefix;
  Info->Speed = 0;
  // LinkUp is not reset, so a port registered again while its link is up has its new follow-up
  // called at the next change, not at the recheck.
  Info->FollowUp = std::move(FollowUp);
  FRecheck = true;
}

void TLinkControlThread::DropFollowUp(const std::string& Name)
{
  // Follow-ups are called with this lock held, so taking it from another thread waits for a
  // running call to finish.
  TLockGuard Guard(FLock);
  const auto Found = FTable.find(Name);
  if (Found != FTable.end())
    Found->second->FollowUp = nullptr;
}

bool TLinkControlThread::GetLinkInfo(const std::string& Name, TLinkInfo& Info) const
{
  TLockGuard Guard(FLock);
  const auto Found = FTable.find(Name);
  if (Found == FTable.end())
    return false;
  Info = *Found->second;
  return true;
}

void TLinkControlThread::CheckAllLinks()
{
  TLockGuard Guard(FLock);
  for (auto& Info : FList)
    CheckLink(*Info);
}

void TLinkControlThread::CheckLink(TLinkInfo& Info)
{
  try
  {
    bool Up = false;
    // A failed query counts as no news: the record keeps its state, and nothing is logged or
    // called.
    if (!FQuery->QueryLink(Info.InterfaceName, Up) || Up == Info.LinkUp)
      return;
    // Stored before the follow-up runs, so an exception from it does not make the next check
    // report the same change again.
    Info.LinkUp = Up;
    if (!Up)
    {
      if (Info.FollowUp)
        Info.FollowUp(false, 0);
      Log(lsInformational, Info.LogPrefix + " has lost ethernet link");
      return;
    }
    Info.Speed = 0;
    // The driver reports the negotiated speed a moment after the carrier.
    FClock.Sleep(SettleBeforeSpeedMs);
    uint32_t Speed = 0;
    uint8_t Duplex = 0;
    // When the settings cannot be read the link still counts as up, and the follow-up gets speed 0
    // for unknown.
    if (FQuery->QueryLinkSettings(Info.InterfaceName, Speed, Duplex))
    {
      Info.Speed = Speed;
      Info.FullDuplex = Duplex == DUPLEX_FULL;
    }
    if (Info.FollowUp)
      Info.FollowUp(true, Info.Speed);
    if (Info.FullDuplex)
    {
      LogFmt(lsInformational, Info.LogPrefix, " now has ethernet link, speed ", Info.Speed,
             " MBit/s, FullDuplex");
      return;
    }
    LogFmt(lsInformational, Info.LogPrefix, " now has ethernet link, speed ", Info.Speed,
           " MBit/s, HalfDuplex");
    Log(lsAlert, Info.LogPrefix +
                     " auto-negotiation has resulted in a HalfDuplex connection, which very unlikely is what "
                     "you want. Check if you have an Ethernet cable or auto-negotiation problem!");
  }
  catch (const std::exception& E)
  {
    // The exception ends the check of this port only; CheckAllLinks goes on with the next one.
    LogInternalException("CAAB23F19121F111", E);
  }
}

void TLinkControlThread::HandleMessages(const uint8_t* Data, size_t Length)
{
  WalkLinkMessages(Data, Length,
                   [this](int32_t Index)
                   {
                     // The name is looked up before the lock is taken. Messages about interfaces
                     // nobody watches end at the table lookup.
                     const std::string Name = FQuery->IndexToName(Index);
                     TLockGuard Guard(FLock);
                     const auto Found = FTable.find(Name);
                     if (Found != FTable.end())
                       CheckLink(*Found->second);
                   });
}

bool TLinkControlThread::RunOnce(int NetlinkDescriptor, int32_t WaitMs)
{
  const int32_t Wait = WaitForFd(NetlinkDescriptor, WaitMs, false);
  if (Wait == WaitFailed)
  {
    LogInternalError("LinkControlThread poll error", "");
    return false;
  }
  if (Wait == WaitReady)
  {
    alignas(8) std::array<uint8_t, ReceiveSize> Buffer;
    const ssize_t Received = recv(NetlinkDescriptor, Buffer.data(), Buffer.size(), MSG_NOSIGNAL);
    if (Received <= 0)
    {
      LogInternalError("LinkControlThread read error", "");
      return false;
    }
    HandleMessages(Buffer.data(), static_cast<size_t>(Received));
  }
  // CheckAllLinks takes FLock again on the same thread, so the lock has to be recursive.
  TLockGuard Guard(FLock);
  // Reached after a message as well as after a timeout, so frequent messages cannot hold back the
  // full check. With the last check at 5000 ms, a pass at 15000 does nothing and one at 15001
  // checks.
  if (FRecheck || FClock.Milliseconds() - FLastCheck > FullCheckIntervalMs)
  {
    FLastCheck = FClock.Milliseconds();
    // Cleared under the lock that WatchInterface sets it under: a new port is either covered by
    // the check that follows or sets the flag for the next pass.
    FRecheck = false;
    CheckAllLinks();
  }
  return true;
}

void TLinkControlThread::Execute()
{
  SetStarted();
  TNetlinkSocket Netlink;
  if (!Netlink.Socket)
  {
    LogInternalError("LinkControlThread could not initialize Netlink", "");
    return;
  }
  if (mnl_socket_bind(Netlink.Socket, RTMGRP_LINK, MNL_SOCKET_AUTOPID) < 0)
  {
    LogInternalError("LinkControlThread could not bind to Netlink", "");
    return;
  }
  FLastCheck = FClock.Milliseconds();
  try
  {
    std::unique_ptr<TKernelLinkQuery> Kernel;
    // A query given to the constructor wins, then the published one; the kernel's is opened only
    // when both are missing.
    if (!FQuery)
      FQuery = GLinkQuery.Get();
    if (!FQuery)
    {
      Kernel = std::make_unique<TKernelLinkQuery>();
      if (!Kernel->IsOpen())
        return;
      FQuery = Kernel.get();
    }
    while (!Terminated())
      if (!RunOnce(mnl_socket_get_fd(Netlink.Socket)))
        break;
    TLockGuard Guard(FLock);
    // The kernel query is destroyed at the end of this block, so the member must not keep its
    // address.
    if (Kernel)
      FQuery = nullptr;
  }
  catch (const std::exception& E)
  {
    LogInternalException("LinkControlThread", E);
  }
}

} // namespace corvalin
