// A channel's data path over a socket pair, 1 MiB of 1400-byte tunnel
// packets per iteration, every byte read back before the iteration ends:
//   PlainSocketpair      write(2)/read(2) of the same bytes in 64 KB chunks
//                        (the yardstick: what the kernel costs alone);
//   FlushAndReception    packets queued on the channel socket, written by the
//                        routing core's flush, read and split into packets
//                        by the channel stream reception;
//   EgressToReception    packets of one flow queued in a traffic class, sent
//                        by the egress scheduler (flow sender, encoding,
//                        class and channel credit) through the same flush,
//                        read and split on the far side.
#include "bonding/channelconnectionsocket.h"
#include "bonding/connectedtunnelinterface.h"
#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/egressscheduler.h"
#include "bonding/packetflowmanager.h"
#include "bonding/sendingflowidmanager.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "routingcore/channelside.h"
#include "routingcore/flowkey.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"
#include "stillclock.h"
#include "tunnels/statickeyvpnsocket.h"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace corvalin;

namespace
{

constexpr uint32_t PacketBytes = 1400;
constexpr uint32_t BytesPerIteration = 1 << 20;
// Integer division: 1048576 / 1400 gives 748 packets, or 1047200 bytes, so the packet benchmarks
// move slightly less per iteration than PlainSocketpair and count their bytes from this number.
constexpr uint32_t PacketsPerIteration = BytesPerIteration / PacketBytes;

// Every read is a millisecond later, so no flush waits for the idle test.
class TSteppingClock : public TClockSource
{
public:
  // The step is added before the value is returned: starting from 1000, successive calls give
  // 1002, 1004, 1006. FNow is mutable because this method has to be const.
  int64_t Milliseconds() const override { return FNow += 2; }

private:
  mutable int64_t FNow = 1000;
};

class TCountingGroup : public TChannelGroup
{
public:
  TCustomTunnel* Tunnel() const override { return nullptr; }
  bool IsClientGroup() const override { return false; }
  int32_t TargetID() const override { return 5; }
  int32_t ChannelCount() const override { return 1; }
  int32_t RemoveChannel(TChannelConnection&) override { return 0; }
  // TChannelPair::Drain watches Packets to learn when everything sent has come through. The
  // parameter hides the member of the same name, hence this->Bytes.
  void ReceiveSlice(const TTunnelHeader&, const uint8_t*, uint32_t Bytes) override
  {
    ++Packets;
    this->Bytes += Bytes;
  }
  void ProcessAckRecords(const uint8_t*, uint32_t) override {}
  uint64_t Packets = 0;
  uint64_t Bytes = 0;
};

struct TChannelPair
{
  TChannelPair()
  {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair);
    Options.Clock = &Clock;
    // The clock has to be in the options before the side is built from them. Both channels join
    // this one side, so a single thread drives sender and receiver.
    Side = std::make_unique<TChannelSide>(Options);
    Sender = Open(Pair[0]);
    Receiver = Open(Pair[1]);
    Receiver->Group = &Group;
  }
  TChannelConnection* Open(int Descriptor)
  {
    uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
    auto Socket = std::make_unique<TStaticKeyVPNSocket>(Descriptor, Keys, true);
    Socket->SetTunnelMode(rmUnencrypted);
    // One thread both writes and reads here: a blocking read on an empty socket, or a blocking
    // write on a full one, would wait for work that only this same thread can do.
    Socket->SetNonBlocking();
    return &Side->AddChannel(std::make_unique<TChannelConnection>(std::move(Socket), nullptr, 0));
  }
  // Flushes what the sender holds and reads until Expected packets arrived.
  bool Drain(uint64_t Expected)
  {
    // Flushing and reading alternate because a full socket takes more only after the far end has
    // been read. A failed call or more than a million rounds gives false, which the callers report
    // as a stalled stream.
    for (int32_t Spin = 0; Group.Packets < Expected; ++Spin)
    {
      if (!Side->FlushChannel(*Sender) || !Side->ReceiveChannelData(*Receiver, 64) || Spin > 1000000)
        return false;
    }
    return true;
  }

