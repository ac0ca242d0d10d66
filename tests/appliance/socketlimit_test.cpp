#include "appliance/socketlimit.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <ostream>

namespace corvalin
{

namespace
{

// A limit held in memory; Privileged decides whether the hard limit may rise.
struct TFakeLimit
{
  rlimit Limit;
  bool Privileged;
  int Sets = 0;

  TOpenFileLimitAccess Access()
  {
    TOpenFileLimitAccess A;
    A.Get = [this](rlimit& Out)
    {
      Out = Limit;
      return true;
    };
    A.Set = [this](const rlimit& In)
    {
      ++Sets;
      if (In.rlim_cur > In.rlim_max || (In.rlim_max > Limit.rlim_max && !Privileged))
        return false;
      Limit = In;
      return true;
    };
    return A;
  }
};

struct TLimitCase
{
  rlim_t Soft;
  rlim_t Hard;
  bool Privileged;
  uint64_t ExpectedSoft;
  rlim_t ExpectedHard;
  TLogSeverity ExpectedSeverity;

  friend void PrintTo(const TLimitCase& C, std::ostream* Out)
  {
    *Out << "soft " << C.Soft << " hard " << C.Hard << (C.Privileged ? " privileged" : "");
  }
};

class SocketLimit : public ::testing::TestWithParam<TLimitCase>
{
};

} // namespace

TEST_P(SocketLimit, RaisedAsFarAsAllowed)
{
  const TLimitCase& Case = GetParam();
  test::TCaptureLog Log;
  TFakeLimit Fake{{Case.Soft, Case.Hard}, Case.Privileged};
  EXPECT_EQ(IncreaseSocketLimit(262144, Fake.Access()), Case.ExpectedSoft);
  EXPECT_EQ(Fake.Limit.rlim_cur, Case.ExpectedSoft);
  EXPECT_EQ(Fake.Limit.rlim_max, Case.ExpectedHard);
  ASSERT_EQ(Log.Entries().size(), 1u);
  EXPECT_EQ(Log.Entries()[0].first, Case.ExpectedSeverity) << Log.Entries()[0].second;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketLimit,
    ::testing::Values(TLimitCase{1024, 4096, true, 262144, 262144, lsInformational},
                      TLimitCase{1024, RLIM_INFINITY, false, 262144, RLIM_INFINITY, lsInformational},
                      TLimitCase{1024, 4096, false, 4096, 4096, lsWarning},
                      TLimitCase{4096, 4096, false, 4096, 4096, lsWarning},
                      TLimitCase{1048576, 1048576, false, 1048576, 1048576, lsInformational}));

TEST(SocketLimitLog, NamesTheLimitInForce)
{
  test::TCaptureLog Log;
  TFakeLimit Fake{{1024, 1024}, true};
  IncreaseSocketLimit(262144, Fake.Access());
  EXPECT_EQ(Log.Messages(), (std::vector<std::string>{"Open file limit raised to 262144"}));
}

} // namespace corvalin
