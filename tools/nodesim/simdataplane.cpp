/*
 * Handshake threads leave finished channels in a locked queue, and the loop thread in Run takes
 * them over, so channel state is touched without a lock. Each pass adopts arrivals, waits briefly
 * in epoll, reads what came in, then gives every live channel one turn at sending. Receive only
 * notes the probe ids it finds; Send later turns them into replies beside the timed commands and
 * filler. When either returns false the channel goes to Drop, and its memory is freed at the end
 * of the pass.
 */
#include "nodesim/simdataplane.h"

#include "foundation/monotonicclock.h"
#include "routingcore/controlcommand.h"
#include "routingcore/tunnelheader.h"
#include "tunnels/channelstatus.h"
#include "tunnels/tunnelchannel.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvalin::nodesim
{

namespace
{

constexpr int64_t ProbeEveryMs = 1000;
constexpr int64_t PingTestMs = 1000;
// With level-triggered epoll, ready channels beyond this number are reported by the next wait.
constexpr int32_t MaxEventsPerPoll = 256;
// Filler owed but not sent is forgotten beyond this: a channel that could not
// send for a while does not burst afterwards.
constexpr double MaxFillerBacklog = 64;

} // namespace

// Held through unique_ptr so its address stays fixed while FChannels grows or shrinks: epoll keeps
// a raw pointer to it.
struct TSimChannel
{
  std::unique_ptr<TSBBSSLVPNSocket> Socket;
  TTunnelChannel* Channel = nullptr;
  bool Active = false;
  int64_t JoinedMs = 0;
  int64_t LastProbeMs = 0;
  bool PingTestEnded = false;
  uint8_t NextProbe = 0;
  double FillerOwed = 0;
  int64_t LastFillerMs = 0;
  // What the kernel did not take of the last record.
  std::vector<uint8_t> Pending;
  // Bytes before this offset have already gone to the kernel; the rest of Pending must go out
  // before anything else.
  size_t PendingOffset = 0;
  // Probe ids of the hub to echo; bounded like the probe id space.
  std::vector<uint32_t> Replies;
  bool Dead = false;
};

TSimDataPlane::TSimDataPlane(uint32_t PacketsPerSecond, std::vector<const TCustomTunnel*> ActiveTunnels)
    : FPacketsPerSecond(PacketsPerSecond), FActive(std::move(ActiveTunnels))
{
  // Adopt looks tunnels up with binary_search, which needs this order.
  std::sort(FActive.begin(), FActive.end());
  FEpoll = epoll_create1(EPOLL_CLOEXEC);
}

TSimDataPlane::~TSimDataPlane()
{
  // The loop waits on FEpoll, so its thread must be joined before the descriptor is closed.
  Stop();
  if (FEpoll >= 0)
    close(FEpoll);
}

void TSimDataPlane::Start()
{
  FThread = std::thread([this] { Run(); });
}

void TSimDataPlane::Stop()
{
  // Nothing sets this flag back, so a later Start would leave the loop at once. A second Stop does
  // no harm, as the thread is then no longer joinable.
  FStop = true;
  if (FThread.joinable())
    FThread.join();
}

void TSimDataPlane::QueueNewChannel(std::unique_ptr<TChannelHandOff> Connection)
{
  // The hook runs before the lock is taken, so a slow hook does not hold up Adopt.
  if (FArrival && Connection->Channel)
    FArrival(*Connection->Channel);
  std::lock_guard<std::mutex> Guard(FQueueLock);
  FQueued.push_back(std::move(Connection));
}

void TSimDataPlane::CountGap(int64_t GapMs)
{
  // Takes the lock only when a figure changes. After a longest gap of 8 ms, one of 5 ms returns
  // here; after one of 900 ms, a gap of 400 ms still goes on, because it counts as a slow pass.
  if (GapMs <= SlowPassMs && GapMs <= FLongestGapSeen)
    return;
  std::lock_guard<std::mutex> Guard(FFiguresLock);
  FFigures.LongestGapMs = std::max(FFigures.LongestGapMs, GapMs);
  FLongestGapSeen = FFigures.LongestGapMs;
  if (GapMs > SlowPassMs)
    ++FFigures.GapsOver300Ms;
}

TDataPlaneFigures TSimDataPlane::Figures() const
{
  std::lock_guard<std::mutex> Guard(FFiguresLock);
  return FFigures;
}

void TSimDataPlane::Adopt()
{
  std::vector<std::unique_ptr<TChannelHandOff>> Arrived;
  {
    // Swapping the whole queue out keeps the lock short; the set-up below runs without it.
    std::lock_guard<std::mutex> Guard(FQueueLock);
    Arrived.swap(FQueued);
  }
  const int64_t Now = GetMonotonicMilliseconds();
  for (auto& HandOff : Arrived)
  {
    auto Channel = std::make_unique<TSimChannel>();
    Channel->Socket = std::move(HandOff->Socket);
    Channel->Channel = HandOff->Channel;
    Channel->Active = std::binary_search(FActive.begin(), FActive.end(), HandOff->Tunnel);
    // All timers start at the join, so the first probe and the end of the ping test both fall due
    // a second later.
    Channel->JoinedMs = Channel->LastProbeMs = Channel->LastFillerMs = Now;
    Channel->Replies.reserve(256);
    Channel->Pending.reserve(size_t(Channel->Socket->RecordBufferSize()) + 256);
    epoll_event Event{};
    Event.events = EPOLLIN;
    Event.data.ptr = Channel.get();
    if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, Channel->Socket->Handle(), &Event) != 0)
    {
      // A channel epoll refuses is handed back here and counts neither as joined nor as lost; its
      // socket goes with the local object.
      Channel->Channel->SetStatus(csDisconnected);
      continue;
    }
    // What the node's data plane sends first: its ping test has started.
    Queue(*Channel, ccPingTestStarted, nullptr, 0);
    Channel->Channel->SetStatus(csConnected);
    FChannels.push_back(std::move(Channel));
    FLive.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> Guard(FFiguresLock);
    ++FFigures.Joined;
  }
}

