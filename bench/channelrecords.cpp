// Throughput of one channel socket in data mode per record mode, with
// 1400-byte tunnel packets: encrypting (queueing a record's worth and making
// the record) and decrypting (checking and opening a received record in
// place). The cipher is the node session's, AES-256-CBC with HMAC-SHA1.
// Compare with `openssl speed -evp aes-256-cbc` and `openssl speed -evp sha1`
// (and `-evp aes-256-cbc-hmac-sha1`, the one-pass cipher) on the same machine;
// the memcpy line is the copy every decrypt iteration pays to get a fresh
// record. The Seal lines put the one-pass road beside the two sweeps (CBC,
// then HMAC) at the record sizes the channels make; Open is the receiver's.
// The IV lines price a record's random first block alone.
#include "tunnels/recordivgenerator.h"
#include "tunnels/recordprotection.h"
#include "tunnels/statickeyvpnsocket.h"

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

using namespace corvalin;

namespace
{

constexpr int32_t CPacketSize = 1400;

struct TChannelPair
{
  explicit TChannelPair(TTunnelRecordMode Mode)
  {
    int Pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair);
    uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize];
    for (size_t I = 0; I < sizeof Keys; ++I)
      Keys[I] = static_cast<uint8_t>(I * 7 + 1);
    Sender = std::make_unique<TStaticKeyVPNSocket>(Pair[0], Keys, false);
    Receiver = std::make_unique<TStaticKeyVPNSocket>(Pair[1], Keys, true);
    Sender->SetTunnelMode(Mode);
    Receiver->SetTunnelMode(Mode);
    Packet.assign(CPacketSize, 0x5A);
    Packet[0] = static_cast<uint8_t>((CPacketSize - 4) & 0xFF);
    Packet[1] = static_cast<uint8_t>((CPacketSize - 4) >> 8);
    Packet[2] = Packet[3] = 0;
  }

  // Queues as many packets as one record takes and makes the record.
  int32_t MakeRecord(const uint8_t*& Data, int32_t& Packets)
  {
    Packets = 0;
    while (Sender->GetSendBufferFree() >= CPacketSize)
    {
      Sender->QueuePacket(Packet.data(), CPacketSize, 1);
      ++Packets;
    }
    return Sender->TakeSendData(Data);
  }

  std::unique_ptr<TStaticKeyVPNSocket> Sender;
  std::unique_ptr<TStaticKeyVPNSocket> Receiver;
  std::vector<uint8_t> Packet;
};

void BM_EncryptRecord(benchmark::State& State)
{
  TChannelPair Pair(static_cast<TTunnelRecordMode>(State.range(0)));
  int64_t Bytes = 0;
  for (auto _ : State)
  {
    const uint8_t* Data = nullptr;
    int32_t Packets = 0;
    benchmark::DoNotOptimize(Pair.MakeRecord(Data, Packets));
    Bytes += int64_t{Packets} * CPacketSize;
  }
  State.SetBytesProcessed(Bytes);
  State.SetLabel(std::string(TunnelRecordModeName(static_cast<uint8_t>(State.range(0)))));
}

// The receiving side: one record written to the socket pair and read back
// with ReadUnit (its exact-length reads and, encrypted, the in-place
// decryption), so the figure includes the kernel's copies of a local socket.
void BM_ReceiveRecord(benchmark::State& State)
{
  TChannelPair Pair(static_cast<TTunnelRecordMode>(State.range(0)));
  int Size = 4 << 20;
  setsockopt(Pair.Sender->Handle(), SOL_SOCKET, SO_SNDBUF, &Size, sizeof Size);
  setsockopt(Pair.Receiver->Handle(), SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size);
  int64_t Bytes = 0;
  for (auto _ : State)
  {
    State.PauseTiming();
    const uint8_t* Record = nullptr;
    int32_t Packets = 0;
    int32_t Length = Pair.MakeRecord(Record, Packets);
    for (int32_t Sent = 0; Sent < Length;)
    {
      int32_t N = Pair.Sender->RawSend(Record + Sent, Length - Sent);
      if (N <= 0)
        return State.SkipWithError("socket pair full");
      Sent += N;
    }
    State.ResumeTiming();
    const uint8_t* Data = nullptr;
    int32_t Got = 0;
    int32_t Total = 0;
    while (Total < Packets * CPacketSize && Pair.Receiver->ReadUnit(Data, Got))
      Total += Got;
    if (Total != Packets * CPacketSize)
      return State.SkipWithError("record not read back");
    Bytes += Total;
  }
  State.SetBytesProcessed(Bytes);
  State.SetLabel(std::string(TunnelRecordModeName(static_cast<uint8_t>(State.range(0)))));
}

