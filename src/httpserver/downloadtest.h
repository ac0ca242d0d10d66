// The download test: a client measures the appliance's throughput by
// downloading random bytes at a chosen start delay, bit rate and size. Every
// byte sent is a slice of one table of random bytes made once, so a test
// costs one send per slice and nothing else. The test runs on the request's
// connection thread and writes straight to its stream; it ends when the size
// is reached or the client stops taking data (the stream's send time-out).
//
// Parameters (the request's): "delay" seconds (at most MaxDelaySeconds),
// "speed" bit/s with an optional k/M/G suffix (×1000ⁿ, cut at 1 Gbit/s; 0,
// absent or not a number: as fast as the client takes it), "size" bytes with
// an optional k/M/G suffix (×1024ⁿ, cut at 16 GiB, absent: 16 GiB; 0, below
// or not a number: until the client leaves). Negative and overflowing values
// fall to these defaults and caps, never to a negative length.
#pragma once

#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace corvalin
{

class THTTPConnection;
class THTTPParameterList;

constexpr int64_t MaxDownloadSpeed = 1000000000;   // bit/s
constexpr int64_t MaxDownloadSize = 17179869184LL; // 16 GiB
constexpr int64_t MaxDownloadDelaySeconds = 300;   // a slot is not held longer idle
constexpr int64_t DownloadPiece = 65536;           // bytes of one send
constexpr int64_t RandomDataTableSize = 1114112;   // 1 MiB + one piece

struct TDownloadTestParameters
{
  int64_t DelaySeconds = 0;
  int64_t Speed = 0;              // bit/s; 0 unlimited
  int64_t Size = MaxDownloadSize; // bytes; 0 unlimited
};

// Each field as the test reads it from text (Present false: the parameter
// was absent).
int64_t ParseDownloadDelay(std::string_view Text);
int64_t ParseDownloadSpeed(std::string_view Text);
int64_t ParseDownloadSize(std::string_view Text, bool Present);
TDownloadTestParameters ReadDownloadTestParameters(const THTTPParameterList& Parameters);

// The pacing of a speed: the interval (ms) and the bytes sent per interval.
struct TDownloadPacing
{
  int64_t IntervalMs = 100;
  int64_t Chunk = 125;
};
TDownloadPacing DownloadPacing(int64_t Speed);

// The random bytes every test sends slices of; made on first use from a
// generator of its own, so that no request waits for it after start-up
// asked once.
const uint8_t* RandomDataTable();

struct TDownloadTestResult
{
  bool Completed = false;
  int64_t Sent = 0;       // bytes requested of the stream
  int64_t DurationMs = 0; // from the first byte
};

// Runs one test on Request: head, optional delay, paced data, log lines.
TDownloadTestResult SendDownloadTestData(THTTPConnection& Request, const TDownloadTestParameters& Parameters,
                                         const TClockSource& Clock = TClockSource::Real(),
                                         const TRandomSource& Random = TRandomSource::PerThread());

// How many tests run at once; a request beyond gets 503.
class TDownloadTestSlots
{
public:
  static constexpr int32_t DefaultCapacity = 8;
  explicit TDownloadTestSlots(int32_t Capacity = DefaultCapacity) : FCapacity(Capacity) {}

  bool TryTake();
  void Give() { FTaken.fetch_sub(1, std::memory_order_acq_rel); }
  int32_t Taken() const { return FTaken.load(std::memory_order_acquire); }

private:
  const int32_t FCapacity;
  std::atomic<int32_t> FTaken{0};
};

// The process's slots.
TDownloadTestSlots& DownloadTestSlots();

// A test for Request within Slots: parameters from the request, 503 when
// every slot is taken.
void ServeDownloadTest(THTTPConnection& Request, TDownloadTestSlots& Slots,
                       const TClockSource& Clock = TClockSource::Real(),
                       const TRandomSource& Random = TRandomSource::PerThread());

} // namespace corvalin
