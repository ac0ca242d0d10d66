#include "bonding/bulksocketprocessorpool.h"
#include "bonding/trafficclassrecord.h"
#include "tests/bonding/bulkbondingpeer.h"
#include "tests/bonding/bulksocketpair.h"
#include "tests/support/capturelog.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

namespace corvalin
{
namespace
{

TEST(BulkReadBudget, RefillFollowsRateLatencyAndCap)
{
  struct Case
  {
    const char* Name;
    int32_t Budget;
    int64_t Elapsed;
    uint32_t Rate;
    TBulkReadLatency Latency;
    bool EndpointReset;
    int32_t Expected;
    bool TimeMoves;
  };
  const TBulkReadLatency none{};
  auto bound = [](int32_t Queueing, int32_t Max, uint32_t Peer, uint32_t Tunnel) {
    return TBulkReadLatency{true, Queueing, Max, Peer, Tunnel};
  };
  const Case cases[] = {
      {"1000 kbit/s gains 1250 bytes per 10 ms", 0, 10, 1000, none, false, 1250, true},
      {"capped at 100 ms of the rate", 0, 1000, 1000, none, false, 12500, true},
      {"a slow rate still holds one segment", 0, 1000, 100, none, false, 1460, true},
      {"9 ms is too soon to refill", 300, 9, 1000, none, false, 300, false},
      {"past the bonding latency nothing is read", 5000, 10, 9000, bound(100, 100, 30, 20), false, 0, true},
      {"above half the latency the refill slows", 0, 10, 9000, bound(40, 100, 10, 10), false, 10000, true},
      {"well within the latency", 0, 10, 9000, bound(5, 100, 3, 2), false, 15000, true},
      {"a class without a latency bound paces by rate", 0, 10, 1000, bound(500, 0, 0, 0), false, 1250, true},
      {"a reset from the endpoint lets one segment through", 0, 5, 1000, bound(100, 100, 30, 20), true, 1460,
       true},
      {"no overflow at the largest rate and a long pause", 0, 100000000, 0xFFFFFFFF, none, false, INT32_MAX,
       true},
      {"a peer's hold stops a class without a latency bound", 5000, 10, 9000,
       TBulkReadLatency{false, 0, 0, BulkPeerHoldDelay, 0}, false, 0, true},
      {"a peer's hold stops a class with a generous bound", 5000, 10, 9000,
       bound(0, 300000, BulkPeerHoldDelay, 0), false, 0, true},
      {"a long delay short of the hold paces as before", 0, 10, 1000, TBulkReadLatency{false, 0, 0, 65534, 0},
       false, 1250, true},
      {"a held connection still lets the endpoint's reset through", 0, 10, 9000,
       TBulkReadLatency{false, 0, 0, BulkPeerHoldDelay, 0}, true, 1460, true},
  };
  for (const Case& k : cases)
  {
    SCOPED_TRACE(k.Name);
    TBulkReadBudget b{k.Budget, 1000};
    RefillBulkReadBudget(b, 1000 + k.Elapsed, k.Rate, k.Latency, k.EndpointReset);
    EXPECT_EQ(b.Budget, k.Expected);
    EXPECT_EQ(b.BudgetTime, k.TimeMoves ? 1000 + k.Elapsed : 1000);
  }
}

TEST(BulkReadAmount, BudgetPacketAndReadAheadRoomWhicheverIsLeast)
{
  struct Case
  {
    const char* Name;
    int32_t Budget;
    int64_t ReadAhead;
    bool EndpointReset;
    int32_t Expected;
  };
  constexpr int32_t packet = int32_t(BulkReadBytesPerPacket);
  const Case cases[] = {
      {"the budget", 5000, 0, false, 5000},
      {"one packet", 1 << 20, 0, false, packet},
      {"the room left", 1 << 20, BulkReadAheadBytes - 2000, false, 2000},
      {"no room at the bound", 1 << 20, BulkReadAheadBytes, false, 0},
      {"none past the bound", 1 << 20, BulkReadAheadBytes + 500000, false, 0},
      {"a spent budget", -300, 0, false, 0},
      {"an endpoint's reset gets a segment past the bound", 1 << 20, BulkReadAheadBytes * 4, true,
       BulkSegmentBytes},
      {"an endpoint's reset gets a segment on a spent budget", -300, 0, true, BulkSegmentBytes},
      {"an endpoint's reset takes more when there is room", 1 << 20, 0, true, packet},
      {"a negative read-ahead counts as none", 5000, -100000, false, 5000},
  };
  for (const Case& k : cases)
  {
    SCOPED_TRACE(k.Name);
    EXPECT_EQ(BulkReadAmount(k.Budget, k.ReadAhead, k.EndpointReset), k.Expected);
  }
}

TEST(BulkReadHold, TheLimitThatHeldAReadStep)
{
  struct Case
  {
    const char* Name;
    int32_t Budget;
    TBulkReadLatency Latency;
    TBulkReadHold Expected;
  };
  auto bound = [](int32_t Queueing, int32_t Max, uint32_t Peer, uint32_t Tunnel) {
    return TBulkReadLatency{true, Queueing, Max, Peer, Tunnel};
  };
  const Case cases[] = {
      {"a budget of a segment was cut by the read-ahead", BulkSegmentBytes, bound(500, 100, 0, 0),
       bhReadAhead},
      {"a spent budget, nothing else", 100, TBulkReadLatency{}, bhRate},
      {"a spent budget within the latency", -300, bound(40, 100, 10, 10), bhRate},
      {"delays past the bonding latency", 0, bound(60, 100, 30, 20), bhBondingLatency},
      {"delays at the bonding latency still refill", 0, bound(50, 100, 30, 20), bhRate},
      {"no latency bound: delays do not hold", 0, bound(5000, 0, 0, 0), bhRate},
      {"the peer's hold comes before the latency", 0, bound(500, 100, BulkPeerHoldDelay, 0), bhPeerHold},
      {"the peer's hold without class statistics", 0, TBulkReadLatency{false, 0, 0, BulkPeerHoldDelay, 0},
       bhPeerHold},
  };
  for (const Case& k : cases)
  {
    SCOPED_TRACE(k.Name);
    EXPECT_EQ(BulkReadHoldOf(k.Budget, k.Latency), k.Expected);
  }
}

TEST(BulkStatisticsLine, CountsSinceTheLastLine)
{
  TBulkReadCounters counters;
  counters.CountRead(8000);
  counters.CountThrottled(bhRate);
  const TBulkReadTotals before = counters.Load();
  counters.CountRead(8000);
  counters.CountRead(1500);
  counters.CountNoPacket();
  counters.CountThrottled(bhRate);
  counters.CountThrottled(bhPeerHold);
  counters.CountThrottled(bhPeerHold);
  counters.CountThrottled(bhReadAhead);
  EXPECT_EQ(counters.Load().Describe(before),
            "read 9500 bytes in 2 reads, 1 found no packet; throttled 4 times: "
            "rate 1, bonding latency 0, peer's hold 2, read-ahead 1");
  EXPECT_EQ(counters.Load().Describe(counters.Load()),
            "read 0 bytes in 0 reads, 0 found no packet; throttled 0 "
            "times: rate 0, bonding latency 0, peer's hold 0, "
            "read-ahead 0");

  TBulkBondingCounters drops;
  const TBulkBondingCounters none = drops;
  EXPECT_EQ(drops.Describe(none), "");
  drops.UnknownFlow = 3;
  drops.NotTCP = 1;
  EXPECT_EQ(drops.Describe(none), "dropped 3 of unknown flows, 1 not TCP");
  drops.StreamDuplicate = 2;
  EXPECT_EQ(drops.Describe(none), "dropped 3 of unknown flows, 1 not TCP; 2 stream duplicates");
  const TBulkBondingCounters logged = drops;
  drops.StreamGap = 1;
  EXPECT_EQ(drops.Describe(logged), "1 resets for a stream gap");
}

TEST(BulkSocketTimeouts, IdleTimeOutsByState)
{
  struct Case
  {
    TBulkConnectionState State;
    bool SawReset;
    int64_t Idle; // ticks of 100 ms
    bool TimedOut;
  };
  const Case cases[] = {
      {bsReceiverSentConnect, false, 99, false},
      {bsReceiverSentConnect, false, 100, true},
      {bsSenderEstablished, false, 5999, false},
      {bsSenderEstablished, false, 6000, true},
      {bsReceiverEstablishedShutdown, false, 3599, false},
      {bsReceiverEstablishedShutdown, false, 3600, true},
      {bsSenderEstablishedShutdown, true, 49, false},
      {bsSenderEstablishedShutdown, true, 50, true},
      {bsSenderSentConnectFailed, true, 50, true},
      {bsClosed, false, 49, false},
      {bsClosed, false, 50, true},
  };
  for (const Case& k : cases)
  {
    SCOPED_TRACE(std::string(BulkConnectionStateName(k.State)) + " " + std::to_string(k.Idle));
    EXPECT_EQ(BulkStateTimedOut(k.State, k.SawReset, k.Idle), k.TimedOut);
  }
}

struct BulkSocketThreads : ::testing::Test
{
  // The routing core's part (this thread) and the socket threads see the
  // same clock.
  const TClockSource& Clock = TClockSource::Real();
  const TRandomSource& Random = TRandomSource::Real();
  TBulkBondingSocketProcessorPool Pool{1};
  TBulkTunnelSocketThreads Threads{Pool};
  test::TPairBulkSockets Sockets;
  test::TBulkPeer Peer{Clock, Random, &Sockets, &Threads};
  test::TTcpSpec Syn;

