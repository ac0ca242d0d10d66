// The plain HTML window of the tool "trafficstats" ("Realtime 24h traffic
// statistics"): the explanation, a Refresh form and one 24-hour bar graph per
// source/destination pair, drawn by the stylesheet /admin/trafficbars.css.
// The page's texts are the accounting's own (monitoring/trafficstatspage.h);
// this class only puts them in the HTML tool frame.
#pragma once

#include "webui/htmlconfigtool.h"

namespace corvalin
{

class THTMLToolRegistry;

class TConfigTrafficAccountingTool : public THTMLConfigTool
{
public:
  using THTMLConfigTool::THTMLConfigTool;
  std::string HandleRequest() override;
};

// Gives the HTML tool registry its "trafficstats" window.
void RegisterTrafficStatisticsWindow(THTMLToolRegistry& Registry);

} // namespace corvalin
