/*
 * Answers setup requests on the LAN over UDP: a scan gets the router's status, a configuration
 * request may set the address of a router that is still unconfigured. TLANSetupResponder decides
 * on the bytes alone and knows no sockets; TTunnelConfigInitThread owns the sockets and feeds it.
 * Execute opens a receiver and a sender, and Serve loops on them until a configuration request has
 * been answered, after which both are opened afresh. Settings are applied only after the reply has
 * been sent.
 */
#include "appliance/tunnelconfiginit.h"

#include "foundation/easypolls.h"
#include "foundation/interfaceinfo.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"
#include "foundation/uniquedescriptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>

namespace corvalin
{

namespace
{

constexpr size_t ReceiveBufferSize = 512;
constexpr uint32_t ApplyDelayMs = 1000;
constexpr uint32_t RestartDelayMs = 1000;
constexpr uint32_t BindRetryMs = 5000;
constexpr int32_t ReceiveWaitMs = 1000;

// Address is expected in network byte order and stored as it is; Port comes in host order and is
// swapped here.
sockaddr_in IPv4Endpoint(uint32_t Address, uint16_t Port)
{
  sockaddr_in Endpoint{};
  Endpoint.sin_family = AF_INET;
  Endpoint.sin_addr.s_addr = Address;
  Endpoint.sin_port = htons(Port);
  return Endpoint;
}

bool SetFlag(int Socket, int Option)
{
  const int On = 1;
  return setsockopt(Socket, SOL_SOCKET, Option, &On, sizeof(On)) == 0;
}

} // namespace

// Both arguments are in network byte order; the checks work on host order, where the first octet
// is the highest byte.
bool IsUsableLANAddress(uint32_t Address, uint32_t Netmask)
{
  const uint32_t Host = ntohl(Address);
  const uint32_t Mask = ntohl(Netmask);
  // Contiguous: the inverted mask plus one is a power of two.
  const uint32_t Inverted = ~Mask;
  if ((Inverted & (Inverted + 1)) != 0 || Mask < 0xFF000000u || Mask > 0xFFFFFFFCu)
    return false;
  const uint32_t First = Host >> 24;
  // Refuses 0.x.x.x, loopback, multicast and everything above it, and link-local 169.254.x.x.
  if (First == 0 || First == 127 || First >= 224 || (Host & 0xFFFF0000u) == 0xA9FE0000u)
    return false;
  return (Host & Inverted) != 0 && (Host & Inverted) != Inverted;
}

// ---- TLANSetupResponder

TLANSetupResponder::TLANSetupResponder(TLANSetupLinks Links)
    : FLinks(std::move(Links)), FSerial(BuildDiscoverySerial(FLinks.DeviceSerial))
{
}

// Counts replies in a fixed window, in total and per source. The counters rise only when a reply
// is granted, so refused requests use up nothing. A clock that runs backwards starts a new window
// instead of blocking replies until it has caught up.
bool TLANSetupResponder::TakeReply(uint32_t Source, int64_t NowMs)
{
  if (FWindowStart < 0 || NowMs - FWindowStart >= WindowMs || NowMs < FWindowStart)
  {
    FWindowStart = NowMs;
    FWindowReplies = 0;
    FSources.clear();
  }
  if (FWindowReplies >= MaxRepliesPerWindow)
    return false;
  auto Found = FSources.find(Source);
  if (Found == FSources.end())
  {
    // Bounds the map against many different sender addresses; sources already in it can still get
    // replies.
    if (FSources.size() >= MaxSources)
      return false;
    Found = FSources.emplace(Source, 0).first;
  }
  if (Found->second >= MaxRepliesPerSource)
    return false;
  ++Found->second;
  ++FWindowReplies;
  return true;
}

TLANSetupResponder::TOutcome TLANSetupResponder::Handle(const uint8_t* Data, size_t Length, uint32_t Source,
                                                        int64_t NowMs, std::vector<uint8_t>& Reply)
{
  // An empty Reply tells Serve to send nothing, so what the previous datagram left must go first.
  Reply.clear();
  uint32_t Address = 0;
  uint32_t Netmask = 0;
  const bool Scan = IsScanRequest(Data, Length);
  if (!Scan && !ParseConfigRequest(Data, Length, FSerial, Address, Netmask))
    return soIgnored;
  // Comes after the parse, so datagrams that are no valid request do not use up the quota.
  if (!TakeReply(Source, NowMs))
    return soRateLimited;
  // Without a Status link the router counts as locked, and no settings are taken.
  const TRouterConfigurationStatus Status = FLinks.Status ? FLinks.Status() : rcConfiguredLocked;
  const std::string Sender = IPv4ToStr(Source);
  if (Scan)
  {
    Log(lsInformational, "Got scan request from " + Sender +
                             ", reporting router status: " + RouterConfigurationStatusText(Status));
    const TStatusDatagram Status97 =
        BuildStatusDatagram(FSerial, FLinks.LANAddress ? FLinks.LANAddress() : 0, Status,
                            FLinks.RouterName ? FLinks.RouterName() : "");
    Reply.assign(Status97.begin(), Status97.end());
    return soStatus;
  }
  Log(lsInformational, "Got configuration request from " + Sender + " IP:" + IPv4ToStr(Address) +
                           " Netmask:" + IPv4ToStr(Netmask));
  bool Accepted = false;
  if (Status == rcUnconfigured)
  {
    // Address 0 skips the check and is passed on with netmask 0, whatever netmask the request
    // carried.
    if (Address != 0 && !IsUsableLANAddress(Address, Netmask))
      Log(lsError, "Refusing LAN address " + IPv4ToStr(Address) + " with netmask " + IPv4ToStr(Netmask) +
                       " from the setup request");
    else
    {
      Log(lsInformational, "Router is unconfigured, accepting settings");
      if (FLinks.Configure)
        FLinks.Configure(Address, Address == 0 ? 0 : Netmask);
      Accepted = true;
    }
  }
  else if (Status == rcConfiguredLocked)
    Log(lsInformational, "Router is locked, not accepting settings");
  // An unlocked router is never set by this system; it takes nothing either.
  const TConfigReply Answer = BuildConfigReply(FSerial, Accepted);
  Reply.assign(Answer.begin(), Answer.end());
  return Accepted ? soAccepted : soRefused;
}

void TLANSetupResponder::ApplyAndSave()
{
  if (FLinks.ApplyAndSave)
    FLinks.ApplyAndSave();
}

// ---- TTunnelConfigInitThread

TTunnelConfigInitThread::TTunnelConfigInitThread(TLANSetupLinks Links, const TClockSource& Clock,
                                                 TLANSetupSockets Sockets)
    : TVThread("TTunnelConfigInitThread"), FResponder(std::move(Links)), FClock(Clock),
      FSockets(std::move(Sockets))
{
}

// Waits for the thread before the members go, as Execute uses the responder and the socket
// settings until it returns.
TTunnelConfigInitThread::~TTunnelConfigInitThread()
{
  Terminate();
  WaitFor();
}

// Sleeps in steps of 100 ms, so a Terminate cuts a long pause short after about one step.
void TTunnelConfigInitThread::Pause(uint32_t Ms)
{
  for (uint32_t Slept = 0; Slept < Ms && !Terminated(); Slept += 100)
    FClock.Sleep(100);
}

void TTunnelConfigInitThread::Execute()
{
  SetStarted();
  try
  {
    while (!Terminated())
    {
      // Both descriptors belong to one round of the loop, so each retry and each return from Serve
      // closes them.
      TUniqueDescriptor Receiver(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
      const sockaddr_in Any = IPv4Endpoint(INADDR_ANY, FSockets.Port);
      if (!Receiver.Valid() || !SetFlag(Receiver.Get(), SO_BROADCAST) ||
          !SetFlag(Receiver.Get(), SO_REUSEADDR) ||
          bind(Receiver.Get(), reinterpret_cast<const sockaddr*>(&Any), sizeof(Any)) != 0)
      {
        Log(lsError,
            "Failed opening the configuration listener on UDP port " + std::to_string(FSockets.Port));
        Pause(BindRetryMs);
        continue;
      }
      TUniqueDescriptor Sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
      // Read anew in each round, so the sender follows an address that has just been changed.
      // Without one it binds to 0.0.0.0.
      std::string Source = GetInterfaceIPv4Str(FSockets.SourceInterface);
      if (Source.empty())
        Source = "0.0.0.0";
      Log(lsInformational, "Binding configuration listener to " + Source);
      const sockaddr_in From = IPv4Endpoint(StrToIPv4Value(Source), 0);
      bool Bound = Sender.Valid() && SetFlag(Sender.Get(), SO_BROADCAST) &&
                   bind(Sender.Get(), reinterpret_cast<const sockaddr*>(&From), sizeof(From)) == 0;
      // Ties the broadcasts to the LAN interface. The result does not count as a bind failure:
      // without the tie, the routing table picks the interface.
      if (Bound && !FSockets.LANInterface.empty())
        setsockopt(Sender.Get(), SOL_SOCKET, SO_BINDTODEVICE, FSockets.LANInterface.c_str(),
                   socklen_t(FSockets.LANInterface.size()));
      if (!Bound)
      {
        Log(lsError, "Failed binding configuration listener to " + Source);
        Pause(BindRetryMs);
        continue;
      }
      if (Serve(Receiver.Get(), Sender.Get()))
        Pause(RestartDelayMs);
    }
  }
  catch (const std::exception& E)
  {
    LogInternalException("TunnelConfigInitThread", E);
  }
}

// Returns true after answering a configuration request, accepted or refused, and false only when
// the thread is to end.
bool TTunnelConfigInitThread::Serve(int Receiver, int Sender)
{
  const uint16_t ReplyPort = FSockets.ReplyPort ? FSockets.ReplyPort : FSockets.Port;
  const sockaddr_in Broadcast = IPv4Endpoint(StrToIPv4Value(FSockets.BroadcastAddress), ReplyPort);
  uint8_t Buffer[ReceiveBufferSize];
  std::vector<uint8_t> Reply;
  Reply.reserve(StatusDatagramSize);
  while (!Terminated())
  {
    // The wait is limited to a second, so Terminated is looked at even when nothing arrives.
    if (WaitForFd(Receiver, ReceiveWaitMs, false) != WaitReady)
      continue;
    sockaddr_in Peer{};
    socklen_t PeerLength = sizeof(Peer);
    // MSG_TRUNC gives the datagram's real length: a long one is not read as
    // its first 512 bytes.
    const ssize_t Length = recvfrom(Receiver, Buffer, sizeof(Buffer), MSG_TRUNC | MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&Peer), &PeerLength);
    // The signed comparison comes first and also drops recvfrom's -1, which the cast to size_t
    // would turn into a huge length.
    if (Length <= 9 || size_t(Length) > sizeof(Buffer) || Peer.sin_family != AF_INET)
      continue;
    const TLANSetupResponder::TOutcome Outcome =
        FResponder.Handle(Buffer, size_t(Length), Peer.sin_addr.s_addr, FClock.Milliseconds(), Reply);
    if (Outcome == TLANSetupResponder::soRateLimited)
      FRateLimited.fetch_add(1, std::memory_order_relaxed);
    if (Reply.empty())
      continue;
    // Sent to the broadcast address and not to Peer, so a host whose own address does not fit the
    // router's subnet can still receive it.
    sendto(Sender, Reply.data(), Reply.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&Broadcast),
           sizeof(Broadcast));
    if (Outcome == TLANSetupResponder::soStatus)
      continue;
    if (Outcome == TLANSetupResponder::soAccepted)
    {
      // The pause gives the reply time to leave before the settings change. A Terminate shortens
      // it, but the accepted settings are still applied and saved.
      Pause(ApplyDelayMs);
      FResponder.ApplyAndSave();
    }
    return true;
  }
  return false;
}

} // namespace corvalin
