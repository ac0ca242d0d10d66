// The LAN port's rings on a veth pair, beside plain AF_PACKET send() and
// recv() on the same pair: frames per second from the routing core into the
// transmit ring, and from the transmit ring across veth through the receive
// ring and the first receive stage (checks, learning, hand-over to the LAN
// ingress, where the routing decision starts).
//
// Needs two connected ports with IPv4 addresses, named in
// CORVALIN_RING_PORTS=SEND,RECEIVE; it runs inside the sandbox
// (tests/integration/packetrings_test.sh sets the pair up and runs it).
#include "foundation/ipprotocols.h"
#include "foundation/monotonicclock.h"
#include "routingcore/ipfragmentreassembler.h"
#include "routingcore/lanreceive.h"
#include "routingcore/packetpools.h"
#include "routingcore/packetreceivering.h"
#include "routingcore/packettransmitring.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace corvalin;

constexpr uint16_t BenchPort = 9999;
constexpr int32_t Batch = 64;
// Read back in larger batches: a partly filled receive block reaches user
// space only when its timeout retires it.
constexpr int32_t RoundTripBatch = 1024;

bool Ports(std::string& Send, std::string& Receive)
{
  const char* value = std::getenv("CORVALIN_RING_PORTS");
  if (value == nullptr || std::strchr(value, ',') == nullptr)
    return false;
  const std::string text(value);
  Send = text.substr(0, text.find(','));
  Receive = text.substr(text.find(',') + 1);
  return true;
}

// Broadcast Ethernet, IPv4, UDP to BenchPort; Length bytes in all.
std::vector<uint8_t> Frame(uint32_t Length)
{
  std::vector<uint8_t> f(Length);
  std::memset(f.data(), 0xFF, 6);
  const uint8_t source[6] = {2, 0, 0, 0, 0, 7};
  std::memcpy(f.data() + 6, source, 6);
  f[12] = 0x08;
  uint8_t* ip = f.data() + 14;
  const uint32_t total = Length - 14;
  ip[0] = 0x45;
  ip[2] = uint8_t(total >> 8);
  ip[3] = uint8_t(total);
  ip[8] = 64;
  ip[9] = 17;
  inet_pton(AF_INET, "10.9.0.1", ip + 12);
  inet_pton(AF_INET, "10.9.0.200", ip + 16);
  uint8_t* udp = ip + 20;
  udp[0] = uint8_t(BenchPort >> 8);
  udp[1] = uint8_t(BenchPort);
  udp[2] = udp[0];
  udp[3] = udp[1];
  udp[4] = uint8_t((total - 20) >> 8);
  udp[5] = uint8_t(total - 20);
  return f;
}

// The stage's surroundings: no learning state, every packet handed to the
// ingress is counted and freed.
class TCountingHooks : public TLANLearning, public TLANReceiveTargets
{
public:
  explicit TCountingHooks(TPacketMemoryCacheManagers& Pools) : FPools(Pools) {}
  bool HasLANNetwork(int32_t) override { return true; }
  void LearnFromARPReply(int32_t, const uint8_t*, const uint8_t*) override {}
  void AnswerARPRequest(int32_t, const uint8_t*, uint32_t) override {}
  bool RouteFilterOn() override { return false; }
  bool IsIPv4Routable(int32_t, const uint8_t*) override { return true; }
  void LearnIPv4MAC(int32_t, const uint8_t*, const uint8_t*) override {}
  bool IsIPv6Routable(int32_t, const uint8_t*) override { return true; }
  void UpdateIPv6Neighbour(int32_t, const uint8_t*, const uint8_t*) override {}
  bool IsRouterOwnIPv4(const uint8_t*) override { return false; }
  bool IsRouterOwnIPv6(const uint8_t*) override { return false; }
  bool CaptureActive() override { return false; }
  void CapturePacket(const TPacketBuffer*, int32_t) override {}
  void ProcessLANPacket(TOwnedPacket Packet) override
  {
    ++Delivered;
    FPools.FreePacket(std::move(Packet), 0);
  }
  bool TranslateTunPacket(TPacketBuffer*) override { return false; }
  TTunRouteResult RouteTunPacket(TOwnedPacket&) override { return trNoRoute; }
  bool TakeBulkBondingPacket(uint16_t, uint16_t, TOwnedPacket&) override { return false; }

  int64_t Delivered = 0;

private:
  TPacketMemoryCacheManagers& FPools;
};

TRawPacketOpenOptions Options(const std::string& Name, int32_t Mode)
{
  TRawPacketOpenOptions o;
  o.InterfaceName = Name;
  o.RingBytes = 8u << 20;
  o.Mode = Mode;
  o.ExcludeOwnMAC = Mode == RingModeReceive;
  o.BlockTimeoutMs = 1;
  if (Mode == RingModeReceive)
    o.FilterExpression = "udp dst port 9999";
  return o;
}

int PlainSocket(const std::string& Name)
{
  const int s = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = int(if_nametoindex(Name.c_str()));
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
  {
    close(s);
    return -1;
  }
  return s;
}