  // Runs the routing core's housekeeping until Done or 5 s.
  bool WaitFor(const std::function<bool()>& Done)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Done())
    {
      if (std::chrono::steady_clock::now() > end)
        return false;
      Peer.Manager->Maintain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  TFlowKey KeyOf(const test::TTcpSpec& S)
  {
    TPacketBuffer* p = test::MakeTcpPacket(Peer.Pools, S);
    const TFlowKey k = p->Hash;
    Peer.Pools.FreePacket(p, 1);
    return k;
  }
  void FromPeer(const test::TTcpSpec& S, uint8_t First = 0)
  {
    TPacketBuffer* p = test::MakeTcpPacket(Peer.Pools, S, pfSpareReserve | pfRetransmittable);
    for (uint32_t i = 0; i < S.Payload; ++i)
      p->Payload[i] = uint8_t(First + i);
    Peer.Manager->ProcessPacketFromTunnel(p);
  }
  void Endpoint(const test::TTcpSpec& S)
  {
    Peer.Manager->ProcessEndpointPacket(test::MakeTcpPacket(Peer.Pools, S), nullptr);
  }
  void Kernel(TCustomBulkConnection* C, uint8_t Flags)
  {
    test::TTcpSpec k{0xC0A8FE01, 0xC0A8FE02, ntohs(C->PortA()), ntohs(C->PortB()), Flags};
    Peer.Manager->ProcessKernelPacket(test::MakeTcpPacket(Peer.Pools, k), C->PortA(), C->PortB());
  }
  // A sender connection through its handshake, its connect completed by the
  // writer.
  TCustomBulkConnection* EstablishedSender()
  {
    FromPeer(Syn);
    TCustomBulkConnection* c = Peer.Manager->FindFromTunnel(KeyOf(Syn));
    if (c == nullptr || !WaitFor([&] { return c->HasUser(buSocketReader); }))
      return nullptr;
    Kernel(c, tcpSYN);
    Endpoint(test::Reply(Syn, tcpSYN | tcpACK));
    test::TTcpSpec ack = Syn;
    ack.Flags = tcpACK;
    FromPeer(ack);
    Kernel(c, tcpACK);
    return c;
  }
  // The client sends Text; true once the connection carried it to the peer
  // (Stream and Flags as Collect fills them).
  bool ClientSends(const std::string& Text, std::vector<uint8_t>& Stream, std::vector<uint8_t>& Flags)
  {
    const int client = Sockets.Accepted(0);
    if (client < 0 || ::send(client, Text.data(), Text.size(), 0) != ssize_t(Text.size()))
      return false;
    return WaitFor(
        [&]
        {
          Collect(Stream, Flags);
          return Stream.size() >= Text.size();
        });
  }
  // What the connection sent to the peer so far, appended to Stream (data)
  // and Flags (the flag byte of every packet).
  void Collect(std::vector<uint8_t>& Stream, std::vector<uint8_t>& Flags)
  {
    while (TPacketBuffer* p = Peer.ToTunnel.PopPacket())
    {
      Flags.push_back(p->L3[33]);
      Stream.insert(Stream.end(), p->L3 + 40, p->L3 + p->Size);
      Peer.Pools.FreePacket(p, 1);
    }
  }
};

bool Readable(int Fd, int Ms)
{
  pollfd p{Fd, POLLIN, 0};
  return ::poll(&p, 1, Ms) == 1;
}

TEST_F(BulkSocketThreads, SenderCarriesBothDirectionsInOrderAndEndsWithOneFin)
{
  TCustomBulkConnection* c = EstablishedSender();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->State(), bsSenderEstablished);
  const int server = Sockets.Far.at(0);
  std::vector<uint8_t> stream, flags;
  Collect(stream, flags);
  stream.clear();
  flags.clear();

