/*
 * Checks how log calls turn their arguments into entries, and how numbers are turned into text. A
 * TCaptureLog in the test's scope collects the entries as pairs of severity and message; the calls
 * themselves name no target. The last test needs no log and compares FloatToStrGeneral with a
 * table.
 */
#include "foundation/floattext.h"
#include "foundation/log.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvalin
{

using corvalin::test::TCaptureLog;

TEST(Log, NothingHappensWithoutALog)
{
  // Holds only while no capture is alive; the call below then has to return without a sink to
  // write to.
  ASSERT_EQ(GetLogSink(), nullptr);
  Log(lsCritical, "nobody hears this");
}

TEST(Log, SplitLinesOnlyWhenAsked)
{
  TCaptureLog Capture;
  Log(lsNotice, "first\nsecond", true);
  Log(lsNotice, "a\r\nb\rc\n\nd", true);
  Log(lsNotice, "one\nentry", false);
  // CR LF counts as one break and so does a lone CR, while two line feeds in a row leave an empty
  // entry. Without the flag the line feed stays inside a single entry.
  std::vector<std::string> Expected = {"first", "second", "a", "b", "c", "", "d", "one\nentry"};
  EXPECT_EQ(Capture.Messages(), Expected);
}

TEST(Log, FmtConcatenatesWithoutSeparators)
{
  TCaptureLog Capture;
  LogFmt(lsError, "x=", 5, true);
  LogFmt(lsError, std::string("a"), 'b', false, -7LL, 42u, 1.5);
  LogFmt(lsError, "p=", reinterpret_cast<const void*>(uintptr_t{0xABCDEF}));
  auto E = Capture.Entries();
  ASSERT_EQ(E.size(), 3u);
  EXPECT_EQ(E[0].first, lsError);
  // true is written as -1 and false as 0. The next line is a, b, 0, -7, 42 and 1.5 run together,
  // and a pointer becomes $ with 16 hex digits.
  EXPECT_EQ(E[0].second, "x=5-1");
  EXPECT_EQ(E[1].second, "ab0-7421.5");
  EXPECT_EQ(E[2].second, "p=$0000000000ABCDEF");
}

TEST(Log, InternalErrorLine)
{
  TCaptureLog Capture;
  LogInternalError("9145128C28EF823D", "boom");
  LogInternalException("AB23482C23919811", std::runtime_error("bad thing"));
  LogInternalErrorFmt("2323A238C2323112", "count ", 3);
  auto E = Capture.Entries();
  ASSERT_EQ(E.size(), 3u);
  EXPECT_EQ(E[0].first, lsCritical);
  EXPECT_EQ(E[0].second, "Internal Error - Code 9145128C28EF823D; Message: boom");
  EXPECT_EQ(E[1].second, "Internal Error - Code AB23482C23919811; Message: bad thing");
  EXPECT_EQ(E[2].second, "Internal Error - Code 2323A238C2323112; Message: count 3");
}

TEST(Log, HexDumpBreaksBefore255Characters)
{
  TCaptureLog Capture;
  uint8_t Bytes[100];
  for (int I = 0; I < 100; ++I)
    Bytes[I] = static_cast<uint8_t>(I);
  LogHexDump(Bytes, 100, "");
  auto M = Capture.Messages();
  ASSERT_EQ(M.size(), 2u);
  // Each byte takes three characters, so 85 bytes fill 255 exactly and one more would make 258.
  // The other 15 start with byte 85, which is 55 in hex.
  EXPECT_EQ(M[0].size(), 85u * 3);
  EXPECT_EQ(M[1].size(), 15u * 3);
  EXPECT_EQ(M[0].substr(0, 9), "00 01 02 ");
  EXPECT_EQ(M[1].substr(0, 3), "55 ");
  LogHexDump(Bytes, 0, "x");
  // The count is still 2: a dump of no bytes adds no entry.
  EXPECT_EQ(Capture.Messages().size(), 2u);
}

TEST(Log, SeverityNames)
{
  EXPECT_EQ(SeverityName(lsInformational), "Informational");
  EXPECT_EQ(SeverityPaddedName(lsInformational), "Info     ");
  // Padding to nine characters, the length of Emergency, keeps log columns aligned.
  for (int S = lsEmergency; S <= lsDebug; ++S)
    EXPECT_EQ(SeverityPaddedName(static_cast<TLogSeverity>(S)).size(), 9u);
}

TEST(FloatToStrGeneral, Table)
{
  struct Case
  {
    double V;
    int Precision;
    const char* Text;
  };
  // Precision counts significant digits: 1234567890123456 has 16, so at 15 it is rounded and
  // written with an exponent. Small values switch between 0.0001 and 1E-5. Trailing zeros are
  // dropped, and 9.9999999 at 7 digits rounds up to 10.
  const Case Cases[] = {
      {0.0, 15, "0"},
      {1.0, 15, "1"},
      {1.5, 15, "1.5"},
      {-2.25, 15, "-2.25"},
      {65535, 15, "65535"},
      {0.1, 15, "0.1"},
      {1.0 / 3.0, 15, "0.333333333333333"},
      {2.0 / 3.0, 15, "0.666666666666667"},
      {123456789012345.0, 15, "123456789012345"},
      {1234567890123456.0, 15, "1.23456789012346E15"},
      {1e20, 15, "1E20"},
      {0.0001, 15, "0.0001"},
      {0.00001, 15, "1E-5"},
      {0.000001, 15, "1E-6"},
      {1.5e-7, 15, "1.5E-7"},
      {0.0001234, 15, "0.0001234"},
      {1.0, 7, "1"},
      {1.5, 7, "1.5"},
      {3.14159265, 7, "3.141593"},
      {12345678, 7, "1.234568E7"},
      {9.9999999, 7, "10"},
      {std::numeric_limits<double>::quiet_NaN(), 15, "NAN"},
      {std::numeric_limits<double>::infinity(), 15, "INF"},
      {-std::numeric_limits<double>::infinity(), 15, "-INF"},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(FloatToStrGeneral(C.V, C.Precision), C.Text) << C.V << " at " << C.Precision;
}

} // namespace corvalin