void TSimDataPlane::Queue(TSimChannel& Channel, uint32_t Code, const uint32_t* Arguments, uint32_t Count)
{
  // Sized for the largest command, so Count must not exceed ControlCommandMaxArguments. The packet
  // only enters the socket's send buffer; Send puts it on the wire.
  uint8_t Packet[ControlCommandBaseBytes + 4 * ControlCommandMaxArguments];
  const uint32_t Size = WriteControlCommand(Packet, Code, Arguments, Count);
  Channel.Socket->QueuePacket(Packet, int32_t(Size), 0);
}

bool TSimDataPlane::Receive(TSimChannel& Channel)
{
  TSBBSSLVPNSocket& Socket = *Channel.Socket;
  int64_t Received = 0;
  // The limit of 64 units keeps one busy channel from starving the others; the rest is read in a
  // later call.
  for (int32_t Round = 0; Round < 64; ++Round)
  {
    const uint8_t* Data = nullptr;
    int32_t Length = 0;
    if (!Socket.ReadUnit(Data, Length))
      break;
    Received += Socket.LastRecordLength();
    // Tunnel packets one after the other, each wholly inside the unit.
    int32_t At = 0;
    while (At + int32_t(ControlCommandHeaderBytes) <= Length)
    {
      // The payload length is 16 bits, low byte first: bytes 0x34 0x12 give 0x1234, or 4660.
      const uint32_t Payload = uint32_t(Data[At]) | (uint32_t(Data[At + 1]) << 8);
      const uint32_t Header = GetTunnelHeaderLength(Data + At);
      // Added up in 64 bits so the sum cannot wrap. A packet reaching past its unit breaks the
      // channel.
      if (int64_t(At) + Header + Payload > Length)
        return false;
      TControlCommand Command;
      TTunnelHeader Parsed;
      ReadTunnelHeader(Data + At, Parsed);
      if (Parsed.IsControlCommand && ParseControlCommand(Data + At, Header + Payload, Command) == crOK &&
          Command.Code == ccPingRequest && Command.Arguments[0] <= 0xFF && Channel.Replies.size() < 256)
        Channel.Replies.push_back(Command.Arguments[0]);
      At += int32_t(Header + Payload);
    }
  }
  std::lock_guard<std::mutex> Guard(FFiguresLock);
  FFigures.BytesReceived += Received;
  // ReadUnit returns false both when nothing is left and on failure; only the error state tells
  // them apart.
  return !Socket.HasError();
}

