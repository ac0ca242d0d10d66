#include "cli/clidownloadtest.h"

#include "appliance/routerlansettings.h"
#include "cli/cliconfig.h"
#include "cli/clitypes.h"
#include "foundation/httpheaderlines.h"
#include "foundation/httpstreaming.h"
#include "foundation/log.h"
#include "foundation/microsecondtimer.h"
#include "foundation/rateformat.h"
#include "foundation/tcpinfo.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvalin
{

namespace
{

// The longest server text shown on one line.
constexpr size_t MaxShownText = 256;
// One read of the body at most (the buffer is made once per run).
constexpr int32_t ReadPieceBytes = 524288;

} // namespace

std::unique_ptr<TArgumentParser> DownloadToolParser()
{
  auto Parser = std::make_unique<TArgumentParser>("Usage: download [options] [url]");
  Parser->AddArgument("-h", "help", "Prints this help text", false);
  Parser->AddArgument("-cdn", "cdn", "do a 10M test download from the CDN", false);
  Parser->AddArgument("-cdnsize", "size", "do a test download of given size from the CDN", true);
  return Parser;
}

namespace
{

// Prefix in lower case.
bool StartsWithNoCase(const std::string& Text, std::string_view Prefix)
{
  return LowerCaseASCII(std::string_view(Text).substr(0, Prefix.size())) == Prefix;
}

// 0 for a size the table does not know.
int32_t CDNSizeMegabytes(const std::string& Text)
{
  const std::string Size = LowerCaseASCII(Text);
  static const struct
  {
    const char* Text;
    int32_t Megabytes;
  } Table[] = {{"1m", 1},      {"1mb", 1},      {"10m", 10},      {"10mb", 10}, {"100m", 100},
               {"100mb", 100}, {"1000m", 1000}, {"1000mb", 1000}, {"1g", 1000}, {"1gb", 1000}};
  for (const auto& Entry : Table)
    if (Size == Entry.Text)
      return Entry.Megabytes;
  return 0;
}

// The streamer's body, read into one buffer of the run.
class TStreamerBody : public TDownloadBody
{
public:
  explicit TStreamerBody(THTTPStreamer& Streamer) : FStreamer(Streamer), FBuffer(ReadPieceBytes) {}

  int32_t Read(int32_t TimeoutMs) override
  {
    if (!FStreamer.IsConnected())
      return -1;
    const int32_t Count = FStreamer.ReadBody(TimeoutMs, FBuffer.data(), ReadPieceBytes);
    // The end of a body closes nothing by itself when it was delimited.
    if (Count == 0 && FStreamer.BodyComplete())
      FStreamer.Disconnect();
    return Count < 0 || !FStreamer.IsConnected() ? std::max(Count, -1) : Count;
  }
  bool Connected() const override { return FStreamer.IsConnected(); }
  void Disconnect() override { FStreamer.Disconnect(); }
  bool ReceiveRTTMicroseconds(uint32_t& Value) const override
  {
    TTCPInfo Info;
    if (FStreamer.SocketHandle() < 0 || !GetTCPInfo(FStreamer.SocketHandle(), Info))
      return false;
    Value = Info.Standard.tcpi_rcv_rtt;
    return true;
  }

private:
  THTTPStreamer& FStreamer;
  std::vector<char> FBuffer;
};

} // namespace

std::string CDNDownloadURL(const std::string& Server, int32_t Megabytes)
{
  return "http://" + Server + "/testfile" + std::to_string(Megabytes) + "mb.bin";
}

int32_t ChooseDownloadURL(const TParseResult& Result, const std::string& Server, std::string& URL)
{
  URL.clear();
  const int32_t Count = Result.Parameters.GetCount();
  if (Count == 0)
  {
    if (Result.Has("cdn"))
      URL = CDNDownloadURL(Server, 10);
    else if (!Result.Has("size"))
      return crParameterInvalid;
    else if (const int32_t Megabytes = CDNSizeMegabytes(Result.Value("size")))
      URL = CDNDownloadURL(Server, Megabytes);
  }
  else
  {
    if (Result.Has("cdn") || Result.Has("size") || Count > 1)
      return crParameterInvalid;
    const std::string Parameter = Result.Parameters.Get(0);
    if (!StartsWithNoCase(Parameter, "http://") && !StartsWithNoCase(Parameter, "https://"))
      return crParameterInvalid;
    URL = Parameter;
  }
  return URL.empty() ? crUnknownError : 0;
}

std::string ShownServerText(const std::string& Text)
{
  std::string Shown = Text.substr(0, MaxShownText);
  for (char& C : Shown)
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F)
      C = '?';
  if (Text.size() > MaxShownText)
    Shown += "...";
  return Shown;
}

