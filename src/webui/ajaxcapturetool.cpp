/*
 * Serves the packet capture tool: it shows the settings form, describes the result grid, and runs
 * a capture inside the request that started it. HandleRequest turns the parameters into a target,
 * an address filter and an output mode, and RunCapture connects a listener of the routing core
 * with a TCaptureRun. That run takes one packet copy per step, filters it and passes it on as a
 * pcap record, a grid row or both, until a step returns something other than csGoOn. Once the
 * response has been switched to a download or to direct output, no form can be returned, so the
 * settings are checked before that.
 */
#include "webui/ajaxcapturetool.h"

#include "appliance/routerlanaliases.h"
#include "appliance/routerlansettings.h"
#include "config/deviceidentity.h"
#include "config/itemwalk.h"
#include "foundation/datetime.h"
#include "foundation/datetimetext.h"
#include "foundation/escaping.h"
#include "foundation/log.h"
#include "httpserver/httpconnection.h"
#include "routingcore/captureaccess.h"
#include "routingcore/capturefile.h"
#include "tunnels/customtunnel.h"

#include <cmath>
#include <cstdlib>

namespace corvalin
{

namespace
{

// The wall clock in microseconds since 1970 (the process's wall-clock
// source, which tests replace).
uint64_t WallClockMicroseconds()
{
  // NowUTC counts in days, so the difference to UnixDateDelta is days since 1970: half a day gives
  // 0.5 * 86400 * 1e6 = 43,200,000,000. A clock set before 1970 yields 0, because converting a
  // negative double to an unsigned type is undefined.
  const double Us = std::floor((NowUTC() - UnixDateDelta) * 86400.0 * 1e6);
  return Us > 0 ? uint64_t(Us) : 0;
}

// A number of at most a few digits with an optional sign; Default for
// anything else.
int64_t ParamNumber(const std::string& Text, int64_t Default)
{
  // Twelve characters always fit a long long, so the conversion below cannot overflow.
  if (Text.empty() || Text.size() > 12)
    return Default;
  char* End = nullptr;
  const long long Value = std::strtoll(Text.c_str(), &End, 10);
  // The whole text must have been consumed: "64" gives 64, while "64k" stops at the k and gives
  // Default. A lone "-" converts nothing, leaves End at its start and gives Default too.
  return End != nullptr && *End == '\0' ? Value : Default;
}

// The reason a run ended, as worded for the log and, for refusals and limits, for the browser.
const char* StepText(TCaptureRun::TStep Step)
{
  switch (Step)
  {
  case TCaptureRun::csBrowserGone:
    return "the browser closed the tool";
  case TCaptureRun::csDownloadGone:
    return "the download ended";
  case TCaptureRun::csTooSlow:
    return "browser too slow";
  case TCaptureRun::csRefused:
    return "the routing core refused or ended the capture";
  case TCaptureRun::csLimit:
    return "limit reached";
  // csGoOn lands here; it is no reason to stop and so has no text.
  default:
    return "";
  }
}

// Leaves out an empty, unparsable or all-zero address without a word, so an interface that is not
// configured adds nothing. Only the address part is kept, not the prefix length.
void AddAddress(std::vector<TIPv4orV6Address>& Addresses, const std::string& CIDRText)
{
  TCIDR Address(true);
  if (!CIDRText.empty() && Address.Parse(CIDRText) && !IsZeroAddress(Address.Address))
    Addresses.push_back(Address.Address);
}

} // namespace

// Collects the LAN's own address first and then those of its aliases. The result is a copy made at
// the time of the call; later changes to the LAN do not reach it.
std::vector<TIPv4orV6Address> LANOwnAddresses(const TRouterLANSettings& LAN)
{
  std::vector<TIPv4orV6Address> Addresses;
  AddAddress(Addresses, LAN.GetIPAddress());
  if (const TRouterLANAliasList* Aliases = LAN.GetLANAliases())
  {
    for (const TRouterLANAlias* Alias : TItemWalk(*Aliases))
      if (Alias->HasAddress())
        AddAddress(Addresses, Alias->GetIPAddress());
  }
  return Addresses;
}

// FLastListenerCheck is initialised from FStartMs, so FStartMs must stay declared before it in the
// class. The duration limit counts from this construction.
TCaptureRun::TCaptureRun(TCaptureListener& Listener, const TCaptureAddressFilter& Filter, TOptions Options,
                         TOutputs Outputs, const TClockSource& Clock)
    : FListener(Listener), FFilter(Filter), FOptions(Options), FOutputs(std::move(Outputs)), FClock(Clock),
      FFaults("[WEB] Capture: packet with unreadable headers", Clock, 5, 10000),
      FStartMs(Clock.Milliseconds()), FLastListenerCheck(FStartMs)
{
}

// Nothing pending counts as success, so a run with live display alone, which never fills FPending,
// cannot fail here.
bool TCaptureRun::Flush()
{
  if (FPending.empty())
    return true;
  const bool Sent = FOutputs.Send(FPending);
  // Emptied even when sending failed: a failure ends the download, and the same bytes must not go
  // out twice.
  FPending.clear();
  return Sent;
}

// Processes one copy and says whether the run may go on. The copy stays the caller's, which gives
// it back to the listener.
TCaptureRun::TStep TCaptureRun::Handle(TPacketBuffer& Copy)
{
  // Counted before any check, so unreadable and filtered packets use up the MaxPackets limit as
  // well.
  ++FTaken;
  TCapturedPacket Packet;
  if (!ReadCapturedPacket(Copy, Packet, &FFaults))
  {
    ++FUnreadable;
    return csGoOn;
  }
  if (!FFilter.Admits(Packet.Key))
  {
    ++FSkipped;
    return csGoOn;
  }
  if (FOptions.PcapFile)
  {
    // Tested before the record is added, header included, so the counted bytes never pass
    // MaxFileBytes. The packet that would not fit is not shown in the grid either.
    if (FBytes + PcapRecordHeaderBytes + Packet.Size > MaxFileBytes)
      return csLimit;
    AppendPcapRecord(FPending, Packet, FOptions.StartUs);
    FBytes += PcapRecordHeaderBytes + Packet.Size;
    ++FWritten;
    // Records are gathered into pieces while more copies wait, and sent at once when the queue is
    // empty. Busy traffic thus needs fewer writes, and quiet traffic reaches the client without
    // delay.
    if ((FPending.size() >= SendPiece || FListener.Pending() == 0) && !Flush())
      return csDownloadGone;
  }
  if (FOptions.LiveDisplay)
  {
    // FShown is passed before it is raised, so a row gets the number of rows shown before it. A
    // failed push leaves the count as it was.
    if (!FOutputs.PushRow(CaptureGridRow(Packet, FShown, FOptions.SnapLength)))
      return csBrowserGone;
    ++FShown;
  }
  return csGoOn;
}

// One round of the capture loop: take at most one copy, handle it, then check the backlog, the
// browser and the limits.
TCaptureRun::TStep TCaptureRun::Step(uint32_t WaitMs)
{
  // The queue must be empty too, so copies taken before the listener finished are still delivered:
  // with three left, three more steps handle them and the fourth returns csRefused.
  if (FListener.Finished() && FListener.Pending() == 0)
    return csRefused;
  // Null means that no copy came within WaitMs, which is normal on a quiet line.
  TPacketBuffer* Copy = FListener.PopCaptured(WaitMs);
  TStep Result = csGoOn;
  if (Copy != nullptr)
  {
    Result = Handle(*Copy);
    // The result is held back until the copy has been returned; leaving right after Handle would
    // keep the buffer from the listener whenever a run stops.
    FListener.ReturnPacket(Copy);
  }
  else if (!Flush())
    return csDownloadGone;
  if (Result != csGoOn)
    return Result;
  const int64_t Now = FClock.Milliseconds();
  // The grid's rows go one push each: a backlog only grows.
  FWaiting = FListener.Pending();
  // FWaiting stays set after the stop, so RunCapture can log how large the backlog was. A download
  // without live display is not held to this bound.
  if (FOptions.LiveDisplay && FWaiting > MaxQueuedRows)
    return csTooSlow;
  // Pushes and writes notice a browser that went, but not a daemon that
  // stops: that is asked now and then, and whenever no copy came.
  if (Copy == nullptr || Now - FLastListenerCheck >= ListenerCheckMs)
  {
    FLastListenerCheck = Now;
    if (!FOutputs.Listening())
      return csBrowserGone;
  }
  // FTaken includes what the filter dropped, so a narrow filter on busy traffic can reach the
  // limit with few rows shown.
  if (FTaken >= MaxPackets || Now - FStartMs >= MaxDurationMs)
    return csLimit;
  return csGoOn;
}

// Gives the grid its layout with an empty row list; the rows arrive later, pushed one by one by
// the running capture.
std::string TAJAXConfigCaptureTool::GridDataReply()
{
  static const char* const Fields[][2] = {
      {"Size", "integer"},  {"Seg", "integer"},   {"Proto", "string"},  {"SIP", "string"},
      {"SPort", "integer"}, {"DIP", "string"},    {"DPort", "integer"}, {"Extra", "string"},
      {"PHex", "string"},   {"PASCII", "string"}, {"Nr", "integer"},    {"Time", "string"},
  };
  // The dataIndex values must match names in Fields, or a column finds no data. The last two
  // entries need the R"c( delimiter, because their titles hold a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  static const char* const Columns[] = {
      R"({"text": "Nr", "dataIndex": "Nr", "width": 40})",
      R"({"text": "Time", "dataIndex": "Time", "width": 72, "align": "right"})",
      R"({"text": "Size", "dataIndex": "Size", "width": 56})",
      R"({"text": "Seg", "dataIndex": "Seg", "width": 40})",
      R"({"text": "Proto", "dataIndex": "Proto", "width": 40})",
      R"({"text": "Source IP", "dataIndex": "SIP", "width": 96})",
      R"({"text": "Src Port", "dataIndex": "SPort", "width": 56})",
      R"({"text": "Destination IP", "dataIndex": "DIP", "width": 96})",
      R"({"text": "Dst Port", "dataIndex": "DPort", "width": 56})",
      R"({"text": "Extra info / Flags", "dataIndex": "Extra", "flex": 2})",
      R"c({"text": "Payload (HEX)", "dataIndex": "PHex", "tdCls": "v-multiline-row", "flex": 2, "align": "center"})c",
      R"c({"text": "Payload (ASCII)", "dataIndex": "PASCII", "tdCls": "v-multiline-row", "flex": 1, "align": "center"})c",
  };
  std::string Reply =
      "{\r\n\"success\": true,\r\n\"metaData\": {\r\n \"root\":\"rows\",\r\n\t\"fields\": [\r\n";
  // The comma is left out after the last entry, since JSON allows none there.
  for (size_t I = 0; I < std::size(Fields); ++I)
    Reply += std::string("\t\t{\"name\":\"") + Fields[I][0] + "\", \"type\":\"" + Fields[I][1] + "\"}" +
             (I + 1 < std::size(Fields) ? "," : "") + "\r\n";
  Reply += "\t],\r\n\t\"columns\": [\r\n";
  for (size_t I = 0; I < std::size(Columns); ++I)
    Reply += std::string("   ") + Columns[I] + (I + 1 < std::size(Columns) ? "," : "") + "\r\n";
  Reply += "\t]\r\n},\r\n\"rows\": [\r\n\t]\r\n}\r\n";
  return Reply;
}

