// The plain HTML firmware upload window ("localupdate"): the form while the
// update driver is idle, else the paragraph that says why not; with an
// upload, the package unpacked and checked, the local update script's lines
// as it prints them, and the hand-over to the driver whose install script
// restarts the appliance. The engine is TManualFirmwareUpdate, shared with
// the AJAX tool; the registry requires the write right on the root.
#pragma once

#include "webui/htmlconfigtool.h"

namespace corvalin
{

class TConfigLocalUpdateTool : public THTMLConfigTool
{
public:
  using THTMLConfigTool::THTMLConfigTool;
  std::string HandleRequest() override;
};

} // namespace corvalin