  // Server to client: what the server writes reaches the peer in order.
  std::vector<uint8_t> sent(200000);
  for (size_t i = 0; i < sent.size(); ++i)
    sent[i] = uint8_t(i * 7);
  size_t written = 0;
  ASSERT_TRUE(WaitFor(
      [&]
      {
        if (written < sent.size())
        {
          const ssize_t n = ::send(server, sent.data() + written, sent.size() - written, MSG_DONTWAIT);
          if (n > 0)
            written += size_t(n);
        }
        Collect(stream, flags);
        return stream.size() == sent.size();
      }));
  EXPECT_EQ(stream, sent);
  EXPECT_EQ(c->SentStreamBytes(), sent.size());

  // Client to server: more than the pair buffers, so the writer meets short
  // writes and resumes each packet where the socket stopped taking it.
  test::TPeerStream peerStream{Syn};
  const uint32_t payload = 30000;
  constexpr int packets = 40;
  for (int i = 0; i < packets; ++i)
    FromPeer(peerStream.Next(payload), uint8_t(i));
  std::vector<uint8_t> got;
  ASSERT_TRUE(WaitFor(
      [&]
      {
        uint8_t buffer[65536];
        const ssize_t n = ::recv(server, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
          got.insert(got.end(), buffer, buffer + n);
        return got.size() == size_t(packets) * payload;
      }));
  bool inOrder = true;
  for (size_t i = 0; i < got.size() && inOrder; ++i)
    inOrder = got[i] == uint8_t(i / payload + i % payload);
  EXPECT_TRUE(inOrder);

  // The peer's FIN: the server reads end of file once the queue is written.
  FromPeer(peerStream.Next(100, tcpFIN));
  ASSERT_TRUE(Readable(server, 5000));
  uint8_t tail[200];
  EXPECT_EQ(::recv(server, tail, sizeof(tail), 0), 100);
  ASSERT_TRUE(Readable(server, 5000));
  EXPECT_EQ(::recv(server, tail, sizeof(tail), 0), 0);

  // The server closes: exactly one FIN goes to the peer and both threads
  // let the connection go.
  ::shutdown(server, SHUT_WR);
  ASSERT_TRUE(WaitFor(
      [&]
      {
        Collect(stream, flags);
        return !c->HasUser(buSocketReader) && !c->HasUser(buSocketWriter);
      }));
  Collect(stream, flags);
  ASSERT_FALSE(flags.empty());
  EXPECT_EQ(flags.back(), tcpFIN);
  EXPECT_EQ(std::count(flags.begin(), flags.end(), tcpFIN), 1);
  EXPECT_EQ(c->Socket(), nullptr);
}

TEST_F(BulkSocketThreads, AWriterWaitingOnABlockedSocketWritesAnotherConnectionsDataAsItComes)
{
  // Connection A's server reads nothing, so the writer waits for A's
  // socket to take more; data for B that arrives meanwhile must end that
  // wait, round after round, while A stays blocked.
  TCustomBulkConnection* a = EstablishedSender();
  ASSERT_NE(a, nullptr);
  const test::TTcpSpec synA = Syn;
  Syn.SourcePort = 40001;
  TCustomBulkConnection* b = EstablishedSender();
  ASSERT_NE(b, nullptr);
  const int serverB = Sockets.Far.at(1);
  test::TPeerStream streamA{synA};
  for (int i = 0; i < 40; ++i)
    FromPeer(streamA.Next(30000), uint8_t(i));
  ASSERT_TRUE(WaitFor([&] { return a->HasPendingData() && !a->Writable.load(); }));

  test::TPeerStream streamB{Syn};
  constexpr uint32_t payload = 1000;
  for (int round = 0; round < 20; ++round)
  {
    FromPeer(streamB.Next(payload), uint8_t(round));
    std::vector<uint8_t> got;
    ASSERT_TRUE(WaitFor(
        [&]
        {
          uint8_t buffer[payload];
          const ssize_t n = ::recv(serverB, buffer, sizeof(buffer), MSG_DONTWAIT);
          if (n > 0)
            got.insert(got.end(), buffer, buffer + n);
          return got.size() >= payload;
        }))
        << "round " << round;
    ASSERT_EQ(got.size(), payload);
    EXPECT_EQ(got.front(), uint8_t(round));
    EXPECT_TRUE(a->HasPendingData());
  }
}

TEST_F(BulkSocketThreads, AReaderStopsAtItsReadAheadBoundAndWhileThePeerHoldsIt)
{
  // A server far faster than the channels, whose unacknowledged bytes leave
  // little of the bound: the reader fills the room left and no more, however
  // much the rate allows (no class latency bound here), and goes on as the
  // channels' bytes are acknowledged.
  TCustomBulkConnection* c = EstablishedSender();
  ASSERT_NE(c, nullptr);
  std::vector<uint8_t> stream, flags;
  Collect(stream, flags);
  // Room for two whole packets and part of a third: the harness's spare
  // reserve holds four.
  constexpr int64_t room = 2 * int64_t(BulkReadBytesPerPacket + BulkHeaderBytes) + 3000;
  TTrafficClassStatistics statistics;
  auto links = [&](int64_t Bytes)
  { std::atomic_ref<int32_t>(statistics.LinkBacklog).store(int32_t(Bytes), std::memory_order_relaxed); };
  links(BulkReadAheadBytes - room);
  Peer.Manager->ProcessEndpointPacket(test::MakeTcpPacket(Peer.Pools, test::Reply(Syn, tcpACK)), &statistics);
  const int server = Sockets.Far.at(0);
  std::vector<uint8_t> chunk(65536, 'd');
  auto feed = [&]
  {
    while (::send(server, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0)
    {
    }
  };
  ASSERT_TRUE(WaitFor(
      [&]
      {
        feed();
        return Peer.ToTunnel.QueuedBytes() > room - BulkSegmentBytes;
      }))
      << Peer.ToTunnel.QueuedBytes() << " queued";
  for (int i = 0; i < 100; ++i)
  {
    feed();
    Peer.Manager->Maintain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The bound counts what was read; the last packet's header comes on top.
    ASSERT_LE(Peer.ToTunnel.QueuedBytes(), room + int64_t(BulkHeaderBytes));
  }
  // The tunnel's statistics name the limit that held the reads.
  const TBulkReadTotals atBound = Peer.Manager->ReadCounters().Load();
  EXPECT_GT(atBound.Throttled[bhReadAhead], 0u);
  EXPECT_EQ(atBound.Throttled[bhPeerHold], 0u);
  links(0);
  const uint64_t before = c->SentStreamBytes();
  ASSERT_TRUE(WaitFor(
      [&]
      {
        feed();
        Collect(stream, flags);
        return c->SentStreamBytes() > before + 500000;
      }));

  // The peer holds the connection back: once the read under way is done the
  // reader takes nothing more until a report lets it go on.
  c->SetPacing(c->PacedRate(), uint16_t(BulkPeerHoldDelay));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Collect(stream, flags);
  const uint64_t held = c->SentStreamBytes();
  for (int i = 0; i < 100; ++i)
  {
    feed();
    Collect(stream, flags);
    Peer.Manager->Maintain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LE(c->SentStreamBytes(), held + BulkMaxReadBytes);
  EXPECT_GT(Peer.Manager->ReadCounters().Load().Throttled[bhPeerHold], 0u);
  c->SetPacing(c->PacedRate(), 0);
  EXPECT_TRUE(WaitFor(
      [&]
      {
        feed();
        Collect(stream, flags);
        return c->SentStreamBytes() > held + 500000;
      }));
  // Every byte the connection sent on was counted as read, once the reader
  // drained the socket.
  EXPECT_TRUE(WaitFor(
      [&]
      {
        Collect(stream, flags);
        return Peer.Manager->ReadCounters().Load().Bytes == c->SentStreamBytes();
      }))
      << Peer.Manager->ReadCounters().Load().Bytes << " counted, " << c->SentStreamBytes() << " sent";
  test::TCaptureLog log;
  Peer.Manager->LogStatistics();
  const TBulkReadTotals logged = Peer.Manager->ReadCounters().Load();
  EXPECT_TRUE(log.Contains("[WAN Optimizer] In " + std::to_string(BulkStatisticsTicks / 10) + " s: read " +
                           std::to_string(logged.Bytes) + " bytes in " + std::to_string(logged.Reads) +
                           " reads"))
      << (log.Messages().empty() ? std::string("no line") : log.Messages().back());
  log.Clear();
  if (Peer.Manager->ReadCounters().Load() == logged)
  {
    Peer.Manager->LogStatistics();
    EXPECT_TRUE(log.Messages().empty()) << "nothing changed: no line";
  }
}

TEST_F(BulkSocketThreads, ReceiverAcceptsOnTheReaderAndSendsTheAckCopyBeforeData)
{
  Endpoint(Syn);
  TCustomBulkConnection* c = Peer.Manager->FindToTunnel(KeyOf(Syn));
  ASSERT_NE(c, nullptr);
  FromPeer(test::Reply(Syn, tcpSYN | tcpACK));
  Kernel(c, tcpSYN | tcpACK);
  EXPECT_EQ(c->State(), bsReceiverSentSYNACK);
  test::TTcpSpec ack = Syn;
  ack.Flags = tcpACK;
  Endpoint(ack);
  ASSERT_TRUE(WaitFor([&] { return Sockets.Accepted(0) >= 0 && c->HasUser(buSocketWriter); }));
  std::vector<uint8_t> stream, flags;
  ASSERT_TRUE(ClientSends("hello", stream, flags));
  // The SYN copy, the client's ACK (what lets the sender finish its own
  // handshake), then the data.
  ASSERT_GE(flags.size(), 3u);
  EXPECT_EQ(flags[0], tcpSYN);
  EXPECT_EQ(flags[1], tcpACK);
  EXPECT_EQ(std::string(stream.begin(), stream.end()), "hello");
}

TEST_F(BulkSocketThreads, AnAcceptBeforeTheKernelCompletedTheClientWaitsForTheListener)
{
  // The reader gets the connection before the kernel has taken the
  // client's ACK from tun1 (a loaded machine): its accept finds nothing.
  Sockets.BacklogEmpty = true;
  Endpoint(Syn);
  TCustomBulkConnection* c = Peer.Manager->FindToTunnel(KeyOf(Syn));
  ASSERT_NE(c, nullptr);
  FromPeer(test::Reply(Syn, tcpSYN | tcpACK));
  Kernel(c, tcpSYN | tcpACK);
  test::TTcpSpec ack = Syn;
  ack.Flags = tcpACK;
  Endpoint(ack);
  ASSERT_TRUE(WaitFor([&] { return Sockets.AcceptCalls.load() >= 1; }));
  ASSERT_TRUE(WaitFor([&] { return Threads.Reader().Counters().AcceptsDeferred.load() >= 1; }));
  EXPECT_TRUE(c->HasUser(buSocketReader));
  EXPECT_FALSE(c->IsClosing());
  EXPECT_EQ(c->State(), bsReceiverGotSYNACKACK);
  // The connection completes: the listener becomes readable and the reader
  // accepts it then.
  Sockets.BacklogEmpty = false;
  ASSERT_EQ(::send(Sockets.Far.at(0), "!", 1, 0), 1);
  // The reader hands the socket to the writer a moment before it moves the
  // state on, so the state is waited for as well.
  ASSERT_TRUE(WaitFor(
      [&]
      {
        return Sockets.Accepted(0) >= 0 && c->HasUser(buSocketWriter) &&
               (c->State() == bsReceiverListenerAccepted || c->State() == bsReceiverEstablished);
      }));
  std::vector<uint8_t> stream, flags;
  ASSERT_TRUE(ClientSends("hello", stream, flags));
  EXPECT_EQ(std::string(stream.begin(), stream.end()), "hello");
}

TEST_F(BulkSocketThreads, PeerResetAbortsTheSocketAndBothThreadsLetGo)
{
  TCustomBulkConnection* c = EstablishedSender();
  ASSERT_NE(c, nullptr);
  const int server = Sockets.Far.at(0);
  test::TTcpSpec rst = Syn;
  rst.Flags = tcpRST;
  FromPeer(rst);
  ASSERT_TRUE(WaitFor([&] { return !c->HasUser(buSocketReader) && !c->HasUser(buSocketWriter); }));
  EXPECT_EQ(c->WriterState(), wsQuitDone);
  // The server sees its connection end.
  ASSERT_TRUE(Readable(server, 5000));
  uint8_t b;
  EXPECT_LE(::recv(server, &b, 1, 0), 0);
  // No FIN follows a reset from the peer.
  std::vector<uint8_t> stream, flags;
  Collect(stream, flags);
  EXPECT_EQ(std::count(flags.begin(), flags.end(), tcpFIN), 0);
}

TEST_F(BulkSocketThreads, ClosingTheManagerEmptiesTheThreads)
{
  for (int i = 0; i < 5; ++i)
  {
    Syn.SourcePort = uint16_t(41000 + i);
    ASSERT_NE(EstablishedSender(), nullptr);
  }
  EXPECT_EQ(Threads.Reader().HeldCount(), 5);
  EXPECT_EQ(Threads.Writer().HeldCount(), 5);
  Peer.Manager.reset();
  EXPECT_EQ(Threads.Reader().HeldCount(), 0);
  EXPECT_EQ(Threads.Writer().HeldCount(), 0);
}

TEST_F(BulkSocketThreads, ARetiredManagerNeverWaitsAndGoesOnceTheThreadsLetGo)
{
  std::vector<TCustomBulkConnection*> made;
  for (int i = 0; i < 3; ++i)
  {
    Syn.SourcePort = uint16_t(42000 + i);
    made.push_back(EstablishedSender());
    ASSERT_NE(made.back(), nullptr);
  }
  // A user that never lets go on its own: retiring must not wait for it.
  constexpr uint32_t Holder = 7;
  ASSERT_TRUE(made[0]->AcquireUser(Holder));
  Peer.Manager->Retire();
  EXPECT_EQ(Peer.Manager->ConnectionCount(), 0);
  // The socket threads let go on their own; the holder does not.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((Threads.Reader().HeldCount() != 0 || Threads.Writer().HeldCount() != 0) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Threads.Reader().HeldCount(), 0);
  EXPECT_EQ(Threads.Writer().HeldCount(), 0);
  EXPECT_FALSE(Peer.Manager->TryFinish());
  EXPECT_FALSE(Peer.Manager->IsLocked());
  ASSERT_TRUE(made[0]->ReleaseUser(Holder));
  EXPECT_TRUE(Peer.Manager->TryFinish());
  EXPECT_TRUE(Peer.Manager->IsLocked());
  EXPECT_TRUE(Peer.Manager->TryFinish());
  // A finished manager takes no new connection.
  Syn.SourcePort = 42100;
  TPacketBuffer* late = test::MakeTcpPacket(Peer.Pools, Syn, pfSpareReserve | pfRetransmittable);
  if (!Peer.Manager->ProcessPacketFromTunnel(late))
    Peer.Pools.FreePacket(late, 1);
  EXPECT_EQ(Peer.Manager->ConnectionCount(), 0);
  EXPECT_EQ(Peer.Manager->FindFromTunnel(KeyOf(Syn)), nullptr);
  // Its end waits for nothing.
  Peer.Manager.reset();
}

TEST(BulkSocketPool, OneReaderAndWriterPerProcessorLeavingTheRoutingCoresOne)
{
  struct Case
  {
    int32_t Processors;
    std::vector<int32_t> Indexes;
    bool Pinned;
  };
  for (const Case& k : {Case{1, {0}, false}, Case{4, {0, 2, 3}, true}})
  {
    SCOPED_TRACE(k.Processors);
    TBulkBondingSocketProcessorPool pool(k.Processors);
    ASSERT_EQ(pool.Size(), k.Indexes.size());
    for (size_t i = 0; i < pool.Size(); ++i)
    {
      EXPECT_EQ(pool.Reader(i).ProcessorIndex(), k.Indexes[i]);
      EXPECT_EQ(pool.Writer(i).ProcessorIndex(), k.Indexes[i]);
      EXPECT_EQ(pool.Reader(i).Pinned(), k.Pinned);
    }
  }
}

TEST(BulkSocketPool, TunnelsGetTheLeastUsedThreadsAndGiveThemBack)
{
  TBulkBondingSocketProcessorPool pool(4);
  std::vector<std::unique_ptr<TBulkTunnelSocketThreads>> tunnels;
  for (int i = 0; i < 4; ++i)
    tunnels.push_back(std::make_unique<TBulkTunnelSocketThreads>(pool));
  // Three pairs: the fourth tunnel shares the first pair.
  EXPECT_EQ(&tunnels[3]->Reader(), &pool.Reader(0));
  EXPECT_EQ(&tunnels[1]->Writer(), &pool.Writer(1));
  EXPECT_EQ(pool.ReaderUses(0), 2);
  EXPECT_EQ(pool.WriterUses(2), 1);
  tunnels[1].reset();
  EXPECT_EQ(pool.ReaderUses(1), 0);
  // The freed pair is the least used again.
  tunnels[1] = std::make_unique<TBulkTunnelSocketThreads>(pool);
  EXPECT_EQ(&tunnels[1]->Reader(), &pool.Reader(1));
}

} // namespace
} // namespace corvalin
