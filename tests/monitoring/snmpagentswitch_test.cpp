#include "monitoring/snmpagentswitch.h"
#include "monitoring/snmpserverthread.h"
#include "tests/monitoring/snmpagenttestsupport.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(test::AgentText(Agent, {1, 3, 6, 1, 2, 1, 1, 4, 0}), "noc@example.org");
  EXPECT_EQ(test::AgentText(Agent, {1, 3, 6, 1, 2, 1, 1, 6, 0}), "rack 4");
  EXPECT_TRUE(Log.Contains("(Re)starting SNMP service"));

  ASSERT_TRUE(SwitchSNMPAgent(Agent, TSNMPAgentSwitch{}));
  EXPECT_FALSE(Agent.GetEnabled());
  EXPECT_TRUE(Log.Contains("Stopping SNMP service"));
}

TEST(SNMPAgentSwitch, AnInvalidCommunityLeavesTheAgentOff)
{
  test::TCaptureLog Log;
  TSNMPServerThread Agent(0, 0, 0, "public");
  Agent.SetEnabled(true);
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