  TSteppingClock Clock;
  TChannelSideOptions Options;
  std::unique_ptr<TChannelSide> Side;
  TCountingGroup Group;
  TChannelConnection* Sender = nullptr;
  TChannelConnection* Receiver = nullptr;
  int Pair[2] = {-1, -1};
};

std::vector<uint8_t> DataPacket(uint32_t FlowID)
{
  std::vector<uint8_t> P(PacketBytes, 0x33);
  const uint32_t Payload = PacketBytes - 8;
  // The length leaves out the 8 header bytes: 1400 - 8 = 1392 = 0x570, stored low byte first as
  // 0x70, 0x05.
  P[0] = uint8_t(Payload);
  P[1] = uint8_t(Payload >> 8);
  P[2] = 0x00;
  P[3] = 0x10; // flow id follows
  std::memcpy(P.data() + 4, &FlowID, 4);
  return P;
}

void PlainSocketpair(benchmark::State& State)
{
  int Pair[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair);
  std::vector<uint8_t> Chunk(65536, 0x33);
  std::vector<uint8_t> In(65536);
  for (auto _ : State)
  {
    size_t Written = 0, Read = 0;
    while (Read < BytesPerIteration)
    {
      if (Written < BytesPerIteration)
      {
        // The size is capped at what is left, so exactly 1 MiB goes in and the reads leave the
        // pair empty for the next iteration. On a full socket MSG_DONTWAIT makes send fail at
        // once, and the read below then makes room.
        const ssize_t N =
            send(Pair[0], Chunk.data(), std::min<size_t>(Chunk.size(), BytesPerIteration - Written),
                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (N > 0)
          Written += size_t(N);
      }
      const ssize_t M = recv(Pair[1], In.data(), In.size(), MSG_DONTWAIT);
      if (M > 0)
        Read += size_t(M);
    }
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * BytesPerIteration);
  close(Pair[0]);
  close(Pair[1]);
}

void FlushAndReception(benchmark::State& State)
{
  TChannelPair Channel;
  const std::vector<uint8_t> Packet = DataPacket(7);
  for (auto _ : State)
  {
    const uint64_t Target = Channel.Group.Packets + PacketsPerIteration;
    for (uint32_t I = 0; I < PacketsPerIteration; ++I)
    {
      // A packet is queued only when all of its 1400 bytes fit. The flush makes room, and reading
      // straight after it keeps the kernel's socket buffer from filling up.
      if (Channel.Sender->Socket()->GetSendBufferFree() < int32_t(PacketBytes))
      {
        Channel.Side->FlushChannel(*Channel.Sender);
        Channel.Side->ReceiveChannelData(*Channel.Receiver, 64);
      }
      Channel.Sender->WriteTunnelPacket(Packet.data(), PacketBytes, 1);
    }
    if (!Channel.Drain(Target))
      State.SkipWithError("the stream stalled");
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * PacketsPerIteration * PacketBytes);
}

void EgressToReception(benchmark::State& State)
{
  TChannelPair Channel;
  std::atomic<uint32_t> Tick{1};
  TPacketMemoryCacheManagers Pools(0, 0);
  TDictionaryMemoryCacheManagers Dictionaries;
  TPayloadCodecs Codecs;
  TPacketFlowManager Flows(nullptr, &Tick);
  benchmarks::TStillClock StillClock;
  TSendingFlowIDManager Senders(&Pools, &Dictionaries, &Codecs, StillClock, &Tick);
  struct TClasses : TTrafficClassSource
  {
    TTrafficClassSettings Class;
    bool TryLockFirst() override { return true; }
    void Unlock() override {}
    uint32_t ChangeCounter() const override { return 2; }
    int32_t Count() const override { return 1; }
    const TTrafficClassSettings& Item(int32_t) const override { return Class; }
  } Classes;
  // The ID 10 has to agree in three places: here, in FindClass and in the flow's TrafficClassID.
  // It is set before SyncTrafficClasses, so that the group can find the class afterwards.
  Classes.Class.ClassID = 10;
  Classes.Class.FECLevel = pmNone;
  Classes.Class.GuaranteedDelivery = false;
  Classes.Class.DataCompression = false;
  TConnectedTunnelInterfaceGroup Group(&Pools, 1, "T", 0, 0, &Classes);
  Group.SyncTrafficClasses();
  TTrafficClassRecord& Class = *Group.FindClass(10);
  TTunnelChannelState State0;
  State0.CarriesData = true;
  TConnectionChannelSocket Socket(*Channel.Sender, *Channel.Side);
  TConnectedTunnelInterface Interface(&State0, &Socket);
  Interface.Active = true;
  Group.AddChannel(&Interface);
  TEgressScheduler Scheduler(Flows, Pools);

  // One UDP flow, 1400-byte packets.
  std::vector<uint8_t> IP(PacketBytes - 8, 0x44);
  IP[0] = 0x45;
  // Lengths are in network byte order: the total of 1392 = 0x0570 is stored as 0x05, 0x70. The UDP
  // length further down omits the 20-byte IP header: 1372 = 0x055C.
  IP[2] = uint8_t(IP.size() >> 8);
  IP[3] = uint8_t(IP.size());
  IP[8] = 64;
  IP[9] = 17;
  IP[12] = 10, IP[15] = 1, IP[16] = 10, IP[19] = 2;
  IP[20] = 0x10, IP[22] = 0x20;
  IP[24] = uint8_t((IP.size() - 20) >> 8), IP[25] = uint8_t(IP.size() - 20);
  const auto Make = [&]
  {
    // Of the 64 extra bytes, 28 lie in front of the IP header and 36 behind the packet. L4 is not
    // set here, so the headers must be parsed before BuildFlowKey is given it.
    TPacketBuffer* P = Pools.AllocPacket(uint32_t(IP.size()) + 64, 1);
    P->L3 = P->Data() + 28;
    std::memcpy(P->L3, IP.data(), IP.size());
    P->Size = uint32_t(IP.size());
    ParsePacketHeaders(P, false, 0);
    BuildFlowKey(P->L3, P->L4, P->Hash, 0, P->Size);
    return P;
  };
  {
    // This packet is made only for its flow key and freed once the flow is registered. Later
    // packets from Make carry the same bytes, so they belong to this flow.
    TPacketBuffer* P = Make();
    TPacketFlow* F = Flows.AllocFlowRecord();
    std::memset(reinterpret_cast<uint8_t*>(F) + sizeof(TFlowKey), 0, 4);
    F->Key = P->Hash;
    F->TrafficClassID = 10;
    F->ReverseFlow = nullptr;
    F->BulkState = 2;
    Flows.AddFlow(F);
    Pools.FreePacket(P, 0);
  }
  for (auto _ : State)
  {
    const uint64_t Target = Channel.Group.Packets + PacketsPerIteration;
    for (uint32_t I = 0; I < PacketsPerIteration; ++I)
      Class.Bulk.PushPacket(Make());
    while (Class.Bulk.Count() > 0)
    {
      // Both credits are set back to 2^30 each round, so that credit does not limit the sending.
      // Channel and class are also offered again before each run, until the class queue is empty.
      Class.Credit = 1 << 30;
      Interface.Credit = 1 << 30;
      Class.Heap.PushChannel(&Interface);
      Group.ReadyClasses().Push(&Class);
      Scheduler.RunEgressScheduler(Group, Senders);
      Channel.Side->FlushChannel(*Channel.Sender);
      Channel.Side->ReceiveChannelData(*Channel.Receiver, 64);
    }
    // An empty class queue only means the scheduler took the packets; some may still wait in the
    // channel's send buffer or the kernel.
    if (!Channel.Drain(Target))
      State.SkipWithError("the stream stalled");
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * PacketsPerIteration * (PacketBytes - 8));
}

BENCHMARK(PlainSocketpair);
BENCHMARK(FlushAndReception);
BENCHMARK(EgressToReception);

} // namespace
