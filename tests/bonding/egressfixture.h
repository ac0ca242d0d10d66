// A tunnel group with one traffic class and channels over recording sockets,
// a flow table and a sending flow manager: what the egress and the
// retransmission tests drive.
#pragma once

#include "bonding/connectedtunnelinterface.h"
#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/egressscheduler.h"
#include "bonding/packetflowmanager.h"
#include "bonding/sendingflowidmanager.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "routingcore/packetpools.h"
#include "tests/bonding/classsource.h"
#include "tests/bonding/flowpackets.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

namespace corvalin::test
{

// A channel socket that takes what fits and keeps what it took.
class TEgressRecordingSocket : public TChannelSocket
{
public:
  uint32_t GetSendBufferFree() override { return Free; }
  bool QueuePacket(const void* Buffer, uint32_t Length, uint32_t Flags) override
  {
    const auto* B = static_cast<const uint8_t*>(Buffer);
    Writes.emplace_back(B, B + Length);
    Kinds.push_back(Flags);
    Free = Free > Length ? Free - Length : 0;
    return true;
  }
  bool FlushIfFull() override { return !Failing; }
  uint32_t UnsentBytes() override { return Unsent; }

  uint32_t Free = 1 << 20;
  // What the socket reports as not yet on the wire.
  uint32_t Unsent = 0;
  bool Failing = false;
  std::vector<std::vector<uint8_t>> Writes;
  std::vector<uint32_t> Kinds;
};

inline std::vector<uint8_t> EgressUDPPacket(uint16_t Port, size_t Payload)
{
  return test::IPv4(17, "10.0.0.1", "10.0.0.2", UDP(Port, 9, Payload));
}

// A flow record as the routing decision leaves it: every field of the
// routing core set, the table's own left to the table.
inline TPacketFlow* AddEgressFlow(TPacketFlowManager& Flows, const TFlowKey& Key, int32_t ClassID)
{
  TPacketFlow* F = Flows.AllocFlowRecord();
  F->Key = Key;
  F->TrafficClassID = ClassID;
  F->Group = nullptr;
  F->SourceHost = F->DestinationHost = F->Cleared0 = F->Cleared1 = nullptr;
  F->SourceTarget = F->Target = -1;
  F->ReverseFlow = nullptr;
  F->Direction = 1;
  F->RoutingCoreByte = 0;
  F->BulkState = 2;
  F->CreationTick = 0;
  F->AccountingSource = F->AccountingDestination = 0;
  EXPECT_FALSE(Flows.AddFlow(F));
  return F;
}

struct TEgressFixture
{
  static constexpr int32_t ClassID = 10;

  TTrafficClassRecord& MakeClass(TParityMode Mode, int32_t Preferred = 3)
  {
    TTrafficClassSettings S;
    S.ClassID = ClassID;
    S.Name = "C";
    S.FECLevel = Mode;
    S.PreferredNumberOfChannels = Preferred;
    S.DataCompression = false;
    S.GuaranteedDelivery = false;
    Classes.Items = {S};
    Group = std::make_unique<TConnectedTunnelInterfaceGroup>(&Pools, 1, "T", 0, 0, &Classes, Random);
    Group->SyncTrafficClasses();
    TTrafficClassRecord& C = *Group->FindClass(ClassID);
    C.Credit = 1 << 30;
    return C;
  }
  TConnectedTunnelInterface& AddChannel(uint32_t Credit, uint32_t Free = 1 << 20)
  {
    Sockets.emplace_back();
    Sockets.back().Free = Free;
    States.emplace_back();
    States.back().CarriesData = true;
    Channels.emplace_back(&States.back(), &Sockets.back());
    TConnectedTunnelInterface& CH = Channels.back();
    CH.Active = true;
    CH.Credit = Credit;
    Group->AddChannel(&CH);
    Group->FindClass(ClassID)->Heap.PushChannel(&CH);
    return CH;
  }
  // A packet of a flow of the class, queued and the class made ready.
  void Queue(uint16_t Port, size_t Payload)
  {
    TPacketBuffer* P = MakeFlowPacket(Pools, EgressUDPPacket(Port, Payload));
    if (Flows.GetFlow(P->Hash, false) == nullptr)
      AddEgressFlow(Flows, P->Hash, ClassID);
    TTrafficClassRecord& C = *Group->FindClass(ClassID);
    C.Bulk.PushPacket(P);
    Group->ReadyClasses().Push(&C);
  }
  size_t TotalWrites() const
  {
    size_t N = 0;
    for (const auto& S : Sockets)
      N += S.Writes.size();
    return N;
  }

  std::atomic<uint32_t> Tick{1};
  TPacketMemoryCacheManagers Pools{0, 0};
  TDictionaryMemoryCacheManagers Dictionaries;
  TPayloadCodecs Codecs;
  TSeededRandom Random;
  TPacketFlowManager Flows{nullptr, &Tick, TPacketFlowManager::DefaultMaxFlows, &Random};
  TManualClock Clock{1000};
  TSendingFlowIDManager Senders{&Pools, &Dictionaries, &Codecs, Clock, &Tick};
  TListedClasses Classes;
  std::unique_ptr<TConnectedTunnelInterfaceGroup> Group;
  std::deque<TEgressRecordingSocket> Sockets;
  std::deque<TTunnelChannelState> States;
  std::deque<TConnectedTunnelInterface> Channels;
  TEgressScheduler Scheduler{Flows, Pools};
};

} // namespace corvalin::test
