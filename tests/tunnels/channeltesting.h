// Helpers of the channel socket tests: numbered tunnel packets whose
// contents can be checked on arrival, and a pump that carries a number of
// them through one socket in data mode while it takes in the peer's.
#pragma once

#include "tunnels/corvachat.h"
#include "tunnels/sbbsslvpnsocket.h"
#include "tunnels/tunnelpacketlength.h"

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace corvalin::test
{

// Packet Index of a stream: a 4-byte header without optional fields, then the
// index and a pattern from Seed. Sizes vary around Size so that packets
// straddle reads and records; Size 0 picks varied sizes, else all have Size.
inline std::vector<uint8_t> MakeTunnelPacket(uint32_t Index, uint32_t Seed, int32_t Size = 0)
{
  int32_t Total = Size > 0 ? Size : 8 + static_cast<int32_t>((Index * 7919u + Seed) % 1500u);
  Total = (Total + 3) & ~3;
  std::vector<uint8_t> Packet(static_cast<size_t>(Total));
  uint32_t Payload = static_cast<uint32_t>(Total - 4);
  Packet[0] = static_cast<uint8_t>(Payload);
  Packet[1] = static_cast<uint8_t>(Payload >> 8);
  std::memcpy(Packet.data() + 4, &Index, sizeof Index);
  for (size_t I = 8; I < Packet.size(); ++I)
    Packet[I] = static_cast<uint8_t>(I * 31 + Index + Seed);
  return Packet;
}

struct TPumpResult
{
  uint32_t Sent = 0;
  uint32_t Received = 0;
  uint32_t Mismatches = 0;
  uint32_t Records = 0;
  bool Failed = false;
};

// Sends Count packets of the stream Seed and expects Count packets of the
// stream PeerSeed, with a deadline. Socket must be non-blocking.
inline TPumpResult PumpPackets(TSBBSSLVPNSocket& Socket, uint32_t Count, uint32_t Seed, uint32_t PeerSeed,
                               int32_t Size = 0, int TimeoutMs = 60000)
{
  TPumpResult R;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  const uint8_t* Pending = nullptr;
  int32_t PendingLength = 0;
  std::vector<uint8_t> Next = MakeTunnelPacket(0, Seed, Size);
  while ((R.Sent < Count || PendingLength > 0 || R.Received < Count) && !Socket.HasError())
  {
    if (std::chrono::steady_clock::now() > Deadline)
    {
      R.Failed = true;
      break;
    }
    bool Progress = false;
    if (PendingLength == 0)
    {
      while (R.Sent < Count && Socket.GetSendBufferFree() >= static_cast<int32_t>(Next.size()))
      {
        if (!Socket.QueuePacket(Next.data(), static_cast<int32_t>(Next.size()), 1))
          return R.Failed = true, R;
        Next = MakeTunnelPacket(++R.Sent, Seed, Size);
      }
      if (Socket.Queued() > 0)
      {
        PendingLength = Socket.TakeSendData(Pending);
        if (PendingLength <= 0)
          return R.Failed = true, R;
      }
    }
    if (PendingLength > 0)
    {
      int32_t N = Socket.RawSend(Pending, PendingLength);
      if (N < 0)
        return R.Failed = true, R;
      Pending += N;
      PendingLength -= N;
      Progress = Progress || N > 0;
    }
    const uint8_t* Data = nullptr;
    int32_t Length = 0;
    while (Socket.ReadUnit(Data, Length))
    {
      Progress = true;
      ++R.Records;
      for (int32_t At = 0; At < Length;)
      {
        int32_t PacketLength = Length - At >= 4 ? TunnelPacketLength(Data + At) : Length;
        std::vector<uint8_t> Expected = MakeTunnelPacket(R.Received++, PeerSeed, Size);
        if (At + PacketLength > Length || PacketLength != static_cast<int32_t>(Expected.size()) ||
            std::memcmp(Data + At, Expected.data(), Expected.size()) != 0)
        {
          ++R.Mismatches;
          return R.Failed = true, R;
        }
        At += PacketLength;
      }
    }
    if (!Progress && !Socket.HasError())
    {
      pollfd P{Socket.Handle(), static_cast<short>(POLLIN | (PendingLength > 0 ? POLLOUT : 0)), 0};
      poll(&P, 1, 10);
    }
  }
  R.Failed = R.Failed || Socket.HasError();
  return R;
}

// A chat thread that is never started: the test drives the chat itself and
// reads what went by.
class TTestChat : public TCorvaChatThread
{
public:
  explicit TTestChat(std::unique_ptr<TSBBSSLVPNSocket> Socket = nullptr)
      : TCorvaChatThread("TTestChat", "peer.test", "127.0.0.1", 0, 0)
  {
    SetSocket(std::move(Socket));
  }
  std::vector<std::string> Traces;

protected:
  void Execute() override {}
  void TraceLine(const std::string& Text) override { Traces.push_back(Text); }
};

} // namespace corvalin::test
