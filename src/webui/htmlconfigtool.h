// Base of the plain HTML tools ("configtools"): one object per request that
// writes its page straight to the browser's connection while it works, so a
// long-running program's lines show as they come. The page is HTML 4.01 in a
// fixed frame (title bar, navigation bar) and needs no script but the
// doscroll() of pages that grow.
//
// Everything the request or the system gives (hosts, paths, the session id,
// program output, log lines) is escaped for HTML where it lands. Programs
// run with a list of arguments, never through a shell, and stop at the first
// line the browser no longer takes.
#pragma once

#include "config/configtool.h"
#include "foundation/hostresolve.h"
#include "foundation/monotonicclock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TConfigBackup;
class TConfiguratorAccess;
class TManualFirmwareUpdate;
class THTTPConnection;
class TLogging;
class TLogWindowFeed;
class TPersistent;

// What every HTML tool of the daemon shares.
struct THTMLToolEnvironment
{
  // None: no source object can be found (every check fails).
  TConfiguratorAccess* Configurator = nullptr;
  const TClockSource* Clock = &TClockSource::Real();
  // Host names of the network tools; the system's lookup when empty.
  THostResolveCallback Resolve;
  // A device's IPv4 address text ("0.0.0.0" without one); the system's when
  // empty.
  std::function<std::string(std::string_view Device)> InterfaceAddress;
  // The log the log watcher follows; the process-wide one when none.
  TLogging* Logging = nullptr;
  // What hands the log's lines to the log watcher windows; none: they
  // answer "The log is not available".
  TLogWindowFeed* LogWindowFeed = nullptr;
  // Programs running for HTML tools at once, over all browsers (each holds
  // a web connection thread); a start beyond it answers "Too many tools
  // running".
  std::atomic<int32_t>* RunningPrograms = nullptr;
  // Log watcher windows open at once (bounded likewise).
  std::atomic<int32_t>* OpenLogWatchers = nullptr;
  // The backup windows' engine; none: they answer "Internal error".
  TConfigBackup* Backup = nullptr;
  // The firmware upload window's engine; none: it answers "Internal error".
  TManualFirmwareUpdate* FirmwareUpdate = nullptr;
  // The download test's server; the LAN settings' when empty.
  std::function<std::string()> TestDownloadServer;
};

// One of at most Limit places counted in Count, for as long as it lives
// (no count: always granted).
class TCountedSlot
{
public:
  TCountedSlot(std::atomic<int32_t>* Count, int32_t Limit);
  ~TCountedSlot();
  TCountedSlot(const TCountedSlot&) = delete;
  TCountedSlot& operator=(const TCountedSlot&) = delete;
  bool Refused() const { return FRefused; }

private:
  std::atomic<int32_t>* FCount;
  bool FRefused = false;
};

class THTMLConfigTool
{
public:
  static constexpr int32_t MaxRunningPrograms = 16;
  static constexpr const char* DocType = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                                         "\"http://www.w3.org/TR/html4/loose.dtd\">";
  static constexpr const char* ScrollScript = "<script type=\"text/javascript\">doscroll();</script>";

  THTMLConfigTool(const THTMLToolEnvironment& Environment, THTTPConnection& Request, std::string UserName);
  virtual ~THTMLConfigTool() = default;
  THTMLConfigTool(const THTMLConfigTool&) = delete;
  THTMLConfigTool& operator=(const THTMLConfigTool&) = delete;

  // Empty when the tool wrote its page itself; else the page to send.
  virtual std::string HandleRequest() = 0;

  // Empty when the source object exists and the user may read it (or write
  // it, ForWriting); else "Illegal source object" or "No permission to
  // access this object" as the page.
  std::string CheckSourceObject(bool ForWriting);
  // A whole page with Message as its title and heading (escaped).
  static std::string FormatError(std::string_view Message);

  // The head of the reply (no length, the connection closes after it) and
  // the page's start up to the frame; Title and the session's values are
  // escaped, ExtraHead is written as it is.
  void WritePageHeader(std::string_view Title, std::string_view ExtraHead = {});
  void WritePageFooter();
  // The head of a file download; the bytes follow with SendData.
  bool SendDownload(std::string_view FileName);
  void SendScrollScript() { SendUTF8(ScrollScript); }
  // The doscroll() definition, one line per piece.
  void SendScrollFunction();
  // The settings form's start: its action and the hidden fields that send
  // the page to itself (Upload: a multipart post).
  void SendFormStart(std::string_view ToolName, bool Upload = false);
  // The button line that ends the form: FirstButton, then "Close".
  void SendFormEnd(std::string_view FirstButton);

  // Text as it is (already HTML); false once the browser is gone.
  bool SendUTF8(std::string_view Text);
  bool SendData(const void* Buffer, size_t Length);
  bool SendLine(std::string_view Text) { return SendUTF8(std::string(Text) + "\r\n"); }
  // The text escaped, then CR LF.
  bool SendTextLine(std::string_view Text);
  // True once a send failed: the browser has gone.
  bool IsDisconnected() const { return FDisconnected; }
  // Also true when the browser closed its side, seen without a send: bytes
  // it sends meanwhile are read and thrown away.
  bool PeerClosed();

  // Runs Argv (never a shell) and sends each output line, through Filter
  // when given, escaped, until it ends, the browser goes, TimeoutMs pass or
  // MaxLines lines went out. False when too many programs run already; a
  // program that cannot start shows no lines.
  bool RunCommand(const std::vector<std::string>& Argv, const TConfigToolLineFilter& Filter,
                  int32_t TimeoutMs, size_t MaxLines = 10000);
  // The same, each kept line to Sink instead of the page.
  bool RunCommandForLines(const std::vector<std::string>& Argv, const TConfigToolLineFilter& Filter,
                          const std::function<bool(const std::string&)>& Sink, int32_t TimeoutMs,
                          size_t MaxLines = 10000);

  // The request's parameter of that name (any letter case); empty if none.
  std::string Param(std::string_view Name) const;
  const std::string& SessionID() const { return FSessionID; }
  const std::string& UserName() const { return FUserName; }
  const std::string& SourceObjectPath() const { return FSourcePath; }
  TPersistent* SourceObject() const { return FSourceObject; }
  const THTMLToolEnvironment& Environment() const { return FEnvironment; }

protected:
  THTTPConnection& Request() const { return FRequest; }

private:
  THTMLToolEnvironment FEnvironment;
  THTTPConnection& FRequest;
  std::string FUserName;
  std::string FSessionID;
  std::string FSourcePath;
  TPersistent* FSourceObject = nullptr;
  bool FDisconnected = false;
};

} // namespace corvalin
