// What the tests of the port tools share: the LAN settings, one of their
// aliases, the hub's WAN port and an object without an interface that offers
// the tools anyway, readable by "alice"; tun0 and eth1 with addresses of
// their own; one host name that resolves; programs recorded, never run.
#pragma once

#include "appliance/hubwaninterface.h"
#include "appliance/routerlanaliases.h"
#include "appliance/routerlansettings.h"
#include "appliance/routervlans.h"
#include "foundation/ipaddress.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/webui/widgetfixture.h"
#include "webui/ajaxtoolregistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin::test
{

// The LAN, one of its aliases, the hub's WAN port and an object without an
// interface that offers the tools anyway; tun0 and eth1 with addresses of
// their own, one host name that resolves.
class TPortToolsFixture : public ::testing::Test
{
protected:
  TPortToolsFixture()
  {
    Alias = dynamic_cast<TRouterLANAlias*>(LAN.GetLANAliases()->AddNewItem("office", false));
    F.Configuration.Borrowed = {{"LANSETTINGS", &LAN}, {"LANSETTINGS.ALIASES.office", Alias}, {"WAN", &WAN}};
    auto& Other = F.Configuration.Add("OTHER");
    Other.AJAXTools().AddTool("ping", "Ping", "", true, false);
    Other.AJAXTools().AddTool("traceroute", "Traceroute", "", true, false);
    F.Configuration.Add("NOTOOLS");
    for (const char* Path : {"LANSETTINGS", "LANSETTINGS.ALIASES.office", "WAN", "OTHER", "NOTOOLS"})
      F.Configuration.Readers.insert(std::string("alice:") + Path);
    F.Environment.InterfaceAddress = [](std::string_view Device) -> std::string
    {
      if (Device == "tun0")
        return "172.23.0.1";
      return Device == "eth1" ? "198.51.100.2" : "0.0.0.0";
    };
    F.Environment.Resolve = [](const std::string& Host)
    {
      TIPv4orV6Address Address{};
      if (Host == "gw.example")
        StrToAddress("192.0.2.9", Address);
      return Address;
    };
  }

  // The reply of Tool for Query (false: 404), once its worker has ended;
  // every program started so far is in Started, its words between "|".
  bool Run(const std::string& Tool, const std::string& Query, std::string& Page)
  {
    TAjaxToolRegistry Registry(F.Environment);
    TWidgetRequest Request("sessionid=S1&" + Query);
    const bool Found = Registry.RunTool(Tool, "alice", Request.Connection, Page);
    EXPECT_TRUE(AllWorkersEnded(F.Threads));
    Started.clear();
    for (const auto& Argv : Runner.TerminalCommands())
    {
      std::string Text;
      for (const std::string& Word : Argv)
        Text += (Text.empty() ? "" : "|") + Word;
      Started.push_back(Text);
    }
    return Found;
  }

  TFakeCommandRunner Runner;
  TWidgetFixture F;
  TVLANCollection VLANs;
  TRouterLANSettings LAN{VLANs, {}, {}, nullptr};
  TRouterLANAlias* Alias = nullptr;
  TRouterWANInterface WAN;
  std::vector<std::string> Started;
};

} // namespace corvalin::test
