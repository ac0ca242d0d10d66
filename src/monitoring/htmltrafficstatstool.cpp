/*
 * Builds the 24-hour traffic page on each request and registers the factory that makes the tool
 * for it. The source object is checked first, then header, introduction, form, graphs and footer
 * go out in that order.
 */
#include "monitoring/htmltrafficstatstool.h"

#include "monitoring/trafficaccounting.h"
#include "monitoring/trafficstatspage.h"
#include "webui/htmltoolregistry.h"

namespace corvalin
{

std::string TConfigTrafficAccountingTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  WritePageHeader("Traffic stats",
                  "<link rel=\"stylesheet\" type=\"text/css\" href=\"/admin/trafficbars.css\">\r\n");
  // A source object of another type gives null here, and the page then consists of header and
  // footer only.
  if (const auto* Accounting = dynamic_cast<const TTrafficAccounting*>(SourceObject()))
  {
    SendUTF8(TrafficStatisticsIntroHTML() + "<h2>Settings</h2>\r\n");
    SendFormStart("trafficstats");
    SendFormEnd("Refresh");
    // The graphs are copied under the pairs' lock and sent after it.
    SendLine(TrafficStatisticsPairsHTML(*Accounting));
  }
  WritePageFooter();
  return {};
}

void RegisterTrafficStatisticsWindow(THTMLToolRegistry& Registry)
{
  Registry.SetFactory("trafficstats",
                      [](const THTMLToolEnvironment& Environment, THTTPConnection& Request,
                         const std::string& UserName) -> std::unique_ptr<THTMLConfigTool> {
                        return std::make_unique<TConfigTrafficAccountingTool>(Environment, Request, UserName);
                      });
}

} // namespace corvalin
