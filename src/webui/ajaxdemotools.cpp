/*
 * Answers requests for the demonstration widgets and tools. The two dummy variants share one form
 * writer, which also starts their worker once a host is given; the shell demonstration writes its
 * own form and starts its program only on request. Each form is complete before its worker starts,
 * and a refused worker turns the answer into an error.
 */
#include "webui/ajaxdemotools.h"

#include "foundation/log.h"
#include "webui/ajaxmessagehandler.h"
#include "webui/ajaxshellthread.h"
#include "webui/ajaxwidgetthread.h"

#include <memory>

namespace corvalin
{

namespace
{

// The form both demonstrations share, up to its end; false when the worker
// could not start.
bool WriteDemonstration(TCustomAJAXWidget& Widget, const std::string& Host)
{
  Widget.BeginForm();
  Widget.WriteHeading("Hello World!");
  Widget.WriteText("Jo was geht?");
  Widget.BeginPanel("Settings");
  Widget.WriteTextField("IP or Hostname:", "host", Host, 1, 255, "hostname");
  Widget.WriteText("Tolles label.");
  Widget.WriteText("Noch eins.");
  Widget.WriteText("Label? Label!");
  Widget.EndPanel();
  Widget.WriteProgressBar("Lecker", "prbar");
  if (!Host.empty())
  {
    Widget.WriteText("Output:");
    Widget.WriteTextArea("Hier kommt die Ausgabe hin " + Host, true, "output");
  }
  Widget.EndForm();
  // An empty host counts as success without a worker, so false can only mean that StartThread
  // refused. The first request, which has no host yet, therefore just gets the form.
  return Host.empty() || Widget.StartThread(std::make_unique<TAJAXWidgetThread>(
                             Widget.Environment().Bus, Widget.InstanceName(), *Widget.Environment().Clock));
}

} // namespace

std::string TAJAXDummyWidget::HandleRequest()
{
  const std::string Host = Param("host");
  Log(lsDebug, "host " + Host);
  WriteWidgetStartReply("dummy", "Dummy Widget");
  if (!WriteDemonstration(*this, Host))
    return FormatError("Too many tools running");
  return FinishReply();
}

const std::vector<std::string>& TAJAXShellDemoWidget::Program()
{
  static const std::vector<std::string> Argv = {"seq", "1", "1000"};
  return Argv;
}

std::string TAJAXShellDemoWidget::HandleRequest()
{
  const bool Start = !Param("start").empty();
  WriteWidgetStartReply("shelldemo", "Shell Widget");
  BeginForm();
  WriteText("Output of " + Program().front() + ":");
  WriteTextArea("", true, "output");
  EndForm();
  if (!Start)
    return FinishReply();
  // A terminal ends its lines with CR LF; the browser's lines carry neither.
  auto Line = [](std::string& Text)
  {
    // Takes off a single CR at the end: "42\r" becomes "42", and an empty line is left alone
    // because back() needs at least one character.
    if (!Text.empty() && Text.back() == '\r')
      Text.pop_back();
    return true;
  };
  if (!StartThread(std::make_unique<TAJAXWidgetShellThread>(Environment().Bus, InstanceName(), Program(),
                                                            true, Line, *Environment().Clock)))
    return FormatError("Too many tools running");
  return FinishReply();
}

std::string TAJAXConfigDummyTool::HandleRequest()
{
  const std::string Host = Param("host");
  Log(lsDebug, "host " + Host);
  WriteToolStartReply("dummy", "Dummy Tool", SubmitAjax, false);
  if (!WriteDemonstration(*this, Host))
    return FormatError("Too many tools running");
  return FinishReply();
}

std::string TAJAXConfigGMapTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  // The instance is registered under "gps" even though the reply is an error, but only after the
  // source object passed its check.
  Environment().Bus.AddAlias("gps", InstanceName());
  return FormatError("Geotracking not supported");
}

} // namespace corvalin
