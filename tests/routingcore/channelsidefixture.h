// A channel of the routing core over a socket pair: the local end is a
// channel socket in data mode owned by a connection, the peer end a plain
// descriptor the test reads and writes; a fake tunnel group records what the
// channel side hands it, and the clock and tick only move when told.
#pragma once

#include "routingcore/channelside.h"
#include "tests/support/manualclock.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/statickeyvpnsocket.h"
#include "tunnels/targettraffictotals.h"
#include "tunnels/tunnelchannel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace corvalin::test
{

class TFakeChannelGroup : public TChannelGroup
{
public:
  explicit TFakeChannelGroup(TCustomTunnel* Tunnel, bool Client = false) : FTunnel(Tunnel), FClient(Client) {}
  TCustomTunnel* Tunnel() const override { return FTunnel; }
  bool IsClientGroup() const override { return FClient; }
  int32_t TargetID() const override { return 42; }
  int32_t ChannelCount() const override { return int32_t(Members.size()); }
  int32_t RemoveChannel(TChannelConnection& Channel) override
  {
    std::erase(Members, &Channel);
    ChannelLeft(Channel, Members);
    return int32_t(Members.size());
  }
  void ReceiveSlice(const TTunnelHeader& Header, const uint8_t*, uint32_t PayloadBytes) override
  {
    Slices.push_back({Header.FlowID, PayloadBytes});
  }
  void ProcessAckRecords(const uint8_t*, uint32_t Length) override { AckLengths.push_back(Length); }

  std::vector<TChannelConnection*> Members;
  std::vector<std::pair<uint32_t, uint32_t>> Slices;
  std::vector<uint32_t> AckLengths;

private:
  TCustomTunnel* FTunnel;
  bool FClient;
};

class TRecordingChannelHooks : public TChannelSideHooks, public TChannelGroupDirectory
{
public:
  void NotifyInterfaceDown(int32_t TargetID, uint8_t) override { Down.push_back(TargetID); }
  void CountTraffic(int32_t Source, int32_t Destination, int64_t Bytes) override
  {
    Traffic.push_back({Source, Destination, Bytes});
  }
  std::string OwnBootID() override { return "ownboot"; }
  void ForgetGroup(TChannelGroup& Group) override { Forgotten.push_back(&Group); }

  struct TTraffic
  {
    int32_t Source, Destination;
    int64_t Bytes;
  };
  std::vector<int32_t> Down;
  std::vector<TTraffic> Traffic;
  std::vector<TChannelGroup*> Forgotten;
};

// A tunnel packet: PayloadBytes after a header with the given flags (and a
// flow id when the flags ask for one).
inline std::vector<uint8_t> TunnelPacket(uint16_t Flags, uint32_t PayloadBytes, uint32_t FlowID = 0)
{
  TTunnelHeader header;
  header.PayloadLength = PayloadBytes;
  header.HasFlowID = (Flags & thFlowID) != 0;
  header.FlowID = FlowID;
  header.IsControlCommand = (Flags & thControlCommand) != 0;
  uint8_t head[TunnelHeaderMaxLength] = {};
  const uint32_t length = WriteTunnelHeader(header, head);
  std::vector<uint8_t> packet(head, head + length);
  packet.resize(length + PayloadBytes, 0xA5);
  return packet;
}

inline std::vector<uint8_t> Command(uint32_t Code, std::vector<uint32_t> Arguments = {})
{
  std::vector<uint8_t> packet(ControlCommandBaseBytes + 4 * Arguments.size());
  WriteControlCommand(packet.data(), Code, Arguments.data(), uint32_t(Arguments.size()));
  return packet;
}

// The peer end read the way the receiving channel reads it: unit by unit,
// with the keys the fixture's channel sockets use.
class TPeerUnits
{
public:
  TPeerUnits(int Peer, TTunnelRecordMode Mode) : FReader(dup(Peer), Keys, false)
  {
    FReader.SetTunnelMode(Mode);
    FReader.SetNonBlocking();
  }

  // Hands each unit that has arrived whole to Take; false once the stream
  // was refused.
  template <class TTake>
  bool Drain(TTake Take)
  {
    const uint8_t* Data = nullptr;
    int32_t Length = 0;
    while (FReader.ReadUnit(Data, Length))
      Take(Data, Length);
    return !FReader.HasError();
  }

private:
  static constexpr uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
  TStaticKeyVPNSocket FReader;
};

struct TChannelSideFixture : TTunnelFixture
{
  explicit TChannelSideFixture(TTunnelRecordMode Mode = rmUnencrypted, bool ParkAwaitedProbes = true)
  {
    Options.ParkAwaitedProbes = ParkAwaitedProbes;
    Tick.store(100);
    Clock.Advance(100000);
    // The loop's lag clock starts on time; it runs while no tick comes.
    Lag.Start(Clock.Milliseconds());
    Options.Lag = &Lag;
    Options.Clock = &Clock;
    Options.Tick = &Tick;
    Options.Hooks = &Hooks;
    Options.Groups = &Hooks;
    Options.Traffic = &Totals;
    Options.DisconnectAll = &DisconnectAll;
    Options.Send = [this](int Descriptor, const void* Data, size_t Length, int Flags) -> ssize_t
    {
      if (Script.empty())
        return ::send(Descriptor, Data, Length, Flags);
      const ssize_t answer = Script.front();
      Script.erase(Script.begin());
      Sends.push_back(std::vector<uint8_t>(static_cast<const uint8_t*>(Data),
                                           static_cast<const uint8_t*>(Data) + Length));
      if (answer < 0)
      {
        errno = int(-answer);
        return -1;
      }
      return ::send(Descriptor, Data, std::min(Length, size_t(answer)), Flags);
    };
    Side = std::make_unique<TChannelSide>(Options);
    Connection = Open(Mode, Dsl);
    Group.Members.push_back(Connection);
  }
  ~TChannelSideFixture()
  {
    Side.reset();
    for (int Descriptor : Peers)
      close(Descriptor);
  }

  TChannelConnection* Open(TTunnelRecordMode Mode, TTunnelChannel& Channel)
  {
    int Pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair);
    uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
    auto Socket = std::make_unique<TStaticKeyVPNSocket>(Pair[0], Keys, true);
    Socket->SetTunnelMode(Mode);
    Socket->SetNonBlocking();
    Peers.push_back(Pair[1]);
    Peer = Pair[1];
    auto Owned = std::make_unique<TChannelConnection>(std::move(Socket), &Channel, 0x0A000001);
    Owned->Group = &Group;
    return &Side->AddChannel(std::move(Owned));
  }

  // Bytes the peer end has received so far.
  std::vector<uint8_t> PeerRead(int Descriptor = -1)
  {
    std::vector<uint8_t> All;
    uint8_t Buffer[65536];
    for (;;)
    {
      const ssize_t n = recv(Descriptor < 0 ? Peer : Descriptor, Buffer, sizeof Buffer, MSG_DONTWAIT);
      if (n <= 0)
        break;
      All.insert(All.end(), Buffer, Buffer + n);
    }
    return All;
  }
  void PeerWrite(const std::vector<uint8_t>& Bytes)
  {
    ASSERT_EQ(write(Peer, Bytes.data(), Bytes.size()), ssize_t(Bytes.size()));
  }

  // Queues packets on the connection's socket until exactly Free bytes of
  // room are left.
  void LeaveSendRoom(int32_t Free)
  {
    while (Connection->GetSendBufferSpace() > Free)
    {
      const int32_t Surplus = Connection->GetSendBufferSpace() - Free;
      const uint32_t Size = uint32_t(std::min(Surplus, 16000));
      ASSERT_GE(Size, 4u);
      const std::vector<uint8_t> P = TunnelPacket(0, Size - 4);
      ASSERT_TRUE(Connection->WriteTunnelPacket(P.data(), uint32_t(P.size()), 1));
    }
  }

  TTunnel& Hub = AddTunnel("hub", {"dsl", "lte"});
  TTunnelChannel& Dsl = Channel(Hub, "dsl");
  TTunnelChannel& Lte = Channel(Hub, "lte");
  TManualClock Clock;
  TLoopLag Lag{Clock};
  std::atomic<uint32_t> Tick{0};
  std::atomic<bool> DisconnectAll{false};
  TRecordingChannelHooks Hooks;
  TTargetTrafficTotals Totals;
  TFakeChannelGroup Group{&Hub};
  TChannelSideOptions Options;
  std::vector<ssize_t> Script;
  std::vector<std::vector<uint8_t>> Sends;
  std::unique_ptr<TChannelSide> Side;
  std::vector<int> Peers;
  int Peer = -1;
  TChannelConnection* Connection = nullptr;
};

} // namespace corvalin::test