// Finds what to capture from the type of the source object. For another type Found is not set, and
// without capture access the LAN's ID is -1; HandleRequest refuses both.
TAJAXConfigCaptureTool::TTarget TAJAXConfigCaptureTool::Target() const
{
  TTarget Where;
  TCaptureAccess* Access = Environment().Capture;
  if (dynamic_cast<const TRouterLANSettings*>(SourceObject()))
  {
    Where.DisplayName = "LAN Interface";
    Where.ID = Access != nullptr ? Access->LANTargetID() : -1;
  }
  else if (const auto* Alias = dynamic_cast<const TRouterLANAlias*>(SourceObject()))
  {
    // An alias is one more address of the LAN: its traffic is the LAN's.
    Where.DisplayName =
        "LAN Alias " + (Alias->GetVisibleName().empty() ? Alias->GetName() : Alias->GetVisibleName());
    Where.ID = Access != nullptr ? Access->LANTargetID() : -1;
  }
  else if (const auto* Tunnel = dynamic_cast<const TCustomTunnel*>(SourceObject()))
  {
    Where.DisplayName = "VPN Tunnel " + Tunnel->GetTunnelName();
    Where.ID = Tunnel->GetRoutingTargetID();
  }
  else
    return Where;
  Where.Found = true;
  return Where;
}