// Baseline: the copy of one 64 KiB record.
void BM_MemcpyRecord(benchmark::State& State)
{
  std::vector<uint8_t> From(65536, 1);
  std::vector<uint8_t> To(65536);
  for (auto _ : State)
  {
    std::memcpy(To.data(), From.data(), From.size());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * 65536);
}

std::unique_ptr<TRecordProtection> Protection(bool Server, bool OnePass)
{
  uint8_t Keys[2 * 20 + 2 * 32];
  for (size_t I = 0; I < sizeof Keys; ++I)
    Keys[I] = static_cast<uint8_t>(I * 7 + 1);
  auto Made = TRecordProtection::FromKeyBlock("AES-256-CBC", "SHA1", Keys, Server, 3, 2);
  Made->SetOnePass(OnePass);
  return Made;
}

const char* RoadName(const TRecordProtection& P)
{
  return P.OnePass() ? "one pass" : "two sweeps";
}

// One record of range(0) plaintext bytes; range(1) 1: the one-pass road.
void BM_SealRecord(benchmark::State& State)
{
  const int32_t Length = int32_t(State.range(0));
  auto Sender = Protection(false, State.range(1) != 0);
  std::vector<uint8_t> Queue(size_t(Length) + TRecordProtection::SealRoom, 0x5A);
  std::vector<uint8_t> Record(size_t(Sender->RecordLength(Length)));
  uint64_t Sequence = 0;
  for (auto _ : State)
    benchmark::DoNotOptimize(Sender->SealWithRoom(RecordTypeApplicationData,
                                                  Queue.data() + TRecordProtection::SealRoom, Length,
                                                  Record.data(), Sequence++));
  State.SetBytesProcessed(int64_t(State.iterations()) * Length);
  State.SetLabel(RoadName(*Sender));
}

// Checks and decrypts one record in place; the record is copied back each
// time (the memcpy line is that copy's price).
void BM_OpenRecord(benchmark::State& State)
{
  const int32_t Length = int32_t(State.range(0));
  auto Sender = Protection(false, true);
  auto Receiver = Protection(true, false);
  std::vector<uint8_t> Queue(size_t(Length) + TRecordProtection::SealRoom, 0x5A);
  std::vector<uint8_t> Record(size_t(Sender->RecordLength(Length)));
  std::vector<uint8_t> Work(Record.size());
  const int32_t Body = int32_t(Record.size()) - RecordHeaderSize;
  // Every record takes the same sequence number here, so one record serves.
  Sender->SealWithRoom(RecordTypeApplicationData, Queue.data() + TRecordProtection::SealRoom, Length,
                       Record.data(), 0);
  for (auto _ : State)
  {
    std::memcpy(Work.data(), Record.data(), Record.size());
    uint8_t* Plaintext = nullptr;
    int32_t PlaintextLength = 0;
    if (Receiver->Open(Work.data() + RecordHeaderSize, Body, 0, Plaintext, PlaintextLength) != rrNone)
      return State.SkipWithError("record refused");
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * Length);
}

// The random first block of one record: the library's generator for every
// block (range 0, what each record cost before; one getpid inside each call)
// against the channel's own key stream (range 1).
void BM_RecordIV(benchmark::State& State)
{
  TRecordIVGenerator Generator;
  uint8_t Block[16];
  const bool Own = State.range(0) != 0;
  for (auto _ : State)
  {
    const bool Made = Own ? Generator.Next(Block, sizeof Block) : RAND_bytes(Block, sizeof Block) == 1;
    if (!Made)
      return State.SkipWithError("no random block");
    benchmark::DoNotOptimize(Block);
  }
  State.SetItemsProcessed(int64_t(State.iterations()));
  State.SetLabel(Own ? "own key stream" : "RAND_bytes");
}

} // namespace

BENCHMARK(BM_RecordIV)->Arg(0)->Arg(1);
BENCHMARK(BM_SealRecord)->ArgsProduct({{1400, 32000, 65472}, {0, 1}});
BENCHMARK(BM_OpenRecord)->Arg(1400)->Arg(32000)->Arg(65472);
BENCHMARK(BM_EncryptRecord)->DenseRange(1, 4);
BENCHMARK(BM_ReceiveRecord)->DenseRange(1, 4);
BENCHMARK(BM_MemcpyRecord);
