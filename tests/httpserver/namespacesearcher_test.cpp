/*
 * Checks a tree that maps slash-separated paths to untyped pointers, with one node per path
 * segment. Register walks to a node, creating missing ones only when its last argument allows it,
 * and sets that node's value; Lookup walks the same way and answers for the exact path or, on
 * request, for the longest part of it that exists. The tests use the addresses of three integers
 * as values, so results are compared by identity and the integers' contents never matter.
 */
#include "httpserver/namespacesearcher.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin
{
namespace
{

int ApiModule = 1;
int RootModule = 2;
int DeepModule = 3;

// Starts Value at a marker so that two empty answers stay distinct: nullptr means a node was found
// that holds nothing, &DeepModule means Lookup wrote nothing. A test that also registers
// &DeepModule has to check Found as well.
void* Sought(const TNamespaceSearcher& Searcher, const char* Path, bool Longest, bool& Found)
{
  void* Value = &DeepModule; // left alone when nothing is found
  Found = Searcher.Lookup(Path, Value, Longest);
  return Value;
}

TEST(NamespaceSearcherTest, ExactAndLongestLookups)
{
  TNamespaceSearcher Searcher;
  // Creating /a/b also creates /a on the way, without a value; the row for /a below depends on
  // that.
  ASSERT_TRUE(Searcher.Register("/a/b", &ApiModule, true));
  struct TCase
  {
    const char* Path;
    bool Longest;
    bool Found;
    void* Value;
  };
  const TCase Cases[] = {
      {"/a/b", false, true, &ApiModule},
      {"/a//b", false, true, &ApiModule}, // separator runs count as one
      {"a/b", false, true, &ApiModule},
      {"/a", false, true, nullptr},          // a node that only leads on
      {"/a/b/c", false, false, &DeepModule}, // value left as it was
      {"/a/b/c", true, true, &ApiModule},
      {"/a/b/", false, false, &DeepModule}, // the trailing separator is an empty segment
      {"/a/b/", true, true, &ApiModule},
      {"/A/b", false, false, &DeepModule}, // segments compare case-sensitively
      {"/x", true, true, nullptr},         // the root, which holds nothing yet
      {"", false, true, nullptr},
  };
  for (const TCase& Case : Cases)
  {
    bool Found = false;
    void* Value = Sought(Searcher, Case.Path, Case.Longest, Found);
    EXPECT_EQ(Case.Found, Found) << Case.Path << " longest " << Case.Longest;
    EXPECT_EQ(Case.Value, Value) << Case.Path << " longest " << Case.Longest;
  }
}

TEST(NamespaceSearcherTest, TheEmptyPathIsTheRootAndCatchesEveryUnknownPath)
{
  TNamespaceSearcher Searcher;
  ASSERT_TRUE(Searcher.Register("/api", &ApiModule, true));
  ASSERT_TRUE(Searcher.Register("", &RootModule, false));
  bool Found = false;
  EXPECT_EQ(&RootModule, Sought(Searcher, "/other/page", true, Found));
  EXPECT_TRUE(Found);
  EXPECT_EQ(&ApiModule, Sought(Searcher, "/api/v1/x", true, Found));
  // An exact lookup does not fall back to the root, although the root now holds a value.
  EXPECT_EQ(&DeepModule, Sought(Searcher, "/API", false, Found)); // left as it was
  EXPECT_FALSE(Found);
}

TEST(NamespaceSearcherTest, WhichPathsRegisterCreates)
{
  struct TCase
  {
    const char* Path;
    bool Created;
  };
  // The padded /x is accepted while the bare one is refused, so the two-character rule does not
  // look at the trimmed text.
  const TCase Cases[] = {
      {"/x", false},                                     // two characters beginning with the separator
      {"/xy", true},    {"xy", true},     {" /", false}, // one character once blanks are trimmed
      {"\t/x\n", true}, {"/a/b/c", true}, {"//", false},
  };
  for (const TCase& Case : Cases)
  {
    // A new tree for each row keeps the nodes of an earlier path from affecting the next result.
    TNamespaceSearcher Searcher;
    EXPECT_EQ(Case.Created, Searcher.Register(Case.Path, &ApiModule, true)) << Case.Path;
    EXPECT_FALSE(Searcher.Register("/not/there", &ApiModule, false));
  }
}

TEST(NamespaceSearcherTest, AnExistingNodeTakesANewValueWithoutCreation)
{
  TNamespaceSearcher Searcher;
  ASSERT_TRUE(Searcher.Register("/a/b", &ApiModule, true));
  EXPECT_TRUE(Searcher.Register("/a", &RootModule, false));
  EXPECT_TRUE(Searcher.Register("/a/b", &DeepModule, false));
  // Counts /a and /a/b but not the root; overwriting their values adds no node.
  EXPECT_EQ(2U, Searcher.NodeCount());
  bool Found = false;
  EXPECT_EQ(&RootModule, Sought(Searcher, "/a/z", true, Found));
  EXPECT_EQ(&DeepModule, Sought(Searcher, "/a/b", false, Found));

  const TNamespaceSearcher::TNode* A = Searcher.Find("/a", false);
  // Both assertions guard the lines after them: a null node or an empty child list would otherwise
  // be dereferenced.
  ASSERT_NE(nullptr, A);
  ASSERT_EQ(1U, A->ChildNames.size());
  EXPECT_EQ("b", A->ChildNames[0].first);
  EXPECT_EQ(A, A->ChildNames[0].second->Parent);
}

TEST(NamespaceSearcherTest, ClearLeavesOnlyTheRoot)
{
  TNamespaceSearcher Searcher;
  ASSERT_TRUE(Searcher.Register("/a/b/c", &ApiModule, true));
  ASSERT_TRUE(Searcher.Register("/dd", &ApiModule, true));
  Searcher.Clear();
  EXPECT_EQ(0U, Searcher.NodeCount());
  EXPECT_EQ(nullptr, Searcher.Find("/a", false));
  ASSERT_TRUE(Searcher.Register("/a/b", &RootModule, true));
  bool Found = false;
  // The old c node is gone, so the longest match stops at the new /a/b.
  EXPECT_EQ(&RootModule, Sought(Searcher, "/a/b/c", true, Found));
}

} // namespace
} // namespace corvalin
