/*
 * Writes two read-only views of an Ethernet port, one from the output of ifconfig and ethtool, the
 * other from the kernel's ARP table. Both handlers check the read right, turn the source object
 * into a port view, and write header, refresh form, result and footer straight to the connection.
 * An empty heading in the port view marks an object that has no such port.
 */
#include "webui/htmlinterfacetools.h"

#include "foundation/escaping.h"
#include "webui/ajaxinterfacetools.h"

namespace corvalin
{

namespace
{

// The settings form of a view that only refreshes, and the result's start.
void SendRefreshForm(THTMLConfigTool& Tool, const std::string& Heading, const char* ToolName)
{
  Tool.SendUTF8("<h1>" + EscapeHTML(Heading) + "</h1>\r\n<h2>Settings</h2>\r\n");
  Tool.SendFormStart(ToolName);
  Tool.SendFormEnd("Refresh");
  // The pre block stays open on return: the caller writes its result lines into it and must close
  // it.
  Tool.SendUTF8("<h2>Result</h2>\r\n<pre>\r\n");
}

} // namespace

std::string TConfigInterfaceInfoTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  const TPortView Port = InterfaceInfoPort(SourceObject());
  WritePageHeader("Ethernet Interface info");
  // The device name becomes a program argument below, so a name that fails the check gets the same
  // answer as an unsupported port.
  if (Port.Heading.empty() || !IsSafeDeviceName(Port.Device))
    SendUTF8("<h2>Result</h2>\r\n<p>" + std::string(UnsupportedInterfaceText) + "</p>\r\n");
  else
  {
    SendRefreshForm(*this, Port.Heading, "interfaceinfo");
    if (Port.Down)
      SendTextLine("Interface is down");
    else if (!RunCommand({"ifconfig", Port.Device}, TAJAXConfigInterfaceInfoTool::FilterIfconfigLine,
                         ProgramTimeoutMs))
      SendTextLine("Too many tools running");
    else
    {
      // The empty line separates the two outputs. ethtool runs only after ifconfig could be
      // started, so a refused start is reported once.
      SendTextLine("");
      RunCommand({"ethtool", Port.Device}, TAJAXConfigInterfaceInfoTool::FilterEthtoolLine, ProgramTimeoutMs);
    }
    SendUTF8("</pre>\r\n");
  }
  WritePageFooter();
  return {};
}

std::string TConfigARPTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  const TPortView Port = ARPTablePort(SourceObject());
  WritePageHeader("Ethernet ARP table");
  if (Port.Heading.empty())
    SendUTF8("<h2>Result</h2>\r\n<p>" + std::string(UnsupportedInterfaceText) + "</p>\r\n");
  else
  {
    SendRefreshForm(*this, Port.Heading, "arptable");
    // A line that cannot be sent ends the loop early, as the remaining lines would have no reader.
    for (const std::string& Line : ARPTableLines(ReadTableFile(TAJAXConfigARPTool::TablePath), Port.Device))
      if (!SendTextLine(Line))
        break;
    SendUTF8("</pre>\r\n");
  }
  WritePageFooter();
  return {};
}

} // namespace corvalin
