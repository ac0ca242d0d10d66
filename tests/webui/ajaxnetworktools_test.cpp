/*
 * Requests the ping and traceroute tools through the fixture's Run, with a query string as the
 * browser would send it, and checks two results: the page that comes back and the argument list of
 * the program that was started. Started keeps the argument lists joined with '|', while
 * Runner.TerminalCommands() is what the tests consult to see that nothing was run. Run returns
 * false when the object does not offer the tool; other refusals come back as a page. The tests go
 * from accepted requests, over refused hosts and plain forms, to objects that cannot use the
 * tools.
 */
#include "webui/ajaxnetworktools.h"

#include "tests/webui/porttoolsfixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

class AjaxNetworkTools : public test::TPortToolsFixture
{
};

TEST_F(AjaxNetworkTools, EachRequestRunsExactlyThisProgram)
{
  // Argv is the whole expected argument list with '|' between the words, so a host or number that
  // was split or merged would change the string.
  struct TCase
  {
    const char* Tool;
    std::string Query;
    std::string Argv;
  };
  // Numbers out of range are moved to the nearest limit: a pingcount of 0 becomes 1 and 5000
  // becomes 999, databytes of 2000 becomes 1500 and -3 becomes 1. Text that is not wholly a number
  // ("many", "1k") gives the defaults 3 and 56. The "--" before the host ends the options, so the
  // host cannot be read as one. The flag value "yes" leaves useicmp off.
  const std::vector<TCase> Cases = {
      {"ping", "sourceobject=LANSETTINGS&hostname=10.0.0.1", "ping|-I|172.23.0.1|-c|3|-s|56|--|10.0.0.1"},
      {"ping", "sourceobject=LANSETTINGS&hostname=10.0.0.1&pingcount=0&databytes=2000",
       "ping|-I|172.23.0.1|-c|1|-s|1500|--|10.0.0.1"},
      {"ping", "sourceobject=LANSETTINGS&hostname=10.0.0.1&pingcount=5000&databytes=-3",
       "ping|-I|172.23.0.1|-c|999|-s|1|--|10.0.0.1"},
      {"ping", "sourceobject=LANSETTINGS&hostname=10.0.0.1&pingcount=many&databytes=1k",
       "ping|-I|172.23.0.1|-c|3|-s|56|--|10.0.0.1"},
      {"ping", "sourceobject=LANSETTINGS&hostname=gw.example&pingcount=7",
       "ping|-I|172.23.0.1|-c|7|-s|56|--|gw.example"},
      {"ping", "sourceobject=LANSETTINGS&hostname=2001:db8::1",
       "ping|-I|172.23.0.1|-c|3|-s|56|--|2001:db8::1"},
      // The WAN port pings from its device, traces from its address.
      {"ping", "sourceobject=WAN&hostname=10.0.0.1", "ping|-I|eth1|-c|3|-s|56|--|10.0.0.1"},
      {"ping", "sourceobject=LANSETTINGS.ALIASES.office&hostname=10.0.0.1",
       "ping|-I|172.23.0.1|-c|3|-s|56|--|10.0.0.1"},
      {"traceroute", "sourceobject=LANSETTINGS&hostname=10.0.0.1", "traceroute|-s|172.23.0.1|--|10.0.0.1"},
      {"traceroute", "sourceobject=LANSETTINGS&hostname=10.0.0.1&useicmp=1&numerical=1",
       "traceroute|-s|172.23.0.1|-I|-n|--|10.0.0.1"},
      {"traceroute", "sourceobject=LANSETTINGS&hostname=10.0.0.1&useicmp=yes&numerical=0",
       "traceroute|-s|172.23.0.1|--|10.0.0.1"},
      {"traceroute", "sourceobject=WAN&hostname=gw.example&numerical=1",
       "traceroute|-s|198.51.100.2|-n|--|gw.example"},
      {"traceroute", "sourceobject=LANSETTINGS.ALIASES.office&hostname=10.0.0.1&useicmp=1",
       "traceroute|-s|172.23.0.1|-I|--|10.0.0.1"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Query);
    // The runner is shared by the cases, so the count is taken first and each request must add
    // exactly one start.
    const size_t Before = Runner.TerminalCommands().size();
    std::string Page;
    ASSERT_TRUE(Run(Case.Tool, Case.Query, Page));
    EXPECT_NE(Page.find("html: '<h2>Result</h2>'"), std::string::npos) << Page;
    EXPECT_NE(Page.find("itemId: 'output'"), std::string::npos) << Page;
    ASSERT_EQ(Started.size(), Before + 1);
    EXPECT_EQ(Started.back(), Case.Argv);
  }
}

