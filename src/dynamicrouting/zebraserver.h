// The appliance's side of one routing daemon's zebra connection. No thread
// of its own: the control thread polls it (ReadMessages), and all its
// handling, every route table change it causes and every message it sends
// run there.
//
// States, after its flags:
//   connected            nothing received yet
//   registered           a hello took a route type no other connection holds
//   interfaces requested the daemon sent the interface request (command 1)
//   interfaces sent      the first announcement went out; from then on every
//                        polling step brings routes and router id up to date
//   disconnecting        a bad header, a refused or out-of-range hello, a
//                        failed send, a message that did not arrive whole
//                        within the message wait, or the daemon's close; the
//                        control thread then frees the connection
//
// Framing: whatever has arrived goes into the receive buffer, and messages
// are taken from it whole; the first byte of a header is waited for up to
// the polling step's idle wait, the rest of the message for up to 1000 ms.
// TCP is a stream: a message that is not whole by then, a header other than
// marker 255 and version 3, or a length above 4096 bytes cannot be
// resynchronised and ends the connection. A send that the daemon does not
// take within 1000 ms ends it too, so one stuck daemon cannot stall the
// others.
//
// Within a polling step the messages to the daemon are gathered and go out
// together at its end (or whenever 64 KiB are waiting); outside a step each
// goes at once.
#pragma once

#include "dynamicrouting/zebrakernelinterfaces.h"
#include "dynamicrouting/zebraprotocol.h"
#include "dynamicrouting/zebrareceivebuffer.h"
#include "dynamicrouting/zebraroute.h"
#include "dynamicrouting/zebraroutetypes.h"
#include "dynamicrouting/zebrastream.h"
#include "foundation/tcpsocket.h"
#include "routingcore/ratelimitedlog.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class IZebraControl;
struct TZebraInterfaceAddress;
struct TZebraInterfaceEntry;

// The longest wait for the first byte of a header in a polling step, and
// for the rest of a message once its first byte came.
inline constexpr int32_t ZebraHeaderWaitMs = 1000;
inline constexpr int32_t ZebraMessageWaitMs = 1000;
inline constexpr int32_t ZebraSendWaitMs = 1000;
// Messages a connection handles per polling step.
inline constexpr int32_t ZebraMessagesPerStep = 500;
// Bytes of messages gathered before they are sent in the middle of a step.
inline constexpr size_t ZebraSendBatchBytes = 65536;

class TZebraServer
{
public:
  // Takes the socket (TCP_NODELAY on, blocking, sends bounded by the send
  // wait) and copies the control's eth0 and tun0 records.
  TZebraServer(std::unique_ptr<TTCPSocket> Socket, IZebraControl& Control);
  // Logs the end and gives the route type back (deleting its routes).
  virtual ~TZebraServer();
  TZebraServer(const TZebraServer&) = delete;
  TZebraServer& operator=(const TZebraServer&) = delete;

  // One polling step: at most MaxCount messages; IdleWaitMs is the wait for
  // the first byte of each header (0: only what has arrived).
  void ReadMessages(int32_t MaxCount = ZebraMessagesPerStep, int32_t IdleWaitMs = ZebraHeaderWaitMs);
  bool IsDisconnected() const;
  // The descriptor the control thread waits on, and whether bytes received
  // earlier wait already (then there is nothing to wait for).
  int Descriptor() const { return FSocket->Handle(); }
  bool HasBufferedInput() const { return FInput.Count() > 0; }

  // Finishes the message in the outgoing stream and sends it, or queues it
  // for the end of the polling step; false when the connection failed.
  bool SendMessage();
  // Sends what is queued.
  bool Flush();
  bool SendInterfaces();
  // Interface table events; nothing before the first announcement (the
  // interface operations then answer true). Command: zcInterfaceAdd or
  // zcInterfaceDelete.
  bool SendInterfaceChange(uint16_t Command, const TZebraInterfaceEntry& Entry);
  void SendInterfaceAddressAdd(const TZebraInterfaceEntry& Entry, const TZebraInterfaceAddress& Address);
  void SendInterfaceAddressDelete(const TZebraInterfaceEntry& Entry, const TZebraInterfaceAddress& Address);
  bool SendRouteAddMessage(const TZebraRoute& Route);
  bool SendRouteDeleteMessage(const TZebraRoute& Route);
  bool SendRouterIDUpdate(uint32_t RouterID);

