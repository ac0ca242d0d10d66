// Checks a stage's list of drop reasons: every line has a code of its own, a
// name of its own and a meaning, and the list fits a drop table.
#pragma once

#include "routingcore/droptable.h"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>

namespace corvalin::test
{

inline void ExpectWellFormedDropList(const char* Stage, std::span<const TDropReason> Reasons)
{
  EXPECT_LE(Reasons.size(), TDropTable::MaxReasons) << Stage;
  std::set<int32_t> codes;
  std::set<std::string> names;
  for (const TDropReason& Reason : Reasons)
  {
    EXPECT_TRUE(codes.insert(Reason.Code).second) << Stage << ": code " << Reason.Code << " twice";
    ASSERT_NE(Reason.Name, nullptr) << Stage << ": code " << Reason.Code;
    EXPECT_TRUE(names.insert(Reason.Name).second) << Stage << ": name " << Reason.Name << " twice";
    ASSERT_NE(Reason.Meaning, nullptr) << Stage << ": " << Reason.Name;
    EXPECT_FALSE(std::string(Reason.Meaning).empty()) << Stage << ": " << Reason.Name;
  }
}

} // namespace corvalin::test