void BM_TransmitRing(benchmark::State& state)
{
  std::string send, receive;
  TPacketMMAPRawPacketInterface tx;
  if (!Ports(send, receive) || !tx.Open(Options(send, RingModeTransmit)))
    return state.SkipWithError("needs CORVALIN_RING_PORTS (run tests/integration/packetrings_test.sh)");
  const auto frame = Frame(uint32_t(state.range(0)));
  int64_t refused = 0;
  for (auto _ : state)
  {
    for (int32_t i = 0; i < Batch; ++i)
      refused += tx.SendFrame(frame.data(), uint32_t(frame.size())) ? 0 : 1;
    tx.Flush();
  }
  state.SetItemsProcessed(state.iterations() * Batch - refused);
  state.counters["refused"] = double(refused);
}
BENCHMARK(BM_TransmitRing)->Arg(64)->Arg(1514);

void BM_PlainSend(benchmark::State& state)
{
  std::string send, receive;
  const int s = Ports(send, receive) ? PlainSocket(send) : -1;
  if (s < 0)
    return state.SkipWithError("needs CORVALIN_RING_PORTS (run tests/integration/packetrings_test.sh)");
  const auto frame = Frame(uint32_t(state.range(0)));
  int64_t failed = 0;
  for (auto _ : state)
    for (int32_t i = 0; i < Batch; ++i)
      failed += ::send(s, frame.data(), frame.size(), 0) < 0 ? 1 : 0;
  state.SetItemsProcessed(state.iterations() * Batch - failed);
  close(s);
}
BENCHMARK(BM_PlainSend)->Arg(64)->Arg(1514);

void OnFrame(void* Context, const uint8_t* Frame, uint32_t Length, uint32_t Tag, uint32_t Hash)
{
  static_cast<TLANReceive*>(Context)->OnLANFrame(Frame, Length, Tag, Hash);
}

// A batch goes out through the transmit ring and is read back through the
// receive ring and the first receive stage.
void BM_RingsToLANIngress(benchmark::State& state)
{
  InitKnownIPProtocols();
  std::string send, receive;
  TPacketMMAPRawPacketInterface tx;
  TPacketMMAP3RawPacketInterface rx;
  if (!Ports(send, receive) || !tx.Open(Options(send, RingModeTransmit)) ||
      !rx.Open(Options(receive, RingModeReceive)))
    return state.SkipWithError("needs CORVALIN_RING_PORTS (run tests/integration/packetrings_test.sh)");
  TPacketMemoryCacheManagers pools(0, 0);
  TIPFragmentReassembler reassembler(pools);
  TCountingHooks hooks(pools);
  TLANReceive stage(pools, reassembler, hooks, hooks, 1);
  const auto frame = Frame(uint32_t(state.range(0)));
  int64_t lost = 0;
  for (auto _ : state)
  {
    const int64_t target = hooks.Delivered + RoundTripBatch;
    for (int32_t i = 0; i < RoundTripBatch; ++i)
      tx.SendFrame(frame.data(), uint32_t(frame.size()));
    tx.Flush();
    const int64_t deadline = GetMonotonicMilliseconds() + 100;
    while (hooks.Delivered < target && GetMonotonicMilliseconds() < deadline)
      rx.ReceivePackets(32768, 40, OnFrame, &stage);
    lost += target - hooks.Delivered;
    hooks.Delivered = target;
  }
  state.SetItemsProcessed(state.iterations() * RoundTripBatch - lost);
  state.counters["lost"] = double(lost);
  state.counters["kernel_drops"] = double(rx.ReceiveDrops());
}
BENCHMARK(BM_RingsToLANIngress)->Arg(64)->Arg(1514);

// The same road with a send() and a recv() per frame.
void BM_PlainSendRecv(benchmark::State& state)
{
  std::string send, receive;
  const int s = Ports(send, receive) ? PlainSocket(send) : -1;
  const int r = s >= 0 ? PlainSocket(receive) : -1;
  if (r < 0)
    return state.SkipWithError("needs CORVALIN_RING_PORTS (run tests/integration/packetrings_test.sh)");
  timeval timeout{0, 100000};
  setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  int bytes = 8 << 20;
  setsockopt(r, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes));
  const auto frame = Frame(uint32_t(state.range(0)));
  std::vector<uint8_t> buffer(2048);
  int64_t lost = 0;
  for (auto _ : state)
  {
    for (int32_t i = 0; i < RoundTripBatch; ++i)
      ::send(s, frame.data(), frame.size(), 0);
    int32_t got = 0;
    while (got < RoundTripBatch)
    {
      const ssize_t n = recv(r, buffer.data(), buffer.size(), 0);
      if (n < 0)
        break;
      got += n == ssize_t(frame.size()) && buffer[12] == 0x08 ? 1 : 0;
    }
    lost += RoundTripBatch - got;
  }
  state.SetItemsProcessed(state.iterations() * RoundTripBatch - lost);
  state.counters["lost"] = double(lost);
  close(s);
  close(r);
}
BENCHMARK(BM_PlainSendRecv)->Arg(64)->Arg(1514);

} // namespace
