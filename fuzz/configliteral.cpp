// Configuration values reach the configurator's replies from anyone who may
// change a setting, and the browser runs those replies as script. Whatever
// bytes a value holds, every reply that carries it (form, read view, item
// grid, tree node) must stay one well-formed literal in which the value is
// one string that reads back byte for byte.
//
// Input: the value, stored at once as a text, a memo, a read-only text, an
// item's address and the item's caption.
#include "configeditors/configliteral.h"
#include "tests/configeditors/formfixture.h"
#include "tests/configeditors/literalreader.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

corvalin::test::TFormFixture& Fixture()
{
  // Kept for the whole run; only its folder is removed at exit.
  static auto* F = new corvalin::test::TFormFixture();
  static const int Registered = std::atexit(
      []
      {
        std::error_code Ignored;
        std::filesystem::remove_all(F->Rights.Directory, Ignored);
      });
  (void)Registered;
  return *F;
}

const corvalin::test::TLiteral& Named(const corvalin::test::TLiteral& Form, const std::string& Title,
                                      const std::string& Name)
{
  static const corvalin::test::TLiteral None;
  for (const auto& Set : Form["data"].Items)
    if (Set["title"].Text == Title)
      for (const auto& Item : Set["items"].Items)
        if (Item["name"].Text == Name)
          return Item;
  return None;
}

corvalin::test::TLiteral Read(const std::string& Text)
{
  corvalin::test::TLiteral Out;
  if (!corvalin::test::TLiteralReader::Read(Text, Out))
    std::abort();
  return Out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  test::TFormFixture& F = Fixture();
  static const std::string Session = F.Login("alice");
  const std::string Value(reinterpret_cast<const char*>(Data), Size);
  // The grid reserves its reply by this length: short, and it copies to grow.
  if (EscapedLiteralLength(Value) != EscapeLiteral(Value).size())
    std::abort();
  F.Sample().FTitle = Value;
  F.Sample().FNotes = Value;
  F.Sample().FState = Value;
  F.Sample().GetItems()->Items(0)->FAddress = Value;
  F.Sample().GetItems()->GetItem(0)->SetVisibleName(Value);

  const test::TLiteral Form = Read(F.Ask(Session, "editors", "SAMPLE"));
  if (Named(Form, "Properties", "TITLE")["value"].Text != Value ||
      Named(Form, "Properties", "NOTES")["value"].Text != Value)
    std::abort();
  if (Named(Read(F.Ask(Session, "status", "SAMPLE")), "Properties", "STATE")["value"].Text != Value)
    std::abort();
  const test::TLiteral Grid = Read(F.Ask(Session, "itemlist", "SAMPLE.ITEMS"));
  if (Grid["rows"].Items.empty() || Grid["rows"].Items[0]["Address"].Text != Value)
    std::abort();
  if (Read(F.Ask(Session, "treeitem", "SAMPLE.ITEMS.OBJECT__0"))["text"].Text != Value)
    std::abort();
  return 0;
}