TCLIConfigDownloadTestTool::TCLIConfigDownloadTestTool(TCLIConfigThread& Session, std::string ObjectPath,
                                                       const std::string& Arguments,
                                                       TCLIToolEnvironment Environment)
    : TCLIConfigTool(Session, std::move(ObjectPath), Arguments, DownloadToolParser(), "-h",
                     std::move(Environment))
{
}

std::vector<std::string> TCLIConfigDownloadTestTool::Usage() const
{
  std::vector<std::string> Lines = TCLIConfigTool::Usage();
  Lines.insert(Lines.end(),
               {"", "Examples:", "  tool download -cdn", "  tool download -cdnsize 10M",
                "  tool download http://downloads.example.com/testfile10mb.bin", "",
                "CDN means the Corvalin Content Delivery Network, which has servers", "deployed worldwide.",
                "", "Possible size values for CDN downloads are: 1M, 10M, 100M or 1G",
                "Meaning transfer sizes from 1 megabyte to 1 gigabyte, respectively.", ""});
  return Lines;
}

void TCLIConfigDownloadTestTool::Run()
{
  if (ArgumentsInvalid())
    return SendError(crParameterInvalid);
  const TParseResult& Result = *ParseResult();
  if (Result.Has("help"))
    return SendLines("Help", Usage());
  std::string URL;
  const std::string Server =
      Site().DownloadServer.empty() ? DefaultTestDownloadServer : Site().DownloadServer;
  if (const int32_t Error = ChooseDownloadURL(Result, Server, URL))
    return SendError(Error);
  if (!Site().Label.empty())
  {
    Log(lsInformational, "Test download via " + Site().Label);
    StartStream("Test Download via " + Site().Label);
  }
  else
    StartStream("Test Download");
  RunDownloadTest(URL, Site().Interface);
  EndStream();
}

void TCLIConfigDownloadTestTool::RunDownloadTest(const std::string& URL, const std::string& Interface)
{
  THTTPStreamer Streamer(Environment().ValidateCertificates, Environment().Resolve);
  Log(lsInformational, "[SSHCLI] Attempting test download from: " + ShownServerText(URL));
  WriteLabel("Connecting to " + ShownServerText(URL) + " ...");
  std::string Target = URL;
  const THTTPConnectResult Connect =
      Streamer.SendGetRequest(Target, Interface, nullptr, Environment().ConnectTimeoutMs, false);
  if (Connect != crConnected)
  {
    const std::string Text(HTTPConnectResultText(Connect));
    Log(lsInformational, "[SSHCLI] Download failed with error: " + Text);
    WriteError("The following error occured: " + Text);
    if (Connect == crSSLFailed && !Streamer.CertificateFailureText().empty())
      WriteError("The SSL certificate check has failed: " +
                 ShownServerText(Streamer.CertificateFailureText()));
    return;
  }
  if (Streamer.StatusCode() >= 400)
  {
    WriteError("Remote server reported error: " + ShownServerText(Streamer.StatusLine()));
    return;
  }
  // The client stops following after its limit, or at a redirect that
  // leads nowhere: that body is no download.
  if (Streamer.IsRedirect())
  {
    WriteError("Remote server redirected too often or to nowhere: " + ShownServerText(Streamer.StatusLine()));
    return;
  }
  if (!Streamer.EdgeIP().empty())
    WriteLine("CDN Server IP: " + ShownServerText(Streamer.EdgeIP()));
  if (!Streamer.EdgeLocation().empty())
    WriteLine("CDN Server Location: " + ShownServerText(Streamer.EdgeLocation()));
  WriteLine("Status: " + ShownServerText(Streamer.StatusLine()));
  WriteLine("Content-Type: " + ShownServerText(Streamer.ContentType()));
  if (!Streamer.TransferEncoding().empty())
    WriteLine("Transfer-Encoding: " + ShownServerText(Streamer.TransferEncoding()));
  WriteLine("Content-Length: " + std::to_string(Streamer.ContentLength()));
  for (const std::string& Redirect : Streamer.Redirects())
  {
    Log(lsInformational, "[SSHCLI] Download redirected to: " + ShownServerText(Redirect));
    WriteLine("Redirected to: " + ShownServerText(Redirect));
  }
  TStreamerBody Body(Streamer);
  Measure(Body, Streamer.ContentLength());
  Streamer.Disconnect();
}