bool TSimDataPlane::Send(TSimChannel& Channel, int64_t NowMs)
{
  TSBBSSLVPNSocket& Socket = *Channel.Socket;
  const int Descriptor = Socket.Handle();
  int64_t Sent = 0;
  int64_t Filler = 0;
  // Returns the bytes taken, 0 when the kernel has no room, and -1 on a real failure. MSG_NOSIGNAL
  // turns a closed peer into an error instead of a SIGPIPE that would end the process.
  auto Write = [&](const uint8_t* Data, size_t Length) -> ssize_t
  {
    for (;;)
    {
      const ssize_t N = ::send(Descriptor, Data, Length, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (N >= 0)
        return N;
      if (errno == EINTR)
        continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  };
  // A record cut short must be finished before the next, or the stream would be corrupted. If 400
  // bytes are left and 300 go out, the last 100 wait for another pass and nothing new is queued.
  if (Channel.PendingOffset < Channel.Pending.size())
  {
    const ssize_t N =
        Write(Channel.Pending.data() + Channel.PendingOffset, Channel.Pending.size() - Channel.PendingOffset);
    if (N < 0)
      return false;
    Sent += N;
    Channel.PendingOffset += size_t(N);
    if (Channel.PendingOffset < Channel.Pending.size())
      return true;
    Channel.Pending.clear();
    Channel.PendingOffset = 0;
  }
  for (uint32_t Id : Channel.Replies)
    Queue(Channel, ccPingReply, &Id, 1);
  Channel.Replies.clear();
  if (!Channel.PingTestEnded && NowMs - Channel.JoinedMs >= PingTestMs)
  {
    Queue(Channel, ccPingTestEnded, nullptr, 0);
    Channel.PingTestEnded = true;
  }
  if (NowMs - Channel.LastProbeMs >= ProbeEveryMs)
  {
    // The eight-bit counter wraps from 255 to 0, so ids stay within the range Receive accepts.
    const uint32_t Id = Channel.NextProbe++;
    Queue(Channel, ccPingRequest, &Id, 1);
    Channel.LastProbeMs = NowMs;
  }
  if (Channel.Active && FPacketsPerSecond > 0 && Channel.PingTestEnded)
  {
    // Fractions carry over: at 100 packets per second, a 2 ms pass adds 0.2, so one packet goes
    // out about every five passes. The first time here covers the whole second since the join, so
    // 1000 per second would owe 1000 and is cut to 64.
    Channel.FillerOwed =
        std::min(MaxFillerBacklog,
                 Channel.FillerOwed + double(NowMs - Channel.LastFillerMs) * FPacketsPerSecond / 1000.0);
    Channel.LastFillerMs = NowMs;
    static const auto FillerPacket = []
    {
      std::vector<uint8_t> Packet(FillerCommandBytes);
      WriteControlCommand(Packet.data(), ccFiller);
      const uint32_t Payload = FillerCommandBytes - ControlCommandHeaderBytes;
      // The length written for the bare command is replaced by one covering the padding, in the
      // byte order Receive reads, so the whole buffer counts as one packet.
      Packet[0] = uint8_t(Payload);
      Packet[1] = uint8_t(Payload >> 8);
      for (uint32_t I = ControlCommandBaseBytes; I < FillerCommandBytes; ++I)
        Packet[I] = uint8_t(I * 131 + 17);
      return Packet;
    }();
    // Filler that finds no room stays owed for later passes, up to the backlog limit.
    while (Channel.FillerOwed >= 1 && Socket.GetSendBufferFree() >= int32_t(FillerCommandBytes) + 64)
    {
      if (!Socket.QueuePacket(FillerPacket.data(), int32_t(FillerPacket.size()), 0))
        break;
      Channel.FillerOwed -= 1;
      ++Filler;
    }
  }
  if (Socket.Queued() > 0)
  {
    const uint8_t* Data = nullptr;
    const int32_t Length = Socket.TakeSendData(Data);
    if (Length > 0)
    {
      const ssize_t N = Write(Data, size_t(Length));
      if (N < 0)
        return false;
      Sent += N;
      if (N < Length)
      {
        // The unsent tail is copied to outlive this call; when the kernel took nothing, N is 0 and
        // the whole record is kept.
        Channel.Pending.assign(Data + N, Data + Length);
        Channel.PendingOffset = 0;
      }
    }
    else if (Socket.HasError())
      return false;
  }
  std::lock_guard<std::mutex> Guard(FFiguresLock);
  FFigures.BytesSent += Sent;
  FFigures.FillerSent += Filler;
  return true;
}

// Callers check Dead first, so a channel is counted as lost once. The object itself stays until
// Run erases it, since the pass may still be walking over it.
void TSimDataPlane::Drop(TSimChannel& Channel)
{
  epoll_ctl(FEpoll, EPOLL_CTL_DEL, Channel.Socket->Handle(), nullptr);
  Channel.Socket->Close();
  Channel.Channel->SetStatus(csDisconnected);
  Channel.Dead = true;
  FLive.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> Guard(FFiguresLock);
  ++FFigures.Lost;
}

void TSimDataPlane::Run()
{
  // Every simulated node answers from this one thread, while up to
  // --parallel handshake threads of the simulator and the hub's own threads
  // share the same few CPUs; a real node has a CPU of its own. Ahead of them
  // (round robin at the lowest real-time priority: the thread waits in its
  // poll between passes), the hub's probes are answered as a node answers
  // them, and the latency the hub reads is the hub's. A simulator that sends
  // filler stays as it was: its thread is busy for as long as it runs and
  // would take a CPU away from the hub it measures. Without the right to it,
  // the thread runs as before and says so.
  bool RealTime = false;
  if (FPacketsPerSecond == 0 || FActive.empty())
  {
    sched_param Param{};
    Param.sched_priority = 1;
    // This call returns its error code instead of setting errno, hence strerror on the result.
    const int Refused = pthread_setschedparam(pthread_self(), SCHED_RR, &Param);
    if (Refused != 0)
      std::fprintf(stderr, "[nodesim] the data plane runs without real-time priority (%s)\n",
                   std::strerror(Refused));
    RealTime = Refused == 0;
  }
  FRealTime.store(RealTime, std::memory_order_relaxed);
  epoll_event Events[MaxEventsPerPoll];
  int64_t LastPassMs = GetMonotonicMilliseconds();
  while (!FStop.load(std::memory_order_relaxed))
  {
    Adopt();
    // The 2 ms limit lets timers, filler, new arrivals and the stop flag be served without any
    // input. On failure N is -1 and the event loop is skipped.
    const int N = epoll_wait(FEpoll, Events, MaxEventsPerPoll, 2);
    const int64_t PassMs = GetMonotonicMilliseconds();
    if (!FChannels.empty())
      CountGap(PassMs - LastPassMs);
    // Updated even without channels, so idle time before the first one is not taken for a gap.
    LastPassMs = PassMs;
    for (int I = 0; I < N; ++I)
    {
      auto* Channel = static_cast<TSimChannel*>(Events[I].data.ptr);
      if (!Channel->Dead && !Receive(*Channel))
        Drop(*Channel);
    }
    const int64_t Now = GetMonotonicMilliseconds();
    for (auto& Channel : FChannels)
    {
      // Input the socket has already taken from the kernel no longer wakes epoll, so it has to be
      // looked for here.
      if (!Channel->Dead && Channel->Socket->HasBufferedInput() && !Receive(*Channel))
        Drop(*Channel);
      if (!Channel->Dead && !Send(*Channel, Now))
        Drop(*Channel);
    }
    // Erasing waits until both loops are done, because Events holds raw pointers and the second
    // loop iterates over this vector.
    std::erase_if(FChannels, [](const std::unique_ptr<TSimChannel>& C) { return C->Dead; });
  }
  // Channels closed by an ordinary stop are not counted as lost.
  for (auto& Channel : FChannels)
    Channel->Socket->Close();
  FChannels.clear();
}

} // namespace corvalin::nodesim
