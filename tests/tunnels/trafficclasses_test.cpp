// QoS traffic classes: identifiers, clamps, bandwidth forms, the parity
// coupling of loaded classes, the class limit and the "Default" class.
#include "tests/support/capturelog.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/trafficclasses.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin::test
{

namespace
{

// Adds a class through the collection and returns it as its concrete type, so that a test can call
// its setters or read its identifier in the same expression. AddNewItem returns null when it
// refuses a class, which is why the class limit test below makes its last call directly.
TTunnelTrafficClassCollectionItem& AddClass(TTunnelTrafficClassCollection& Classes, const std::string& Name)
{
  auto* Class = static_cast<TTunnelTrafficClassCollectionItem*>(Classes.AddNewItem(Name, true));
  EXPECT_NE(Class, nullptr) << Name;
  return *Class;
}

} // namespace

// Identifiers come from a counter that starts at 2 and does not step back on a delete, so an
// identifier kept elsewhere can't come to mean a different class. Looking up a name ignores case
// and gives -1 when no class has it.
TEST(TrafficClasses, IdentifiersCountFromTwoAndAreNeverReused)
{
  TTunnelTrafficClassCollection Classes(nullptr);
  EXPECT_EQ(AddClass(Classes, "voice").GetTrafficClassID(), 2);
  Classes.DeleteItem("voice", true);
  // "voice" held 2 and is gone, and the collection is empty again, yet the next class gets 3 and
  // not 2.
  EXPECT_EQ(AddClass(Classes, "bulk").GetTrafficClassID(), 3);
  EXPECT_EQ(AddClass(Classes, "web").GetTrafficClassID(), 4);
  EXPECT_EQ(Classes.ClassIDByName("WEB"), 4);
  EXPECT_EQ(Classes.ClassIDByName("voice"), -1);
  // The framework's positional names are no class names.
  EXPECT_EQ(Classes.ClassIDByName("OBJECT__0"), -1);
}

TEST(TrafficClasses, NewClassHasTheDocumentedDefaults)
{
  // The null owner stands for a collection outside a tunnel. That decides two of the expectations
  // below: there is no excluded channel list, and the log prefix starts with "[QoS Templates]"
  // instead of a tunnel's name.
  TTunnelTrafficClassCollection Classes(nullptr);
  auto& C = AddClass(Classes, "c");
  EXPECT_EQ(C.GetName(), "c");
  EXPECT_EQ(C.GetQueueSize(), 10);
  EXPECT_TRUE(C.GetModerateQueue());
  EXPECT_FALSE(C.GetLogNewConnections());
  EXPECT_EQ(C.GetMaxBandwidth(), "100%");
  EXPECT_EQ(C.GetMaxBandwidthPercent(), 100);
  EXPECT_EQ(C.GetMinBandwidth(), "0%");
  EXPECT_EQ(C.GetPreferredNumberOfChannels(), 1);
  EXPECT_EQ(C.GetRequiredLinkStability(), 75);
  EXPECT_EQ(C.GetMinDiversity(), 0u);
  EXPECT_EQ(C.GetMaxDiversity(), 5u);
  EXPECT_EQ(C.GetFirstPriority(), opCost);
  EXPECT_EQ(C.GetSecondPriority(), opNone);
  EXPECT_EQ(C.GetThirdPriority(), opNone);
  EXPECT_EQ(C.GetFECLevel(), pmNone);
  EXPECT_EQ(C.GetMaxBondingLatency(), 100u);
  EXPECT_EQ(C.GetMaxCost(), 100u);
  EXPECT_FALSE(C.GetGuaranteedDelivery());
  EXPECT_TRUE(C.GetDataCompression());
  EXPECT_EQ(C.GetWhenNoCompliantChannelsAvailable(), ncSendOnAnyChannel);
  EXPECT_EQ(C.GetWANOptimization(), woNone);
  EXPECT_EQ(C.GetExcludedChannels(), nullptr);
  EXPECT_EQ(C.GetLogPrefix(), "[QoS Templates] [QoS Classes] [c] ");
}

// A bandwidth is kept as text together with two numbers read from it, of which at most one is
// nonzero: "50%" gives 0 KBit and 50 percent, "64000" gives 64000 KBit and 0 percent. Text that
// doesn't parse, is negative or exceeds 100% leaves the text and both numbers as they were.
TEST(TrafficClasses, BandwidthTextIsAbsoluteOrPercent)
{
  struct TCase
  {
    const char* Text;
    const char* Stored;
    int32_t KBit;
    int32_t Percent;
  };
  // Each case starts from "2000" (2000 KBit, 0 percent).
  const TCase Cases[] = {
      {"50%", "50%", 0, 50},     {"0", "0", 0, 0},          {"100%", "100%", 0, 100},
      {"150%", "2000", 2000, 0}, {"fast", "2000", 2000, 0}, {"-5", "2000", 2000, 0},
      {"12x%", "2000", 2000, 0}, {"", "2000", 2000, 0},     {"64000", "64000", 64000, 0},
  };
  for (const TCase& Case : Cases)
  {
    TTunnelTrafficClassCollection Classes(nullptr);
    auto& C = AddClass(Classes, "c");
    for (bool Maximum : {true, false})
    {
      if (Maximum)
      {
        // The valid value set first makes a refusal visible: after "150%" the getter must still
        // say "2000". From a new class it would show the default "100%", which could be mistaken
        // for a clamped result.
        C.SetMaxBandwidth("2000");
        C.SetMaxBandwidth(Case.Text);
        EXPECT_EQ(C.GetMaxBandwidth(), Case.Stored) << Case.Text;
        EXPECT_EQ(C.GetMaxBandwidthKBit(), Case.KBit) << Case.Text;
        EXPECT_EQ(C.GetMaxBandwidthPercent(), Case.Percent) << Case.Text;
      }
      else
      {
        // The minimum obeys the same rules as the maximum, so it runs through the same cases from
        // the same starting value.
        C.SetMinBandwidth("2000");
        C.SetMinBandwidth(Case.Text);
        EXPECT_EQ(C.GetMinBandwidth(), Case.Stored) << Case.Text;
        EXPECT_EQ(C.GetMinBandwidthKBit(), Case.KBit) << Case.Text;
        EXPECT_EQ(C.GetMinBandwidthPercent(), Case.Percent) << Case.Text;
      }
    }
  }
}

// Latency, queue size and diversity are pulled to the nearest limit when out of range, while the
// channel count and the name refuse a bad value and keep the old one. A caller therefore can't
// assume that a getter returns what was just set.
TEST(TrafficClasses, SettersClamp)
{
  TTunnelTrafficClassCollection Classes(nullptr);
  auto& C = AddClass(Classes, "c");
  struct TCase
  {
    uint32_t Latency;
    uint32_t ExpectedLatency;
  };
  // The limits are 25 and 2500. Both are tested themselves, along with 26 as a value just inside
  // that must pass unchanged.
  for (TCase Case : {TCase{10, 25}, TCase{25, 25}, TCase{26, 26}, TCase{3000, 2500}, TCase{2500, 2500}})
  {
    C.SetMaxBondingLatency(Case.Latency);
    EXPECT_EQ(C.GetMaxBondingLatency(), Case.ExpectedLatency) << Case.Latency;
  }
  // Queue sizes are held within 5 to 500, so 501 becomes 500, and the negative -3 ends at 5 like
  // any other value that is too small.
  for (auto [Size, Expected] : {std::pair{1, 5}, {5, 5}, {250, 250}, {501, 500}, {-3, 5}})
  {
    C.SetQueueSize(Size);
    EXPECT_EQ(C.GetQueueSize(), Expected) << Size;
  }
  // The maximum is set first and ends at 5, so the 7 given to the minimum afterwards is above both
  // that limit and the current maximum.
  C.SetMaxDiversity(9);
  C.SetMinDiversity(7);
  EXPECT_EQ(C.GetMaxDiversity(), 5u);
  EXPECT_EQ(C.GetMinDiversity(), 5u);
  // Outside 0..99 is ignored.
  C.SetPreferredNumberOfChannels(4);
  // With 4 stored beforehand, ignoring can be told from clamping, which would leave 99 here and 0
  // after the next call.
  C.SetPreferredNumberOfChannels(100);
  C.SetPreferredNumberOfChannels(-1);
  EXPECT_EQ(C.GetPreferredNumberOfChannels(), 4);
  // An empty name is ignored.
  C.SetName("");
  EXPECT_EQ(C.GetName(), "c");
}

// Parity and the preferred channel count depend on each other only after Loaded(). From then on,
// turning parity on raises a count of 1 to 99, and a later request for 2 is lifted to 3. Without
// parity, 2 is accepted as it is.
TEST(TrafficClasses, ParityNeedsThreeChannelsOnceLoaded)
{
  TTunnelTrafficClassCollection Classes(nullptr);
  auto& C = AddClass(Classes, "c");
  // Not loaded yet: no coupling.
  C.SetFECLevel(pmSingleParity);
  EXPECT_EQ(C.GetPreferredNumberOfChannels(), 1);
  // Parity goes back to none before loading, so that the call after Loaded() is a real change of
  // level made with the coupling active.
  C.SetFECLevel(pmNone);
  C.Loaded();
  C.SetFECLevel(pmSingleParity);
  EXPECT_EQ(C.GetPreferredNumberOfChannels(), 99);
  C.SetPreferredNumberOfChannels(2);
  EXPECT_EQ(C.GetPreferredNumberOfChannels(), 3);
  C.SetFECLevel(pmNone);
  C.SetPreferredNumberOfChannels(2);
  EXPECT_EQ(C.GetPreferredNumberOfChannels(), 2);
}

// Assign must bring each value over and still obey the state of the target: its loaded flag, its
// owner and its own channel list. Each value set on the source differs from the default of a new
// class, so a forgotten field shows up as a failed check.
TEST(TrafficClasses, AssignAppliesTheTargetsOwnRules)
{
  TTunnelTrafficClassCollection Templates(nullptr);
  auto& Source = AddClass(Templates, "voice");
  Source.SetQueueSize(42);
  Source.SetModerateQueue(false);
  Source.SetMinBandwidth("30%");
  Source.SetMaxBandwidth("8000");
  Source.SetMaxBondingLatency(40);
  Source.SetFirstPriority(opLatency);
  Source.SetThirdPriority(opPacketLoss);
  Source.SetFECLevel(pmDoubleParity); // not loaded: the preferred count stays 1
  Source.SetWANOptimization(woTCPOptimization);
  Source.SetRequiredLinkStability(90);
  Source.SetMaxCost(20);
  Source.SetWhenNoCompliantChannelsAvailable(ncDropPackets);
  Source.SetGuaranteedDelivery(true);
  Source.SetDataCompression(false);

  TTunnelFixture F;
  TTunnel& Tunnel = F.AddTunnel("branch", {"dsl"});
  auto& Target = AddClass(*Tunnel.GetTrafficClasses(), "x");
  // Loading the target before Assign switches its parity coupling on. The source was never loaded,
  // which is how the two end with different channel counts, 1 and 99.
  Target.Loaded();
  Target.Assign(Source);
  EXPECT_EQ(Target.GetName(), "voice");
  EXPECT_EQ(Target.GetQueueSize(), 42);
  EXPECT_FALSE(Target.GetModerateQueue());
  EXPECT_EQ(Target.GetMinBandwidthPercent(), 30);
  EXPECT_EQ(Target.GetMaxBandwidthKBit(), 8000);
  EXPECT_EQ(Target.GetMaxBondingLatency(), 40u);
  EXPECT_EQ(Target.GetFirstPriority(), opLatency);
  EXPECT_EQ(Target.GetThirdPriority(), opPacketLoss);
  EXPECT_EQ(Target.GetFECLevel(), pmDoubleParity);
  // Loaded target, parity applied after the preferred count: 99 channels.
  EXPECT_EQ(Target.GetPreferredNumberOfChannels(), 99);
  EXPECT_EQ(Target.GetWANOptimization(), woTCPOptimization);
  EXPECT_EQ(Target.GetRequiredLinkStability(), 90);
  EXPECT_EQ(Target.GetMaxCost(), 20u);
  EXPECT_EQ(Target.GetWhenNoCompliantChannelsAvailable(), ncDropPackets);
  EXPECT_TRUE(Target.GetGuaranteedDelivery());
  EXPECT_FALSE(Target.GetDataCompression());
  // The prefix combines the target's own tunnel with the name just copied, so nothing of the
  // source's "[QoS Templates]" path is carried over.
  EXPECT_EQ(Target.GetLogPrefix(), "[VPN] [branch] [QoS Classes] [voice] ");
  // The source has no list at all because its collection has no tunnel. Assigning from it must
  // leave the target with its own empty list and not with a null one.
  ASSERT_NE(Target.GetExcludedChannels(), nullptr);
  EXPECT_EQ(Target.GetExcludedChannels()->GetCount(), 0);
}

// The list accepts only names of channels in the tunnel that owns the class. "lte" is one of the
// two and stays, while "nosuchchannel" is dropped without an entry. Editing the list also counts
// as a change of the class.
TEST(TrafficClasses, ExcludedChannelsAreTheOwnerTunnelsChannels)
{
  TTunnelFixture F;
  TTunnel& Tunnel = F.AddTunnel("branch", {"dsl", "lte"});
  auto& C = AddClass(*Tunnel.GetTrafficClasses(), "c");
  const int32_t Before = C.GetChangeCount();
  C.GetExcludedChannels()->Add("lte");
  C.GetExcludedChannels()->Add("nosuchchannel");
  EXPECT_GT(C.GetChangeCount(), Before);
  ASSERT_EQ(C.GetExcludedChannels()->GetCount(), 1);
  EXPECT_EQ(C.GetExcludedChannels()->Get(0), "lte");
}

TEST(TrafficClasses, SixtyFourClassesAtMost)
{
  TTunnelTrafficClassCollection Classes(nullptr);
  for (int i = 0; i < 64; ++i)
    AddClass(Classes, "c" + std::to_string(i));
  // The capture starts after the 64 accepted classes, so it covers the refused one alone. That
  // refusal is silent, unlike the one for too many traffic rules, which logs an error.
  TCaptureLog Log;
  EXPECT_EQ(Classes.AddNewItem("one-too-many", true), nullptr);
  EXPECT_EQ(Classes.Count(), 64);
  EXPECT_TRUE(Log.Entries().empty());
}

// Loading guarantees at least one class. An empty collection gets "Default" with the first
// identifier, 2, while a collection that already has a class is left alone, even when none is
// called "Default".
TEST(TrafficClasses, EmptyCollectionGetsDefaultWhenLoaded)
{
  TTunnelTrafficClassCollection Empty(nullptr);
  Empty.Loaded();
  ASSERT_EQ(Empty.Count(), 1);
  EXPECT_EQ(Empty.Class(0)->GetName(), "Default");
  EXPECT_EQ(Empty.Class(0)->GetTrafficClassID(), 2);
  EXPECT_EQ(Empty.Class(0)->GetMaxBandwidth(), "100%");

  TTunnelTrafficClassCollection Filled(nullptr);
  AddClass(Filled, "voice");
  Filled.Loaded();
  ASSERT_EQ(Filled.Count(), 1);
  EXPECT_EQ(Filled.Class(0)->GetName(), "voice");
}

TEST(TrafficClasses, LoadedClassWithFlowLoggingWarns)
{
  TTunnelTrafficClassCollection Classes(nullptr);
  auto& C = AddClass(Classes, "debug");
  C.SetLogNewConnections(true);
  // Capturing begins after the setter has run, so the single entry must come from Loaded().
  TCaptureLog Log;
  C.Loaded();
  ASSERT_EQ(Log.Entries().size(), 1u);
  EXPECT_EQ(Log.Entries()[0].first, lsWarning);
  EXPECT_EQ(Log.Entries()[0].second,
            "[QoS Templates] [QoS Classes] [debug] This QOS class has logging of all "
            "new flows enabled, which may cause high system load.");
}

} // namespace corvalin::test
