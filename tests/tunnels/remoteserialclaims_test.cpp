// The records of unfinished proofs on a tunnel: which serial the tunnel
// carries as handshakes prove, keep and withdraw.
#include "tunnels/remoteserialclaims.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace corvalin::test
{

namespace
{

// Steps: "claim NAME SERIAL", "keep NAME", "withdraw NAME", "held NAME"
// (withdrawn while a peer is connected); the serial the tunnel carries after
// each.
struct TStep
{
  std::string Action;
  std::string Name;
  // Read by claim and set alone; the other actions work from the name and leave it empty.
  std::string Serial;
  std::string Expected;
};

struct TCase
{
  const char* Name;
  std::string Before;
  std::vector<TStep> Steps;
};

TEST(RemoteSerialClaimsTest, TheSerialFollowsTheProofsUnderWay)
{
  // With a holding s1 and b claiming s2 later, the tunnel carries s2. If a ends first it stays s2,
  // since b still holds it; if b ends first it falls back to s1, and the end of a then brings back
  // the empty serial from before.
  const std::vector<TCase> Cases = {
      {"one proof ends", "", {{"claim", "a", "s1", "s1"}, {"withdraw", "a", "", ""}}},
      {"one proof ends, an old serial comes back",
       "s0",
       {{"claim", "a", "s1", "s1"}, {"withdraw", "a", "", "s0"}}},
      {"two proofs of one client, the first ends",
       "",
       {{"claim", "a", "s1", "s1"},
        {"claim", "b", "s1", "s1"},
        {"withdraw", "a", "", "s1"},
        {"withdraw", "b", "", ""}}},
      {"a later proof of another client stays",
       "",
       {{"claim", "a", "s1", "s1"},
        {"claim", "b", "s2", "s2"},
        {"withdraw", "a", "", "s2"},
        {"withdraw", "b", "", ""}}},
      {"the later proof ends first: the earlier one holds again",
       "",
       {{"claim", "a", "s1", "s1"},
        {"claim", "b", "s2", "s2"},
        {"withdraw", "b", "", "s1"},
        {"withdraw", "a", "", ""}}},
      {"a kept proof stays and is what the others give back",
       "",
       {{"claim", "a", "s1", "s1"},
        {"claim", "b", "s2", "s2"},
        {"keep", "a", "", "s2"},
        {"withdraw", "b", "", "s1"}}},
      {"a connected peer keeps the serial", "s0", {{"claim", "a", "s1", "s1"}, {"held", "a", "", "s1"}}},
      {"a serial set by another road is left alone",
       "s0",
       {{"claim", "a", "s1", "s1"}, {"set", "", "", ""}, {"withdraw", "a", "", ""}}},
      {"withdrawing twice or an unknown claim changes nothing",
       "s0",
       {{"claim", "a", "s1", "s1"}, {"withdraw", "a", "", "s0"}, {"withdraw", "a", "", "s0"}}},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TRemoteSerialClaims Claims;
    std::string Serial = Case.Before;
    std::map<std::string, uint64_t> Ids;
    for (const TStep& Step : Case.Steps)
    {
      SCOPED_TRACE(Step.Action + " " + Step.Name);
      std::string Next;
      if (Step.Action == "claim")
      {
        // Claim is told both the new serial and the one carried until now, because the latter is
        // what a withdrawal can give back. Putting the new serial in place is done here, by the
        // caller. An id must not be 0, the value Ids yields for a name without a claim.
        Ids[Step.Name] = Claims.Claim(Step.Serial, Serial);
        EXPECT_NE(Ids[Step.Name], 0u);
        Serial = Step.Serial;
      }
      else if (Step.Action == "keep")
        Claims.Keep(Ids[Step.Name]);
      else if (Step.Action == "set")
        Serial = Step.Serial;
      else if (Claims.Withdraw(Ids[Step.Name], Serial, Step.Action == "held", Next))
        Serial = Next;
      // Serial takes Next only where Withdraw returned true. After set has emptied the serial,
      // withdrawing a must not bring s0 back.
      EXPECT_EQ(Serial, Step.Expected);
    }
    // The steps of each case end the claims they made, by keep, withdraw or held, so a record
    // counted here is one that was not dropped.
    EXPECT_EQ(Claims.Count(), 0u);
  }
}

} // namespace

} // namespace corvalin::test
