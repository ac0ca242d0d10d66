/*
 * Checks how a URL-encoded string becomes a bounded list of names and values, and how that list is
 * then filtered in place. ReadURLEncodedPairs splits and decodes into the list; FilterParameters
 * afterwards removes entries from it and appends to the caller's messages and, if given, the
 * refused names. The expected texts therefore show decoded values, and the filter judges what
 * decoding left behind.
 */
#include "httpserver/httpparameters.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(HTTPParametersTest, URLEncodedPairs)
{
  THTTPParameterList List;
  // Of the seven pieces between the ampersands the empty one is dropped. "flag" gets an empty
  // value and "=empty" keeps its empty name. The %26 is decoded after splitting, so it ends up
  // inside the value of c.
  ReadURLEncodedPairs("a=1&b=x%3Cy&&flag&c=a+b%26c&=empty&d=", List);
  ASSERT_EQ(6, List.Count());
  EXPECT_EQ("a=1", List.Text(0));
  EXPECT_EQ("b=x<y", List.Text(1));
  EXPECT_EQ("flag=", List.Text(2));
  EXPECT_EQ("c=a b&c", List.Text(3));
  EXPECT_EQ("=empty", List.Text(4));
  EXPECT_EQ("d=", List.Text(5));
  EXPECT_EQ("a b&c", List.Value("C")) << "names are found in any letter case";
  EXPECT_EQ("", List.Value("missing"));
}

TEST(HTTPParametersTest, ListIsBounded)
{
  THTTPParameterList List;
  std::string Many;
  // Ten pairs more than fit: the surplus is dropped, the count stops at MaxEntries and a further
  // Add reports false.
  for (int i = 0; i < THTTPParameterList::MaxEntries + 10; ++i)
    Many += "p" + std::to_string(i) + "=1&";
  ReadURLEncodedPairs(Many, List);
  EXPECT_EQ(THTTPParameterList::MaxEntries, List.Count());
  EXPECT_FALSE(List.Add("one", "more"));
}

TEST(HTTPParametersTest, FilterRemovesOversizedNamesAndMarkup)
{
  struct TCase
  {
    std::string Query;
    bool Filter;
    std::vector<std::string> Kept;
    std::vector<std::string> Messages;
  };
  // One character over the limit of 8192 passed to the filter below; a name of exactly 8192 stays.
  const std::string LongName(8193, 'n');
  // Decoding runs once, so "x%253Ey" arrives as "x%3Ey" and is still taken for markup, while
  // "%253" becomes the incomplete "%3" and stays. Markup in a name removes the entry without a
  // message. With Filter false only the length check is left.
  const TCase Cases[] = {
      {"a=1&b=x%3Cy", true, {"a=1"}, {"Potential cross-site-scripting attack for parameter b filtered"}},
      {"a=1&b=x%3Cy", false, {"a=1", "b=x<y"}, {}},
      {"a=1&b=x%253Ey", true, {"a=1"}, {"Potential cross-site-scripting attack for parameter b filtered"}},
      {"a%3Cb=1&c=2", true, {"c=2"}, {}},
      {"a%253eb=1", true, {}, {}},
      {LongName + "=1&" + std::string(8192, 'm') + "=2",
       true,
       {std::string(8192, 'm') + "=2"},
       {"Oversized parameter " + LongName + " filtered"}},
      {LongName + "=1", false, {}, {"Oversized parameter " + LongName + " filtered"}},
      {"x=%3C&y=%3E",
       true,
       {},
       {"Potential cross-site-scripting attack for parameter x filtered",
        "Potential cross-site-scripting attack for parameter y filtered"}},
      {"x=%3C&" + LongName + "=1&k=2&y=%3E",
       true,
       {"k=2"},
       {"Potential cross-site-scripting attack for parameter x filtered",
        "Oversized parameter " + LongName + " filtered",
        "Potential cross-site-scripting attack for parameter y filtered"}},
      {"safe=%253", true, {"safe=%3"}, {}},
  };
  for (const TCase& Case : Cases)
  {
    THTTPParameterList List;
    ReadURLEncodedPairs(Case.Query, List);
    std::vector<std::string> Messages;
    FilterParameters(List, 8192, Case.Filter, Messages);
    std::vector<std::string> Kept;
    for (int32_t i = 0; i < List.Count(); ++i)
      Kept.push_back(List.Text(i));
    EXPECT_EQ(Case.Kept, Kept) << Case.Query.substr(0, 40);
    EXPECT_EQ(Case.Messages, Messages) << Case.Query.substr(0, 40);
  }
}

// The refused names reach the form's page in the form's order, after any
// names the caller had already refused.
TEST(HTTPParametersTest, RefusedNamesKeepTheFormsOrder)
{
  THTTPParameterList List;
  ReadURLEncodedPairs("a=%3C&b=1&c=%3E&d=%3C", List);
  // Both lists start with an entry to show that the filter appends and does not clear them.
  std::vector<std::string> Messages{"earlier"};
  std::vector<std::string> Refused{"earlier"};
  FilterParameters(List, 8192, true, Messages, &Refused);
  EXPECT_EQ((std::vector<std::string>{"earlier", "a", "c", "d"}), Refused);
  ASSERT_EQ(4u, Messages.size());
  EXPECT_EQ("earlier", Messages[0]);
  EXPECT_EQ("Potential cross-site-scripting attack for parameter a filtered", Messages[1]);
  EXPECT_EQ(1, List.Count());
}

} // namespace
} // namespace corvalin
