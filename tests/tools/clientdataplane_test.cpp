/*
 * Runs the client's data plane against real hub-side flow senders and receivers, joined in memory
 * instead of over a network. Packets given to SendPacket come out as recorded tunnel pieces, which
 * a test parses and feeds to the hub's receivers; packets encoded by the hub's senders enter
 * through ReceiveUnit and come out in Output.Delivered. Both ends read one manual clock, so
 * acknowledgements and retransmissions fall due when a test advances it, without real waiting.
 * Acknowledgements leave only after Service is called, as pieces of the same output.
 */
#include "bonding/ackrecord.h"
#include "bonding/receivingflowidmanager.h"
#include "bonding/sendingflowidmanager.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "foundation/internetchecksum.h"
#include "routingcore/controlcommand.h"
#include "routingcore/tunnelheader.h"
#include "tests/bonding/flowpackets.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/manualclock.h"
#include "vpnclient/clientdataplane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

namespace corvalin
{
namespace
{

using TBytes = std::vector<uint8_t>;
using vpnclient::TClientDataPlane;

// Keeps its own copy of the bytes of each call, so the tests can compare them later without
// relying on the plane's buffers.
struct TRecordedOutput final : vpnclient::TClientDataPlaneOutput
{
  bool SendPiece(const uint8_t* Data, uint32_t Length) override
  {
    // Refuses before recording, so a piece turned away leaves no trace in Pieces.
    if (Full)
      return false;
    Pieces.emplace_back(Data, Data + Length);
    return true;
  }
  void DeliverPacket(const uint8_t* Data, uint32_t Length) override
  {
    Delivered.emplace_back(Data, Data + Length);
  }

  bool Full = false;
  std::vector<TBytes> Pieces;
  std::vector<TBytes> Delivered;
};

// An IPv4 packet with both checksums right, as a kernel writes it.
TBytes Checked(TBytes P)
{
  UpdatePacketChecksums(P.data(), true, true);
  return P;
}

// The payload depends on both position and sequence number, so segments of one flow differ and a
// swap or a mix-up shows in a byte comparison.
TBytes TCPSegment(uint16_t SourcePort, uint32_t SequenceNumber, size_t PayloadBytes)
{
  TBytes T = test::TCP(SourcePort, 5001, 0x18);
  // Network byte order: 1000 is stored as 00 00 03 E8.
  T[4] = uint8_t(SequenceNumber >> 24);
  T[5] = uint8_t(SequenceNumber >> 16);
  T[6] = uint8_t(SequenceNumber >> 8);
  T[7] = uint8_t(SequenceNumber);
  for (size_t I = 0; I < PayloadBytes; ++I)
    T.push_back(uint8_t(I * 7 + SequenceNumber));
  TBytes P = test::IPv4(6, "192.168.50.10", "10.99.0.2", T);
  // Sets Don't Fragment in the IPv4 flags. It has to come before Checked, because the header
  // checksum covers this byte.
  P[6] = 0x40;
  return Checked(P);
}

class ClientDataPlaneTest : public ::testing::Test
{
protected:
  // Declaration order matters: Plane is built from Output and Clock, and the hub's managers from
  // the pools, Codecs, Clock and Tick, so those come first and are destroyed last.
  TManualClock Clock{10000};
  std::atomic<uint32_t> Tick{100};
  TRecordedOutput Output;
  TClientDataPlane Plane{Output, Clock};
  // The hub's side of the channel: its flow senders and receivers.
  TPacketMemoryCacheManagers Pools{0, 0};
  TFragmentedPacketMemoryCacheManagers Fragments;
  TDictionaryMemoryCacheManagers Dictionaries;
  TPayloadCodecs Codecs;
  TSendingFlowIDManager HubSenders{&Pools, &Dictionaries, &Codecs, Clock, &Tick};
  TReceivingFlowIDManager HubReceivers{0, &Pools, &Fragments, &Dictionaries, Clock, &Tick};

