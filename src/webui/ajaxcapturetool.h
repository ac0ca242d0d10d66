// "capture": the packets the routing core routes from or to the LAN or one
// tunnel, shown live in the browser's grid, streamed as a pcap download, or
// both. The capture runs on the connection thread of the request that
// started it, for as long as the browser keeps the tool open (and, for the
// file, the download going), within fixed bounds of packets, bytes and
// time.
//
// The routing core never waits for a capture: its listener holds a bounded
// number of copies and counts what did not fit. The live grid is stopped
// when more than MaxQueuedRows copies wait, so a browser that cannot keep
// up is told so instead of seeing holes; a download, which is read much
// faster, may fall behind up to the listener's bound and loses (and counts)
// only what lies beyond.
#pragma once

#include "routingcore/packetcapturer.h"
#include "routingcore/ratelimitedlog.h"
#include "webui/ajaxconfigtool.h"
#include "webui/capturerow.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvalin
{

class TCaptureListener;
class TRouterLANSettings;

// The LAN port's address and those of its aliases: the traffic "from/to
// this router" that a capture may leave out.
std::vector<TIPv4orV6Address> LANOwnAddresses(const TRouterLANSettings& LAN);

// The capture of one request, step by step (the tool loops; tests step it).
class TCaptureRun
{
public:
  enum TStep
  {
    csGoOn,
    csBrowserGone,  // the tool's instance has no listener, a push failed, the connection ended
    csDownloadGone, // the download connection failed
    csTooSlow,      // more than MaxQueuedRows copies wait for the grid
    csRefused,      // the routing core let the listener go (too many captures, or its stop)
    csLimit,        // packets, bytes or time of one capture used up
  };
  static constexpr uint32_t MaxQueuedRows = 100;
  static constexpr uint64_t MaxPackets = 1000000;
  static constexpr uint64_t MaxFileBytes = 1ull << 30;
  static constexpr int64_t MaxDurationMs = 3600 * 1000;
  // Pcap output is handed to the connection in pieces of about this size,
  // and at once whenever no copy waits.
  static constexpr size_t SendPiece = 65536;
  // How often a busy capture asks whether the tool is still open and its
  // connection still served.
  static constexpr int64_t ListenerCheckMs = 250;

  struct TOptions
  {
    bool LiveDisplay = false;
    bool PcapFile = false;
    int32_t SnapLength = 0;
    // The wall-clock time (µs since 1970) of the listener's start.
    uint64_t StartUs = 0;
  };
  // Live: pushes a row; false when nobody listens. Send: pcap bytes to the
  // download; false when the connection failed. Listening: whether the
  // tool's instance is still open.
  struct TOutputs
  {
    std::function<bool(const std::vector<std::string>& Cells)> PushRow;
    std::function<bool(std::string_view Bytes)> Send;
    std::function<bool()> Listening;
  };

  TCaptureRun(TCaptureListener& Listener, const TCaptureAddressFilter& Filter, TOptions Options,
              TOutputs Outputs, const TClockSource& Clock);

  // Waits up to WaitMs for the next copy and handles it.
  TStep Step(uint32_t WaitMs);
  // Hands what is left of the pcap output to the connection.
  bool Flush();

  uint64_t Shown() const { return FShown; }
  uint64_t Written() const { return FWritten; }
  // Left out by the filter.
  uint64_t Skipped() const { return FSkipped; }
  // No IP packet whose headers could be read.
  uint64_t Unreadable() const { return FUnreadable; }
  uint64_t Taken() const { return FTaken; }
  uint32_t Waiting() const { return FWaiting; }

private:
  TStep Handle(TPacketBuffer& Copy);

  TCaptureListener& FListener;
  const TCaptureAddressFilter& FFilter;
  TOptions FOptions;
  TOutputs FOutputs;
  const TClockSource& FClock;
  TRateLimitedLog FFaults;
  std::string FPending;
  int64_t FStartMs;
  int64_t FLastListenerCheck;
  uint64_t FBytes = 0;
  uint64_t FTaken = 0;
  uint64_t FShown = 0;
  uint64_t FWritten = 0;
  uint64_t FSkipped = 0;
  uint64_t FUnreadable = 0;
  uint32_t FWaiting = 0;
};

class TAJAXConfigCaptureTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override;

  // The grid's column description ("mode" "griddata").
  static std::string GridDataReply();
  // How long one step waits for a copy.
  static inline uint32_t WaitMs = 1000;

private:
  struct TTarget
  {
    int32_t ID = -1;
    std::string DisplayName;
    bool Found = false;
  };
  TTarget Target() const;
  std::string Form(const TTarget& Where, int32_t Mode, bool IgnoreLocal, int32_t SnapLength,
                   std::string_view Error);
  void RunCapture(const TTarget& Where, const TCaptureAddressFilter& Filter, int32_t SnapLength,
                  bool LiveDisplay, bool PcapFile);
};

} // namespace corvalin
