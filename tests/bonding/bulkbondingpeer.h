// A bulk bonding manager on stub sockets and recording paths, and the TCP
// packets the tests and the fuzz target feed it.
#pragma once

#include "bonding/bulkbondingmanager.h"
#include "foundation/internetchecksum.h"
#include "routingcore/ipchecks.h"
#include "routingcore/packetpools.h"

#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace corvalin::test
{

struct TStubBulkSocket : TBulkSocket
{
  int32_t Descriptor() const override { return -1; }
  bool Bind(uint32_t Address, uint16_t Port) override
  {
    if (BindRefusals > 0)
    {
      --BindRefusals;
      return false;
    }
    BoundAddress = Address;
    BoundPort = Port;
    return BindWorks;
  }
  bool Listen(int32_t Backlog) override
  {
    ListenBacklog = Backlog;
    return true;
  }
  std::unique_ptr<TBulkSocket> Accept(bool& WouldBlock) override
  {
    WouldBlock = false;
    return std::make_unique<TStubBulkSocket>();
  }
  int32_t Connect(uint32_t, uint16_t) override { return 0; }
  int32_t PendingError() override { return 0; }
  int64_t Receive(uint8_t* Buffer, uint32_t Length) override
  {
    if (Incoming.empty())
      return -1;
    const int64_t n = Incoming.front();
    Incoming.pop_front();
    if (n <= 0)
      return n;
    const uint32_t take = uint32_t(std::min<int64_t>(n, Length));
    std::memset(Buffer, 'x', take);
    for (uint32_t i = 0; i < take && !IncomingBytes.empty(); ++i)
    {
      Buffer[i] = IncomingBytes.front();
      IncomingBytes.pop_front();
    }
    return take;
  }
  int64_t Send(const uint8_t* Buffer, uint32_t Length) override
  {
    const uint32_t take = std::min(Length, SendRoom);
    Sent.insert(Sent.end(), Buffer, Buffer + take);
    SendRoom -= take;
    return take;
  }
  void SetUp() override {}
  void AbortOnClose() override { Aborted = true; }
  void Shutdown(bool, bool) override { ShutDown = true; }

  bool BindWorks = true;
  int32_t BindRefusals = 0; // binds refused before they work (the port is held)
  uint32_t BoundAddress = 0;
  uint16_t BoundPort = 0;
  int32_t ListenBacklog = 0;
  std::deque<int64_t> Incoming;      // sizes to receive; 0 end of file, -2 error
  std::deque<uint8_t> IncomingBytes; // what they hold ('x' once this runs out)
  std::vector<uint8_t> Sent;
  uint32_t SendRoom = 1u << 30;
  bool Aborted = false;
  bool ShutDown = false;
};

struct TStubBulkSockets : TBulkSocketFactory
{
  std::unique_ptr<TBulkSocket> Open() override
  {
    auto s = std::make_unique<TStubBulkSocket>();
    s->BindRefusals = BindRefusals;
    Last = s.get();
    return s;
  }
  TStubBulkSocket* Last = nullptr;
  int32_t BindRefusals = 0; // for every socket made from now on
};

struct TRecordingBulkPaths : TBulkBondingPaths, TBulkSocketThreads
{
  explicit TRecordingBulkPaths(TPacketMemoryCacheManagers& Pools) : Pools(Pools) {}
  void WriteToTun(const uint8_t* L3, uint32_t Size) override { TunWrites.emplace_back(L3, L3 + Size); }
  void RoutePacket(TPacketBuffer* Packet) override
  {
    Routed.emplace_back(Packet->L3, Packet->L3 + Packet->Size);
    Pools.FreePacket(Packet, 1);
  }
  bool LookupFlow(const TFlowKey&, uint8_t& FlowOrigin) override
  {
    FlowOrigin = Origin;
    return Known;
  }
  bool QueueFlowCongestion(const TFlowKeyRecord&, uint32_t Rate, uint16_t Delay) override
  {
    if (RefuseReports)
      return false;
    ++Reports;
    LastRate = Rate;
    LastDelay = Delay;
    return true;
  }
  void AddToReader(TCustomBulkConnection& C) override { Readers.push_back(&C); }
  void AddToWriter(TCustomBulkConnection& C) override { Writers.push_back(&C); }
  void WakeWriter() override { ++Wakes; }

  TPacketMemoryCacheManagers& Pools;
  std::vector<std::vector<uint8_t>> TunWrites;
  std::vector<std::vector<uint8_t>> Routed;
  std::vector<TCustomBulkConnection*> Readers;
  std::vector<TCustomBulkConnection*> Writers;
  uint8_t Origin = 3;
  bool Known = true;
  int32_t Reports = 0;
  bool RefuseReports = false;
  uint32_t LastRate = 0;
  uint16_t LastDelay = 0;
  int32_t Wakes = 0;
};

struct TTcpSpec
{
  uint32_t Source = 0x0A000001; // host order
  uint32_t Destination = 0x0A010002;
  uint16_t SourcePort = 40000;
  uint16_t DestinationPort = 80;
  uint8_t Flags = 0x02;
  uint32_t Sequence = 1000;
  uint32_t Payload = 0;
};

// An IPv4 TCP packet from the pools with its L3 at the data area and its
// flow key built.
inline TPacketBuffer* MakeTcpPacket(TPacketMemoryCacheManagers& Pools, const TTcpSpec& S, uint32_t Flags = 0)
{
  TPacketBuffer* p = Pools.AllocPacket(40 + S.Payload, 1);
  uint8_t* d = p->Data();
  std::memset(d, 0, 40 + S.Payload);
  d[0] = 0x45;
  WriteBE16(d + 2, 40 + S.Payload);
  d[8] = 64;
  d[9] = 6;
  const uint32_t src = htonl(S.Source), dst = htonl(S.Destination);
  std::memcpy(d + 12, &src, 4);
  std::memcpy(d + 16, &dst, 4);
  WriteBE16(d + 20, S.SourcePort);
  WriteBE16(d + 22, S.DestinationPort);
  const uint32_t seq = htonl(S.Sequence);
  std::memcpy(d + 24, &seq, 4);
  d[32] = 0x50;
  d[33] = S.Flags;
  p->L3 = d;
  p->L4 = d + 20;
  p->Payload = d + 40;
  p->Size = 40 + S.Payload;
  p->L3L4HeaderSize = 40;
  p->Proto = 6;
  p->Flags = Flags;
  BuildFlowKey(d, d + 20, p->Hash, 0, p->Size);
  UpdatePacketChecksums(d, true, true);
  return p;
}

inline TTcpSpec Reply(const TTcpSpec& S, uint8_t Flags)
{
  TTcpSpec r = S;
  std::swap(r.Source, r.Destination);
  std::swap(r.SourcePort, r.DestinationPort);
  r.Flags = Flags;
  r.Sequence = 5000;
  return r;
}

// The peer's byte stream on one flow, as its connection sends it: data
// packets carry no handshake flag, and each one's sequence number is the
// stream's length with its payload.
struct TPeerStream
{
  TTcpSpec Flow;
  uint32_t Sent = 0;
  TTcpSpec Next(uint32_t Length, uint8_t Flags = 0)
  {
    TTcpSpec s = Flow;
    s.Flags = Flags;
    s.Payload = Length;
    Sent += Length;
    s.Sequence = Sent;
    return s;
  }
};

// A packet from the pools holding the IPv4 bytes one peer sent the other,
// as the tunnel hands it over.
inline TPacketBuffer* PacketFromBytes(TPacketMemoryCacheManagers& Pools, const std::vector<uint8_t>& Bytes,
                                      uint32_t Flags)
{
  TPacketBuffer* p = Pools.AllocPacket(uint32_t(Bytes.size()), 1);
  uint8_t* d = p->Data();
  std::memcpy(d, Bytes.data(), Bytes.size());
  p->L3 = d;
  p->L4 = d + 20;
  p->Payload = d + 40;
  p->Size = uint32_t(Bytes.size());
  p->L3L4HeaderSize = 40;
  p->Proto = 6;
  p->Flags = Flags;
  BuildFlowKey(d, d + 20, p->Hash, 0, p->Size);
  return p;
}

// One peer: pools, directory, queue, stubs and the manager.
struct TBulkPeer
{
  // Sockets and threads default to the stubs and the recording paths.
  explicit TBulkPeer(const TClockSource& Clock, const TRandomSource& Random,
                     TBulkSocketFactory* SocketFactory = nullptr, TBulkSocketThreads* Threads = nullptr)
      : Pools(4, 64), Directory(Random), ToTunnel(1000, 100, 64), Paths(Pools)
  {
    TBulkBondingManager::TSetup s;
    s.Pools = &Pools;
    s.Directory = &Directory;
    s.ToTunnel = &ToTunnel;
    s.Paths = &Paths;
    s.Threads = Threads != nullptr ? Threads : &Paths;
    s.Sockets = SocketFactory != nullptr ? SocketFactory : &Sockets;
    s.Clock = &Clock;
    s.Random = &Random;
    s.TunAddressA = htonl(0xC0A8FE01);
    s.TunAddressB = htonl(0xC0A8FE02);
    s.TunnelName = "hub";
    Manager = std::make_unique<TBulkBondingManager>(s);
  }
  ~TBulkPeer()
  {
    Manager.reset();
    DrainToTunnel();
  }
  // Takes what the connections sent to the peer: byte copies, packets freed.
  std::vector<std::vector<uint8_t>> DrainToTunnel()
  {
    std::vector<std::vector<uint8_t>> out;
    while (TPacketBuffer* p = ToTunnel.PopPacket())
    {
      out.emplace_back(p->L3, p->L3 + p->Size);
      FlagsSeen.push_back(p->Flags);
      Pools.FreePacket(p, 1);
    }
    return out;
  }

  TPacketMemoryCacheManagers Pools;
  TBulkBondingLocalSocketsDirectory Directory;
  TThreadPacketQueue ToTunnel;
  TRecordingBulkPaths Paths;
  TStubBulkSockets Sockets;
  std::unique_ptr<TBulkBondingManager> Manager;
  std::vector<uint32_t> FlagsSeen;
};

} // namespace corvalin::test
