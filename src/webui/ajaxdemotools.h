// The demonstration widget and tools: "dummy" (a widget and a tool with the
// same form, whose worker pushes counted lines and progress on a timer),
// "shelldemo" (a widget that runs one fixed program on a pseudo-terminal and
// pushes its lines) and "gmap" (geotracking, which this appliance does not
// have). The tests and the front end's developers use them to see the whole
// road of a tool run.
#pragma once

#include "webui/ajaxconfigtool.h"

#include <string>
#include <vector>

namespace corvalin
{

class TAJAXDummyWidget : public TAJAXWidget
{
public:
  using TAJAXWidget::TAJAXWidget;
  std::string HandleRequest() override;
};

// Its first request answers the form; a request with "start" on the same
// instance starts the program. The program and its arguments are fixed here:
// nothing from the request reaches them.
class TAJAXShellDemoWidget : public TAJAXWidget
{
public:
  using TAJAXWidget::TAJAXWidget;
  static const std::vector<std::string>& Program();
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
