#include "bonding/tunnelmessageprotocols.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/packetpools.h"

#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

struct TRecordingSender : TTunnelMessageSender
{
  explicit TRecordingSender(TTunnelMessageProtocolManager& M) : Manager(M) {}
  bool SendTunnelMessage(TTunnelMessageProtocol& Protocol, TPacketBuffer* Packet) override
  {
    Sent.push_back({Protocol.ID(), Protocol.TrafficClass(), FlowKeyTargetID(Packet->Hash)});
    Manager.ReleaseMessagePacket(Packet);
    return Accept;
  }
  struct TSent
  {
    int32_t ID, Class, Target;
    bool operator==(const TSent&) const = default;
  };
  TTunnelMessageProtocolManager& Manager;
  std::vector<TSent> Sent;
  bool Accept = true;
};

struct TunnelMessageTest : ::testing::Test
{
  TPacketMemoryCacheManagers Pools{8, 16};
  TTunnelMessageProtocolManager Manager{&Pools};
  TManagedWaitableThreadPointerQueue* Out = nullptr;
  TWaitableThreadPointerQueue* In = nullptr;

  TPacketBuffer* Message(uint8_t ID, int32_t Target, uint32_t Size = 10)
  {
    TPacketBuffer* p = Manager.AllocMessagePacket(Size);
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(Manager.PrepareMessagePacket(p, Size, ID, 7, Target));
    return p;
  }
};

TEST_F(TunnelMessageTest, RegistrationRules)
{
  ASSERT_TRUE(Manager.RegisterProtocol(10, true, Out, In));
  auto* firstOut = Out;
  auto* firstIn = In;
  TManagedWaitableThreadPointerQueue* out2 = nullptr;
  TWaitableThreadPointerQueue* in2 = nullptr;
  for (int32_t id : {10, 4, 6, 0, -1, 256})
    EXPECT_FALSE(Manager.RegisterProtocol(id, false, out2, in2)) << id;
  EXPECT_EQ(out2, nullptr);
  EXPECT_EQ(in2, nullptr);
  EXPECT_EQ(Manager.FindProtocol(10)->Outgoing().Owner(), &Manager.Doorbell());
  EXPECT_EQ(&Manager.FindProtocol(10)->Outgoing(), firstOut);
  EXPECT_EQ(&Manager.FindProtocol(10)->Incoming(), firstIn);
  EXPECT_EQ(Manager.FindProtocolByQueue(firstOut)->ID(), 10);
  EXPECT_EQ(Manager.FindProtocolByQueue(firstIn), nullptr);
  Manager.CloseRegistration();
  EXPECT_FALSE(Manager.RegisterProtocol(3, false, out2, in2));
  EXPECT_EQ(Manager.ProtocolCount(), 1);
}

TEST_F(TunnelMessageTest, PreparedMessageFields)
{
  TPacketBuffer* p = Message(3, 0x12345678, 100);
  EXPECT_EQ(p->Size, 100u);
  EXPECT_EQ(p->Flags, pfTunnelMessage);
  EXPECT_EQ(p->MessageProtocol, 3);
  EXPECT_EQ(p->MessageSubtype, 7);
  EXPECT_EQ(p->Hash.Family, 3);
  EXPECT_EQ(FlowKeyTargetID(p->Hash), 0x12345678);
  EXPECT_EQ(p->L3, p->Data());
  EXPECT_EQ(p->Payload, p->Data());
  EXPECT_EQ(p->Ethernet, nullptr);
  // A body larger than the block is refused.
  EXPECT_FALSE(Manager.PrepareMessagePacket(p, p->BlockSize, 3, 0, 1));
  Manager.ReleaseMessagePacket(p);
}

TEST_F(TunnelMessageTest, DispatchOnlyAfterClosingAndOnlyToKnownIds)
{
  ASSERT_TRUE(Manager.RegisterProtocol(10, true, Out, In));
  TPacketBuffer* p = Message(10, 5);
  EXPECT_FALSE(Manager.DispatchMessage(10, p)); // still open
  Manager.CloseRegistration();
  EXPECT_FALSE(Manager.DispatchMessage(2, p)); // nobody owns 2
  EXPECT_EQ(In->GetCount(), 0);
  EXPECT_TRUE(Manager.DispatchMessage(10, p));
  EXPECT_EQ(In->PopWait(0), p);
  Manager.ReleaseMessagePacket(p);
}

TEST_F(TunnelMessageTest, IncomingQueueIsBounded)
{
  test::TCaptureLog log;
  ASSERT_TRUE(Manager.RegisterProtocol(10, true, Out, In));
  Manager.CloseRegistration();
  TPacketBuffer stub{};
  for (int i = 0; i < TTunnelMessageProtocolManager::MaxIncomingMessages; ++i)
    ASSERT_TRUE(Manager.DispatchMessage(10, &stub));
  EXPECT_FALSE(Manager.DispatchMessage(10, &stub));
  EXPECT_TRUE(log.Contains("Tunnel message refused, incoming queue full (1 times)"));
}

TEST_F(TunnelMessageTest, DrainSendsEveryPushedMessageInItsClassAndLogsFailures)
{
  test::TCaptureLog log;
  TManagedWaitableThreadPointerQueue* out3 = nullptr;
  TWaitableThreadPointerQueue* in3 = nullptr;
  ASSERT_TRUE(Manager.RegisterProtocol(10, true, Out, In));
  ASSERT_TRUE(Manager.RegisterProtocol(3, false, out3, in3));
  Manager.CloseRegistration();
  // Users push from their own threads.
  std::thread user(
      [&]
      {
        for (int i = 0; i < 3; ++i)
          out3->Push(Message(3, 100 + i));
      });
  Out->Push(Message(10, 9));
  user.join();
  TRecordingSender sender(Manager);
  Manager.DrainOutgoing(sender);
  ASSERT_EQ(sender.Sent.size(), 4u);
  std::vector<TRecordingSender::TSent> tunnel3;
  for (auto& s : sender.Sent)
    if (s.ID == 3)
      tunnel3.push_back(s);
  EXPECT_EQ(tunnel3, (std::vector<TRecordingSender::TSent>{{3, 1, 100}, {3, 1, 101}, {3, 1, 102}}));
  EXPECT_EQ(Manager.Doorbell().GetCount(), 0);
  sender.Accept = false;
  out3->Push(Message(3, 1, 33));
  Manager.DrainOutgoing(sender);
  EXPECT_TRUE(log.Contains("Code C237AFEB66FBEA1; Message: Failed to send TunnelMessage ID 3 Size 33"));
}

} // namespace
} // namespace corvalin
