#include "bonding/payloadcodecs.h"
#include "bonding/receivingflowidmanager.h"
#include "bonding/sendingflowidmanager.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "foundation/internetchecksum.h"
#include "tests/bonding/codecsamples.h"
#include "tests/bonding/flowpackets.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace corvalin
{
namespace
{

using TBytes = std::vector<uint8_t>;

TBytes UDP(uint16_t SourcePort, const TBytes& Payload)
{
  TBytes P = test::IPv4(17, "10.1.0.1", "10.2.0.2", test::UDP(SourcePort, 53, Payload.size()));
  std::copy(Payload.begin(), Payload.end(), P.begin() + 28);
  P[6] = 0x40; // DF
  return P;
}

class SendingFlowIDManagerTest : public ::testing::Test
{
protected:
  // Encodes one packet of the flow and frees it; the sender it went through.
  TBondingFlowSender* Send(const TBytes& Bytes, bool Reliable = false, uint32_t Algorithm = 0,
                           uint32_t Slices = 1, uint32_t Parity = 0)
  {
    TPacketBuffer* P = test::MakeFlowPacket(Pools, Bytes);
    TBondingFlowSender* S = nullptr;
    bool IsNew;
    if (!Manager.GetOrCreateSender(P, Reliable, 0, S, IsNew))
    {
      Pools.FreePacket(P, 0);
      return nullptr;
    }
    EXPECT_TRUE(S->EncodePacket(P, Slices, Parity, Reliable, Algorithm, Output.data(),
                                uint32_t(Output.size()), PieceLength));
    LastSlices = Slices;
    Pools.FreePacket(P, 0);
    ReadTunnelHeader(Output.data(), Header);
    return S;
  }

  TManualClock Clock{1000};
  std::atomic<uint32_t> Tick{500};
  TPacketMemoryCacheManagers Pools{0, 0};
  TDictionaryMemoryCacheManagers Dictionaries;
  TPayloadCodecs Codecs;
  TSendingFlowIDManager Manager{&Pools, &Dictionaries, &Codecs, Clock, &Tick};
  TBytes Output = TBytes(65536);
  uint32_t PieceLength = 0;
  uint32_t LastSlices = 0;
  TTunnelHeader Header;
};

TEST_F(SendingFlowIDManagerTest, FlowsGetIdentifiersAndConsecutiveSequenceNumbers)
{
  TBondingFlowSender* A = Send(UDP(1, TBytes(40, 1)));
  EXPECT_EQ(Header.Sequence, 0u);
  EXPECT_EQ(Send(UDP(1, TBytes(40, 2))), A);
  EXPECT_EQ(Header.Sequence, 1u);
  EXPECT_EQ(Header.FlowID, 0u);
  TBondingFlowSender* B = Send(UDP(2, TBytes(40, 1)));
  EXPECT_NE(B, A);
  EXPECT_EQ(Header.FlowID, 1u);
  EXPECT_EQ(Header.Sequence, 0u);
  TBondingFlowSender* Found;
  ASSERT_TRUE(Manager.FindSender(1, Found));
  EXPECT_EQ(Found, B);
}

TEST_F(SendingFlowIDManagerTest, IdentifiersInUseAreSkippedAndWrap)
{
  Manager.SetCounters(5, 0);
  Send(UDP(1, TBytes(20, 1)));
  Send(UDP(2, TBytes(20, 1)));
  Manager.SetCounters(5, 2);
  Send(UDP(3, TBytes(20, 1)));
  EXPECT_EQ(Header.FlowID, 7u);
  Manager.SetCounters(0xFFFFFFFFu, 3);
  Send(UDP(4, TBytes(20, 1)));
  EXPECT_EQ(Header.FlowID, 0xFFFFFFFFu);
  Send(UDP(5, TBytes(20, 1)));
  EXPECT_EQ(Header.FlowID, 0u);
}

TEST_F(SendingFlowIDManagerTest, ExhaustedIdentifiersAreAnErrorNotAnExit)
{
  test::TCaptureLog Log;
  Manager.SetCounters(0, TSendingFlowIDManager::MaxSendersCreated);
  EXPECT_EQ(Send(UDP(1, TBytes(20, 1))), nullptr);
  EXPECT_EQ(Send(UDP(2, TBytes(20, 1))), nullptr); // counted, not logged again at once
  ASSERT_EQ(Log.Entries().size(), 1u);
  EXPECT_EQ(Log.Entries()[0].first, lsEmergency);
  EXPECT_EQ(Log.Entries()[0].second, "Ran out of flow IDs!");
  EXPECT_EQ(Manager.SenderCount(), 0);
}

TEST_F(SendingFlowIDManagerTest, IdleSendersGoAfter160Ticks)
{
  Send(UDP(1, TBytes(20, 1)));
  Tick += 159;
  Manager.ExpireIdleSenders();
  EXPECT_EQ(Manager.SenderCount(), 1);
  Tick += 1;
  Manager.ExpireIdleSenders();
  EXPECT_EQ(Manager.SenderCount(), 0);
  // The flow starts again under a new identifier from sequence number 0.
  Send(UDP(1, TBytes(20, 1)));
  EXPECT_EQ(Header.FlowID, 1u);
  EXPECT_EQ(Header.Sequence, 0u);
}

TEST_F(SendingFlowIDManagerTest, PayloadCompressionAndItsBackoff)
{
  // 15 bytes are never tried; a text payload compresses with LZBRSF.
  Send(UDP(1, TBytes(15, 'a')), false, 1);
  EXPECT_FALSE(Header.HasCompression);
  TBondingFlowSender* S = Send(UDP(2, testing::SampleText(600)), false, 1);
  ASSERT_TRUE(Header.HasCompression);
  EXPECT_EQ(Header.CompressorByte >> 4, 1);
  EXPECT_EQ(Header.UncompressedLength, 600);
  EXPECT_EQ(S->ActiveAlgorithm(), 1u);
  // Random bytes fail; the attempts then wait 2, 4, 8 .. 128 ticks.
  TBondingFlowSender* R = Send(UDP(3, testing::RandomBytes(600, 7)), false, 1);
  EXPECT_FALSE(Header.HasCompression);
  std::vector<uint32_t> Waits;
  uint32_t Last = Tick;
  for (int32_t I = 0; I < 1200; ++I)
  {
    ++Tick;
    const uint32_t Before = R->NextAttemptTick();
    Send(UDP(3, testing::RandomBytes(600, 7 + I)), false, 1);
    if (R->NextAttemptTick() != Before)
    {
      Waits.push_back(Tick - Last);
      Last = Tick;
    }
  }
  ASSERT_GE(Waits.size(), 8u);
  EXPECT_EQ(std::vector<uint32_t>(Waits.begin(), Waits.begin() + 8),
            (std::vector<uint32_t>{2, 4, 8, 16, 32, 64, 128, 128}));
}

TEST_F(SendingFlowIDManagerTest, HeaderCompressionOfReliableFlows)
{
  TBytes Plain = UDP(1, TBytes(40, 3));
  Send(Plain, true);
  EXPECT_TRUE(Header.HeaderCompressed);
  const uint32_t HeaderLength = GetTunnelHeaderLength(Output.data());
  EXPECT_EQ(TBytes(Output.begin() + HeaderLength, Output.begin() + HeaderLength + 28),
            TBytes(Plain.begin(), Plain.begin() + 28)); // the first packet starts the context unchanged
  Send(UDP(1, TBytes(40, 4)), true);
  EXPECT_TRUE(Header.HeaderCompressed);
  EXPECT_LT(PieceLength, HeaderLength + Plain.size());
  // IP options on the first packet: never compressed.
  TBytes Options = test::IPv4(17, "10.1.0.1", "10.2.0.2", test::UDP(9, 53, 44));
  Options[0] = 0x46;
  for (int32_t I = 0; I < 3; ++I)
  {
    Send(Options, true);
    EXPECT_FALSE(Header.HeaderCompressed);
  }
  // Unreliable flows keep their headers.
  Send(UDP(7, TBytes(40, 3)), false);
  EXPECT_FALSE(Header.HeaderCompressed);
}

TEST_F(SendingFlowIDManagerTest, WholePacketsArePaddedToFourBytes)
{
  const TBytes P41 = UDP(1, TBytes(13, 5));
  ASSERT_EQ(P41.size(), 41u);
  Send(P41);
  EXPECT_EQ(Header.PayloadLength, 44u);
  EXPECT_EQ(PieceLength, GetTunnelHeaderLength(Output.data()) + 44);
  // A packet compressed by another tunnel keeps its compression field; the
  // three bytes of padding go into its pad nibble.
  TPacketBuffer* P = test::MakeFlowPacket(Pools, UDP(2, TBytes(13, 5)));
  P->CompressorConfig[0] = 0x11;
  P->CompressorConfig[2] = 50;
  TBondingFlowSender* S;
  bool IsNew;
  ASSERT_TRUE(Manager.GetOrCreateSender(P, false, 0, S, IsNew));
  uint32_t Slices = 1;
  ASSERT_TRUE(S->EncodePacket(P, Slices, 0, false, 1, Output.data(), uint32_t(Output.size()), PieceLength));
  Pools.FreePacket(P, 0);
  ReadTunnelHeader(Output.data(), Header);
  ASSERT_TRUE(Header.HasCompression);
  EXPECT_EQ(Header.CompressorByte, 0x14);
  EXPECT_EQ(Header.UncompressedLength, 50);
}

TEST_F(SendingFlowIDManagerTest, SlicedPacketsWithParity)
{
  Send(UDP(1, TBytes(1000, 9)), true, 0, 3, 2);
  EXPECT_EQ(LastSlices, 3u);
  ReadTunnelHeader(Output.data() + 4 * PieceLength, Header);
  EXPECT_EQ(Header.SliceIndex, 4u);
  EXPECT_EQ(Header.SliceCount, 3u);
  TBondingFlowSender* S;
  ASSERT_TRUE(Manager.FindSender(0, S));
  EXPECT_EQ(S->Retransmissions()->CopyCount(), 3); // data slices only
}

// The millisecond step takes only the senders whose earliest copy is due,
// in the order their copies fall due, however many reliable flows wait;
// a sender whose copies the peer acknowledged in the meantime does not come,
// and one that stops being reliable leaves until its next reliable piece.
TEST_F(SendingFlowIDManagerTest, TheDueQueueTakesExactlyTheSendersWhoseCopyIsDue)
{
  constexpr uint16_t Flows = 300;
  const int64_t Start = Clock.Milliseconds();
  for (uint16_t Port = 1; Port <= Flows; ++Port)
  {
    Send(UDP(Port, TBytes(40, 1)), true);
    Clock.Advance(1); // each flow's copy falls due one millisecond after the last
  }
  EXPECT_EQ(Manager.PendingCount(), Flows);
  // Due at Start + 2T + the receiver's pause (T = 500 ms at first).
  const int64_t FirstDue = Start + 1000 + TRetransmissionManager::AckPause;
  Clock.Set(FirstDue - 1);
  Manager.CollectDueRetransmissions();
  EXPECT_EQ(Manager.GetDueRetransmissionCount(), 0);
  // Port 2's copy is acknowledged before it is due.
  TBondingFlowSender* Acked = nullptr;
  ASSERT_TRUE(Manager.FindSender(1, Acked));
  TAckRecordView View;
  View.FlowID = 1;
  View.Base = 1; // everything below sequence 1: the flow's one packet
  Acked->ProcessAckRecord(View);
  // Port 4 sends unreliably from now on.
  TBondingFlowSender* Unreliable = Send(UDP(4, TBytes(40, 2)), false);
  for (int64_t Step = 0; Step < 10; ++Step)
  {
    Clock.Set(FirstDue + Step);
    Manager.CollectDueRetransmissions();
  }
  // Ports 1 to 10 fell due; 2 was acknowledged, 4 is not reliable now.
  std::vector<uint32_t> Due;
  const uint8_t* Data;
  uint32_t Length;
  const TFlowKeyRecord* Key;
  while (Manager.PeekDueRetransmission(Data, Length, Key))
  {
    Due.push_back(ntohs(Key->Key.SourcePort));
    Manager.DiscardHeadRetransmissions();
  }
  EXPECT_EQ(Due, (std::vector<uint32_t>{1, 3, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(Manager.PendingCount(), Flows - 10);
  // Its next reliable piece brings port 4 back into the timer.
  EXPECT_EQ(Send(UDP(4, TBytes(40, 3)), true), Unreliable);
  EXPECT_EQ(Manager.PendingCount(), Flows - 9);
}

// Passes of the checksum routine over more than headers.
int32_t PayloadPasses = 0;
uint16_t CountingChecksum(const void* Data, int32_t Length, uint64_t StartSum)
{
  if (Length > 100)
    ++PayloadPasses;
  return PortableInternetChecksum(Data, Length, StartSum);
}

// Checksums a LAN host left to the node (its ring marks them pending, the
// fields hold anything) reach the far LAN summed, whichever way the header
// and payload travel; a header compressed with its transport header is
// summed once in all, at the far end.
TEST_F(SendingFlowIDManagerTest, ChecksumsLeftPendingArriveSummedOnce)
{
  struct TCase
  {
    const char* Name;
    bool Reliable;
    uint32_t Algorithm;
    uint8_t TCPFlags;
    bool Text;          // a payload that compresses
    int32_t MostPasses; // over the four packets, sender and receiver together
  };
  const TCase Cases[] = {
      {"reliable, headers compressed", true, 0, 0x18, false, 4},
      {"urgent data: only the IPv4 header compressed", true, 0, 0x38, false, 8},
      {"payload compressed as well", true, 1, 0x18, true, 8},
      {"payload compression tried in vain", true, 1, 0x18, false, 4},
      {"unreliable, headers plain", false, 0, 0x18, false, 4},
  };
  TFragmentedPacketMemoryCacheManagers Fragments;
  TReceivingFlowIDManager Receiver{0, &Pools, &Fragments, &Dictionaries, Clock, &Tick};
  uint16_t Port = 1000;
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    ++Port;
    PayloadPasses = 0;
    for (uint32_t Seq = 0; Seq < 4; ++Seq)
    {
      TBytes Segment = test::TCP(Port, 80, C.TCPFlags);
      test::PutBE16(Segment, 4, uint16_t(Seq * 600));
      if (C.TCPFlags & 0x20)
        test::PutBE16(Segment, 18, 1);
      const TBytes Payload = C.Text ? testing::SampleText(600 + Seq) : testing::RandomBytes(600 + Seq, Seq);
      Segment.insert(Segment.end(), Payload.begin(), Payload.end());
      TBytes Expected = test::IPv4(6, "10.1.0.1", "10.2.0.2", Segment);
      Expected[6] = 0x40;
      Expected[5] = uint8_t(Seq);
      UpdatePacketChecksums(Expected.data(), true, true);
      TBytes FromRing = Expected;
      FromRing[10] = FromRing[11] = 0xA5;
      FromRing[20 + 16] = FromRing[20 + 17] = 0x5A;

      SetInternetChecksumRoutine(CountingChecksum);
      TPacketBuffer* P = test::MakeFlowPacket(Pools, FromRing);
      P->IPChecksumPending = 1;
      P->L4ChecksumPending = 1;
      TBondingFlowSender* S = nullptr;
      bool IsNew;
      ASSERT_TRUE(Manager.GetOrCreateSender(P, C.Reliable, 0, S, IsNew));
      uint32_t Slices = 1;
      ASSERT_TRUE(S->EncodePacket(P, Slices, 0, C.Reliable, C.Algorithm, Output.data(),
                                  uint32_t(Output.size()), PieceLength));
      Pools.FreePacket(P, 0);
      TTunnelHeader H;
      const uint32_t HL = ReadTunnelHeader(Output.data(), H);
      if (Seq > 0)
      {
        EXPECT_EQ(H.HeaderCompressed, C.Reliable) << Seq;
      }
      Receiver.ReceiveSlice(H, Output.data() + HL, PieceLength - HL);
      TPacketBuffer* Out = Receiver.PopDeliverablePacket(H.FlowID);
      ASSERT_NE(Out, nullptr) << Seq;
      // As the engine and the way to the LAN handle it.
      if ((Out->CompressorConfig[0] & 0xF0) != 0)
      {
        ASSERT_TRUE(UncompressPacket(Out, Codecs));
      }
      ApplyPendingChecksums(*Out);
      SetInternetChecksumRoutine(nullptr);
      ASSERT_GE(Out->Size, Expected.size()) << Seq;
      EXPECT_EQ(TBytes(Out->L3, Out->L3 + Expected.size()), Expected) << Seq;
      Pools.FreePacket(Out, 0);
    }
    EXPECT_LE(PayloadPasses, C.MostPasses);
  }
}

// Every slice of a reliable packet is kept and falls due with the others,
// byte for byte the piece that went out, in slice order.
TEST_F(SendingFlowIDManagerTest, SlicesOfAReliablePacketFallDueTogether)
{
  ASSERT_NE(Send(UDP(1, TBytes(1200, 0x5A)), true, 0, 3), nullptr);
  ASSERT_EQ(LastSlices, 3u);
  std::vector<TBytes> Pieces;
  for (uint32_t I = 0; I < LastSlices; ++I)
    Pieces.emplace_back(Output.begin() + I * PieceLength, Output.begin() + (I + 1) * PieceLength);
  Clock.Advance(999 + TRetransmissionManager::AckPause);
  Manager.CollectDueRetransmissions();
  EXPECT_EQ(Manager.GetDueRetransmissionCount(), 0);
  Clock.Advance(1);
  Manager.CollectDueRetransmissions();
  std::vector<TBytes> Resent;
  const uint8_t* Data;
  uint32_t Length;
  const TFlowKeyRecord* Key;
  while (Manager.PeekDueRetransmission(Data, Length, Key))
  {
    Resent.emplace_back(Data, Data + Length);
    Manager.CommitRetransmission();
  }
  EXPECT_EQ(Resent, Pieces);
}

// Reliable pieces come back due after 2T until the receiver's message
// acknowledges them; then the retransmissions stop.
TEST_F(SendingFlowIDManagerTest, RetransmissionsUntilAcknowledged)
{
  TFragmentedPacketMemoryCacheManagers Fragments;
  TReceivingFlowIDManager Receiver{0, &Pools, &Fragments, &Dictionaries, Clock, &Tick};
  std::vector<TBytes> Pieces;
  for (uint32_t I = 0; I < 3; ++I)
  {
    Send(UDP(1, TBytes(100, uint8_t(I))), true);
    Pieces.emplace_back(Output.begin(), Output.begin() + PieceLength);
  }
  EXPECT_EQ(Manager.PendingCount(), 1);
  Clock.Advance(999 + TRetransmissionManager::AckPause);
  Manager.CollectDueRetransmissions();
  EXPECT_EQ(Manager.GetDueRetransmissionCount(), 0);
  Clock.Advance(1);
  Manager.CollectDueRetransmissions();
  ASSERT_EQ(Manager.GetDueRetransmissionCount(), 1);
  const uint8_t* Data;
  uint32_t Length;
  const TFlowKeyRecord* Key;
  ASSERT_TRUE(Manager.PeekDueRetransmission(Data, Length, Key));
  EXPECT_EQ(TBytes(Data, Data + Length), Pieces[0]);
  EXPECT_EQ(Key->Key.SourcePort, htons(1));
  Manager.CommitRetransmission();
  // Pieces 0 and 2 reach the peer; its acknowledgement leaves piece 1 due.
  for (uint32_t I : {0u, 2u})
  {
    TTunnelHeader H;
    const uint32_t HL = ReadTunnelHeader(Pieces[I].data(), H);
    Receiver.ReceiveSlice(H, Pieces[I].data() + HL, uint32_t(Pieces[I].size()) - HL);
  }
  Clock.Advance(100); // the receiver's first record waits 50 to 99 ms
  uint8_t Message[512];
  const uint32_t MessageLength = Receiver.BuildAckMessage(Message, sizeof Message);
  ASSERT_GT(MessageLength, 0u);
  Manager.ProcessAckRecords(Message, MessageLength);
  TBondingFlowSender* S;
  ASSERT_TRUE(Manager.FindSender(0, S));
  std::vector<TBytes> Resent;
  for (int32_t Round = 0; Round < 2; ++Round)
  {
    Manager.CollectDueRetransmissions();
    while (Manager.PeekDueRetransmission(Data, Length, Key))
    {
      Resent.emplace_back(Data, Data + Length);
      Manager.CommitRetransmission();
    }
  }
  ASSERT_EQ(Resent.size(), 1u);
  EXPECT_EQ(Resent[0], Pieces[1]);
  EXPECT_EQ(S->Retransmissions()->CopyCount(), 1); // below the base: gone once at the top
  // Garbage and a cut message are read within their bytes.
  Manager.ProcessAckRecords(Message, 11);
  Manager.ProcessAckRecords(Message, MessageLength - 3);
  const TBytes Junk(64, 0xFF);
  Manager.ProcessAckRecords(Junk.data(), uint32_t(Junk.size()));
}

// A whole piece written straight into its copy is the piece Output would have
// held, byte for byte (header compression, payload compression, padding),
// goes out from that copy, and is what a resend sends.
TEST_F(SendingFlowIDManagerTest, AWholePieceWrittenIntoItsCopyIsTheEncodedPiece)
{
  struct TCase
  {
    const char* Name;
    bool Reliable;
    uint32_t Algorithm;
    bool Text;
  };
  const TCase Cases[] = {
      {"reliable, headers compressed", true, 0, false},
      {"reliable, payload compressed", true, 1, true},
      {"unreliable", false, 0, false},
  };
  TSendingFlowIDManager InPlace{&Pools, &Dictionaries, &Codecs, Clock, &Tick};
  TBytes Fallback(65536);
  uint16_t Port = 2000;
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    ++Port;
    TBondingFlowSender* S = nullptr;
    for (uint32_t Seq = 0; Seq < 3; ++Seq)
    {
      TBytes Segment = test::TCP(Port, 80, 0x18);
      test::PutBE16(Segment, 4, uint16_t(Seq * 600));
      const TBytes Payload = C.Text ? testing::SampleText(601 + Seq) : testing::RandomBytes(601 + Seq, Seq);
      Segment.insert(Segment.end(), Payload.begin(), Payload.end());
      TBytes Packet = test::IPv4(6, "10.1.0.1", "10.2.0.2", Segment);
      Packet[6] = 0x40;
      UpdatePacketChecksums(Packet.data(), true, true);
      TBondingFlowSender* T = nullptr;
      bool IsNew;
      uint32_t Slices = 1;
      TPacketBuffer* P = test::MakeFlowPacket(Pools, Packet);
      ASSERT_TRUE(Manager.GetOrCreateSender(P, C.Reliable, 0, S, IsNew));
      ASSERT_TRUE(S->EncodePacket(P, Slices, 0, C.Reliable, C.Algorithm, Output.data(),
                                  uint32_t(Output.size()), PieceLength));
      Pools.FreePacket(P, 0);
      const TBytes Expected(Output.begin(), Output.begin() + PieceLength);
      P = test::MakeFlowPacket(Pools, Packet);
      ASSERT_TRUE(InPlace.GetOrCreateSender(P, C.Reliable, 0, T, IsNew));
      const uint8_t* Whole = nullptr;
      uint32_t Length = 0;
      Slices = 1;
      ASSERT_TRUE(T->EncodePacket(P, Slices, 0, C.Reliable, C.Algorithm, Fallback.data(),
                                  uint32_t(Fallback.size()), Length, &Whole));
      Pools.FreePacket(P, 0);
      ASSERT_NE(Whole, nullptr);
      EXPECT_NE(Whole, Fallback.data()) << "written to Output, then copied";
      ASSERT_EQ(Length, PieceLength) << Seq;
      EXPECT_EQ(TBytes(Whole, Whole + Length), Expected) << Seq;
      EXPECT_EQ(T->Retransmissions()->CopyCount(), int32_t(Seq + 1));
    }
    if (!C.Reliable)
      continue;
    Clock.Advance(10000);
    const uint8_t* Resent;
    uint32_t Length;
    ASSERT_TRUE(S->Retransmissions()->PeekDue(Resent, Length));
    const TBytes Before(Resent, Resent + Length);
    TBondingFlowSender* T = nullptr;
    ASSERT_TRUE(InPlace.FindSender(S->FlowID(), T));
    ASSERT_TRUE(T->Retransmissions()->PeekDue(Resent, Length));
    EXPECT_EQ(TBytes(Resent, Resent + Length), Before);
  }
}

} // namespace
} // namespace corvalin
