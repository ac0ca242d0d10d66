/*
 * Installation registers one factory per front end, and each factory call makes a new tool object
 * for its request. Both tools check the source object first, then cast it to the accounting object
 * and send the statistics text built from it. An object of another type gives a page without
 * content in HTML, but an error reply in AJAX.
 */
#include "monitoring/trafficaccountingtools.h"

#include "appliance/serviceslots.h"
#include "monitoring/trafficaccounting.h"
#include "monitoring/trafficstatspage.h"
#include "webui/ajaxtoolregistry.h"
#include "webui/htmltoolregistry.h"

#include <memory>

namespace corvalin
{

namespace
{

// Shared by both registrations and the HTML form, so the form names the tool its window is
// registered under.
constexpr const char* ToolName = "trafficstats";

} // namespace

std::string TConfigTrafficAccountingTool::HandleRequest()
{
  // A non-empty result is returned before the page header is written, so a refused request leaves
  // no half page.
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  WritePageHeader("Traffic stats",
                  "<link rel=\"stylesheet\" type=\"text/css\" href=\"/admin/trafficbars.css\">\r\n");
  if (const auto* Accounting = dynamic_cast<const TTrafficAccounting*>(SourceObject()))
  {
    SendUTF8(TrafficStatisticsIntroHTML() + "<h2>Settings</h2>\r\n");
    SendFormStart(ToolName);
    SendFormEnd("Refresh");
    // The graphs are copied under the pair lock, sent after it is released.
    SendLine(TrafficStatisticsPairsHTML(*Accounting));
  }
  WritePageFooter();
  return {};
}

std::string TAjaxConfigTrafficAccountingTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  // The cast gives null for a missing object as well as for one of another type, so one test
  // covers both.
  const auto* Accounting = dynamic_cast<const TTrafficAccounting*>(SourceObject());
  if (!Accounting)
    return FormatError("Not in Traffic Accounting object");
  return TrafficStatisticsAjaxReply(*Accounting, InstanceName(), SourceObjectPath());
}

void RegisterTrafficStatisticsWindow(THTMLToolRegistry& Registry)
{
  Registry.SetFactory(
      ToolName,
      [](const THTMLToolEnvironment& Environment, THTTPConnection& Request, const std::string& UserName)
      { return std::make_unique<TConfigTrafficAccountingTool>(Environment, Request, UserName); });
}

void InstallTrafficAccountingTools(TServiceContext& Context)
{
  // The registries come with the web modules, made before; a daemon
  // started without them has no tool windows to fill.
  if (auto* HTML = Context.Services.Find<THTMLToolRegistry>())
    RegisterTrafficStatisticsWindow(*HTML);
  // Looked up on its own, so either front end gets its tool without the other.
  if (auto* Ajax = Context.Services.Find<TAjaxToolRegistry>())
    Ajax->SetFactory(
        ToolName,
        [](const TAjaxWidgetEnvironment& Environment, THTTPConnection& Request, const std::string& UserName)
        { return std::make_unique<TAjaxConfigTrafficAccountingTool>(Environment, Request, UserName); });
}

} // namespace corvalin
