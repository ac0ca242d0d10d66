/*
 * Checks the two steps that lead from a requested URL path to a file name. CheckRequestPath judges
 * the path and tidies its slashes in place but leaves percent escapes encoded; BuildFilePath then
 * decodes the path and joins it to the web root.
 */
#include "httpserver/requestpath.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(RequestPathTest, AcceptedAndRefusedPaths)
{
  struct TCase
  {
    const char* Path;
    bool Accepted;
    const char* Cleaned;
  };
  // Escapes are judged by what they decode to, so %2E%2E is refused like two dots. In "/a///b" the
  // first two slashes become one and the scan moves on, which leaves the third.
  const TCase Cases[] = {
      {"/", true, "/"},
      {"/index.html", true, "/index.html"},
      {"/a//b.html", true, "/a/b.html"},
      {"//a", true, "/a"},
      {"/a///b", true, "/a//b"}, // one pass from the left
      {"/a%20b/c.png", true, "/a%20b/c.png"},
      {"/a.b/c.d", true, "/a.b/c.d"},
      {"", false, ""},
      {"index.html", false, ""},
      {"/../etc/passwd", false, ""},
      {"/a/..", false, ""},
      {"/%2E%2E/secret", false, ""},
      {"/%2e%2e/secret", false, ""},
      {"/.%2E/secret", false, ""},
      {"/c:/windows", false, ""},
      {"/a%3Ab", false, ""},
      {"/a\\b", false, ""},
      {"/a%5Cb", false, ""},
      {"/a%00.html", false, ""},
      {"/a%0D%0ASet-Cookie", false, ""},
      {"/a%zz", false, ""},
      {"/a%4", false, ""},
      {"/a%", false, ""},
      {"/a\tb", false, ""},
  };
  for (const TCase& Case : Cases)
  {
    // A copy, because the check rewrites an accepted path.
    std::string Path = Case.Path;
    EXPECT_EQ(Case.Accepted, CheckRequestPath(Path)) << Case.Path;
    if (Case.Accepted)
      EXPECT_EQ(Case.Cleaned, Path) << Case.Path;
    else
      EXPECT_EQ(Case.Path, Path) << "a refused path stays as it was";
  }
}

TEST(RequestPathTest, FilePathIsTheWebRootAndTheDecodedPath)
{
  // The root may end in no slash, one or several; the result has exactly one at the joint. A plus
  // sign decodes to a blank.
  EXPECT_EQ("/opt/web/a b/c.html", BuildFilePath("/opt/web/", "/a%20b/c.html"));
  EXPECT_EQ("/opt/web/index.html", BuildFilePath("/opt/web", "/index.html"));
  EXPECT_EQ("/opt/web/x y", BuildFilePath("/opt/web//", "/x+y"));
}

} // namespace
} // namespace corvalin
