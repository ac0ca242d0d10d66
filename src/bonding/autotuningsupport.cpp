/*
 * Turns a channel's measured figures into changes of its maximum sending rate. Small readers fetch
 * latency, rate, window estimate and queue fill; the raising, lowering and cutting steps decide on
 * them and write the result back through SetMaxBandwidthToWAN. The speed test helpers work on the
 * channel and its connection together: a test is announced, filler is owed tick by tick, and the
 * end clears the debt. Apart from the environment's clock, random source and load meter, state
 * lives in the channel, the connection or variables the caller passes in, such as LastOwed.
 */
#include "bonding/autotuningsupport.h"

#include "appliance/tickcount.h"
#include "routingcore/channelconnection.h"
#include "routingcore/channelside.h"

#include <algorithm>
#include <cmath>

namespace corvalin
{

namespace
{

constexpr uint16_t SpeedTestStarted = 23;
constexpr uint16_t SpeedTestEnded = 24;
// One tick is 100 ms: KBit/s x 100 / 8 bytes.
constexpr uint64_t BytesPerKBitTick = 100;
constexpr uint64_t BitsPerByte = 8;
constexpr uint32_t MaxShareIncrement = 100;

} // namespace

uint32_t TAutotuningEnvironment::Tick() const
{
  if (Clock == nullptr)
    return TickCount100ms.load(std::memory_order_relaxed);
  return uint32_t(Clock->Milliseconds() / 100);
}

uint32_t TAutotuningEnvironment::RandomFromTo(uint32_t Low) const
{
  // The real generator stands in for a missing one, and a Low of 0 returns before any draw because
  // its range would be empty.
  const TRandomSource& random = Random != nullptr ? *Random : TRandomSource::Real();
  if (Low == 0)
    return 0;
  // The range [Low, 2 Low) needs 2 Low to fit.
  const uint32_t high = Low <= UINT32_MAX / 2 ? 2 * Low : UINT32_MAX;
  return random.NextInRange(Low, high);
}

bool TAutotuningEnvironment::HighCPULoad() const
{
  if (!CPULoad)
    return false;
  const TCPULoadFigures load = CPULoad();
  // The daemon's own work must be a good part of the load: another
  // program's is no reason to keep a link slow.
  return (load.CurrentLoad > 95 || load.AverageLoad > 70) &&
         (load.OwnLoad < 0 || load.OwnLoad >= OwnLoadOfBusy);
}

const TAutotuningEnvironment& TAutotuningEnvironment::Real()
{
  static const TAutotuningEnvironment Environment{nullptr, nullptr, &ProcessCPULoadFigures};
  return Environment;
}

namespace tuning
{

uint32_t LatestLatency(const TTunnelChannel& Channel)
{
  return Channel.GetLatency();
}

uint32_t AverageLatency(const TTunnelChannel& Channel)
{
  return uint32_t(std::max(Channel.GetSmoothedLatency(), 0));
}

uint32_t SendingBandwidth(const TTunnelChannel& Channel)
{
  return uint32_t(std::max(Channel.GetSmoothedBandwidthToWAN(), 0));
}

uint32_t LatestSendingBandwidth(const TTunnelChannel& Channel)
{
  return Channel.GetCurrentBandwidthToWAN();
}

uint32_t WindowEstimate(const TTunnelChannel& Channel)
{
  return Channel.SocketFigures.WindowRate.load(std::memory_order_relaxed);
}

uint32_t SmoothedWindowEstimate(const TTunnelChannel& Channel)
{
  return Channel.SocketFigures.WindowRateAverage.load(std::memory_order_relaxed);
}

uint32_t DeliveredRate(const TTunnelChannel& Channel)
{
  return Channel.SocketFigures.DeliveredRate.load(std::memory_order_relaxed);
}

int32_t SendQueueFill(const TTunnelChannel& Channel)
{
  // Widened to 64 bits so that the multiplication by 100 below cannot overflow. With no known
  // buffer size, any unsent byte counts as a full queue and none as an empty one.
  const int64_t unsent = std::max(Channel.GetSmoothedSendQueue(), 0);
  const int64_t buffer = Channel.SocketFigures.SendBufferSize.load(std::memory_order_relaxed);
  if (buffer <= 0)
    return unsent > 0 ? 100 : 0;
  return int32_t(std::min<int64_t>(unsent * 100 / buffer, 100));
}

uint32_t LinkCapacity(const TChannelConnection& Connection)
{
  return Connection.EffectiveCapacityToWAN;
}

void LowerGently(TTunnelChannel& Channel, uint32_t Floor)
{
  // With a maximum of 10000 the step is 50, so a floor of 9980 gives 9980 rather than 9950. With a
  // maximum of 9000 and the same floor, the outer minimum keeps 9000.
  const uint32_t maximum = Channel.GetMaxBandwidthToWAN();
  const uint32_t step = std::max<uint32_t>(1, maximum / 200);
  const uint32_t lowered = maximum > step ? maximum - step : 0;
  // A channel already at or below the floor stays where it is.
  Channel.SetMaxBandwidthToWAN(std::min(maximum, std::max(lowered, Floor)));
}

bool UsesItsBandwidth(const TTunnelChannel& Channel)
{
  const uint32_t maximum = Channel.GetMaxBandwidthToWAN();
  const uint32_t used = std::max(SendingBandwidth(Channel), LatestSendingBandwidth(Channel));
  // Written as a subtraction so that it cannot overflow: a maximum of 1000 needs 950. Below 20 the
  // division gives 0 and the full rate is required.
  return used >= maximum - maximum / 20;
}

uint32_t RaiseTowardWindow(TTunnelChannel& Channel, const TWindowRaise& Raise)
{
  const uint32_t maximum = Channel.GetMaxBandwidthToWAN();
  const uint32_t instant = WindowEstimate(Channel);
  const uint32_t smoothed = Raise.InstantWindow ? instant : SmoothedWindowEstimate(Channel);
  // Both estimates must lie above the maximum, which is what makes every result further down a
  // real raise. A return of 0 means the rate was left alone.
  if (!UsesItsBandwidth(Channel) || maximum >= instant || maximum >= smoothed ||
      SendQueueFill(Channel) >= Raise.FillBelow)
    return 0;
  const uint32_t optimal = Channel.GetOptimalLatencyBelow();
  const uint32_t average = AverageLatency(Channel);
  const uint32_t nearOptimum = optimal - optimal / 10;
  uint32_t step = Raise.Step;
  // Close to the optimal latency the link is nearly full: creep.
  if (average >= nearOptimum || LatestLatency(Channel) >= nearOptimum)
    step = 1;
  else if (average >= 100)
    step /= average / 100;
  // A small rate or high latency can bring the step down to 0; the lower bound still lets the rate
  // move.
  step = std::clamp<uint32_t>(step, 1, Raise.Limit);
  const uint64_t stepped = uint64_t(maximum) + step;
  // From 1000 with a step of 20, an instant estimate of 1010 gives 1010; with 1100 the step fits,
  // and a smoothed estimate of 1005 then holds the result at 1005.
  const uint32_t raised = instant >= stepped ? uint32_t(std::min<uint64_t>(smoothed, stepped)) : instant;
  Channel.SetMaxBandwidthToWAN(raised);
  return raised;
}

void CutToWindowOnCongestion(TTunnelChannel& Channel)
{
  if (!QuickCongestionResponse(Channel) || !Channel.GetBandwidthAutotuning() || Channel.GetSpeedTestRunning())
    return;
  const int32_t fill = SendQueueFill(Channel);
  if (fill <= 50)
    return;
  const uint32_t instant = WindowEstimate(Channel);
  // Up to 90 % fill the larger estimate wins, so one low instant reading does not cut the rate
  // deeper than the smoothed one supports.
  const uint32_t estimate = fill >= 91 ? instant : std::max(instant, SmoothedWindowEstimate(Channel));
  // A socket without a round trip yet has no estimate, not a rate of 0.
  if (estimate == 0 || estimate >= Channel.GetMaxBandwidthToWAN())
    return;
  Channel.SetMaxBandwidthToWAN(estimate);
  LogFmt(lsInformational, Channel.LogPrefix(),
         "Experiencing congestion, reducing maximum bandwidth to WAN to ", estimate, " KBit/s");
}

bool QueueBacksUp(const TTunnelChannel& Channel, uint32_t Average)
{
  const int32_t fill = SendQueueFill(Channel);
  // A full queue counts whatever the latency, and at 32 KBit/s or less the answer is false in both
  // cases.
  return ((Average > Channel.GetOptimalLatencyBelow() && fill > 50) || fill >= 100) &&
         Channel.GetMaxBandwidthToWAN() > 32;
}

void AnnounceSpeedTest(TTunnelChannel& Channel, TChannelConnection& Connection, bool Started)
{
  Channel.SetSpeedTestRunning(Started);
  Connection.PendingCommand = Started ? SpeedTestStarted : SpeedTestEnded;
  // Filler still owed from the last tick would otherwise remain on the connection after the test
  // has ended.
  if (!Started)
    Connection.FillerBytesOwed = 0;
}

// Works out how much of the tick's traffic was real data and owes only the rest. Target 800 means
// 10000 bytes per tick, 10625 with the spare sixteenth. If 4000 were owed, none are left and 10000
// were sent, 6000 of those were data, so 4625 are owed next. LastOwed must come back unchanged
// from the previous call, or filler is mistaken for data.
void OweSpeedTestFiller(TChannelConnection& Connection, uint32_t Target, uint32_t& LastOwed)
{
  const uint64_t perTick = uint64_t(Target) * BytesPerKBitTick / BitsPerByte;
  const uint64_t wanted = perTick + perTick / 16;
  // The minimum keeps the subtraction below from wrapping when the connection holds more than was
  // recorded.
  const uint64_t left = std::min(Connection.FillerBytesOwed, LastOwed);
  const uint64_t fillerSent = LastOwed - left;
  const uint64_t sent = uint64_t(std::max(Connection.BytesSentThisTick, 0));
  const uint64_t data = sent > fillerSent ? sent - fillerSent : 0;
  // What the filler could not send below its packet threshold carries over;
  // a link that takes nothing does not pile up a debt.
  const uint64_t carried = std::min<uint64_t>(left, TChannelSide::FillerThreshold);
  const uint64_t owed = (wanted > data ? wanted - data : 0) + carried;
  Connection.FillerBytesOwed = uint32_t(std::min<uint64_t>(owed, UINT32_MAX));
  LastOwed = Connection.FillerBytesOwed;
}

uint32_t TestIncrement(const TTunnelChannel& Channel, uint32_t LastIncrease, bool FirstTest, uint32_t Limit)
{
  const uint32_t maximum = Channel.GetMaxBandwidthToWAN();
  // Halves to even, as the rate's shares always were.
  const auto share = [maximum](uint32_t Divisor)
  { return uint32_t(std::nearbyint(double(maximum) / Divisor)); };
  if (LastIncrease != 0)
  {
    const uint32_t doubled = uint32_t(std::min<uint64_t>(uint64_t(LastIncrease) * 2, UINT32_MAX));
    // At a rate of 1000, a last increase of 100 gives 200, while 400 gives 500, half the rate;
    // Limit is applied last.
    return std::min(std::max<uint32_t>(std::min(doubled, share(2)), 1), Limit);
  }
  // Limit plays no part here. A first test at 150 adds 75, and at 1000 it adds 100 instead of 500.
  const uint32_t divisor = FirstTest ? 2 : (Channel.GetMinimizeAutotuningTraffic() ? 5 : 20);
  return std::clamp<uint32_t>(share(divisor), 1, MaxShareIncrement);
}

void RevertSpeedTest(TTunnelChannel& Channel, TChannelConnection& Connection, uint32_t PreTest)
{
  const uint32_t maximum = Channel.GetMaxBandwidthToWAN();
  TuningLog(Channel, "Reverting from ", maximum, " KBit/s to pre-test ", PreTest, " KBit/s");
  // A rate that has already fallen below the pre-test value during the test is kept, so reverting
  // never raises it.
  if (PreTest < maximum)
    Channel.SetMaxBandwidthToWAN(PreTest);
  AnnounceSpeedTest(Channel, Connection, false);
  Channel.SetSpeedTestPending(false);
}

uint32_t RaisePassively(TTunnelChannel& Channel, uint32_t Capacity)
{
  constexpr uint32_t StepLimit = 200;
  constexpr int32_t FillBelow = 10;
  const uint32_t base = Capacity != 0 ? Capacity : Channel.GetMaxBandwidthToWAN();
  // A capacity of 5000 gives a step of 100; 50000 would give 1000 and is held to 200. The latency
  // rules in RaiseTowardWindow can shrink it before that limit applies.
  return RaiseTowardWindow(Channel, {base / 50, StepLimit, FillBelow});
}

bool KeepReachedSpeed(TTunnelChannel& Channel, uint32_t Sending, uint32_t& Maximum)
{
  if (Sending >= Maximum)
    return false;
  TuningLog(Channel, "Speedtest done, didn't reach target speed of ", Maximum, " KBit/s but ", Sending,
            " KBit/s");
  // Maximum is the caller's variable, so its target and the channel's rate change together.
  Maximum = Sending;
  Channel.SetMaxBandwidthToWAN(Maximum);
  return true;
}

// Uses the status read once at the start, so a call makes at most one change. Other statuses than
// the two connected ones stay untouched, and a minimum of 0 can never mark a channel too slow.
void CheckMinimumSpeed(TTunnelChannel& Channel, bool NotBack)
{
  const uint32_t maximum = Channel.GetMaxBandwidthToWAN();
  const uint32_t minimum = Channel.GetMinBandwidthToWAN();
  const TChannelStatus status = Channel.GetStatus();
  if (maximum < minimum && status == csConnected)
  {
    LogFmt(lsWarning, Channel.LogPrefix(), "Minimum required speed of ", minimum,
           " KBit/s is not reached, not using channel.");
    Channel.SetStatus(csConnectedTooSlow);
  }
  else if (!NotBack && status == csConnectedTooSlow && maximum >= minimum)
  {
    Channel.SetStatus(csConnected);
    TuningLog(Channel, "Minimum required speed of ", minimum, " KBit/s is reached, using channel.");
  }
}

} // namespace tuning

} // namespace corvalin
