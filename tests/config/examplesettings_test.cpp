/*
 * Drives a settings object by text through a TRTTIManager view, then reads the object itself to
 * see what arrived. The metadata of the same object supplies the access modes and the offered
 * values. The other tests need no settings object and cover type names, UTF-8 handling and the
 * reading of integers from text.
 */
#include "config/configtext.h"
#include "config/examplesettings.h"
#include "config/rttimanager.h"

#include <gtest/gtest.h>

namespace corvalin
{

TEST(ExampleSettings, WorksThroughTheTreeView)
{
  TExampleSettings Settings;
  TRTTIManager View;
  View.SetRTTIObject(&Settings);
  View.AssignPaths("EXAMPLE");

  std::string Rest;
  View.ResolvePath("SERVERS.ADDITEM", Rest)->SetPropertyText(Rest, "primary");
  // PRIMARY did not exist at the first binding, so the object is bound again before a path through
  // it is resolved.
  View.SetRTTIObject(&Settings);
  View.ResolvePath("SERVERS.PRIMARY.ADDRESS", Rest)->SetPropertyText(Rest, "192.0.2.1");
  View.SetPropertyText("Facility", "efLocal0");
  // 70000 is above the highest port, 65535, and the write is expected to leave 514 in place.
  View.SetPropertyText("Port", "70000");
  View.SetPropertyText("ENABLED", "True");
  View.SetPropertyText("ApplySettings", "true");

  EXPECT_EQ(Settings.GetServers()->Items(0)->GetAddress(), "192.0.2.1");
  EXPECT_EQ(View.GetPropertyText("facility"), "efLocal0");
  EXPECT_EQ(Settings.GetPort(), 514);
  EXPECT_TRUE(Settings.GetEnabled());
  EXPECT_EQ(Settings.GetApplyCount(), 1);
  // The root view does not take a dotted path as a property name here; the type is found by
  // walking down with FindChild.
  EXPECT_EQ(View.GetPropertyTypeName("SERVERS.PRIMARY.ADDRESS"), "");
  EXPECT_EQ(View.FindChild("SERVERS")->FindChild("PRIMARY")->GetPropertyTypeName("Address"), "TIPv4String");
  EXPECT_EQ(Settings.MetaData().FindProperty("ApplySettings")->UserAccess, uaWrite);
  // Offered names drop the prefix that the property text keeps: efLocal0 is listed as Local0.
  EXPECT_EQ(Settings.MetaData().FindProperty("Facility")->GetVisibleValues().ToVector(),
            (std::vector<std::string>{"Kernel", "User", "Daemon", "Local0"}));
  EXPECT_EQ(Settings.GetServers()->MetaData().FindProperty("DeleteItem")->GetValues().ToVector(),
            std::vector<std::string>{"primary"});
}

TEST(ConfigTypes, NamesAndConversions)
{
  EXPECT_EQ(TPasswordString::TypeName, "TPasswordString");
  EXPECT_EQ(configtext::Lower(TPasswordString::TypeName), "tpasswordstring");
  EXPECT_TRUE(TPasswordString::Secret);
  EXPECT_FALSE(TIPv4String::Secret);
  // Covers sequences of one to four bytes. The literal is split because the following e would
  // otherwise be read as part of the hex escape.
  for (const char* Text : {"", "plain ascii",
                           "gr\xC3\xBC\xC3\x9F"
                           "e",
                           "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80"})
  {
    EXPECT_EQ(AnsiToUTF8(Text), Text);
    EXPECT_EQ(UTF8ToAnsi(Text), Text);
  }
  EXPECT_EQ(AnsiToUTF8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A lead byte without its continuation byte becomes U+FFFD, like the stray FF above.
  EXPECT_EQ(UTF8ToAnsi("\xC3"), "\xEF\xBF\xBD");
}

TEST(ConfigText, IntegersAsTheValueConversionReadsThem)
{
  // Leading blanks pass but trailing ones do not, and both $ and 0x mark hexadecimal: $ff is 15 *
  // 16 + 15 = 255.
  const std::vector<std::tuple<const char*, bool, int64_t>> Integers = {
      {"42", true, 42},
      {"  -7", true, -7},
      {"+3", true, 3},
      {"$ff", true, 255},
      {"0x10", true, 16},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"1 ", false, 0},
      {"x1", false, 0},
      {"-", false, 0},
  };
  for (auto& [Text, Ok, Value] : Integers)
  {
    int64_t V = 0;
    EXPECT_EQ(configtext::TryTextToInt64(Text, V), Ok) << Text;
    if (Ok)
    {
      EXPECT_EQ(V, Value) << Text;
    }
  }
}

} // namespace corvalin