std::string TAJAXConfigCaptureTool::Form(const TTarget& Where, int32_t Mode, bool IgnoreLocal,
                                         int32_t SnapLength, std::string_view Error)
{
  WriteToolStartReply("capture", "Capture tool", SubmitStartStop, false);
  BeginForm();
  WriteHeading("Capture tool for " + Where.DisplayName);
  WriteText("This tool enables you to create packet dumps. You can either view this data live and/or "
            "download it realtime in TCPDump/Wireshark PCAP format.");
  // A refusal appears as a line inside the form, so the user can correct the settings and start
  // again.
  if (!Error.empty())
    WriteText(Error);
  BeginPanel("Settings");
  WriteRadioGroup("Capture mode", "download",
                  {"Live display", "Download PCAP File", "Both (Live display + PCAP File)"}, {"0", "1", "2"},
                  3, false, Mode < 0 ? 0 : Mode);
  WriteCheckbox("Ignore traffic from/to this router", "ignorelocaltraffic", "1", IgnoreLocal);
  WriteTextField("Limit to CIDR subnet (e.g. 192.168.1.0/24)", "cidr", "", 0, 18, "cidr");
  WriteNumberField("Payload capture length", "snaplen", std::to_string(SnapLength), 0, MaxCaptureSnapLength,
                   false, false, 0);
  EndPanel();
  WriteSubHeading("Result");
  // The grid fetches its layout from this same tool; mode=griddata makes HandleRequest answer with
  // GridDataReply.
  WriteDynamicGrid("/exec?module=ajaxconfigtools&tool=capture&sessionid=" + SessionID() +
                       "&instanceid=" + InstanceName() + "&mode=griddata",
                   "Captured packets", "outputgrid");
  EndForm();
  return FinishReply();
}

std::string TAJAXConfigCaptureTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  if (Param("mode") == "griddata")
    return GridDataReply();
  const TTarget Where = Target();
  const std::string ModeText = Param("download");
  // A missing or unreadable mode becomes -1 and thereby shows the form.
  const int64_t Mode = ParamNumber(ModeText, -1);
  // Limited while still 64 bits wide, so that narrowing cannot change the value: "99999999999"
  // becomes MaxCaptureSnapLength and "-5" becomes 0.
  const int32_t SnapLength =
      int32_t(std::clamp<int64_t>(ParamNumber(Param("snaplen"), 0), 0, MaxCaptureSnapLength));
  const std::string IgnoreText = Param("ignorelocaltraffic");
  // An absent parameter counts as ticked, so router traffic is ignored unless the request says
  // otherwise.
  const bool IgnoreLocal = IgnoreText.empty() || IgnoreText == "1";
  // Any other value shows the form with none of the buttons checked.
  const int32_t Checked = Mode < 0 ? 0 : Mode <= 2 ? int32_t(Mode) : -1;
  if (ModeText.empty() || Mode < 0 || Mode > 2)
    return Form(Where, Checked, IgnoreLocal, SnapLength, {});
  TCaptureAddressFilter Filter;
  const std::string CIDR = Param("cidr");
  if (!Filter.SetNetwork(CIDR))
    return Form(Where, Checked, IgnoreLocal, SnapLength, "Invalid CIDR subnet: " + CIDR);
  if (!Where.Found || Where.ID < 0)
    return Form(Where, Checked, IgnoreLocal, SnapLength, "This object has no traffic to capture.");
  if (Environment().Capture == nullptr || !Environment().Capture->Linked())
    return Form(Where, Checked, IgnoreLocal, SnapLength,
                "Packet capture is not available: the routing core is not running.");
  // Read once at the start; an address the router gets later is not ignored by a capture already
  // running.
  if (IgnoreLocal && Environment().OwnAddresses)
    Filter.IgnoreAddresses(Environment().OwnAddresses());
  // Mode 0 is live only, 1 file only, 2 both. Hence a file for anything but 0, and live display
  // for anything but 1.
  const bool Pcap = Mode != 0;
  if (Pcap)
  {
    const std::string FileName =
        DeviceIdentity().Serial + "_" + SanitizeName(Where.DisplayName) + "_" + NowFileStampStr() + ".pcap";
    // The size of the download is unknown until the capture ends, so no content length may be
    // announced.
    Request().ResponseEntity().Set(efContentLength, "");
    if (!SendDownload(FileName, "application/vnd.tcpdump.pcap"))
      return {};
  }
  else
    SwitchToDirectOutput();
  // Blocks until the capture is over. Its output has gone out directly by then, so the reply is
  // empty.
  RunCapture(Where, Filter, SnapLength, Mode != 1, Pcap);
  return {};
}

