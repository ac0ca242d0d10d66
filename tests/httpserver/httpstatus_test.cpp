/*
 * Checks the table of HTTP status reasons: the exact lookup, which tells whether a code is known,
 * and the status line's reason, which falls back to a general word for the code's hundred.
 */
#include "httpserver/httpstatus.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(HTTPStatusCodesTest, TableHoldsItsSixtyThreeRows)
{
  EXPECT_EQ(63, GetHTTPStatusCodes().Count());
  EXPECT_EQ(&GetHTTPStatusCodes(), &GetHTTPStatusCodes());
}

TEST(HTTPStatusCodesTest, ReasonsOfKnownAndUnknownCodes)
{
  struct TCase
  {
    int32_t Code;
    bool Known;
    const char* Reason;
  };
  const TCase Cases[] = {
      {431, true, "Request Header Fields Too Large"},
      {429, true, "Too Many Requests"},
      {302, true, "Moved Temporarily"},
      {408, true, "Request Time-out"},
      {100, true, "Continue"},
      {511, true, "Network Authentication Required"},
      {306, false, ""},
      {599, false, ""},
      {0, false, ""},
      {-1, false, ""},
      {1000, false, ""},
  };
  for (const TCase& Case : Cases)
  {
    // Starting from a leftover text shows that an unknown code empties the string and does not
    // just return false.
    std::string Reason = "stale";
    EXPECT_EQ(Case.Known, GetHTTPStatusCodes().GetReason(Case.Code, Reason)) << Case.Code;
    EXPECT_EQ(Case.Reason, Reason) << Case.Code;
  }
}

TEST(HTTPStatusCodesTest, StatusLineReasonFallsBackToTheClass)
{
  struct TCase
  {
    int32_t Code;
    const char* Reason;
  };
  // 599 is unknown to the exact lookup, yet takes the word of its class here; 99 and 600 lie
  // outside 1xx to 5xx and give an empty reason.
  const TCase Cases[] = {
      {404, "Not Found"},    {199, "Informational"}, {299, "Success"}, {306, "Redirection"},
      {499, "Client Error"}, {599, "Server Error"},  {600, ""},        {99, ""},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(Case.Reason, StatusLineReason(Case.Code)) << Case.Code;
}

} // namespace
} // namespace corvalin
