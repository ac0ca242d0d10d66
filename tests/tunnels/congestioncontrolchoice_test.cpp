/*
 * Tests how a TCP congestion control name is picked from what the kernel offers. A table drives
 * the choosing function directly with the wanted name, the kernel's list and its default. A second
 * test shares one chooser among eight threads and, after joining them, counts how often the list
 * was read and what was logged.
 */
#include "tunnels/congestioncontrolchoice.h"

#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{
namespace
{

TEST(CongestionControlChoice, TheWantedOneWhereOfferedElseTheKernelsDefaultElseCubicElseReno)
{
  struct TCase
  {
    const char* Wanted;
    const char* Available;
    const char* Chosen;
    // Rows that leave this out have no default to try, so a missing name goes straight to cubic,
    // and to reno where cubic is absent as well.
    const char* Default = "";
  };
  const TCase Cases[] = {
      // The kernel's default is what the socket would have kept.
      {"bic", "reno bbr cubic", "bbr", "bbr"},
      {"bic", "reno bic cubic", "bic", "reno"},
      {"hybla", "reno cubic", "cubic", "cubic"},
      // A default the list does not offer is passed over.
      {"bic", "reno cubic", "cubic", "bbr"},
      {"bic", "reno bbr cubic\n", "cubic"},
      {"bic", "reno bic cubic", "bic"},
      {"bbr", "reno bbr cubic", "bbr"},
      {"hybla", "reno bbr cubic", "cubic"},
      {"bic", "reno bbr", "reno"},
      // A name inside another is not offered.
      {"bic", "reno bicx cubic", "cubic"},
      {"cub", "reno cubic", "cubic"},
      // The list unreadable: asked as wanted (the socket keeps the default
      // where the kernel refuses).
      {"bic", "", "bic"},
      {"bic", " \n", "bic"},
      {"bic", "vegas", "bic"},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(ChooseCongestionControl(Case.Wanted, Case.Available, Case.Default), Case.Chosen)
        << Case.Wanted << " in '" << Case.Available << "', default '" << Case.Default << "'";
}

TEST(CongestionControlChoice, TheKernelsListIsReadAndTheFallBackLoggedOncePerAlgorithm)
{
  TCaptureLog Captured;
  int Reads = 0;
  TCongestionControlChooser Chooser(
      [&]
      {
        // A plain int suffices because the chooser is expected to call this reader once, however
        // many threads ask.
        ++Reads;
        return std::string("reno bbr cubic\n");
      });
  std::vector<std::thread> Channels;
  for (int I = 0; I < 8; ++I)
    Channels.emplace_back(
        [&]
        {
          for (int J = 0; J < 50; ++J)
          {
            EXPECT_EQ(Chooser.Choose("bic"), "cubic");
            EXPECT_EQ(Chooser.Choose("bbr"), "bbr");
            EXPECT_EQ(Chooser.Choose("hybla"), "cubic");
          }
        });
  for (std::thread& Channel : Channels)
    Channel.join();
  EXPECT_EQ(Reads, 1);
  int BicLines = 0;
  int Lines = 0;
  for (const std::string& Line : Captured.Messages())
  {
    Lines += Line.find("TCP congestion control") != std::string::npos;
    // The reader's trailing newline must be gone from the quoted list, and the whole line is
    // compared, so a changed wording fails here.
    BicLines += Line == "TCP congestion control bic is not available in this kernel (available: reno bbr "
                        "cubic); channels asking for it use cubic";
  }
  EXPECT_EQ(BicLines, 1);
  EXPECT_EQ(Lines, 2) << "bic and hybla once each, bbr never";
}

} // namespace
} // namespace corvalin::test