void TCLIConfigDownloadTestTool::Measure(TDownloadBody& Body, int64_t ContentLength)
{
  const TClockSource& Clock = *Environment().Clock;
  FAborted = false;
  FTotal = 0;
  TMicrosecondTimer Stopwatch(Clock);
  const int64_t Start = Clock.Milliseconds();
  int64_t LastDataMs = Start;
  Stopwatch.Restart();
  for (int64_t Interval = 0;; ++Interval)
  {
    SendRaw("[");
    int64_t IntervalBytes = 0;
    int32_t SlotsDone = 0;
    std::string StopReason;
    for (int32_t Slot = 1; Slot <= SlotsPerInterval; ++Slot)
    {
      const uint64_t SlotEnd = static_cast<uint64_t>(Slot) * SlotMicroseconds;
      int64_t SlotBytes = 0;
      for (uint64_t Elapsed = Stopwatch.GetElapsedMicroseconds(); Elapsed < SlotEnd && Body.Connected();
           Elapsed = Stopwatch.GetElapsedMicroseconds())
      {
        const int32_t Count = Body.Read(static_cast<int32_t>((SlotEnd - Elapsed) / 1000));
        if (Count > 0)
          SlotBytes += Count;
      }
      FTotal += SlotBytes;
      IntervalBytes += SlotBytes;
      SlotsDone = Slot;
      if (SlotBytes > 0)
        LastDataMs = Clock.Milliseconds();
      FAborted = UserAborted() || SessionEnding();
      SendRaw(SlotBytes > 0 ? "O" : ".");
      if (ContentLength > 0 && FTotal >= ContentLength)
        Body.Disconnect();
      if (FAborted)
        Body.Disconnect();
      if (Body.Connected() && Clock.Milliseconds() - LastDataMs >= Environment().StallLimitMs)
      {
        StopReason = "Download stopped: the server sent nothing for " +
                     std::to_string(Environment().StallLimitMs / 1000) + " s.";
        Body.Disconnect();
      }
      if (Body.Connected() && Clock.Milliseconds() - Start >= Environment().MaxDurationMs)
      {
        StopReason = "Download stopped after the longest test time of " +
                     std::to_string(Environment().MaxDurationMs / 1000) + " s.";
        Body.Disconnect();
      }
      if (!Body.Connected())
      {
        SendRaw(std::string(static_cast<size_t>(SlotsPerInterval - Slot), ' '));
        break;
      }
    }
    const int64_t PlannedEnd = Start + Interval * 1000 + SlotsDone * 50;
    if (const int64_t Now = Clock.Milliseconds(); Now < PlannedEnd)
      Clock.Sleep(static_cast<uint32_t>(PlannedEnd - Now));
    Stopwatch.Restart();
    const double Scaled =
        static_cast<double>(SlotsPerInterval) / SlotsDone * static_cast<double>(IntervalBytes) * 8;
    SendRaw("] " + FormatBitRate(std::llround(Scaled)));
    uint32_t RTT = 0;
    if (Body.ReceiveRTTMicroseconds(RTT))
      SendRaw("; " + std::to_string(RTT / 1000) + " ms RTT");
    WriteLine("");
    if (!StopReason.empty())
      WriteError(StopReason);
    if (Clock.Milliseconds() > Start + Interval * 1000 + SlotsDone * 51 + 2000)
    {
      WriteError("Download aborted as this router's CPU load is too high due to the download.");
      Body.Disconnect();
      break;
    }
    if (!Body.Connected())
      break;
  }
  Log(lsInformational, FAborted ? "[SSHCLI] Test download aborted." : "[SSHCLI] Test download finished.");
  WriteLabel(FAborted ? "Download stopped, user abort:" : "Download finished:");
  const int64_t Elapsed = Clock.Milliseconds() - Start;
  const int64_t Rate =
      Elapsed > 0 ? std::llround(static_cast<double>(FTotal) / static_cast<double>(Elapsed) * 8000) : 0;
  WriteLine(std::to_string(Elapsed) + " ms " + FormatByteCount(FTotal) + " " + FormatBitRate(Rate));
  Body.Disconnect();
}

} // namespace corvalin
