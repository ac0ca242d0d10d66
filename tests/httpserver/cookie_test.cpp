/*
 * Parses cookie texts and compares the pairs, in their order, and the attributes taken out of
 * them. Attribute names match in any case, and empty parts between semicolons are dropped.
 */
#include "httpserver/cookie.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

using TPairs = std::vector<std::pair<std::string, std::string>>;

TEST(CookieTest, PairsAndAttributes)
{
  struct TCase
  {
    const char* Text;
    TPairs Pairs;
    const char* Path;
    const char* Domain;
    bool Secure;
  };
  const TCase Cases[] = {
      {"a=1; b", {{"a", "1"}, {"b", "TRUE"}}, "", "", false},
      {"Path=/admin; sessionid=ab%20cd", {{"sessionid", "ab cd"}}, "/admin", "", false},
      {" x = 1 ;;  ; y=2 ", {{"x", "1"}, {"y", "2"}}, "", "", false},
      {"expires=Wed, 21 Oct 2015 07:28:00 GMT; DOMAIN=example.org; secure; k=v=w",
       {{"k", "v=w"}},
       "",
       "example.org",
       true},
      {"", {}, "", "", false},
      {"=value", {{"", "value"}}, "", "", false},
      {"n%3Dm=%3B", {{"n=m", ";"}}, "", "", false},
  };
  for (const TCase& Case : Cases)
  {
    // Splitting comes before percent-decoding: "n%3Dm=%3B" gives the name "n=m" and the value ";".
    // The first equals sign splits, so "k=v=w" keeps "v=w".
    const TCookie Cookie(Case.Text);
    EXPECT_EQ(Case.Pairs, Cookie.Pairs) << Case.Text;
    EXPECT_EQ(Case.Path, Cookie.Path) << Case.Text;
    EXPECT_EQ(Case.Domain, Cookie.Domain) << Case.Text;
    EXPECT_EQ(Case.Secure, Cookie.Secure) << Case.Text;
    // An expires attribute is swallowed without setting Expiry.
    EXPECT_EQ(-1, Cookie.Expiry) << Case.Text;
  }
}

} // namespace
} // namespace corvalin
