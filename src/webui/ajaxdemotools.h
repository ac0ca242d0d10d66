// The demonstration widget and tools: "dummy" (a widget and a tool with the
// same form, whose worker pushes counted lines and progress on a timer) and
// "gmap" (geotracking, which this appliance does not have). The tests and
// the front end's developers use them to see the whole road of a tool run.
#pragma once

#include "webui/ajaxconfigtool.h"

namespace corvalin
{

class TAJAXDummyWidget : public TAJAXWidget
{
public:
  using TAJAXWidget::TAJAXWidget;
  std::string HandleRequest() override;
};

class TAJAXConfigDummyTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override;
};

class TAJAXConfigGMapTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override;
};

} // namespace corvalin
