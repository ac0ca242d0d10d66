// The measurement behind every download test of the appliance (command
// line, browser tools): it reads a response body for as long as it lasts
// and shows one line per second, a bracket of twenty marks, one per 50 ms
// slot ("O" when the slot received data, "." when not), the rate of that
// second and the connection's round-trip time; then a summary.
//
// The front ends differ only in where the marks go (a terminal, the message
// bus), in what ends a run early (Ctrl-C, a browser that went away) and in
// whether the data is relayed somewhere; they plug in as a TDownloadDisplay.
//
// Every second is planned from the start: a slot that ends early is waited
// out, and a run whose seconds fall more than 2 s behind the plan is stopped,
// since then the appliance's own load (often the download itself) decides
// the figures.
#pragma once

#include "foundation/httpstreaming.h"
#include "foundation/monotonicclock.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// The body as the measurement reads it.
class TDownloadBody
{
public:
  virtual ~TDownloadBody() = default;
  // Body bytes that came within TimeoutMs (0 for none); -1 once the body
  // has ended or failed, after which Connected is false.
  virtual int32_t Read(int32_t TimeoutMs) = 0;
  // The bytes of the last Read that returned a count above 0 (empty for a
  // body that does not keep them).
  virtual std::string_view LastPiece() const { return {}; }
  virtual bool Connected() const = 0;
  virtual void Disconnect() = 0;
  // The kernel's round-trip estimate of the connection; false when unknown.
  virtual bool RoundTripMicroseconds(uint32_t& Value) const = 0;
};

// The body of a streamer's response, read into one buffer of the run.
class TStreamerDownloadBody : public TDownloadBody
{
public:
  // The bytes one Read takes at most.
  static constexpr int32_t PieceBytes = 524288;
  enum TRoundTrip : uint8_t
  {
    // The receiver's estimate (tcpi_rcv_rtt): meaningful on a connection
    // that only receives.
    rtReceive,
    // The smoothed estimate of the sender side (tcpi_rtt).
    rtSmoothed,
  };

  explicit TStreamerDownloadBody(THTTPStreamer& Streamer, TRoundTrip Kind = rtReceive);
  int32_t Read(int32_t TimeoutMs) override;
  std::string_view LastPiece() const override { return {FBuffer.data(), FLastCount}; }
  bool Connected() const override;
  void Disconnect() override;
  bool RoundTripMicroseconds(uint32_t& Value) const override;

private:
  THTTPStreamer& FStreamer;
  TRoundTrip FKind;
  std::vector<char> FBuffer;
  size_t FLastCount = 0;
};

// Where a measurement shows itself.
class TDownloadDisplay
{
public:
  virtual ~TDownloadDisplay() = default;
  // A piece of the current line, and a whole line; false when nobody
  // watches any more, which ends the run.
  virtual bool Text(std::string_view Text) = 0;
  virtual bool Line(std::string_view Text) = 0;
  // A reason why the run stopped.
  virtual void Error(std::string_view Text) { Line(Text); }
  // The summary's first line ("Download finished:").
  virtual void Label(std::string_view Text) { Line(Text); }
  // Each piece of data as it arrives; false ends the run (the relay failed
  // and has said why).
  virtual bool Relay(std::string_view Piece)
  {
    (void)Piece;
    return true;
  }
  // The response head has been read and is about to be shown; false ends
  // the test before its body (the front end has said why).
  virtual bool ResponseArrived(const THTTPStreamer& Streamer)
  {
    (void)Streamer;
    return true;
  }
  // Asked after every slot: true ends the run as the user's abort.
  virtual bool UserAborted() { return false; }
  // Asked after every slot with the milliseconds since the start and since
  // the last slot with data: a text ends the run with that reason.
  virtual std::string SlotStopReason(int64_t ElapsedMs, int64_t SinceDataMs)
  {
    (void)ElapsedMs;
    (void)SinceDataMs;
    return {};
  }
};

