/*
 * Applies switch descriptions to an SNMP agent and reads the outcome back through its getters, its
 * registry and the log. Two cases leave the agent unstarted and look at its state alone; the one
 * in the middle runs it on the loopback address to show that new texts and a new community reach
 * it without a second bind.
 */
#include "monitoring/snmpagentswitch.h"
#include "monitoring/snmpserverthread.h"
#include "tests/monitoring/snmpagenttestsupport.h"
#include "tests/support/capturelog.h"
#include "tests/support/waitfor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace corvalin
{
namespace
{

TEST(SNMPAgentSwitch, OnSetsTheTextsAndOffStops)
{
  test::TCaptureLog Log;
  TSNMPServerThread Agent(0, 0, 0, "public");
  TSNMPAgentSwitch Switch;
  Switch.Enabled = true;
  Switch.Community = "n0c-r3ad";
  Switch.Contact = "noc@example.org";
  Switch.Location = "rack 4";
  Switch.Name = "edge-1";
  ASSERT_TRUE(SwitchSNMPAgent(Agent, Switch));
  EXPECT_TRUE(Agent.GetEnabled());
  EXPECT_EQ(Agent.GetCommunity(), "n0c-r3ad");
  EXPECT_EQ(test::AgentText(Agent, test::SysNameName), "edge-1");
  // These two names are sysContact.0 and sysLocation.0 of the standard system group.
  EXPECT_EQ(test::AgentText(Agent, {1, 3, 6, 1, 2, 1, 1, 4, 0}), "noc@example.org");
  EXPECT_EQ(test::AgentText(Agent, {1, 3, 6, 1, 2, 1, 1, 6, 0}), "rack 4");
  EXPECT_TRUE(Log.Contains("(Re)starting SNMP service"));

  // A default description is a disabled one. The result is true here as well: it tells that the
  // switch was carried out, not that the agent is on.
  ASSERT_TRUE(SwitchSNMPAgent(Agent, TSNMPAgentSwitch{}));
  EXPECT_FALSE(Agent.GetEnabled());
  EXPECT_TRUE(Log.Contains("Stopping SNMP service"));
}

TEST(SNMPAgentSwitch, ASwitchWhileServingKeepsTheSocket)
{
  test::TCaptureLog Log;
  TSNMPServerThread Agent(htonl(INADDR_LOOPBACK), 0, 0, "public");
  Agent.Start();
  TSNMPAgentSwitch Switch;
  Switch.Enabled = true;
  Switch.Community = "first";
  Switch.Name = "edge-1";
  ASSERT_TRUE(SwitchSNMPAgent(Agent, Switch));
  // The socket is bound on the agent's own thread, so the port is polled; 0 means not bound yet.
  ASSERT_TRUE(WaitFor([&] { return Agent.GetBoundPort() != 0; }));
  const uint16_t Port = Agent.GetBoundPort();

  Switch.Community = "second";
  Switch.Contact = "noc@example.org";
  Switch.Location = "rack 4";
  Switch.Name = "edge-2";
  ASSERT_TRUE(SwitchSNMPAgent(Agent, Switch));
  EXPECT_TRUE(Agent.GetEnabled());
  EXPECT_EQ(Agent.GetCommunity(), "second");
  EXPECT_EQ(test::AgentText(Agent, test::SysNameName), "edge-2");
  EXPECT_EQ(test::AgentText(Agent, {1, 3, 6, 1, 2, 1, 1, 6, 0}), "rack 4");
  EXPECT_EQ(Agent.GetBoundPort(), Port);
  // One copy is taken so that begin and end belong to the same vector.
  const std::vector<std::string> Messages = Log.Messages();
  EXPECT_EQ(std::count_if(Messages.begin(), Messages.end(),
                          [](const std::string& M) { return M.starts_with("Bound SNMP listener socket"); }),
            1)
      << "the socket was not closed and bound again";
  // Both switches write this line, although the socket was bound only once.
  EXPECT_EQ(std::count(Messages.begin(), Messages.end(), "(Re)starting SNMP service"), 2);
}

TEST(SNMPAgentSwitch, AnInvalidCommunityLeavesTheAgentOff)
{
  test::TCaptureLog Log;
  TSNMPServerThread Agent(0, 0, 0, "public");
  // Enabled beforehand, so the checks show that a refused switch turns the agent off and does not
  // merely leave it off.
  Agent.SetEnabled(true);
  // Empty, one character over the limit of 255, a control character, and bytes outside ASCII.
  for (const std::string& Community :
       {std::string(), std::string(256, 'a'), std::string("pub\nlic"), std::string("caf\xc3\xa9")})
  {
    TSNMPAgentSwitch Switch;
    Switch.Enabled = true;
    Switch.Community = Community;
    EXPECT_FALSE(SwitchSNMPAgent(Agent, Switch));
    EXPECT_FALSE(Agent.GetEnabled());
    EXPECT_EQ(Agent.GetCommunity(), "public");
  }
  EXPECT_TRUE(IsValidSNMPCommunity(std::string(255, 'a')));
  EXPECT_FALSE(Log.Contains("(Re)starting"));
}

} // namespace
} // namespace corvalin
