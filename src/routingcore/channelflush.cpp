// The output side of a channel: one non-blocking write per flush, what the
// kernel refuses kept in the connection's own pending buffer, small records of
// a fast channel gathered into one write.
#include "foundation/log.h"
#include "foundation/tcpinfo.h"
#include "routingcore/channelside.h"
#include "tunnels/tunnelchannel.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvalin
{

namespace
{

// An autotuned channel's least pacing cap, bytes per second: the 8 KB the
// egress may always leave in a channel's socket go out within 8 ms. Paced at
// a quarter above a low estimate (the start value, a few hundred KBit/s),
// those bytes waited long enough for the probes behind them to read as a
// backed-up queue, and the autotuning lowered the estimate it was ramping.
constexpr uint64_t AutotunedPacingFloor = 1000000;

// The kernel said 0 unsent bytes and nothing was written since: asking again
// would say the same.
bool KernelUnsentKnownZero(const TChannelConnection& Connection)
{
  return !Connection.WrittenSinceUnsentSeen && Connection.KernelUnsentSeen == 0;
}

// The writes since the socket's last TCP_INFO reading cannot have brought
// its bytes in flight to Below.
bool PipeKnownBelow(const TChannelConnection& Connection, int Descriptor, uint32_t Below)
{
  return Descriptor == Connection.PipeDescriptor && Connection.PipeInFlightBound < Below;
}

} // namespace

int32_t TChannelSide::SendNow(int Descriptor, const uint8_t* Data, int32_t Length)
{
  for (;;)
  {
    const ssize_t n = FSend ? FSend(Descriptor, Data, size_t(Length), MSG_DONTWAIT | MSG_NOSIGNAL)
                            : ::send(Descriptor, Data, size_t(Length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0)
      return static_cast<int32_t>(n);
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return 0;
    return -errno;
  }
}

bool TChannelSide::SendFailed(TChannelConnection& Connection, int32_t Error, const char* Code)
{
  switch (Error)
  {
  case ENOMEM:
  case EFAULT:
  case EINVAL:
  case EPIPE:
  case ENOTSOCK:
  case ECONNRESET:
  case ENOTCONN:
    return false;
  default:
    if (FSpuriousLog.Allow())
      LogInternalErrorFmt(Code, "Channel ", Connection.Name(), " has signalled spurious error ", Error);
    return true;
  }
}

bool TChannelSide::FlushChannel(TChannelConnection& Connection)
{
  TSBBSSLVPNSocket* socket = Connection.Socket();
  if (socket == nullptr)
    return false;
  bool result = true;
  const int64_t now = Milliseconds();
  const bool timeUp = now - Connection.LastFlush > 1;
  if (Connection.PendingLength == 0 && !timeUp && !socket->SendBufferFull())
    return true;
  const int64_t lastWrite = Connection.LastFlush;
  Connection.LastFlush = now;
  const int descriptor = socket->Handle();

  if (Connection.PendingLength > 0)
  {
    const int32_t n = SendNow(descriptor, Connection.PendingBuffer() + Connection.PendingOffset,
                              Connection.PendingLength - Connection.PendingOffset);
    if (n > 0)
    {
      Connection.WrittenSinceUnsentSeen = true;
      NoteWritten(Connection, n);
      Connection.BytesSentThisTick += n;
      Connection.PendingOffset += n;
      if (Connection.PendingOffset >= Connection.PendingLength)
        Connection.PendingOffset = Connection.PendingLength = 0;
    }
    else if (n < 0)
      result = SendFailed(Connection, -n, "AB2323912CE921AC");
  }

  if (Connection.PendingLength == 0)
  {
    const int32_t smoothed =
        Connection.Channel() != nullptr ? Connection.Channel()->GetSmoothedBandwidthToWAN() : 0;
    const int32_t room = Connection.CoalescingCapacity() - Connection.CoalescedLength;
    if ((smoothed > FastChannelKBit || Connection.CoalescedLength > 0) &&
        (Connection.CoalescedLength > 0 || !timeUp) && room >= socket->SendDataRoom())
    {
      // The record is sealed where it is gathered.
      const int32_t n =
          socket->TakeSendDataInto(Connection.CoalescingBuffer() + Connection.CoalescedLength, room);
      if (n > 0)
        Connection.CoalescedLength += n;
      if (!timeUp)
      {
        // Gathering writes nothing, so the clock keeps running from the last
        // write: a steady stream fills a record in well under a millisecond,
        // and restarting the clock here would hold the gathered output until
        // the buffer fills (tens of milliseconds on a channel of a few
        // hundred Mbit/s), which the peer sees as latency.
        Connection.LastFlush = lastWrite;
        return result;
      }
    }

    const uint8_t* unit = nullptr;
    int32_t length = 0;
    const bool gathered = Connection.CoalescedLength > 0;
    if (gathered)
    {
      unit = Connection.CoalescingBuffer();
      length = Connection.CoalescedLength;
      Connection.CoalescedLength = 0;
    }
    else
      length = socket->TakeSendData(unit);

    if (length > 0)
    {
      const int32_t n = SendNow(descriptor, unit, length);
      if (n > 0)
      {
        Connection.WrittenSinceUnsentSeen = true;
        NoteWritten(Connection, n);
      }
      if (n == length)
      {
        Connection.BytesSentThisTick += length;
        Connection.PendingOffset = 0;
      }
      else if (n < 0)
        result = SendFailed(Connection, -n, "AB2323912CE921AD");
      else
      {
        // The kernel took nothing or part: the rest waits as pending output.
        // Gathered output stays where it lies; a single record (in the
        // socket's own area, which the next record reuses) is copied.
        Connection.BytesSentThisTick += n;
        if (gathered)
          Connection.KeepGatheredAsPending(n, length);
        else
        {
          const int32_t rest = length - n;
          if (rest > Connection.PendingCapacity())
          {
            LogInternalErrorFmt("2323A23BC2919129", rest, " ", n);
            return false;
          }
          std::memcpy(Connection.PendingBuffer(), unit + n, size_t(rest));
          Connection.PendingOffset = 0;
          Connection.PendingLength = rest;
        }
        ++Connection.FlushesThisTick;
      }
    }
  }

  SendControlCommands(Connection);
  return result;
}

bool TChannelSide::FlushFullChannel(TChannelConnection& Connection)
{
  TSBBSSLVPNSocket* socket = Connection.Socket();
  if (socket == nullptr || !socket->SendBufferFull() || FlushChannel(Connection))
    return true;
  if (TTunnelChannel* channel = Connection.Channel())
  {
    const TChannelStatus status = channel->GetStatus();
    if (status != csDisconnected && status != csError && status != csDisconnecting)
      channel->SetStatus(csError);
  }
  return false;
}

int TChannelSide::KernelUnsentNow(TChannelConnection& Connection)
{
  if (KernelUnsentKnownZero(Connection))
    return 0;
  int unsent = 0;
  if (ioctl(Connection.Socket()->Handle(), SIOCOUTQNSD, &unsent) != 0 || unsent < 0)
    unsent = -1;
  Connection.KernelUnsentSeen = unsent;
  Connection.WrittenSinceUnsentSeen = false;
  return unsent;
}

void TChannelSide::UpdateSendQueueLevel(TChannelConnection& Connection)
{
  if (Connection.Socket() == nullptr || Connection.Channel() == nullptr)
    return;
  // A sweep that looked after the tick's last write has the answer already.
  const int unsent = KernelUnsentNow(Connection);
  Connection.SendQueueLevelSeen = unsent;
  if (unsent >= 0)
    Connection.Channel()->SetSendQueueBytes(static_cast<uint32_t>(unsent));
}

// A channel's TCP connection left to itself sends as fast as its congestion
// control allows and fills the link's bottleneck queue (tens of milliseconds
// on a shaped link) that the egress cannot see: pieces then wait there, late
// for the receiver's in-order delivery, and the bonding engine's split by
// send-queue room no longer follows the link rates. Paced at the known link
// rate, the backlog stays in the socket, where the egress measures it and
// moves the excess onto other channels. While autotuning owns the figure it
// is an estimate the channel must be free to exceed, by a quarter: the
// raise finds the link's rate that way. Unpaced, bbr never left its
// start-up (the egress keeps the socket's unsent bytes near zero, so every
// round reads as limited by the application), overestimated a 10 Mbit/s
// link at 12-13, and after each loss stall sent its backlog at nearly three
// times that estimate into the link's queue, which overflowed: tens of
// drops a second and the stalls behind them.
void TChannelSide::UpdatePacingLimit(TChannelConnection& Connection)
{
  const TSBBSSLVPNSocket* socket = Connection.Socket();
  const TTunnelChannel* channel = Connection.Channel();
  if (socket == nullptr || channel == nullptr)
    return;
  const uint64_t kbit = channel->GetMaxBandwidthToWAN();
  const bool autotuned = channel->GetBandwidthAutotuning();
  const uint64_t limit = kbit == 0 ? Unpaced
                         : !autotuned
                             ? kbit * 1000 / 8
                             : std::max(kbit * 1000 * AutotunedPacingPercent / 800, AutotunedPacingFloor);
  const int descriptor = socket->Handle();
  const uint64_t current = Connection.PacedDescriptor == descriptor ? Connection.PacingLimit : Unpaced;
  if (limit == current ||
      (Connection.RefusedDescriptor == descriptor && Connection.RefusedPacingLimit == limit))
    return;
  // The autotuning moves its figure by fractions of a percent at a time;
  // the headroom makes a cap that close to the new one as good.
  if (autotuned && limit != Unpaced && current != Unpaced &&
      (current > limit ? current - limit : limit - current) <= limit / AutotunedPacingSlack)
    return;
  const unsigned long value = limit;
  if (setsockopt(descriptor, SOL_SOCKET, SO_MAX_PACING_RATE, &value, sizeof value) != 0)
  {
    const int error = errno;
    Connection.RefusedDescriptor = descriptor;
    Connection.RefusedPacingLimit = limit;
    // The channel goes on unpaced; one line says so, the count says how often.
    if (FPacingFailures.fetch_add(1, std::memory_order_relaxed) == 0)
      LogFmt(lsWarning, "[VPN] Channel ", Connection.Name(), ": pacing cap refused by the kernel (",
             std::strerror(error), "), the channel sends unpaced");
    return;
  }
  Connection.PacedDescriptor = descriptor;
  Connection.PacingLimit = limit;
}

// Paced at the bandwidth itself: an autotuned channel's cap leaves room
// above its estimate, so its socket drains as an unpaced one does.
bool TChannelSide::IsPaced(const TChannelConnection& Connection)
{
  const TSBBSSLVPNSocket* socket = Connection.Socket();
  const TTunnelChannel* channel = Connection.Channel();
  return socket != nullptr && Connection.PacedDescriptor == socket->Handle() &&
         Connection.PacingLimit != Unpaced && (channel == nullptr || !channel->GetBandwidthAutotuning());
}

// Output the kernel refused, still held by the channel.
uint32_t TChannelSide::PendingBytes(const TChannelConnection& Connection)
{
  return uint32_t(std::max(Connection.PendingLength - Connection.PendingOffset, 0));
}

uint32_t TChannelSide::UnsentBytes(TChannelConnection& Connection) const
{
  const TSBBSSLVPNSocket* socket = Connection.Socket();
  if (socket == nullptr)
    return 0;
  // The record being filled and the gathered records leave within the
  // flush interval whatever the link does; a fast channel gathers up to
  // half a megabyte of them.
  const int kernel = KernelUnsentNow(Connection);
  return uint32_t(std::max(kernel, 0)) + PendingBytes(Connection);
}

bool TChannelSide::QueueKnownEmpty(const TChannelConnection& Connection, uint32_t Below)
{
  const TSBBSSLVPNSocket* socket = Connection.Socket();
  if (socket == nullptr)
    return true;
  // The same short ways KernelUnsentNow and ReadLinkPipe take.
  return KernelUnsentKnownZero(Connection) && PendingBytes(Connection) == 0 &&
         (Below == 0 || PipeKnownBelow(Connection, socket->Handle(), Below));
}

uint32_t TChannelSide::UnacknowledgedBytes(TChannelConnection& Connection) const
{
  const TSBBSSLVPNSocket* socket = Connection.Socket();
  if (socket == nullptr)
    return 0;
  int queued = 0;
  if (ioctl(socket->Handle(), SIOCOUTQ, &queued) != 0 || queued < 0)
    queued = 0;
  return uint32_t(queued) + PendingBytes(Connection);
}

void TChannelSide::NoteWritten(TChannelConnection& Connection, int32_t Bytes)
{
  const uint64_t Added = uint64_t(Bytes) + Connection.PipeSegmentBytes;
  Connection.PipeInFlightBound =
      Connection.PipeInFlightBound > UINT64_MAX - Added ? UINT64_MAX : Connection.PipeInFlightBound + Added;
}

bool TChannelSide::ReadLinkPipe(TChannelConnection& Connection, uint32_t Below, uint32_t& InFlight,
                                uint32_t& MinimumRoundTripUs, uint32_t& DeliveryKBit) const
{
  const TSBBSSLVPNSocket* socket = Connection.Socket();
  if (socket == nullptr)
    return false;
  if (PipeKnownBelow(Connection, socket->Handle(), Below))
    return false;
  TTCPInfo info;
  if (!GetTCPInfo(socket->Handle(), info))
  {
    Connection.PipeDescriptor = -1;
    return false;
  }
  const uint64_t inFlight = TCPBytesInFlight(info);
  Connection.PipeDescriptor = socket->Handle();
  Connection.PipeInFlightBound = inFlight;
  Connection.PipeSegmentBytes = info.Standard.tcpi_snd_mss;
  InFlight = uint32_t(std::min<uint64_t>(inFlight, UINT32_MAX));
  MinimumRoundTripUs = TCPMinimumRoundTrip(info);
  DeliveryKBit = uint32_t(std::min<uint64_t>(TCPDeliveryRate(info) * 8 / 1000, UINT32_MAX));
  return true;
}

} // namespace corvalin
