/*
 * Gives the plain HTML tools their common ground: reading the request, checking the source object,
 * writing the page frame and forms, and running programs whose lines appear on the page. Output
 * made here, apart from the reply's head, passes through SendData, and a failed send sets
 * FDisconnected, which is not cleared again. From then on sends do nothing and return false, which
 * is how a running program learns that it should stop. A tool calls CheckSourceObject first, then
 * WritePageHeader, its own content and WritePageFooter.
 */
#include "webui/htmlconfigtool.h"

#include "config/configuratoraccess.h"
#include "foundation/currentthread.h"
#include "foundation/escaping.h"
#include "foundation/log.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpparameters.h"
#include "webui/ajaxshellthread.h"
#include "webui/ajaxwidget.h"

#include <exception>

namespace corvalin
{

// Adds first and looks at the old value afterwards, so two threads cannot both take the last
// place. With a limit of 16, the 16th caller sees 15 and is granted, while the 17th sees 16 and
// takes its count back. That brief extra count may refuse another caller at the same moment, but
// it cannot admit one too many.
TCountedSlot::TCountedSlot(std::atomic<int32_t>* Count, int32_t Limit) : FCount(Count)
{
  if (FCount && FCount->fetch_add(1) >= Limit)
  {
    FCount->fetch_sub(1);
    // Without this the destructor would subtract a second time for a place that was not granted.
    FCount = nullptr;
    FRefused = true;
  }
}

TCountedSlot::~TCountedSlot()
{
  if (FCount)
    FCount->fetch_sub(1);
}

// Keeps a copy of the environment but only a reference to the request, which therefore has to
// outlive the tool. The path is read before the lookup that uses it, and the outcome is judged
// later by CheckSourceObject.
THTMLConfigTool::THTMLConfigTool(const THTMLToolEnvironment& Environment, THTTPConnection& Request,
                                 std::string UserName)
    : FEnvironment(Environment), FRequest(Request), FUserName(std::move(UserName))
{
  FSessionID = Param("sessionid");
  FSourcePath = Param("sourceobject");
  FSourceObject = FindToolSourceObject(FEnvironment.Configurator, FSourcePath);
}

std::string THTMLConfigTool::Param(std::string_view Name) const
{
  return FRequest.GetParameters().Value(Name);
}

std::string THTMLConfigTool::CheckSourceObject(bool ForWriting)
{
  return ToolSourceObjectRefusal(FEnvironment.Configurator, FSourceObject, FSourcePath, FUserName,
                                 ForWriting);
}

// Only builds the page and sends nothing, so it suits a tool that has not yet begun a page of its
// own.
std::string THTMLConfigTool::FormatError(std::string_view Message)
{
  const std::string Text = EscapeHTML(Message);
  return "<html><head><title>" + Text + "</title></head><body><h1>" + Text + "</h1></body></html>";
}

void THTMLConfigTool::WritePageHeader(std::string_view Title, std::string_view ExtraHead)
{
  // The head can go out only once; if it has already gone, just the page's start is written. The
  // fields must be set before SendHeaders to be part of it.
  if (!FRequest.HeadSent())
  {
    FRequest.ResponseEntity().Set(efContentType, "text/html; charset=utf-8");
    FRequest.ResponseGeneral().Set(gfPragma, "no-cache");
    FRequest.ResponseGeneral().Set(gfCacheControl, "no-cache");
    FRequest.SetConnectionMode(cmClose);
    if (!FRequest.SendHeaders())
      FDisconnected = true;
  }
  std::string Head;
  Head += DocType;
  Head += "\r\n<html>\r\n<head>\r\n<title>" + EscapeHTML(Title) + "</title>\r\n";
  Head += "<link rel=\"stylesheet\" type=\"text/css\" href=\"/admin/format.css\">\r\n";
  Head += ExtraHead;
  Head += "</head>\r\n\r\n";
  // The body's 718 px and its padding of 16 px on both sides make 750 px, the width of the two
  // bars below. Their offset of -16 px cancels the padding, so change these numbers together.
  Head += "<body id=\"body\" style=\"margin: 0px; padding: 16px; width: 718px; font-size: 9pt;\" "
          "bgcolor=\"#FFFFFF\" text=\"#000000\" alink=\"#0099FF\" link=\"#0099FF\" vlink=\"#0099FF\">\r\n";
  Head += "<div style=\"position: relative; left: -16px; top: -16px; width: 750px; height: 92px\">"
          "<img src=\"/admin/titelbg.gif\" border=0 alt=\"\" width=750 height=92\"></div>\r\n";
  Head += "<div style=\"position: relative; left: -16px; top: -16px; width: 750px; height: 20px; "
          "background-image: url('/admin/navibg.gif');\"></div>\r\n";
  SendUTF8(Head);
}

void THTMLConfigTool::WritePageFooter()
{
  SendUTF8("</body>\r\n</html>\r\n");
}

// Also returns false when an earlier send had failed, even if this head went out.
bool THTMLConfigTool::SendDownload(std::string_view FileName)
{
  if (!FRequest.SendDownloadHeaders(FileName, -1, true, {}))
    FDisconnected = true;
  return !FDisconnected;
}

// Scrolls only when the view is within 50 px of the end, so a user who has scrolled up to read is
// left there. With a height of 2000 and a window of 600 the end is at 1400: a position of 1350
// jumps to it, 1349 stays. It must be on the page before the first ScrollScript, which calls it.
void THTMLConfigTool::SendScrollFunction()
{
  SendUTF8("<script type=\"text/javascript\">\r\n"
           "function doscroll() {\r\n"
           "  if (document.documentElement.scrollTop + 50 >= "
           "document.documentElement.scrollHeight-document.documentElement.clientHeight) {\r\n"
           "  document.documentElement.scrollTop=document.documentElement.scrollHeight-document."
           "documentElement.clientHeight; }\r\n"
           "}\r\n"
           "</script>\r\n");
}

void THTMLConfigTool::SendFormStart(std::string_view ToolName, bool Upload)
{
  std::string Form = Upload ? "<form action=\"/exec\" method=\"post\" enctype=\"multipart/form-data\">"
                            : "<form action=\"/exec\" method=get>";
  Form += "<input type=\"hidden\" name=\"tool\" value=\"" + EscapeHTML(ToolName) + "\">";
  Form += "<input type=\"hidden\" name=\"sessionid\" value=\"" + EscapeHTML(FSessionID) + "\">";
  Form += "<input type=\"hidden\" name=\"sourceobject\" value=\"" + EscapeHTML(FSourcePath) + "\">";
  Form += "<input type=\"hidden\" name=\"module\" value=\"configtools\">\r\n";
  SendUTF8(Form);
}

void THTMLConfigTool::SendFormEnd(std::string_view FirstButton)
{
  SendUTF8("<br><input type=submit value=\"" + EscapeHTML(FirstButton) +
           "\">&nbsp;<input type=button onClick=\"window.close();\" value=\"Close\"></form>\r\n");
}

bool THTMLConfigTool::SendUTF8(std::string_view Text)
{
  return SendData(Text.data(), Text.size());
}

bool THTMLConfigTool::SendData(const void* Buffer, size_t Length)
{
  if (FDisconnected)
    return false;
  // A piece of length zero is not sent; the call then merely reports whether the browser is still
  // there.
  if (Length > 0 && !FRequest.SendBody(Buffer, static_cast<int64_t>(Length)))
    FDisconnected = true;
  return !FDisconnected;
}

bool THTMLConfigTool::SendTextLine(std::string_view Text)
{
  return SendUTF8(EscapeHTML(Text) + "\r\n");
}

bool THTMLConfigTool::PeerClosed()
{
  if (FDisconnected)
    return true;
  // A browser sends nothing more on this connection; whatever comes is read
  // only to see the end behind it.
  char Buffer[512];
  // The bound limits one call to 16 reads of 512 bytes, 8192 in all, so a browser that keeps
  // sending cannot hold the tool here. A result of 0 ends the loop without counting as a close.
  for (int32_t Reads = 0; Reads < 16; ++Reads)
  {
    const int32_t Got = FRequest.Stream().Receive(Buffer, sizeof(Buffer), 0);
    if (Got < 0)
    {
      FDisconnected = true;
      break;
    }
    if (Got == 0)
      break;
  }
  return FDisconnected;
}

bool THTMLConfigTool::RunCommandForLines(const std::vector<std::string>& Argv,
                                         const TConfigToolLineFilter& Filter,
                                         const std::function<bool(const std::string&)>& Sink,
                                         int32_t TimeoutMs, size_t MaxLines)
{
  // The place is held until this method returns, so it covers the program's whole run.
  TCountedSlot Slot(FEnvironment.RunningPrograms, MaxRunningPrograms);
  if (Slot.Refused())
    return false;
  // A program that cannot start shows no lines, as one that printed none.
  RunProgramForLines(Argv, Filter, Sink, TimeoutMs, MaxLines, *FEnvironment.Clock);
  return true;
}

bool THTMLConfigTool::RunCommand(const std::vector<std::string>& Argv, const TConfigToolLineFilter& Filter,
                                 int32_t TimeoutMs, size_t MaxLines)
{
  // True means only that a place was free. It is also returned when the sink below ended the
  // output early.
  return RunCommandForLines(
      Argv, Filter,
      [this](const std::string& Line)
      {
        // A stop of the daemon waits for this thread: a long ping ends here.
        if (CurrentThreadTerminated())
          return false;
        if (SendTextLine(Line))
          return true;
        Log(lsDebug, "Aborted");
        return false;
      },
      TimeoutMs, MaxLines);
}

} // namespace corvalin