struct TDownloadMeasurementOptions
{
  // 0: none.
  int64_t TimeLimitMs = 0;
  int64_t SizeLimit = 0;
  // The remote Content-Length; 0 when unknown.
  int64_t ContentLength = 0;
  // Put before each second's bracket.
  std::string LinePrefix;
  // What ends each second's line after the rate and the round-trip time.
  std::string LineEnd;
  // The summary's first line when the user aborted.
  std::string AbortLabel = "Download stopped, user abort:";
};

struct TDownloadMeasurementResult
{
  int64_t Total = 0;
  int64_t ElapsedMs = 0;
  // Total over the elapsed time, KBit/s.
  int64_t AverageKbits = 0;
  // From the fourth second on: seconds with an empty slot, and seconds
  // without any data.
  int32_t LossyRows = 0;
  int32_t SilentRows = 0;
  bool UserAborted = false;
  // The display went away.
  bool Lost = false;
  // The relay gave up (and said why).
  bool RelayFailed = false;
};

class TDownloadMeasurement
{
public:
  static constexpr int32_t SlotsPerInterval = 20;
  static constexpr int32_t SlotMicroseconds = 50000;
  // Seconds behind the plan that stop a run.
  static constexpr int64_t LateLimitMs = 2000;

  TDownloadMeasurement(TDownloadDisplay& Display, const TClockSource& Clock = TClockSource::Real())
      : FDisplay(Display), FClock(Clock)
  {
  }

  // Runs until the body ends or a stop rule applies; the body is
  // disconnected afterwards.
  TDownloadMeasurementResult Run(TDownloadBody& Body, const TDownloadMeasurementOptions& Options);

private:
  TDownloadDisplay& FDisplay;
  const TClockSource& FClock;
};

// One download test: the request, the response's description and the
// measurement of its body.
struct TDownloadTestRequest
{
  std::string URL;
  // An interface name or an address to bind to; empty (or "dummy") for none.
  std::string Bind;
  int32_t ConnectTimeoutMs = 60000;
  // Empty lines after the edge server's lines and after the length (the
  // layout of the browser's tools).
  bool BlankLines = false;
  TStreamerDownloadBody::TRoundTrip RoundTrip = TStreamerDownloadBody::rtReceive;
  // ContentLength is taken from the response.
  TDownloadMeasurementOptions Options;
};

struct TDownloadTestOutcome
{
  THTTPConnectResult State = crInternalError;
  // The body was measured (Result holds the figures).
  bool Measured = false;
  TDownloadMeasurementResult Result;
  // The edge server's address as the server named it (unchecked), the host
  // of the final URL and the address the connection reached.
  std::string EdgeIP;
  std::string Host;
  std::string PeerAddress;
};

// Connects (following redirects), shows "Connecting to ...", the failure or
// the server's error, or the response's lines ("CDN Server IP: ", "Status: ",
// "Content-Type: ", "Transfer-Encoding: ", "Content-Length: ", "Redirected
// to: ", each server text cut by ShownServerText), then measures the body.
TDownloadTestOutcome RunDownloadTest(THTTPStreamer& Streamer, const TDownloadTestRequest& Request,
                                     TDownloadDisplay& Display,
                                     const TClockSource& Clock = TClockSource::Real());

// A server's text cut to one line that a terminal or a page shows as it is:
// at most 256 bytes ("..." after a longer one), control characters as "?".
std::string ShownServerText(const std::string& Text);
// What the tools say when the test files are asked for and the settings
// name no test server.
inline constexpr const char* NoTestDownloadServerText =
    "No test download server is set: enter its host name as the test download server of the LAN settings, "
    "or download from an HTTP/HTTPS URL.";
// The test file of Megabytes (1, 10, 100 or 1000) on the test server Server.
std::string CDNDownloadURL(const std::string& Server, int32_t Megabytes);

} // namespace corvalin
