/*
 * Sets values on a channel's tuning object and reads back what it kept: the defaults, the
 * multiplier given as text, the clamped numbers and the change count. Each test starts from a new
 * object, and the last one depends on the values its own earlier steps left behind.
 */
#include "tunnels/channelfinetuning.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin
{

TEST(ChannelFineTuning, StartsWithTheDefaults)
{
  TChannelFineTuning Tuning(nullptr);
  EXPECT_EQ(Tuning.GetAutotuningAlgorithm(), atRapid);
  EXPECT_EQ(Tuning.GetCongestionControl(), tcBIC);
  EXPECT_TRUE(Tuning.GetSaveTrafficWhenIdle());
  EXPECT_TRUE(Tuning.GetLinkstabilityChecks());
  EXPECT_FALSE(Tuning.GetQuickCongestionResponse());
  EXPECT_FALSE(Tuning.GetRapidReconnects());
  EXPECT_FALSE(Tuning.GetLogSpeedtests());
  EXPECT_EQ(Tuning.GetRetransmissionMultiplier(), 4);
  EXPECT_EQ(Tuning.GetSpeedtestStartValue(), 512u);
  EXPECT_EQ(Tuning.GetWarnIfLinkStabilityBelow(), 75);
  EXPECT_EQ(Tuning.GetOptimalLatencyMultiplierText(), "1");
  EXPECT_TRUE(Tuning.GetStoredInFile());
  EXPECT_EQ(Tuning.GetVisibleName(), "Performance finetuning");
}

TEST(ChannelFineTuning, OptimalLatencyMultiplierReadsDecimalTexts)
{
  struct TCase
  {
    const char* Text;
    float Stored;
    const char* ReadBack;
  };
  // A comma works as the decimal point, and numbers are clamped to 0.5 to 5. Text that is not
  // wholly a finite number gives 1, so "2.25x" does not become 2.25.
  const TCase Cases[] = {
      {"1,5", 1.5F, "1.5"}, {"1.5", 1.5F, "1.5"}, {"abc", 1.0F, "1"},  {"0.1", 0.5F, "0.5"},
      {"9", 5.0F, "5"},     {"1,00", 1.0F, "1"},  {"", 1.0F, "1"},     {"2.25x", 1.0F, "1"},
      {"inf", 1.0F, "1"},   {"nan", 1.0F, "1"},   {"-3", 0.5F, "0.5"}, {"4.75", 4.75F, "4.75"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Text);
    TChannelFineTuning Tuning(nullptr);
    // Starting from 2 shows that a bad text resets the value to 1 instead of leaving the old one.
    Tuning.SetOptimalLatencyMultiplierText("2");
    Tuning.SetOptimalLatencyMultiplierText(Case.Text);
    EXPECT_EQ(Tuning.GetOptimalLatencyMultiplier(), Case.Stored);
    EXPECT_EQ(Tuning.GetOptimalLatencyMultiplierText(), Case.ReadBack);
  }
}

TEST(ChannelFineTuning, NumbersAreClampedAndOnlyChangesCount)
{
  TChannelFineTuning Tuning(nullptr);
  // The range is 2 to 10, so 1 becomes 2 and 11 becomes 10.
  const std::pair<int32_t, int32_t> Retransmission[] = {{1, 2}, {11, 10}, {-5, 2}, {7, 7}};
  for (auto [Value, Stored] : Retransmission)
  {
    Tuning.SetRetransmissionMultiplier(Value);
    EXPECT_EQ(Tuning.GetRetransmissionMultiplier(), Stored) << Value;
  }
  const std::pair<uint32_t, uint32_t> StartValues[] = {{32, 128}, {200000, 100000}, {4000, 4000}};
  for (auto [Value, Stored] : StartValues)
  {
    Tuning.SetSpeedtestStartValue(Value);
    EXPECT_EQ(Tuning.GetSpeedtestStartValue(), Stored) << Value;
  }
  // The start value is already 4000 from the loop above and the algorithm is still the default, so
  // setting both again must not count.
  const int32_t Before = Tuning.GetChangeCount();
  Tuning.SetSpeedtestStartValue(4000);
  Tuning.SetAutotuningAlgorithm(atRapid);
  Tuning.SetLogSpeedtests(true);
  EXPECT_EQ(Tuning.GetChangeCount(), Before);
  Tuning.SetCongestionControl(tcBBR);
  EXPECT_EQ(Tuning.GetChangeCount(), Before + 1);
}

} // namespace corvalin
