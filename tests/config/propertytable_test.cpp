#include "config/configtypes.h"
#include "config/propertytable.h"

#include <gtest/gtest.h>

namespace corvalin {
CORVALIN_ENUM(TSmokeMode, smOff, smOn);
}

using namespace corvalin;

namespace {

class TSmoke : public TPersistent
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  bool GetFlag() const { return FFlag; }
  void SetFlag(bool V) { FFlag = V; }
  void SetName(const std::string& V) { FName = V; }

  bool FFlag = false;
  int32_t FCount = 0;
  std::string FName;
  TSmokeMode FMode = smOff;
  std::unique_ptr<TStringList> FLines = std::make_unique<TStringList>();
};

const TPropertyTable& TSmoke::ClassProperties()
{
  using C = TSmoke;
  static const TPropertyTable Table = TPropertyTableBuilder<C, TPersistent>("TSmoke")
                                          .Add("Flag", &C::GetFlag, &C::SetFlag)
                                          .Add("Count", &C::FCount, &C::FCount)
                                          .Add<TIPv4String>("Name", &C::FName, &C::SetName)
                                          .Add("Mode", &C::FMode, [](C& O, TSmokeMode M) { O.FMode = M; })
                                          .Add("Lines", &C::FLines)
                                          .Build();
  return Table;
}

} // namespace

TEST(PropertyTableSmoke, Builds)
{
  TSmoke S;
  EXPECT_EQ(S.ClassName(), "TSmoke");
  ASSERT_EQ(S.Properties().Count(), 5);
  EXPECT_EQ(S.Properties().Find("name")->TypeName(), "TIPv4String");
  EXPECT_EQ(S.Properties().Find("lines")->TypeName(), "TStringList");
}
