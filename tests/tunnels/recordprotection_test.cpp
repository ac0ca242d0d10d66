// The two roads of sealing a record (the library's one-pass stitched cipher
// and the two sweeps of CBC and HMAC) must make records the peer opens alike:
// a sender may take either road for any record.
#include "tunnels/recordprotection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace corvalin
{

namespace
{

struct TPeers
{
  TPeers()
  {
    uint8_t Keys[2 * 20 + 2 * 32];
    for (size_t I = 0; I < sizeof Keys; ++I)
      Keys[I] = static_cast<uint8_t>(I * 29 + 3);
    Client = TRecordProtection::FromKeyBlock("AES-256-CBC", "SHA1", Keys, false, 3, 2);
    Server = TRecordProtection::FromKeyBlock("AES-256-CBC", "SHA1", Keys, true, 3, 2);
  }
  std::unique_ptr<TRecordProtection> Client;
  std::unique_ptr<TRecordProtection> Server;
};

// A plaintext with the room in front of it and a guard byte before the room.
struct TQueued
{
  explicit TQueued(int32_t Length) : Bytes(static_cast<size_t>(Length) + TRecordProtection::SealRoom + 1)
  {
    for (size_t I = 0; I < Bytes.size(); ++I)
      Bytes[I] = static_cast<uint8_t>(I * 7 + 1);
    Bytes[0] = 0xA5;
  }
  uint8_t* Plaintext() { return Bytes.data() + 1 + TRecordProtection::SealRoom; }
  std::vector<uint8_t> Copy(int32_t Length) { return {Plaintext(), Plaintext() + Length}; }
  std::vector<uint8_t> Bytes;
};

// Seals Length bytes on the client (one pass or not) and opens the record
// on the server; returns what came out.
std::vector<uint8_t> RoundTrip(TPeers& Peers, int32_t Length, bool SealOnePass, uint64_t Sequence,
                               std::vector<uint8_t>& Sent)
{
  Peers.Client->SetOnePass(SealOnePass);
  TQueued Queued(Length);
  Sent = Queued.Copy(Length);
  std::vector<uint8_t> Record(static_cast<size_t>(Peers.Client->RecordLength(Length)));
  const int32_t Made = Peers.Client->SealWithRoom(RecordTypeApplicationData, Queued.Plaintext(), Length,
                                                  Record.data(), Sequence);
  EXPECT_EQ(Made, static_cast<int32_t>(Record.size()));
  EXPECT_EQ(Queued.Bytes[0], 0xA5) << "written before the room";
  EXPECT_EQ(Queued.Copy(Length), Sent) << "the plaintext was changed";
  uint8_t* Plaintext = nullptr;
  int32_t PlaintextLength = -1;
  const TRecordRefusal Refusal = Peers.Server->Open(Record.data() + RecordHeaderSize, Made - RecordHeaderSize,
                                                    Sequence, Plaintext, PlaintextLength);
  EXPECT_EQ(Refusal, rrNone);
  if (Refusal != rrNone)
    return {};
  return {Plaintext, Plaintext + PlaintextLength};
}

TEST(RecordProtectionTest, BothRoadsMakeRecordsThePeerOpens)
{
  TPeers Peers;
  ASSERT_TRUE(Peers.Client && Peers.Server);
  if (!Peers.Client->OnePass())
    GTEST_SKIP() << "no one-pass cipher on this machine";
  // 12: MAC and data end on a block boundary, so a whole block of padding;
  // 65472: the largest record of the 64 KiB mode; 100000: a large record,
  // which only the two-sweep road can make.
  const int32_t Lengths[] = {1, 11, 12, 13, 1400, 32000, 65472, 100000};
  uint64_t Sequence = 7;
  for (int32_t Length : Lengths)
    for (bool OnePass : {true, false})
    {
      SCOPED_TRACE(::testing::Message() << "length " << Length << " one pass " << OnePass);
      std::vector<uint8_t> Sent;
      EXPECT_EQ(RoundTrip(Peers, Length, OnePass, Sequence++, Sent), Sent);
    }
}

TEST(RecordProtectionTest, OnePassRecordsAreCheckedWhole)
{
  TPeers Peers;
  ASSERT_TRUE(Peers.Client && Peers.Server);
  if (!Peers.Client->OnePass())
    GTEST_SKIP() << "no one-pass cipher on this machine";
  const int32_t Length = 1400;
  TQueued Queued(Length);
  std::vector<uint8_t> Record(static_cast<size_t>(Peers.Client->RecordLength(Length)));
  ASSERT_GT(
      Peers.Client->SealWithRoom(RecordTypeApplicationData, Queued.Plaintext(), Length, Record.data(), 5), 0);
  const int32_t Body = static_cast<int32_t>(Record.size()) - RecordHeaderSize;
  struct TCase
  {
    const char* Name;
    int32_t Flip; // payload byte to change, -1 none
    uint64_t Sequence;
  };
  const TCase Cases[] = {
      {"explicit block", 3, 5},        {"data byte", 100, 5}, {"MAC byte", Body - 20, 5},
      {"padding length", Body - 1, 5}, {"replayed", -1, 4},   {"ahead", -1, 6},
  };
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Copy = Record;
    if (C.Flip >= 0)
      Copy[static_cast<size_t>(RecordHeaderSize + C.Flip)] ^= 0x01;
    uint8_t* Plaintext = nullptr;
    int32_t PlaintextLength = -1;
    EXPECT_EQ(
        Peers.Server->Open(Copy.data() + RecordHeaderSize, Body, C.Sequence, Plaintext, PlaintextLength),
        rrBadMAC);
    EXPECT_EQ(PlaintextLength, 0);
  }
  // The untouched record still opens.
  uint8_t* Plaintext = nullptr;
  int32_t PlaintextLength = 0;
  EXPECT_EQ(Peers.Server->Open(Record.data() + RecordHeaderSize, Body, 5, Plaintext, PlaintextLength),
            rrNone);
  EXPECT_EQ(PlaintextLength, Length);
}

} // namespace

} // namespace corvalin
