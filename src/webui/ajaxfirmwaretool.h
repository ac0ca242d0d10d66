// The AJAX firmware upload tool ("localupdate", offered by the firmware
// update settings): the upload form while the update driver is idle, else
// the note why not; with an upload the package is unpacked and checked (a
// "wait" shown meanwhile), the local update script runs and the driver takes
// over. The engine is TManualFirmwareUpdate, shared with the HTML window; the
// registry requires the write right on the root.
#pragma once

#include "webui/ajaxconfigtool.h"

namespace corvalin
{

class TAJAXConfigLocalUpdateTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override;
};

} // namespace corvalin
