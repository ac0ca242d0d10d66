/*
 * Checks the table that maps file extensions to MIME types, both the built-in list and one read
 * from a file. The source is a list of lines with a type, a tab and its extensions, and the first
 * line to claim an extension or a type keeps it. Lookups, the list of types and the text test are
 * checked against fixed tables and totals, so a change to the built-in list must update the
 * numbers here.
 */
#include "httpserver/mimetypes.h"

#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace corvalin
{
namespace
{

TEST(MimeTypesTest, LookupsOfTheBuiltInList)
{
  const TMimeTypes& Types = GetMimeTypes();
  struct TCase
  {
    const char* Extension;
    const char* Type;
  };
  // Case is ignored, an extension may hold a dot as in pcf.z, and an unknown or empty one gives an
  // empty type.
  const TCase Cases[] = {
      {"png", "image/png"},
      {"PNG", "image/png"},
      {"Png", "image/png"},
      {"html", "text/html"},
      {"js", "application/javascript"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"deb", "application/vnd.debian.binary-package"}, // the earlier line wins
      {"sh", "application/x-sh"},
      {"pcf.z", "application/x-font-pcf"},
      {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
      {"ice", "x-conference/x-cooltalk"},
      {"unknownext", ""},
      {"", ""},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(Case.Type, Types.LookupType(Case.Extension)) << Case.Extension;
  EXPECT_EQ(538U, Types.ExtensionCount());
}

TEST(MimeTypesTest, TypesWithoutATabOrWithoutNewExtensions)
{
  const TMimeTypes& Types = GetMimeTypes();
  size_t WithExtensions = 0;
  size_t Total = 0;
  // A type whose extensions were all claimed by earlier lines stays in the list with none of its
  // own: 404 + 10 = 414.
  for (const auto& Type : Types.Types())
  {
    ++Total;
    WithExtensions += Type->Extensions.empty() ? 0 : 1;
    EXPECT_NE("text/x-server-parsed-html", Type->Name); // no tab: skipped
  }
  EXPECT_EQ(404U, WithExtensions);
  EXPECT_EQ(414U, Total); // ten more whose extensions were all taken
}

TEST(MimeTypesTest, TextTypes)
{
  struct TCase
  {
    const char* Type;
    bool Text;
  };
  // Not a test for the "text/" prefix: text/plain is false, while application/json and the bare
  // word css are true.
  const TCase Cases[] = {
      {"text/html", true},
      {"text/HTML", true},
      {"text/css", true},
      {"text/csv", true},
      {"application/xml", true},
      {"application/json", true},
      {"css", true},
      {"text/plain", false},
      {"application/javascript", false},
      {"image/png", false},
      {"", false},
      {"text/", false},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(Case.Text, TMimeTypes::IsTextType(Case.Type)) << Case.Type;

  size_t TextTypes = 0;
  for (const auto& Type : GetMimeTypes().Types())
    TextTypes += TMimeTypes::IsTextType(Type->Name) ? 1 : 0;
  EXPECT_EQ(5U, TextTypes);
}

TEST(MimeTypesTest, AFileReplacesTheListAndAMissingOneLeavesIt)
{
  TTempFolder Folder;
  const std::string Name = (Folder.Path() / "mime.types").string();
  {
    std::ofstream Output(Name);
    // Covers a line without a tab, a CR before the line end, a repeated type, runs of blanks and a
    // type with no extensions. Only text/x-own and image/x-second remain.
    Output << "# a comment line has no tab\n"
              "text/x-own\town OWN2\r\n"
              "text/x-own\tlater\n"
              "image/x-second\t\t own   png\n"
              "application/x-empty\t   \n";
  }
  const TMimeTypes FromFile(Name);
  EXPECT_EQ("text/x-own", FromFile.LookupType("own"));
  EXPECT_EQ("text/x-own", FromFile.LookupType("own2"));
  EXPECT_EQ("", FromFile.LookupType("later")); // the first line of a type wins
  EXPECT_EQ("image/x-second", FromFile.LookupType("PNG"));
  EXPECT_EQ("", FromFile.LookupType("html"));
  ASSERT_EQ(2U, FromFile.Types().size());
  // image/x-second also names own, which text/x-own has claimed already, so png alone is left to
  // it.
  EXPECT_EQ(1U, FromFile.Types()[1]->Extensions.size());

  const TMimeTypes Missing((Folder.Path() / "not-there").string());
  EXPECT_EQ("image/png", Missing.LookupType("png"));
}

} // namespace
} // namespace corvalin
