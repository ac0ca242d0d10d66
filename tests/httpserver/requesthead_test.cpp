/*
 * Checks the three text parsers that take apart the head of an HTTP request: the request line, a
 * single header line, and a comma-separated header value. The first two are driven by tables whose
 * rows give the input, the verdict and the parts expected on success. After a refusal the output
 * arguments are not examined, so nothing here fixes what they hold then.
 */
#include "httpserver/requesthead.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(RequestHeadTest, RequestLines)
{
  struct TCase
  {
    const char* Line;
    TRequestLineResult Result;
    const char* Method;
    const char* Target;
  };
  // The two refusals differ. A wrong number of words or an HTTP version other than 1.0 and 1.1
  // gives rlClose; a wrong protocol name, a missing slash, a bad character in the method or a
  // control character in the target gives rlBadRequest. Accepted methods come back in upper case,
  // and runs of spaces count as one.
  const TCase Cases[] = {
      {"GET / HTTP/1.1", rlAccepted, "GET", "/"},
      {"get /a?b=c HTTP/1.0", rlAccepted, "GET", "/a?b=c"},
      {"POST  /x   HTTP/1.1", rlAccepted, "POST", "/x"},
      {"GET", rlClose, "", ""},
      {"GET /", rlClose, "", ""},
      {"GET / HTTP/1.1 extra", rlClose, "", ""},
      {"GET / HTTP/2.0", rlClose, "", ""},
      {"GET / HTTP/1.2", rlClose, "", ""},
      {"GET / HTTP/1", rlClose, "", ""},
      {"GET / HTTP/x.y", rlClose, "", ""},
      {"GET / FTP/1.1", rlBadRequest, "", ""},
      {"GET / HTTP1.1", rlBadRequest, "", ""},
      {"G(T / HTTP/1.1", rlBadRequest, "", ""},
      {"GET /a\x01 HTTP/1.1", rlBadRequest, "", ""},
      {"", rlClose, "", ""},
  };
  for (const TCase& Case : Cases)
  {
    TRequestLine Request;
    EXPECT_EQ(Case.Result, ParseRequestLine(Case.Line, Request)) << Case.Line;
    if (Case.Result == rlAccepted)
    {
      EXPECT_EQ(Case.Method, Request.Method) << Case.Line;
      EXPECT_EQ(Case.Target, Request.Target) << Case.Line;
      EXPECT_EQ(1, Request.Major);
    }
  }
}

TEST(RequestHeadTest, HeaderLines)
{
  struct TCase
  {
    // A std::string rather than a char pointer, because one row contains a NUL byte: a pointer
    // would end there and turn the row into the valid line "X: a".
    std::string Line;
    bool Valid;
    const char* Name;
    const char* Value;
  };
  // The first colon splits the line, so a port stays in the value. Blanks and tabs around the
  // value are dropped, but a blank before the name or before the colon refuses the line.
  const TCase Cases[] = {
      {"Host: example.org", true, "Host", "example.org"},
      {"Host:example.org:8080", true, "Host", "example.org:8080"},
      {"X-Empty:", true, "X-Empty", ""},
      {"Accept:\t text/html \t", true, "Accept", "text/html"},
      {"Cookie: a=1; b=\xC3\xA9", true, "Cookie", "a=1; b=\xC3\xA9"},
      {"Host : example.org", false, "", ""},
      {" Host: example.org", false, "", ""},
      {"no colon here", false, "", ""},
      {": value", false, "", ""},
      {"X: a\rb", false, "", ""},
      {"X: a\nb", false, "", ""},
      {std::string("X: a\0b", 6), false, "", ""},
  };
  for (const TCase& Case : Cases)
  {
    std::string_view Name;
    std::string_view Value;
    EXPECT_EQ(Case.Valid, SplitHeaderLine(Case.Line, Name, Value)) << Case.Line;
    if (Case.Valid)
    {
      EXPECT_EQ(Case.Name, Name);
      EXPECT_EQ(Case.Value, Value);
    }
  }
}

TEST(RequestHeadTest, ListValues)
{
  // Elements are trimmed and compared whole and without regard to case, so "keep-alives" does not
  // match.
  EXPECT_TRUE(HeaderListHas("keep-alive", "keep-alive"));
  EXPECT_TRUE(HeaderListHas("Keep-Alive, Upgrade", "upgrade"));
  EXPECT_TRUE(HeaderListHas(" close ", "close"));
  EXPECT_FALSE(HeaderListHas("keep-alives", "keep-alive"));
  EXPECT_FALSE(HeaderListHas("", "close"));
}

} // namespace
} // namespace corvalin
