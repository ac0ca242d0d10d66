// Throughput of one channel socket in data mode per record mode, with
// 1400-byte tunnel packets: encrypting (queueing a record's worth and making
// the record) and decrypting (checking and opening a received record in
// place). The cipher is the node session's, AES-256-CBC with HMAC-SHA1.
// Compare with `openssl speed -evp aes-256-cbc` and `openssl speed -evp sha1`
// on the same machine; the memcpy line is the copy every decrypt iteration
// pays to get a fresh record.
#include "tunnels/statickeyvpnsocket.h"

#include <benchmark/benchmark.h>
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

} // namespace

BENCHMARK(BM_EncryptRecord)->DenseRange(1, 4);
BENCHMARK(BM_ReceiveRecord)->DenseRange(1, 4);
BENCHMARK(BM_MemcpyRecord);
