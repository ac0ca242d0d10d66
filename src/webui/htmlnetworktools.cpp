/*
 * Builds the ping and traceroute pages on one common frame. Answer checks the right, finds the
 * interface for the source object and calls the tool's function, which writes the form and returns
 * the command to run. Answer then checks the host and sends the program's output below the form.
 * Each tool therefore supplies only its form, its options and its time-out, while the checks
 * before a program start stay in one place.
 */
#include "webui/htmlnetworktools.h"

#include "foundation/escaping.h"
#include "foundation/hostresolve.h"
#include "foundation/inputvalidation.h"
#include "foundation/ipaddress.h"
#include "foundation/networktoolcommands.h"
#include "webui/ajaxnetworktools.h"

namespace corvalin
{

std::string THTMLNetworkTool::Answer(std::string_view Title,
                                     const std::function<TProgram(const TNetworkToolSite&)>& Form)
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  const TNetworkToolSite Where = NetworkToolSite(SourceObject(), Environment().InterfaceAddress);
  WritePageHeader(Title);
  // An object without an interface skips form and result alike and gets just header and footer.
  if (Where.Found)
  {
    // Called before the host is checked, so the form also appears on the first visit and after a
    // mistyped host. The command it returns may hold an empty or invalid host at this point; it is
    // dropped unless the checks below pass.
    const TProgram Program = Form(Where);
    const std::string Host = Param("host");
    if (IsValidHostOrIP(Host))
    {
      TIPv4orV6Address Address{};
      SendUTF8("<h2>Result</h2>\r\n");
      // An address in numbers needs no lookup. For a name the lookup only decides whether the
      // program may start: Address is not used afterwards, and the command keeps the host as the
      // user entered it.
      if (!IsValidIPAddress(Host) && !ResolveHostAddress(Host, Environment().Resolve, Address))
        SendUTF8("<p>Unable to resolve hostname " + EscapeHTML(Host) + "</p>\r\n");
      else
      {
        SendUTF8("<pre>\r\n");
        if (!RunCommand(Program.Argv, {}, Program.TimeoutMs))
          SendTextLine("Too many tools running");
        SendUTF8("</pre>\r\n");
      }
    }
  }
  WritePageFooter();
  return {};
}

std::string TConfigPingTool::HandleRequest()
{
  return Answer(
      "Ping tool",
      [this](const TNetworkToolSite& Where)
      {
        const std::string Host = Param("host");
        // The parsed numbers, not the raw parameters, go back into the form and into the command,
        // so both show the same values. Count also sets the time-out: 4 pings give (4 + 15) * 1000
        // = 19000 ms, 999 pings give 1014000 ms.
        const TPingOptions Options = PingOptionsFromText(Param("pingcount"), Param("databytes"));
        // Escaped once here because the name is put into the page twice below.
        const std::string Name = EscapeHTML(Where.DisplayName);
        SendUTF8(
            "<h1>ICMP Ping through " + Name +
            "</h1>\r\n<p>Using this tool you may send a number of ICMP Echo requests (pings) to a remote "
            "host through the interface " +
            Name + ".</p>\r\n<h2>Settings</h2>\r\n");
        SendFormStart("ping");
        SendUTF8(
            "IP or Hostname: <input type=text name=\"host\" value=\"" + EscapeHTML(Host) +
            "\" size=40><br>\r\nNumber of pings to send: <input type=text name=\"pingcount\" value=\"" +
            std::to_string(Options.Count) +
            "\" size=3><br>\r\nNumber of data bytes to send: <input type=text name=\"databytes\" value=\"" +
            std::to_string(Options.Size) + "\" size=4><br>\r\n");
        SendFormEnd("OK");
        // One echo a second, then up to 10 s for the last answers.
        return TProgram{PingCommand(Where.PingSource, Options, Host),
                        static_cast<int32_t>((Options.Count + 15) * 1000)};
      });
}

std::string TConfigTracerouteTool::HandleRequest()
{
  return Answer(
      "Traceroute tool",
      [this](const TNetworkToolSite& Where)
      {
        const std::string Host = Param("host");
        TTracerouteOptions Options;
        // A missing parameter compares unequal to "1", so the first visit starts with UDP and
        // symbolic names.
        Options.ICMP = Param("useicmp") == "1";
        Options.Numeric = Param("numerical") == "1";
        const std::string Name = EscapeHTML(Where.DisplayName);
        SendUTF8("<h1>Traceroute through " + Name +
                 "</h1>\r\n<p>Using this tool you may perform a traceroute to a remote host through "
                 "the interface " +
                 Name + ".</p>\r\n<h2>Settings</h2>\r\n");
        SendFormStart("traceroute");
        // Exactly one of the two radio buttons gets the mark, so the form comes back with the
        // method that was used.
        const char* UDP = Options.ICMP ? "" : " checked";
        const char* ICMP = Options.ICMP ? " checked" : "";
        SendUTF8("IP or Hostname: <input type=text name=\"host\" value=\"" + EscapeHTML(Host) +
                 "\" size=40><br>\r\nTraceroute method: <input type=radio name=\"useicmp\" "
                 "value=\"0\"" +
                 UDP + ">UDP <input type=radio name=\"useicmp\" value=\"1\"" + ICMP +
                 ">ICMP<br>\r\n<input type=checkbox name=\"numerical\" value=\"1\"" +
                 (Options.Numeric ? " checked" : "") +
                 ">Print hop addresses numerically rather than symbolically<br>\r\n");
        SendFormEnd("OK");
        return TProgram{TracerouteCommand(Where.TracerouteSource, Options, Host), TracerouteTimeoutMs};
      });
}

} // namespace corvalin
