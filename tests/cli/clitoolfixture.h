// Tools of the command line run straight on a socket session (the test reads
// the other end), with a site of their own, a resolver that knows only
// localhost, and programs that never reach the network: the command runner
// records every command line the tool asked for and runs a harmless
// stand-in in its place.
#pragma once

#include "cli/cliconfigtools.h"
#include "cli/ptyprogram.h"
#include "tests/cli/clifixture.h"
#include "tests/support/terminalrunner.h"

#include <memory>
#include <string>
#include <vector>

namespace corvalin::test
{

class TToolFixture : public TSessionFixture
{
public:
  TToolFixture()
  {
    Launcher.SetStandIn({"printf", "first line\\nsecond line\\n"});
    Environment.Site = [](TConfigurator&, const std::string&) {
      return TCLIToolSite{"192.0.2.1", "", "LAN", ""};
    };
    Environment.Resolve = [](const std::string& Name)
    {
      TIPv4orV6Address Address{};
      if (Name == "localhost")
        StrToAddress("127.0.0.1", Address);
      return Address;
    };
  }

  // What the tool sent.
  std::string RunTool(const std::string& Name, const std::string& Arguments)
  {
    std::unique_ptr<TCLIConfigTool> Tool =
        CreateCLIConfigTool(Name, *Session, "values", Arguments, Environment);
    if (!Tool)
      return "<no tool>";
    Tool->Run();
    return Received();
  }

  TCLIToolEnvironment Environment;
  // Records every program a tool asks for and runs a harmless stand-in.
  TTerminalProgramsRunner Launcher{{"printf"}};
};

} // namespace corvalin::test
