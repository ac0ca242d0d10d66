#include "bonding/carriers.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(Carriers, AChannelTakesTheLowestFreeBit)
{
  const std::pair<uint32_t, uint32_t> Cases[] = {
      {0, 1},
      {1, 2},
      {0b1011, 0b100},
      {UntrackedCarrier, 1},
      {0x7FFFFFFFu, UntrackedCarrier},
      {AllCarriers, UntrackedCarrier},
  };
  for (const auto& [Used, Expected] : Cases)
    EXPECT_EQ(FreeCarrierBit(Used), Expected) << Used;
}

TEST(Carriers, APieceIsMissingOnlyWhereNoAnsweringChannelMakesUpForIt)
{
  constexpr uint32_t W1 = 1, W2 = 2, W3 = 4;
  struct TCase
  {
    uint32_t Carriers;
    uint32_t Redundancy;
    uint32_t Doubt;
    bool Missing;
  };
  const TCase Cases[] = {
      // Never sent: nothing is known of it.
      {0, 0, W1, true},
      {0, 1, 0, true},
      // A whole copy: missing only when every channel that took one is in doubt.
      {W1, 0, W1, true},
      {W2, 0, W1, false},
      {W1 | W2, 0, W1, false},
      {W1 | W2, 0, W1 | W2, true},
      {W1 | W2, 0, W1 | W2 | W3, true},
      // A data slice: its packet's parity slices make up for as many lost pieces.
      {W1, 1, W1, false},
      {W1, 1, W1 | W2, true},
      {W1, 2, W1 | W2, false},
      {W1, 2, W1 | W2 | W3, true},
      {W3, 1, W1 | W2, false},
      // A channel without a bit of its own never counts as answering, and
      // counts as one more in doubt.
      {UntrackedCarrier, 0, W1, true},
      {UntrackedCarrier, 1, W1, true},
      {UntrackedCarrier, 1, 0, false},
      {UntrackedCarrier | W2, 0, W1, false},
      // Everything in doubt: every piece sent goes again.
      {W1, 0, AllCarriers, true},
      {W2, 2, AllCarriers, true},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(MayBeMissing(Case.Carriers, Case.Redundancy, Case.Doubt), Case.Missing)
        << Case.Carriers << " " << Case.Redundancy << " " << Case.Doubt;
}

} // namespace
} // namespace corvalin
