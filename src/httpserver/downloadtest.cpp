/*
 * Answers a request with paced slices of random data and logs the rate reached. ServeDownloadTest
 * reads the parameters, takes a slot and holds it until SendDownloadTestData returns; that
 * function sends the head, waits out the delay and then sends one chunk per interval. A speed
 * limit fixes the chunk, while without one it follows how long the previous chunk took to send.
 * The slot counter and the random table are shared between requests: the counter changes
 * atomically, and the table is only read once built.
 */
#include "httpserver/downloadtest.h"

#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/microsecondtimer.h"
#include "foundation/rateformat.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpparameters.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace corvalin
{

namespace
{

// The most an unlimited test sends in one interval: its growth by a
// quarter per interval stops here, far above what a link takes in 100 ms.
constexpr int64_t MaxChunk = 1LL << 30;
// Upper bound for a slice's start. Even a slice starting exactly here fits the table, as 1048576 +
// 65536 = 1114112.
constexpr uint32_t TableStart = 1048576;

// A decimal number with an optional suffix letter (k, m, g in either case)
// multiplying by Unit, Unit² or Unit³, saturated at Cap without overflow.
// False for anything else (a sign, blanks, a fraction, other letters).
bool ParseScaled(std::string_view Text, int64_t Unit, int64_t Cap, bool AllowSuffix, bool& Negative,
                 int64_t& Value)
{
  // A leading minus is accepted and reported through Negative, so the caller decides what a
  // negative number means.
  Negative = !Text.empty() && Text.front() == '-';
  if (Negative)
    Text.remove_prefix(1);
  int64_t Multiplier = 1;
  if (AllowSuffix && !Text.empty())
    switch (Text.back())
    {
    case 'k':
    case 'K':
      Multiplier = Unit;
      break;
    case 'm':
    case 'M':
      Multiplier = Unit * Unit;
      break;
    case 'g':
    case 'G':
      Multiplier = Unit * Unit * Unit;
      break;
    default:
      break;
    }
  // The letter is removed only when it set a multiplier; any other letter stays in Text and fails
  // the digit check below.
  if (Multiplier != 1)
    Text.remove_suffix(1);
  if (Text.empty())
    return false;
  int64_t Number = 0;
  for (const char C : Text)
  {
    if (C < '0' || C > '9')
      return false;
    // Past the cap the exact value no longer matters.
    if (Number <= Cap)
      Number = Number * 10 + (C - '0');
  }
  // Dividing the cap avoids an overflowing product. With Unit 1024 and a cap of 16 GiB, "16g"
  // compares 16 with 16 and is multiplied out, while "20g" exceeds 16 and becomes the cap. Number
  // itself stays below ten times the cap plus ten, since digits stop being added once it is past
  // the cap.
  Value = Number > Cap / Multiplier ? Cap : Number * Multiplier;
  return true;
}

std::string PeerTag(THTTPConnection& Request)
{
  return "[DOWNLOADTEST] [" + AddressToStr(Request.PeerAddress()) + " (" + Request.PeerName() + ")] ";
}

std::string Describe(const TDownloadTestParameters& Parameters)
{
  std::string Text = Parameters.Speed == 0 ? "unlimited bandwidth" : FormatBitRate(Parameters.Speed);
  if (Parameters.Size <= 0)
    Text += " and an unlimited file size";
  else
    Text += " and a file size of " + FormatByteCount(Parameters.Size);
  return Text;
}

} // namespace

int64_t ParseDownloadDelay(std::string_view Text)
{
  bool Negative = false;
  int64_t Value = 0;
  // No suffix is allowed, so "5s" gives 0, while "500" is cut to 300.
  if (!ParseScaled(Text, 1, MaxDownloadDelaySeconds, false, Negative, Value) || Negative)
    return 0;
  return Value;
}

int64_t ParseDownloadSpeed(std::string_view Text)
{
  bool Negative = false;
  int64_t Value = 0;
  if (!ParseScaled(Text, 1000, MaxDownloadSpeed, true, Negative, Value) || Negative)
    return 0;
  return Value;
}

int64_t ParseDownloadSize(std::string_view Text, bool Present)
{
  // An absent or empty size means the cap, but text that fails to parse gives 0 below, which
  // stands for no size limit.
  if (!Present || Text.empty())
    return MaxDownloadSize;
  bool Negative = false;
  int64_t Value = 0;
  if (!ParseScaled(Text, 1024, MaxDownloadSize, true, Negative, Value) || Negative)
    return 0;
  return Value;
}

TDownloadTestParameters ReadDownloadTestParameters(const THTTPParameterList& Parameters)
{
  TDownloadTestParameters Result;
  Result.DelaySeconds = ParseDownloadDelay(Parameters.Value("delay"));
  Result.Speed = ParseDownloadSpeed(Parameters.Value("speed"));
  Result.Size = ParseDownloadSize(Parameters.Value("size"), Parameters.Has("size"));
  return Result;
}

TDownloadPacing DownloadPacing(int64_t Speed)
{
  TDownloadPacing Pacing;
  if (Speed <= 0)
    return Pacing;
  const int64_t BytesPerSecond = Speed / 8;
  // Below 10000 bytes per second one larger chunk goes out each second instead of ten small ones.
  // 80000 bit/s is 10000 bytes per second and gives 1000 bytes every 100 ms; 79992 bit/s gives
  // 9999 bytes every 1000 ms.
  if (BytesPerSecond < 10000)
  {
    Pacing.IntervalMs = 1000;
    Pacing.Chunk = BytesPerSecond;
  }
  else
    Pacing.Chunk = BytesPerSecond / 10;
  // A speed under 8 bit/s divides to 0; at least one byte keeps the sending loop moving.
  Pacing.Chunk = std::max<int64_t>(Pacing.Chunk, 1);
  return Pacing;
}

const uint8_t* RandomDataTable()
{
  // The initialization of a function-local static runs once, and threads arriving meanwhile wait
  // for it, so no lock is needed.
  static const std::unique_ptr<uint8_t[]> Table = []()
  {
    auto Bytes = std::make_unique<uint8_t[]>(RandomDataTableSize);
    uint32_t State = InitialRandomState;
    for (int64_t i = 0; i < RandomDataTableSize; ++i)
      Bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(StepRandomInRange(State, 0, 256));
    return Bytes;
  }();
  return Table.get();
}

TDownloadTestResult SendDownloadTestData(THTTPConnection& Request, const TDownloadTestParameters& Parameters,
                                         const TClockSource& Clock, const TRandomSource& Random)
{
  const uint8_t* Table = RandomDataTable();
  const bool Unlimited = Parameters.Speed <= 0;
  const TDownloadPacing Pacing = DownloadPacing(Parameters.Speed);
  int64_t Chunk = Pacing.Chunk;
  const int64_t Size = Parameters.Size;
  const std::string FileName = "randomdata" + std::to_string(Random.NextInRange(0, 1000000)) + ".bin";
  const std::string Description = Describe(Parameters);
  const std::string Tag = PeerTag(Request);
  Log(lsInformational, Tag + "Starting download test with " + Description);

  TDownloadTestResult Result;
  // Without a length only the end of the connection ends the data; with one,
  // the connection stays open only when the client asked for it.
  if (!Request.SendDownloadHeaders(FileName, Size > 0 ? Size : -1, Request.ConnectionMode() != cmKeepAlive,
                                   "application/octet-stream"))
  {
    Log(lsInformational, Tag + "Download aborted, sent " + FormatByteCount(0) + " in 0 seconds");
    Request.SetConnectionMode(cmClose);
    return Result;
  }
  // A HEAD request learns the head and holds no slot for the data it will
  // not get.
  if (Request.Method() == "HEAD")
  {
    Result.Completed = true;
    return Result;
  }
  if (Parameters.DelaySeconds > 0)
  {
    Log(lsInformational,
        Tag + "Waiting " + std::to_string(Parameters.DelaySeconds) + " seconds before sending data");
    // The parser's cap of 300 seconds keeps the product at 300000 ms, well inside 32 bits. The
    // head is already sent, and the slot stays taken during the wait.
    Clock.Sleep(static_cast<uint32_t>(Parameters.DelaySeconds * 1000));
    Log(lsInformational, Tag + "Now sending download test data with " + Description);
  }

  TMicrosecondTimer Timer(Clock);
  const int64_t Start = Clock.Milliseconds();
  const uint64_t IntervalMicroseconds = static_cast<uint64_t>(Pacing.IntervalMs) * 1000;
  bool Failed = false;
  while (!Failed)
  {
    // The last chunk is cut to what is left, so Sent never exceeds a given Size and matches the
    // length announced in the head.
    int64_t Left = Chunk;
    if (Size > 0)
      Left = std::min(Left, Size - Result.Sent);
    Timer.Restart();
    while (Left > 0)
    {
      const int64_t Piece = std::min(Left, DownloadPiece);
      const uint32_t Offset = Random.NextInRange(0, TableStart);
      // Counted before the send, so after a failure Sent includes the piece that did not get
      // through.
      Result.Sent += Piece;
      Left -= Piece;
      if (!Request.SendBody(Table + Offset, Piece))
      {
        Failed = true;
        break;
      }
    }
    if (Failed)
      break;
    const uint64_t Elapsed = Timer.GetElapsedMicroseconds();
    // A chunk sent early waits for the rest of its interval, which holds a limited test to its
    // speed; time lost to a late chunk is not made up. An unlimited test grows its chunk by a
    // quarter when early, 125 to 156 bytes at first, and shrinks it by a quarter when late.
    if (Elapsed < IntervalMicroseconds)
    {
      Timer.DelayMicroseconds(IntervalMicroseconds - Elapsed);
      if (Unlimited)
        Chunk = std::min(Chunk + Chunk / 4, MaxChunk);
    }
    else if (Elapsed > IntervalMicroseconds && Unlimited)
      Chunk = std::max<int64_t>(Chunk - Chunk / 4, 1);
    // Checked after the wait, so the last interval counts in DurationMs. Without a Size only a
    // failed send ends the loop, and Completed stays false.
    if (Size > 0 && Result.Sent >= Size)
    {
      Result.Completed = true;
      break;
    }
  }
  // A body that ended short of its announced length, or had none, can only be ended by closing; on
  // a kept connection the client would take the next reply for more data.
  if (!Result.Completed)
    Request.SetConnectionMode(cmClose);

  Result.DurationMs = Clock.Milliseconds() - Start;
  std::string Line = Tag + (Result.Completed ? "Download completed, sent " : "Download aborted, sent ") +
                     FormatByteCount(Result.Sent) + " in " + std::to_string(Result.DurationMs / 1000) +
                     " seconds";
  // Bytes per millisecond times 8000 is bit/s: 1000000 bytes in 2000 ms give 4000000. The check
  // avoids a division by zero.
  if (Result.DurationMs > 0)
    Line += " = " + FormatBitRate(std::llround(static_cast<double>(Result.Sent) /
                                               static_cast<double>(Result.DurationMs) * 8000.0));
  Log(lsInformational, Line);
  return Result;
}

bool TDownloadTestSlots::TryTake()
{
  // A failed exchange reloads Taken, and the capacity is tested again before the next try, so
  // simultaneous requests cannot take more than FCapacity slots.
  int32_t Taken = FTaken.load(std::memory_order_acquire);
  do
    if (Taken >= FCapacity)
      return false;
  while (!FTaken.compare_exchange_weak(Taken, Taken + 1, std::memory_order_acq_rel));
  return true;
}

TDownloadTestSlots& DownloadTestSlots()
{
  static TDownloadTestSlots Slots;
  return Slots;
}

void ServeDownloadTest(THTTPConnection& Request, TDownloadTestSlots& Slots, const TClockSource& Clock,
                       const TRandomSource& Random)
{
  const TDownloadTestParameters Parameters = ReadDownloadTestParameters(Request.GetParameters());
  if (!Slots.TryTake())
  {
    Log(lsWarning,
        PeerTag(Request) + "Download test refused: " + std::to_string(Slots.Taken()) + " tests are running");
    Request.SendError("Too many download tests are running; try again later.", 503);
    return;
  }
  // Created only after TryTake succeeded, so a refused request gives nothing back; the destructor
  // returns the slot on every way out, an exception included.
  struct TGiveBack
  {
    TDownloadTestSlots& Slots;
    ~TGiveBack() { Slots.Give(); }
  } GiveBack{Slots};
  SendDownloadTestData(Request, Parameters, Clock, Random);
}

} // namespace corvalin
