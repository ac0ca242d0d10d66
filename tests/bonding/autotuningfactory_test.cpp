/*
 * Checks that an algorithm number yields the matching autotuning object for the given channel,
 * both from the factory directly and through the hook placed in a handshake environment.
 */
#include "bonding/autotuningfactory.h"

#include "bonding/classicautotuning.h"
#include "bonding/heuristicautotuning.h"
#include "bonding/hybridautotuning.h"
#include "bonding/passiveautotuning.h"
#include "bonding/rapidautotuning.h"
#include "tests/bonding/autotuningfixture.h"
#include "tunnels/handshakeenvironment.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace corvalin
{
namespace
{

class AutotuningFactoryTest : public ::testing::Test, public test::TAutotuningFixture
{
};

TEST_F(AutotuningFactoryTest, TheAlgorithmChoosesTheClass)
{
  struct TCase
  {
    int32_t Algorithm;
    // A reference, because std::type_info cannot be copied.
    const std::type_info& Class;
    // Differs from Algorithm for numbers outside the known set: 7 and -1 both give a classic
    // object that reports atClassic.
    int32_t Reported;
  };
  const TCase cases[] = {
      {atClassic, typeid(TClassicAutotuning), atClassic},
      {atPassive, typeid(TPassiveAutotuning), atPassive},
      {atRapid, typeid(TRapidAutotuning), atRapid},
      {atHybrid, typeid(THybridAutotuning), atHybrid},
      {atHeuristic, typeid(THeuristicAutotuning), atHeuristic},
      {7, typeid(TClassicAutotuning), atClassic},
      {-1, typeid(TClassicAutotuning), atClassic},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Algorithm);
    auto made = CreateChannelAutotuning(c.Algorithm, Dsl, Environment);
    ASSERT_NE(made, nullptr);
    // Dereferencing yields the dynamic type, so a wrong subclass fails here even if it reports the
    // expected number.
    EXPECT_EQ(typeid(*made), c.Class);
    EXPECT_EQ(made->Algorithm(), c.Reported);
    EXPECT_EQ(&made->Channel(), &Dsl);
  }
}

TEST_F(AutotuningFactoryTest, TheHandshakesGetTheFactory)
{
  THandshakeEnvironment handshake;
  ProvideAutotuning(handshake);
  // Ends the test if ProvideAutotuning left the hook unset, before the call below uses it.
  ASSERT_TRUE(handshake.CreateAutotuning);
  auto made = handshake.CreateAutotuning(atRapid, Dsl);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Algorithm(), atRapid);
  // The classic family starts at the start value when it is made.
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 512u);
}

} // namespace
} // namespace corvalin
