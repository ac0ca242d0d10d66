// Whole replies of the configurator's tree, grid, choices, forms and read view
// on the form fixture, one per kind, against the files in golden/ (refresh with
// CORVALIN_UPDATE_GOLDEN=1 and read the diff). The other tests check meaning;
// these catch any change of the bytes a browser's scripts read.
#include "tests/configeditors/formfixture.h"
#include "tests/configeditors/literalreader.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace corvalin
{
namespace
{

TEST(AjaxGolden, RepliesOfEveryKindAreTheStoredBytes)
{
  test::TFormFixture F;
  const std::string Alice = F.Login("alice");
  const std::string Bob = F.Login("bob");
  struct TCase
  {
    const char* File;
    const std::string* Session;
    const char* Action;
    const char* Path;
  };
  const TCase Cases[] = {
      {"list_sample.txt", &Alice, "list", "SAMPLE"},
      {"list_items.txt", &Alice, "list", "SAMPLE.ITEMS"},
      {"treeitem_items.txt", &Alice, "treeitem", "SAMPLE.ITEMS"},
      {"treeitem_item_reader.txt", &Bob, "treeitem", "SAMPLE.ITEMS.OBJECT__0"},
      {"itemlist_items.json", &Alice, "itemlist", "SAMPLE.ITEMS"},
      {"enumlist_facility.txt", &Alice, "enumlist", "SAMPLE.FACILITY"},
      {"enumlist_picks.txt", &Alice, "enumlist", "SAMPLE.PICKS"},
      {"editors_sample_writer.txt", &Alice, "editors", "SAMPLE"},
      {"editors_sample_reader.txt", &Bob, "editors", "SAMPLE"},
      {"editors_items.txt", &Alice, "editors", "SAMPLE.ITEMS"},
      {"editors_item.txt", &Alice, "editors", "SAMPLE.ITEMS.OBJECT__1"},
      {"status_sample.txt", &Alice, "status", "SAMPLE"},
      {"status_item.txt", &Alice, "status", "SAMPLE.ITEMS.OBJECT__0"},
  };
  const std::filesystem::path Folder = std::filesystem::path(__FILE__).parent_path() / "golden";
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.File);
    std::string Reply = F.Ask(*Case.Session, Case.Action, Case.Path);
    // Session ids differ from run to run; the stored replies name them "SESSIONID".
    for (size_t At = Reply.find(*Case.Session); At != std::string::npos; At = Reply.find(*Case.Session, At))
      Reply.replace(At, Case.Session->size(), "SESSIONID");
    // A stored reply is a well-formed one: the grid is JSON, the rest reads as literals.
    if (std::string(Case.Action) == "itemlist")
      EXPECT_TRUE(nlohmann::json::accept(Reply));
    else
      test::ExpectLiteral(Reply);
    test::ExpectGolden(Folder, Case.File, Reply);
  }
}

} // namespace
} // namespace corvalin