// Expects a target with a valid ID and a Capture and Clock in the environment, which it uses
// without testing.
void TAJAXConfigCaptureTool::RunCapture(const TTarget& Where, const TCaptureAddressFilter& Filter,
                                        int32_t SnapLength, bool LiveDisplay, bool PcapFile)
{
  const TClockSource& Clock = *Environment().Clock;
  TCaptureRun::TOutputs Outputs;
  Outputs.PushRow = [this](const std::vector<std::string>& Cells) { return AsyncGridRow(Cells); };
  Outputs.Send = [this](std::string_view Bytes)
  { return Request().SendBody(Bytes.data(), int64_t(Bytes.size())); };
  // A read that fails tells of a connection the client closed or a server
  // that stops its connection threads; the client sends nothing more.
  Outputs.Listening = [this]
  {
    char Byte;
    return HasListener() && Request().Stream().Receive(&Byte, 1, 0) >= 0;
  };
  // The file header has to precede the records. If it cannot be sent, the client is gone and no
  // capture is started.
  if (PcapFile && !Outputs.Send(PcapFileHeader()))
    return;
  TCaptureSettings Settings{};
  // The same bound that the run applies to the copies it takes.
  Settings.MaxPackets = uint32_t(TCaptureRun::MaxPackets);
  // A download is read fast and keeps every copy it can; the grid stops
  // long before its backlog could reach the routing core's bound.
  Settings.MaxPending = PcapFile ? TCaptureSettings::MaxPendingLimit : TCaptureSettings::DefaultMaxPending;
  TCaptureRun::TOptions Options;
  Options.LiveDisplay = LiveDisplay;
  Options.PcapFile = PcapFile;
  Options.SnapLength = SnapLength;
  Options.StartUs = WallClockMicroseconds();
  // Can still be null although HandleRequest found the core linked, as the link may go in between.
  // The listener is declared before Run, which works on it, and so outlives it.
  std::unique_ptr<TCaptureListener> Listener = Environment().Capture->Listen(Where.ID, Settings, Clock);
  if (!Listener)
  {
    // Only a grid can show the message; a plain download ends with just its file header.
    if (LiveDisplay)
      AsyncClosed("Packet capture is not available: the routing core is not running.");
    return;
  }
  Log(lsInformational, "[WEB] Capture of " + Where.DisplayName + " started by " + UserName());
  TCaptureRun Run(*Listener, Filter, Options, std::move(Outputs), Clock);
  TCaptureRun::TStep Step = TCaptureRun::csGoOn;
  while (Step == TCaptureRun::csGoOn)
    Step = Run.Step(WaitMs);
  // Sends records still waiting when a limit or another stop came between two pieces. After
  // csDownloadGone the connection has already failed, so it is not tried again.
  if (Step != TCaptureRun::csDownloadGone)
    Run.Flush();
  // The numbers need not add up: with both outputs active, one packet counts as shown and as
  // written.
  const std::string Counts = std::to_string(Run.Shown()) + " shown, " + std::to_string(Run.Written()) +
                             " written, " + std::to_string(Run.Skipped()) + " filtered, " +
                             std::to_string(Run.Unreadable()) + " unreadable, " +
                             std::to_string(Listener->Lost()) + " lost";
  // Arises only with live display, so there is a grid to notify without asking. It is logged as an
  // error, unlike the other endings.
  if (Step == TCaptureRun::csTooSlow)
  {
    Log(lsError, "[WEB] Capture of " + Where.DisplayName + " stopped: " + std::to_string(Run.Waiting()) +
                     " packets waiting for the browser (" + Counts + ")");
    AsyncClosed("Capture stopped: browser too slow");
  }
  else
  {
    Log(lsInformational,
        "[WEB] Capture of " + Where.DisplayName + " ended: " + StepText(Step) + " (" + Counts + ")");
    // The remaining endings mean that the browser or the download has gone, so only a refusal or a
    // limit is reported to the grid.
    if (LiveDisplay && (Step == TCaptureRun::csRefused || Step == TCaptureRun::csLimit))
      AsyncClosed(std::string("Capture stopped: ") + StepText(Step));
  }
}

} // namespace corvalin
