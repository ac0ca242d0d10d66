/*
 * Connects to a URL, prints what the server answered and measures how fast the body arrives, in 50
 * ms slots grouped into seconds. RunDownloadTest does the request and the response lines, then
 * wraps the streamer in a TStreamerDownloadBody and hands it to TDownloadMeasurement::Run. Run
 * pulls pieces through Read, passes them to the display's Relay and prints a mark per slot and a
 * rate per second. The body's connection doubles as the stop signal: rules checked in a slot
 * disconnect it, and the loops end once Connected turns false.
 */
#include "foundation/downloadmeasurement.h"

#include "foundation/httpstreaming.h"
#include "foundation/microsecondtimer.h"
#include "foundation/rateformat.h"
#include "foundation/tcpinfo.h"

#include <algorithm>
#include <cmath>

namespace corvalin
{

namespace
{

// The longest server text shown on one line.
constexpr size_t MaxShownText = 256;

} // namespace

// The buffer is allocated once and each Read writes from its start, so a view from LastPiece holds
// its bytes only until the next Read.
TStreamerDownloadBody::TStreamerDownloadBody(THTTPStreamer& Streamer, TRoundTrip Kind)
    : FStreamer(Streamer), FKind(Kind), FBuffer(PieceBytes)
{
}

int32_t TStreamerDownloadBody::Read(int32_t TimeoutMs)
{
  // Cleared first, so that LastPiece is empty after a read that brought nothing or failed.
  FLastCount = 0;
  if (!FStreamer.IsConnected())
    return -1;
  const int32_t Count = FStreamer.ReadBody(TimeoutMs, FBuffer.data(), PieceBytes);
  if (Count > 0)
    FLastCount = static_cast<size_t>(std::min(Count, PieceBytes));
  // The end of a body closes nothing by itself when it was delimited.
  if (Count == 0 && FStreamer.BodyComplete())
    FStreamer.Disconnect();
  // Every negative count becomes -1, while bytes that came together with the close are still
  // reported as a count.
  return Count < 0 || !FStreamer.IsConnected() ? std::max(Count, -1) : Count;
}

bool TStreamerDownloadBody::Connected() const
{
  return FStreamer.IsConnected();
}

void TStreamerDownloadBody::Disconnect()
{
  FStreamer.Disconnect();
}

bool TStreamerDownloadBody::RoundTripMicroseconds(uint32_t& Value) const
{
  TTCPInfo Info;
  if (FStreamer.SocketHandle() < 0 || !GetTCPInfo(FStreamer.SocketHandle(), Info))
    return false;
  Value = FKind == rtReceive ? Info.Standard.tcpi_rcv_rtt : Info.Standard.tcpi_rtt;
  return true;
}

TDownloadMeasurementResult TDownloadMeasurement::Run(TDownloadBody& Body,
                                                     const TDownloadMeasurementOptions& Options)
{
  TDownloadMeasurementResult Result;
  // The stopwatch times the slots inside one second; the clock's milliseconds time the whole run
  // against Start.
  TMicrosecondTimer Stopwatch(FClock);
  const int64_t Start = FClock.Milliseconds();
  int64_t LastDataMs = Start;
  // A display that went away takes no more output.
  const auto Show = [&Result](bool Shown)
  {
    if (!Shown)
      Result.Lost = true;
  };
  Stopwatch.Restart();
  for (int64_t Interval = 0;; ++Interval)
  {
    if (!Result.Lost)
      Show(FDisplay.Text(Options.LinePrefix + "["));
    int64_t IntervalBytes = 0;
    int32_t SlotsDone = 0;
    bool Gap = false;
    std::string StopReason;
    for (int32_t Slot = 1; Slot <= SlotsPerInterval; ++Slot)
    {
      // Slot ends are fixed points in the second: slot 3 ends at 150000 microseconds however long
      // slot 2 took. A slot whose end has already passed reads nothing and counts as empty.
      const uint64_t SlotEnd = static_cast<uint64_t>(Slot) * SlotMicroseconds;
      int64_t SlotBytes = 0;
      for (uint64_t Elapsed = Stopwatch.GetElapsedMicroseconds();
           Elapsed < SlotEnd && Body.Connected() && !Result.RelayFailed;
           Elapsed = Stopwatch.GetElapsedMicroseconds())
      {
        // The remaining time is rounded down to milliseconds. At 49400 of 50000 microseconds the
        // time-out is 0, and the loop repeats the read until the slot is over.
        const int32_t Count = Body.Read(static_cast<int32_t>((SlotEnd - Elapsed) / 1000));
        // A -1 needs no handling of its own, since the loop condition sees the closed body.
        if (Count <= 0)
          continue;
        // Counted before the relay, so a piece whose relay fails is still part of the total.
        SlotBytes += Count;
        if (!FDisplay.Relay(Body.LastPiece()))
          Result.RelayFailed = true;
      }
      Result.Total += SlotBytes;
      IntervalBytes += SlotBytes;
      // At least 1 once the slot loop is left, which the division for the rate relies on.
      SlotsDone = Slot;
      if (SlotBytes > 0)
        LastDataMs = FClock.Milliseconds();
      else
        Gap = true;
      if (!Result.UserAborted && FDisplay.UserAborted())
        Result.UserAborted = true;
      // The slot a failed relay ended keeps its column, unmarked.
      if (!Result.Lost)
        Show(FDisplay.Text(Result.RelayFailed ? " " : SlotBytes > 0 ? "O" : "."));
      // Reaching the announced length ends the run here, without waiting for the server to close.
      // With an unknown length (0) the body itself has to end.
      if ((Options.ContentLength > 0 && Result.Total >= Options.ContentLength) || Result.UserAborted ||
          Result.Lost || Result.RelayFailed)
        Body.Disconnect();
      if (Body.Connected())
      {
        // Asked only while the body is still open, so a download that has just completed is not
        // reported as stopped.
        const int64_t Now = FClock.Milliseconds();
        StopReason = FDisplay.SlotStopReason(Now - Start, Now - LastDataMs);
        if (!StopReason.empty())
          Body.Disconnect();
      }
      if (!Body.Connected())
      {
        // Blanks keep the closing bracket in its column: a body that ends in slot 7 gets 7 marks
        // and 13 blanks.
        if (!Result.Lost)
          Show(FDisplay.Text(std::string(static_cast<size_t>(SlotsPerInterval - Slot), ' ')));
        break;
      }
    }
    // A full third second (Interval 2) is planned to end at Start + 3000 ms; if the body ends in
    // its slot 5, at Start + 2250 ms. Waiting until then makes the slot count match the time that
    // passed.
    const int64_t PlannedEnd = Start + Interval * 1000 + SlotsDone * 50;
    if (const int64_t Now = FClock.Milliseconds(); Now < PlannedEnd)
      FClock.Sleep(static_cast<uint32_t>(PlannedEnd - Now));
    // Restarted after the wait, so the next second gets its full length even when it begins late.
    // The lateness remains visible in the comparison with Start below.
    Stopwatch.Restart();
    // The second in which the body ended is no sign of loss.
    if (Interval > 2 && Body.Connected())
    {
      Result.LossyRows += Gap ? 1 : 0;
      Result.SilentRows += IntervalBytes == 0 ? 1 : 0;
    }
    if (!Result.Lost)
    {
      // Projects a partial second to a full one, in bits: 1000000 bytes in 5 slots give 20 / 5 *
      // 1000000 * 8 = 32000000 bit/s.
      const double Scaled =
          static_cast<double>(SlotsPerInterval) / SlotsDone * static_cast<double>(IntervalBytes) * 8;
      std::string Tail = "] " + FormatBitRate(std::llround(Scaled));
      uint32_t RTT = 0;
      if (Body.RoundTripMicroseconds(RTT))
        Tail += "; " + std::to_string(RTT / 1000) + " ms RTT";
      Show(FDisplay.Text(Tail) && FDisplay.Line(Options.LineEnd));
    }
    // Printed after the line end, so that the reason does not land inside the row of marks.
    if (!StopReason.empty())
      FDisplay.Error(StopReason);
    const int64_t Now = FClock.Milliseconds();
    // 51 instead of 50 ms per slot grants one millisecond of slack each: the first full second may
    // end up to 1020 + 2000 = 3020 ms after Start.
    if (Now > Start + Interval * 1000 + SlotsDone * 51 + LateLimitMs)
    {
      FDisplay.Error("Download aborted as this router's CPU load is too high due to the download.");
      break;
    }
    if (Options.TimeLimitMs > 0 && Now - Start >= Options.TimeLimitMs)
    {
      FDisplay.Error("Download aborted as time limit has been reached.");
      break;
    }
    // Looked at once per second, so the total can pass the limit by what that second brought.
    if (Options.SizeLimit > 0 && Result.Total >= Options.SizeLimit)
    {
      FDisplay.Error("Download aborted as maximum download size has been reached.");
      break;
    }
    if (!Body.Connected())
      break;
  }
  Body.Disconnect();
  Result.ElapsedMs = FClock.Milliseconds() - Start;
  // At least 1 ms, so that a run too short for the clock does not divide by zero.
  const double Elapsed = static_cast<double>(std::max<int64_t>(Result.ElapsedMs, 1));
  // Bytes per millisecond times 8 are kilobits per second: 1250000 bytes in 1000 ms give 10000.
  // The factor 8000 below gives the same rate in bit/s, 10000000.
  Result.AverageKbits = std::llround(static_cast<double>(Result.Total) / Elapsed * 8);
  const int64_t Rate =
      Result.ElapsedMs > 0 ? std::llround(static_cast<double>(Result.Total) / Elapsed * 8000) : 0;
  FDisplay.Label(Result.UserAborted ? Options.AbortLabel : "Download finished:");
  FDisplay.Line(std::to_string(Result.ElapsedMs) + " ms " + FormatByteCount(Result.Total) + " " +
                FormatBitRate(Rate));
  return Result;
}

std::string ShownServerText(const std::string& Text)
{
  std::string Shown = Text.substr(0, MaxShownText);
  // The cast matters where char is signed: bytes from 0x80 on, as in UTF-8 text, would be negative
  // there and turn into question marks.
  for (char& C : Shown)
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F)
      C = '?';
  // Tests the original length, so the dots come on top of the 256 bytes and a cut text is 259
  // bytes long.
  if (Text.size() > MaxShownText)
    Shown += "...";
  return Shown;
}