TEST_F(AjaxNetworkTools, HostileOrUnknownHostsRunNothing)
{
  struct TCase
  {
    // Goes into the query as written and is decoded by the request: "a%20b" arrives as "a b",
    // "host%3Breboot" as "host;reboot", "a%0Ab" with a line feed.
    std::string Host;
    // The two sub-headings of a name that does not resolve; else no result
    // part at all.
    bool Unresolved;
  };
  // The length limit lies between the two long names: 254 characters are refused outright, while
  // 253 pass the check and fail only when the name is looked up.
  const std::vector<TCase> Cases = {
      {"", false},
      {"-f", false},
      {"--help", false},
      {"-c1", false},
      {"a%20b", false},
      {"host%3Breboot", false},
      {"%24(reboot)", false},
      {"`reboot`", false},
      {"%27q%27", false},
      {"%22q%22", false},
      {"a%0Ab", false},
      {"a|b", false},
      {std::string(254, 'a'), false},
      {"unknown.example", true},
      {std::string(253, 'a'), true},
  };
  for (const char* Tool : {"ping", "traceroute"})
    for (const TCase& Case : Cases)
    {
      SCOPED_TRACE(std::string(Tool) + " " + Case.Host.substr(0, 20));
      std::string Page;
      ASSERT_TRUE(Run(Tool, "sourceobject=LANSETTINGS&hostname=" + Case.Host, Page));
      EXPECT_EQ(Page.find("itemId: 'output'"), std::string::npos) << Page;
      // Compares two truth values, so a result heading is required for an unresolved name and
      // forbidden for a refused one.
      EXPECT_EQ(Page.find("<h2>Result</h2>") != std::string::npos, Case.Unresolved) << Page;
      if (Case.Unresolved)
      {
        EXPECT_NE(Page.find("Unable to resolve hostname " + Case.Host), std::string::npos) << Page;
      }
      // The form is shown again for another try.
      EXPECT_NE(Page.find("name: 'hostname'"), std::string::npos) << Page;
    }
  // Checked once after the 30 runs (15 hosts, two tools), so a single start in one of them fails
  // the test.
  EXPECT_TRUE(Runner.TerminalCommands().empty());
}

TEST_F(AjaxNetworkTools, FormsShowTheInterfaceAndTheLimitedValues)
{
  std::string Page;
  ASSERT_TRUE(Run("ping", "sourceobject=LANSETTINGS.ALIASES.office&pingcount=0&databytes=x", Page));
  // rfind from position 0 matches only at the start of the page, which makes this a test of the
  // page's first characters.
  EXPECT_EQ(Page.rfind("{ \"success\": true, \"vtoolfinished\": false, ", 0), 0u) << Page;
  EXPECT_NE(Page.find("\"vtoolname\": \"ping\", \"vtoolvisiblename\": \"Ping tool\""), std::string::npos);
  EXPECT_NE(Page.find("\"vtoolsubmitmethod\": \"ajax\""), std::string::npos);
  EXPECT_NE(Page.find("html: '<h1>ICMP Ping through LAN Alias office</h1>'"), std::string::npos) << Page;
  // The form shows the value that would be used, not the one sent: 0 is shown as 1, and "x" below
  // as the default 56.
  EXPECT_NE(Page.find("name: 'pingcount',\r\nvalue: '1',"), std::string::npos) << Page;
  EXPECT_NE(Page.find("name: 'databytes',\r\nvalue: '56',"), std::string::npos) << Page;
  // Without a hostname in the query there is no run, hence no result part.
  EXPECT_EQ(Page.find("Result"), std::string::npos);

  ASSERT_TRUE(Run("traceroute", "sourceobject=WAN&useicmp=1", Page));
  EXPECT_NE(Page.find("html: '<h1>Traceroute through " + WAN.GetVisibleName() + "</h1>'"), std::string::npos)
      << Page;
  EXPECT_NE(Page.find("inputValue: '1',\r\nfieldLabel: ' ICMP',\r\nlabelWidth: 300,\r\nchecked: true,"),
            std::string::npos)
      << Page;
  EXPECT_TRUE(Started.empty());
}

TEST_F(AjaxNetworkTools, ObjectsWithoutInterfaceGetAnEmptyFormAndOthersNoTool)
{
  std::string Page;
  // OTHER offers ping but has no interface to send from, so Run succeeds and the form has an item
  // list without the title label.
  ASSERT_TRUE(Run("ping", "sourceobject=OTHER&hostname=10.0.0.1", Page));
  EXPECT_EQ(Page.find("xtype: 'label'"), std::string::npos) << Page;
  EXPECT_NE(Page.find("items: ["), std::string::npos) << Page;
  std::string Refused;
  // Here the object does not offer the tool, which Run reports as false; an object that does not
  // exist, as below, gives true and an error page.
  EXPECT_FALSE(Run("traceroute", "sourceobject=NOTOOLS&hostname=10.0.0.1", Refused));
  ASSERT_TRUE(Run("ping", "sourceobject=NOSUCH&hostname=10.0.0.1", Page));
  EXPECT_NE(Page.find("Illegal source object"), std::string::npos);
  EXPECT_TRUE(Runner.TerminalCommands().empty());
}

} // namespace
} // namespace corvalin
