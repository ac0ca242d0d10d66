/*
 * Composes the opening of a tool's first reply: one line of JSON that names the tool and its
 * message instance and leaves the "data" list open for later writes.
 */
#include "webui/ajaxconfigtool.h"

#include "foundation/escaping.h"

namespace corvalin
{

void TAJAXConfigTool::WriteToolStartReply(std::string_view ToolName, std::string_view VisibleName,
                                          std::string_view SubmitMethod, bool Finished, int32_t MaxWidth)
{
  FToolName = ToolName;
  std::string Line = "{ \"success\": true, ";
  Line += Finished ? "\"vtoolfinished\": true, " : "\"vtoolfinished\": false, ";
  Line += "\"vtoolinstanceid\": \"" + InstanceName() + "\", \"vtoolname\": \"" + std::string(ToolName) +
          "\", \"vtoolvisiblename\": \"" + EscapeJavaScript(VisibleName) + "\", \"vtoolpath\": \"" +
          EscapeJavaScript(SourceObjectPath()) + "\", \"vtoolsubmitmethod\": \"" + std::string(SubmitMethod);
  // Line still ends inside the submit method's string here, so both branches begin with its
  // closing quote.
  if (MaxWidth != 0)
    Line += "\", \"vtoolmaxwidth\": " + std::to_string(MaxWidth) + ", \"data\": [";
  else
    Line += "\", \"data\": [";
  WriteLine(Line);
}

} // namespace corvalin