  // The hub encodes one packet as its egress would and hands the pieces to
  // the client as one unit; the hub's sender it went through.
  TBondingFlowSender* HubSends(const TBytes& Bytes, bool Reliable, uint32_t Algorithm, uint32_t Slices,
                               uint32_t Parity, bool DropFirstPiece = false)
  {
    TPacketBuffer* P = test::MakeFlowPacket(Pools, Bytes);
    TBondingFlowSender* S = nullptr;
    bool IsNew = false;
    TBytes Out(65536);
    uint32_t PieceLength = 0;
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning a pointer cannot do.
    EXPECT_TRUE(HubSenders.GetOrCreateSender(P, Reliable, 0, S, IsNew));
    EXPECT_TRUE(S->EncodePacket(P, Slices, Parity, Reliable, Algorithm, Out.data(), uint32_t(Out.size()),
                                PieceLength));
    Pools.FreePacket(P, 0);
    // Parity counts only for a sliced packet: 4 slices with 1 parity make 5 pieces of equal
    // length, laid end to end in Out.
    const uint32_t Pieces = Slices == 1 ? 1 : Slices + Parity;
    // Starting one piece further in loses the first slice: of 5 pieces, 4 reach the client, which
    // has to rebuild the missing one from parity.
    const uint32_t From = DropFirstPiece ? PieceLength : 0;
    EXPECT_TRUE(Plane.ReceiveUnit(Out.data() + From, Pieces * PieceLength - From));
    return S;
  }
};

TEST_F(ClientDataPlaneTest, TunPacketsReachTheHubsReceiversPerFlowInOrder)
{
  const TBytes Ping = Checked(test::IPv4(1, "10.99.0.2", "192.168.50.10", test::ICMP(8, 0, 77)));
  std::vector<TBytes> Udp;
  for (int I = 0; I < 3; ++I)
  {
    TBytes P = test::IPv4(17, "10.99.0.2", "192.168.50.10", test::UDP(4000, 5060, 100));
    // Marks the payload so that three otherwise equal packets can be told apart; set before
    // Checked so that the checksums cover it.
    P[40] = uint8_t(I);
    Udp.push_back(Checked(P));
  }
  Plane.SendPacket(Udp[0].data(), uint32_t(Udp[0].size()));
  // The ping goes between two UDP packets, so the pieces of two flows interleave and order has to
  // hold within each flow.
  Plane.SendPacket(Ping.data(), uint32_t(Ping.size()));
  Plane.SendPacket(Udp[1].data(), uint32_t(Udp[1].size()));
  Plane.SendPacket(Udp[2].data(), uint32_t(Udp[2].size()));
  ASSERT_EQ(Output.Pieces.size(), 4u);
  EXPECT_EQ(Plane.Counters().SentPackets, 4u);
  // One sender per flow: the three UDP packets share one, the ping has its own.
  EXPECT_EQ(Plane.SenderCount(), 2);

  std::map<uint32_t, std::vector<TBytes>> ByFlow;
  std::map<uint32_t, std::vector<uint32_t>> Sequences;
  for (const TBytes& Piece : Output.Pieces)
  {
    TTunnelHeader H;
    const uint32_t HeaderLength = ReadTunnelHeader(Piece.data(), H);
    ASSERT_TRUE(H.HasFlowID && H.HasSequence);
    EXPECT_FALSE(H.IsControlCommand || H.Retransmittable || H.HasSliceInfo);
    // The header's length accounts for the whole piece, with nothing trailing.
    ASSERT_EQ(HeaderLength + H.PayloadLength, Piece.size());
    Sequences[H.FlowID].push_back(H.Sequence);
    HubReceivers.ReceiveSlice(H, Piece.data() + HeaderLength, H.PayloadLength);
    // Drains the flow after each slice; a popped packet belongs to the caller, which returns it to
    // the pool below.
    while (TPacketBuffer* P = HubReceivers.PopDeliverablePacket(H.FlowID))
    {
      ByFlow[H.FlowID].emplace_back(P->L3, P->L3 + P->Size);
      // The hub routes by the key its receiver stamps: each flow's own.
      TFlowKey Key;
      BuildFlowKey(P->L3, P->L4, Key, 0, P->Size);
      EXPECT_TRUE(FlowKeysEqual(Key, P->Hash));
      Pools.FreePacket(P, 0);
    }
  }
  ASSERT_EQ(ByFlow.size(), 2u);
  // The map is ordered by flow identifier, which says nothing about the protocol, so the UDP flow
  // is recognised by its three packets.
  const std::vector<TBytes>& UdpFlow =
      ByFlow.begin()->second.size() == 3 ? ByFlow.begin()->second : ByFlow.rbegin()->second;
  EXPECT_EQ(UdpFlow, Udp);
  // Each flow numbers its own packets from 0: the UDP flow gives 0, 1, 2 and the ping just 0.
  for (const auto& [Flow, Numbers] : Sequences)
    for (size_t I = 0; I < Numbers.size(); ++I)
      EXPECT_EQ(Numbers[I], I) << "flow " << Flow;
}

TEST_F(ClientDataPlaneTest, WhatTheHubSendsComesOutWholeInEveryEncoding)
{
  struct TCase
  {
    const char* Name;
    bool Reliable;
    uint32_t Algorithm;
    uint32_t Slices;
    uint32_t Parity;
    bool LoseOneSlice;
  };
  const TCase Cases[] = {
      {"whole", false, 0, 1, 0, false},
      {"reliable, headers compressed", true, 0, 1, 0, false},
      {"LZBRSF", false, 1, 1, 0, false},
      {"LZBRRC, reliable", true, 2, 1, 0, false},
      {"four slices, XOR, one lost", false, 0, 4, 1, true},
      {"three slices, P and Q, reliable", true, 0, 3, 2, false},
  };
  // A new source port for each case makes a new flow, so no case inherits the sequence or encoding
  // state of the one before.
  uint16_t Port = 40000;
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    Output.Delivered.clear();
    std::vector<TBytes> Sent;
    for (uint32_t I = 0; I < 3; ++I)
    {
      // Sequence numbers 1000, 1600 and 2200 follow on from each other, as 600-byte segments of
      // one stream do.
      Sent.push_back(TCPSegment(Port, 1000 + I * 600, 600));
      // Only the middle packet loses a slice, so a failed rebuild would show as a gap between two
      // good packets.
      HubSends(Sent.back(), C.Reliable, C.Algorithm, C.Slices, C.Parity, C.LoseOneSlice && I == 1);
    }
    ++Port;
    EXPECT_EQ(Output.Delivered, Sent);
  }
  // Six cases of three packets; the one rebuilt from parity counts like the others.
  EXPECT_EQ(Plane.Counters().ReceivedPackets, 18u);
  EXPECT_EQ(Plane.Counters().ReceiveDropped, 0u);
}

TEST_F(ClientDataPlaneTest, ReliableFlowsAreAcknowledgedToTheHub)
{
  TBondingFlowSender* S = HubSends(TCPSegment(41000, 1, 400), true, 0, 1, 0);
  // Same port, so the same flow and sender as the first packet.
  HubSends(TCPSegment(41000, 401, 400), true, 0, 1, 0);
  ASSERT_NE(S->Retransmissions(), nullptr);
  // A new flow's first record is due one pause after a random start of up
  // to one pause, drawn from the process's random source.
  Clock.Advance(2 * TBondingFlowReceiver::AckInterval + 1);
  // Leaves only what Service sends to be counted.
  Output.Pieces.clear();
  Plane.Service();
  ASSERT_EQ(Output.Pieces.size(), 1u);
  EXPECT_EQ(Plane.Counters().AcknowledgementMessages, 1u);
  TControlCommand Command;
  ASSERT_EQ(ParseControlCommand(Output.Pieces[0].data(), uint32_t(Output.Pieces[0].size()), Command), crOK);
  EXPECT_EQ(Command.Code, uint32_t(ccFlowAcknowledgements));
  // Both packets delivered: the record's base is past them, so the hub
  // resends neither.
  TAckRecordView Record;
  ASSERT_TRUE(ReadAckRecord(Output.Pieces[0].data() + AckMessageHeadBytes,
                            uint32_t(Output.Pieces[0].size()) - AckMessageHeadBytes, Record));
  EXPECT_EQ(Record.FlowID, S->FlowID());
  // Sequences 0 and 1 have arrived, so the base is 2.
  EXPECT_EQ(Record.Base, 2u);
  // Takes the whole message with its head, unlike ReadAckRecord, which starts after it.
  HubSenders.ProcessAckRecords(Output.Pieces[0].data(), uint32_t(Output.Pieces[0].size()));
  // Gives a packet still held for resending time to fall due; without this step a count of zero
  // would prove little.
  Clock.Advance(10000);
  HubSenders.CollectDueRetransmissions();
  EXPECT_EQ(HubSenders.GetDueRetransmissionCount(), 0);
}

TEST_F(ClientDataPlaneTest, ProbesAreAnsweredWithTheirId)
{
  uint8_t Unit[64];
  uint32_t Size = 0;
  // Packs three probes into one unit. 0x1FF is 511, and cutting it to a byte would wrongly echo
  // 255.
  for (uint32_t Id : {7u, 0x1FFu, 200u})
    Size += WriteControlCommand(Unit + Size, ccPingRequest, &Id, 1);
  // An unanswered id does not make the unit itself invalid.
  ASSERT_TRUE(Plane.ReceiveUnit(Unit, Size));
  std::vector<uint32_t> Answered;
  for (const TBytes& Piece : Output.Pieces)
  {
    TControlCommand Command;
    ASSERT_EQ(ParseControlCommand(Piece.data(), uint32_t(Piece.size()), Command), crOK);
    EXPECT_EQ(Command.Code, uint32_t(ccPingReply));
    Answered.push_back(Command.Arguments[0]);
  }
  // Probe ids are one byte: another is nobody's to echo.
  EXPECT_EQ(Answered, (std::vector<uint32_t>{7, 200}));
  EXPECT_EQ(Plane.Counters().ProbesAnswered, 2u);
}

TEST_F(ClientDataPlaneTest, UnitsThatAreNotWholeTunnelPacketsAreRefused)
{
  uint8_t Ping[16];
  const uint32_t Id = 1;
  WriteControlCommand(Ping, ccPingRequest, &Id, 1);
  TBytes Good = TCPSegment(42000, 1, 100);
  TTunnelHeader H;
  H.HasFlowID = H.HasSequence = true;
  H.PayloadLength = uint32_t(Good.size());
  TBytes Data(TunnelHeaderMaxLength);
  // The buffer starts at the longest possible header and shrinks to the length actually written,
  // so the payload follows directly.
  Data.resize(WriteTunnelHeader(H, Data.data()));
  Data.insert(Data.end(), Good.begin(), Good.end());

  const std::vector<std::pair<const char*, TBytes>> Bad = {
      {"two bytes", {Ping, Ping + 2}},
      {"header cut", {Data.begin(), Data.begin() + 6}},
      {"payload cut", {Data.begin(), Data.end() - 1}},
      {"command without its code", {Ping, Ping + 4}},
      {"length beyond the unit", {0xFF, 0xFF, 0x00, 0x30, 0, 0, 0, 0}},
  };
  for (const auto& [Name, Unit] : Bad)
  {
    SCOPED_TRACE(Name);
    EXPECT_FALSE(Plane.ReceiveUnit(Unit.data(), uint32_t(Unit.size())));
  }
  EXPECT_TRUE(Output.Delivered.empty());

  // A data piece without a flow identifier is counted and left.
  TTunnelHeader Bare;
  Bare.PayloadLength = uint32_t(Good.size());
  TBytes Unflowed(TunnelHeaderMaxLength);
  Unflowed.resize(WriteTunnelHeader(Bare, Unflowed.data()));
  Unflowed.insert(Unflowed.end(), Good.begin(), Good.end());
  // The unit is well formed, so it is accepted even though its packet is dropped.
  EXPECT_TRUE(Plane.ReceiveUnit(Unflowed.data(), uint32_t(Unflowed.size())));
  EXPECT_EQ(Plane.Counters().ReceiveDropped, 1u);
  // The cut units came from this same piece; whole, it is delivered, so the cuts alone caused
  // those refusals.
  EXPECT_TRUE(Plane.ReceiveUnit(Data.data(), uint32_t(Data.size())));
  ASSERT_EQ(Output.Delivered.size(), 1u);
  EXPECT_EQ(Output.Delivered[0], Good);
}

TEST_F(ClientDataPlaneTest, WhatCannotBeCarriedIsCounted)
{
  const TBytes V6 = test::IPv6(17, "fe80::1", "ff02::1", test::UDP(1, 2, 8));
  // The length field says 10, less than the 20 bytes of the smallest IPv4 header.
  const TBytes Short = {0x45, 0, 0, 10};
  TBytes Lying = Checked(test::IPv4(17, "10.99.0.2", "192.168.50.10", test::UDP(1, 2, 8)));
  // Changes the low byte of the total length after Checked, so the header checksum no longer
  // matches either.
  Lying[3] = 200; // longer than what was read
  for (const TBytes& P : std::vector<TBytes>{V6, Short, Lying})
    Plane.SendPacket(P.data(), uint32_t(P.size()));
  EXPECT_EQ(Plane.Counters().NotCarried, 3u);
  EXPECT_TRUE(Output.Pieces.empty());

  // A valid packet refused by the output counts as ChannelFull, not as sent.
  Output.Full = true;
  const TBytes Udp = Checked(test::IPv4(17, "10.99.0.2", "192.168.50.10", test::UDP(1, 2, 8)));
  Plane.SendPacket(Udp.data(), uint32_t(Udp.size()));
  EXPECT_EQ(Plane.Counters().ChannelFull, 1u);
  EXPECT_EQ(Plane.Counters().SentPackets, 0u);
}

} // namespace
} // namespace corvalin
