// An AJAX tool: a widget that works for one configuration object and answers
// its first request with a start reply naming the tool, its message instance
// and how the browser sends the tool's form back.
#pragma once

#include "webui/ajaxwidget.h"

#include <string>
#include <string_view>

namespace corvalin
{

// The values of "vtoolsubmitmethod".
inline constexpr std::string_view SubmitAjax = "ajax";
inline constexpr std::string_view SubmitStandard = "standard";
inline constexpr std::string_view SubmitFileUpload = "fileupload";
inline constexpr std::string_view SubmitRefresh = "refresh";
inline constexpr std::string_view SubmitStartStop = "startstop";
inline constexpr std::string_view SubmitNone = "none";

class TAJAXConfigTool : public TCustomAJAXWidget
{
public:
  using TCustomAJAXWidget::TCustomAJAXWidget;

  // Opens the reply and its "data" list; Finished says that nothing will be
  // pushed for this run. A MaxWidth of 0 sends no width.
  void WriteToolStartReply(std::string_view ToolName, std::string_view VisibleName,
                           std::string_view SubmitMethod, bool Finished, int32_t MaxWidth = 0);
  const std::string& ToolName() const { return FToolName; }

private:
  std::string FToolName;
};

} // namespace corvalin