  // The route types the daemon wants redistributed (0..15); false when
  // nothing changed.
  bool SetRedistribution(int32_t RouteType, bool On);
  bool IsRedistributed(int32_t RouteType) const;

  virtual bool SendRouteDelete(const TZebraRoute& Route) { return SendRouteDeleteMessage(Route); }
  virtual bool SendRouteAdd(const TZebraRoute& Route) { return SendRouteAddMessage(Route); }
  virtual void SyncRedistributedRoutes() {}
  virtual void ReportRouterID() {}

  // The route type of the daemon's hello; 0 before.
  int32_t ClientRouteType() const { return FClientRouteType; }
  bool Registered() const { return FRegistered; }
  bool InterfacesSent() const { return FInterfacesSent; }
  // "[Dynamic Routing] [OSPF]"
  std::string ConnectionPrefix() const;

  // Where the daemon's routes go; the daemon table by default.
  std::function<bool(TZebraRoute* Route)> OnRouteAdd;
  std::function<bool(const TZebraRoute& Route)> OnRouteDelete;

protected:
  IZebraControl& Control() const { return FControl; }
  TZebraStream& Outgoing() { return FOut; }
  uint32_t RedistributionChangeCount() const { return FRedistributionChangeCount; }
  uint32_t ReportedRouterID() const { return FReportedRouterID; }
  void SetReportedRouterID(uint32_t RouterID) { FReportedRouterID = RouterID; }

private:
  enum TReadResult
  {
    rrIdle,    // nothing arrived
    rrMessage, // one message read and handled
    rrEnded,   // the connection ends
  };

  TReadResult ReadMessage(int32_t IdleWaitMs);
  // Until Bytes are buffered or the deadline passed: rfData, or how it ended.
  TZebraReceiveBuffer::TFill Await(size_t Bytes, int64_t Deadline);
  void EndOnIncompleteMessage(TZebraReceiveBuffer::TFill End, size_t Length);
  void DispatchCommand(uint16_t Command);
  void ReadRouteAdd(bool IPv6);
  void ReadRouteDelete(bool IPv6);
  bool ReadRouteHead(TZebraRoute& Route, bool IPv6, uint8_t& MessageFlags);
  bool ReadNextHops(TZebraRoute& Route, bool IPv6);
  bool TakesRoutesOfType(uint8_t RouteType);
  void ResolveDeleteVLAN(TZebraRoute& Route);
  void ReadRedistribute(bool Add);
  void ReadHello();
  bool SendInterfaceMessage(uint16_t Command, const std::string& Name, int32_t Index, int32_t MTU,
                            const TMACAddress& MAC);
  bool SendAddressMessage(uint16_t Command, int32_t Index, uint8_t Family, const TIPv4orV6Address& Address,
                          int32_t PrefixLength, const TIPv4orV6Address& Destination);
  void SendEntryAddress(uint16_t Command, const TZebraInterfaceEntry& Entry,
                        const TZebraInterfaceAddress& Address, const char* IPv4Error, const char* IPv6Error);
  void LogSendError(const char* Text);

  std::unique_ptr<TTCPSocket> FSocket;
  TZebraStream FOut;
  TZebraStream FIn;
  TZebraReceiveBuffer FInput;
  std::vector<uint8_t> FPending; // finished messages not sent yet
  bool FInStep = false;
  IZebraControl& FControl;
  TZebraRoutePool& FRoutePool;
  int32_t FClientRouteType = 0;
  TZebraLocalInterface FTun0;
  TZebraLocalInterface FEth0;
  uint32_t FVPNPeerAddress;
  uint32_t FReportedRouterID = 0;
  uint32_t FRedistributionChangeCount = 0;
  bool FDisconnectRequested = false;
  std::array<bool, ZebraRouteTypeCount> FRedistribution{};
  bool FDuplicateRouteType = false;
  bool FRegistered = false;
  TIPv4orV6Address FVPNIPv6PeerAddress;
  bool FInterfacesSent = false;
  bool FInterfacesRequested = false;
  TRateLimitedLog FDropLog;
};

} // namespace corvalin