std::string CDNDownloadURL(const std::string& Server, int32_t Megabytes)
{
  return "http://" + Server + "/testfile" + std::to_string(Megabytes) + "mb.bin";
}

} // namespace corvalin

namespace corvalin
{

TDownloadTestOutcome RunDownloadTest(THTTPStreamer& Streamer, const TDownloadTestRequest& Request,
                                     TDownloadDisplay& Display, const TClockSource& Clock)
{
  TDownloadTestOutcome Outcome;
  Display.Label("Connecting to " + ShownServerText(Request.URL) + " ...");
  std::string Target = Request.URL;
  // Both branches are views, so no temporary string is made; the view points into Request, which
  // outlives the call.
  const std::string_view Bind = Request.Bind == "dummy" ? std::string_view() : std::string_view(Request.Bind);
  Outcome.State = Streamer.SendGetRequest(Target, Bind, nullptr, Request.ConnectTimeoutMs, false);
  if (Outcome.State != crConnected)
  {
    Display.Error("The following error occured: " + std::string(HTTPConnectResultText(Outcome.State)));
    if (Outcome.State == crSSLFailed && !Streamer.CertificateFailureText().empty())
      Display.Error("The SSL certificate check has failed: " +
                    ShownServerText(Streamer.CertificateFailureText()));
    return Outcome;
  }
  // Filled in before the status checks, so that the outcome of an HTTP error still names the
  // server that was reached.
  Outcome.EdgeIP = Streamer.EdgeIP();
  Outcome.Host = Streamer.Host();
  if (!IsZeroAddressPtr(Streamer.PeerAddress()))
    Outcome.PeerAddress = AddressToStr(Streamer.PeerAddress());
  if (Streamer.StatusCode() >= 400)
  {
    Display.Error("Remote server reported error: " + ShownServerText(Streamer.StatusLine()));
    return Outcome;
  }
  // The client stops following after its limit, or at a redirect that
  // leads nowhere: that body is no download.
  if (Streamer.IsRedirect())
  {
    Display.Error("Remote server redirected too often or to nowhere: " +
                  ShownServerText(Streamer.StatusLine()));
    return Outcome;
  }
  if (!Display.ResponseArrived(Streamer))
    return Outcome;
  if (!Streamer.EdgeIP().empty())
    Display.Line("CDN Server IP: " + ShownServerText(Streamer.EdgeIP()));
  if (!Streamer.EdgeLocation().empty())
    Display.Line("CDN Server Location: " + ShownServerText(Streamer.EdgeLocation()));
  if (Request.BlankLines)
    Display.Line("");
  Display.Line("Status: " + ShownServerText(Streamer.StatusLine()));
  Display.Line("Content-Type: " + ShownServerText(Streamer.ContentType()));
  if (!Streamer.TransferEncoding().empty())
    Display.Line("Transfer-Encoding: " + ShownServerText(Streamer.TransferEncoding()));
  Display.Line("Content-Length: " + std::to_string(Streamer.ContentLength()));
  if (Request.BlankLines)
    Display.Line("");
  for (const std::string& Redirect : Streamer.Redirects())
    Display.Line("Redirected to: " + ShownServerText(Redirect));
  TStreamerDownloadBody Body(Streamer, Request.RoundTrip);
  // A copy, because Request is const and the length has to come from this response.
  TDownloadMeasurementOptions Options = Request.Options;
  Options.ContentLength = Streamer.ContentLength();
  Outcome.Result = TDownloadMeasurement(Display, Clock).Run(Body, Options);
  Outcome.Measured = true;
  Streamer.Disconnect();
  return Outcome;
}

} // namespace corvalin
