// The tool "trafficstats" ("Realtime 24h traffic statistics") of the
// traffic accounting object in both web front ends: the plain HTML window
// ("configtools") and the AJAX tool ("ajaxconfigtools"). The texts are
// those of trafficstatspage.h; these classes only check the object and
// the user's right and send them. InstallTrafficAccountingTools plugs both
// into the web UI's tool registries.
#pragma once

#include "webui/ajaxconfigtool.h"
#include "webui/htmlconfigtool.h"

#include <string>

namespace corvalin
{

struct TServiceContext;
class THTMLToolRegistry;

class TConfigTrafficAccountingTool : public THTMLConfigTool
{
public:
  using THTMLConfigTool::THTMLConfigTool;
  std::string HandleRequest() override;
};

class TAjaxConfigTrafficAccountingTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override;
};

// Gives the HTML tool registry its "trafficstats" window.
void RegisterTrafficStatisticsWindow(THTMLToolRegistry& Registry);

void InstallTrafficAccountingTools(TServiceContext& Context);

} // namespace corvalin
