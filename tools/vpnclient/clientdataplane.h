// The traffic of a software VPN client's one channel, spoken the way a node's
// channel speaks it: every IP packet from the client's tun device goes out
// as a piece of its flow (flow identifier and sequence number, the node's
// flow senders), and what the hub sends is taken by the node's flow
// receivers (slices and parity, payload and header compression, reorder,
// acknowledgements of reliable flows) and written to the tun device in
// order. Probes are answered; tunnel messages and other control commands
// are counted and left.
//
// Single-threaded. Everything from the hub is untrusted: a unit is split
// into tunnel packets only within its bytes, and the receivers are bounded.
#pragma once

#include "bonding/payloadcodecs.h"
#include "bonding/peerfaultlogs.h"
#include "bonding/receivingflowidmanager.h"
#include "bonding/sendingflowidmanager.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "foundation/monotonicclock.h"
#include "routingcore/packetpools.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace corvalin::vpnclient
{

// Where the data plane's bytes go.
class TClientDataPlaneOutput
{
public:
  virtual ~TClientDataPlaneOutput() = default;
  // One tunnel packet (header and payload) for the channel; false when the
  // channel has no room for it now (the piece is dropped and counted).
  virtual bool SendPiece(const uint8_t* Data, uint32_t Length) = 0;
  // One IP packet from the hub, in order, checksums complete.
  virtual void DeliverPacket(const uint8_t* Data, uint32_t Length) = 0;
};

struct TClientDataPlaneCounters
{
  uint64_t SentPackets = 0;
  uint64_t SentBytes = 0; // IP bytes
  uint64_t ReceivedPackets = 0;
  uint64_t ReceivedBytes = 0;
  uint64_t ProbesAnswered = 0;
  uint64_t AcknowledgementMessages = 0;
  // Packets from the tun device that are not IPv4 (the account's address is
  // IPv4 only) or whose headers do not parse.
  uint64_t NotCarried = 0;
  // Pieces the channel had no room for.
  uint64_t ChannelFull = 0;
  // From the hub: payloads that did not expand, tunnel messages, pieces
  // without a flow identifier.
  uint64_t ReceiveDropped = 0;
};

class TClientDataPlane
{
public:
  // Longest IP packet taken from the tun device.
  static constexpr uint32_t MaxPacketBytes = 16384;

  explicit TClientDataPlane(TClientDataPlaneOutput& Output, const TClockSource& Clock = TClockSource::Real());
  ~TClientDataPlane();
  TClientDataPlane(const TClientDataPlane&) = delete;
  TClientDataPlane& operator=(const TClientDataPlane&) = delete;

  // One IP packet read from the tun device.
  void SendPacket(const uint8_t* Data, uint32_t Length);
  // One unit read from the channel (whole tunnel packets). False when it is
  // not made of whole tunnel packets: the stream is corrupt.
  bool ReceiveUnit(const uint8_t* Data, uint32_t Length);
  // Acknowledgements due, flows whose reorder wait ran out, idle flows;
  // every few milliseconds.
  void Service();

  const TClientDataPlaneCounters& Counters() const { return FCounters; }
  int32_t SenderCount() const { return FSenders.SenderCount(); }
  int32_t ReceiverCount() const { return FReceivers.ReceiverCount(); }

private:
  void UpdateTick();
  bool HandleTunnelPacket(const uint8_t* Packet, uint32_t Length);
  void Deliver(uint32_t FlowID);

  TClientDataPlaneOutput& FOutput;
  const TClockSource& FClock;
  std::atomic<uint32_t> FTick{0};
  TPacketMemoryCacheManagers FPools{0, 0};
  TFragmentedPacketMemoryCacheManagers FFragments;
  TDictionaryMemoryCacheManagers FDictionaries;
  TPayloadCodecs FCodecs;
  TPeerFaultLogs FFaults;
  TSendingFlowIDManager FSenders;
  TReceivingFlowIDManager FReceivers;
  std::vector<uint8_t> FPiece;
  uint32_t FLastExpiryTick = 0;
  TClientDataPlaneCounters FCounters;
};

} // namespace corvalin::vpnclient
