// The configurator's two generated replies that grow with the configuration:
// the item grid of a 5 000-item list, the form of a settings object with one
// property of every kind and the form of one with 200 text properties, each
// beside the same data written by nlohmann::json (a grid store, a list of
// field objects) in the same run.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/configeditors/formfixture.h"

namespace
{

constexpr int32_t GridItems = 5000;

// A fixture is kept for the whole run; its folder goes at exit.
void RemoveAtExit(const std::string& Directory)
{
  static std::vector<std::string> Folders;
  // The handler is registered once, with the first folder. Folders is already constructed by then,
  // and exit runs in reverse order, so the handler still finds the list intact.
  if (Folders.empty())
    std::atexit(
        []
        {
          // With an error code remove_all reports a failed removal instead of throwing; an
          // exception leaving an exit handler would end the program through std::terminate.
          std::error_code Ignored;
          for (const std::string& Folder : Folders)
            std::filesystem::remove_all(Folder, Ignored);
        });
  Folders.push_back(Directory);
}
constexpr size_t WideProperties = 200;

// A settings object of 200 text properties, as wide as the widest forms.
class TWideSettings : public corvalin::TConfigurableObject
{
public:
  static const corvalin::TPropertyTable& ClassProperties()
  {
    // The index sequence 0 to 199 is what Build unpacks into one property per index. The table is
    // built on the first call and shared by all objects of the class.
    static const corvalin::TPropertyTable Table = Build(std::make_index_sequence<WideProperties>());
    return Table;
  }
  const corvalin::TPropertyTable& Properties() const override { return ClassProperties(); }
  TWideSettings()
  {
    SetObjectName("wide");
    SetVisibleName("Wide");
    for (size_t I = 0; I < WideProperties; ++I)
      FValues[I] = "value of property " + std::to_string(I);
  }

private:
  // The index is a template parameter because the table takes plain member function pointers,
  // which have no place for an index: each property gets a getter and setter of its own.
  template <size_t I>
  std::string Get() const
  {
    return FValues[I];
  }
  template <size_t I>
  void Set(const std::string& Value)
  {
    FValues[I] = Value;
  }
  template <size_t... I>
  static corvalin::TPropertyTable Build(std::index_sequence<I...>)
  {
    // The fold over the comma operator calls Add once per index, in ascending order, so Property0
    // comes first and Property199 last. The captions have a space before the number, which
    // WideEditorForm relies on in its check.
    corvalin::TPropertyTableBuilder<TWideSettings, corvalin::TConfigurableObject> Builder("TWideSettings");
    (Builder.Add(
         "Property" + std::to_string(I), &TWideSettings::Get<I>, &TWideSettings::Set<I>,
         corvalin::Shown("Property " + std::to_string(I), "Help text of the property.").Limits(0, 80)),
     ...);
    return Builder.Build();
  }

  std::array<std::string, WideProperties> FValues;
};

class TWideMaster : public corvalin::test::TTestMaster
{
public:
  static const corvalin::TPropertyTable& ClassProperties()
  {
    static const corvalin::TPropertyTable Table =
        corvalin::TPropertyTableBuilder<TWideMaster, corvalin::test::TTestMaster>("TWideMaster")
            .Add("Wide", &TWideMaster::FWide)
            .Build();
    return Table;
  }
  const corvalin::TPropertyTable& Properties() const override { return ClassProperties(); }
  explicit TWideMaster(corvalin::TAdminRightsGroupCollection& Groups) : TTestMaster(Groups)
  {
    MetaData().AddProperty("Wide", "Wide", "", true, corvalin::uaReadWrite);
  }
  std::unique_ptr<TWideSettings> FWide = std::make_unique<TWideSettings>();
};

using TWideFixture = corvalin::test::TAjaxConfigFixtureOf<corvalin::TAjaxConfigProcessor, TWideMaster>;

TWideFixture& WideFixture()
{
  // The lambda runs on the first call only, so setup is paid once. The fixture is never deleted,
  // which is why its folder needs the exit handler.
  static auto* F = []
  {
    auto* Made = new TWideFixture();
    // The password is set before the rebind and before WideEditorForm logs in as root.
    Made->Rights.Config->SetValue("ADMINRIGHTS.USERS.ROOT.PASSWORD", "root-pw");
    Made->Rights.Config->Rebind();
    RemoveAtExit(Made->Rights.Directory);
    return Made;
  }();
  return *F;
}

corvalin::test::TFormFixture& Fixture()
{
  static auto* F = []
  {
    auto* Made = new corvalin::test::TFormFixture();
    corvalin::TConfigurator& Config = *Made->Rights.Config;
    // Items as the file reader makes them, and the view bound once.
    auto* Items = Made->Sample().GetItems();
    Items->BeginUpdate();
    // Counting starts at the items the sample already has, so the list ends up with 5000 in total.
    // The update bracket and the single Rebind after it spare a rebind per item.
    for (int32_t I = Items->Count(); I < GridItems; ++I)
      Items->Add()->SetObjectName("item" + std::to_string(I));
    Items->EndUpdate();
    Config.Rebind();
    for (int32_t I = 0; I < GridItems; ++I)
    {
      auto* Item = Made->Sample().GetItems()->Items(I);
      // The index is split into the last two numbers so that each stays below 256: item 300 gets 1
      // and 44, item 4999 gets 19 and 135. This loop starts at 0 and so also covers items that
      // were there before.
      Item->FAddress = "10.0." + std::to_string(I / 256) + "." + std::to_string(I % 256);
      Item->FWeight = I % 100;
    }
    RemoveAtExit(Made->Rights.Directory);
    return Made;
  }();
  return *F;
}

void ItemList(benchmark::State& State)
{
  auto& F = Fixture();
  // The library may call this function several times to settle the iteration count; the static
  // session logs in once and is reused.
  static const std::string Root = F.Login("root");
  size_t Bytes = 0;
  for (auto _ : State)
  {
    const std::string Reply = F.Ask(Root, "itemlist", "SAMPLE.ITEMS");
    Bytes += Reply.size();
    benchmark::DoNotOptimize(Reply.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(Bytes));
}
BENCHMARK(ItemList)->Unit(benchmark::kMillisecond);

// Baseline: the same rows and columns as a json document, values already at hand.
void ItemListJsonBaseline(benchmark::State& State)
{
  auto& F = Fixture();
  size_t Bytes = 0;
  for (auto _ : State)
  {
    nlohmann::json Rows = nlohmann::json::array();
    for (int32_t I = 0; I < GridItems; ++I)
    {
      auto* Item = F.Sample().GetItems()->Items(I);
      Rows.push_back({{"id", "OBJECT__" + std::to_string(I)},
                      {"Address", Item->FAddress},
                      {"Weight", std::to_string(Item->FWeight)},
                      {"Facility", "Kernel"}});
    }
    // Serializing is part of the measured work, as the configurator's reply is finished text too.
    // The reply's size is added up for the throughput figure.
    const std::string Text =
        nlohmann::json{{"success", true}, {"totalCount", GridItems}, {"rows", Rows}}.dump();
    Bytes += Text.size();
    benchmark::DoNotOptimize(Text.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(Bytes));
}
BENCHMARK(ItemListJsonBaseline)->Unit(benchmark::kMillisecond);

void EditorForm(benchmark::State& State)
{
  auto& F = Fixture();
  static const std::string Alice = F.Login("alice");
  for (auto _ : State)
  {
    const std::string Reply = F.Ask(Alice, "editors", "SAMPLE");
    benchmark::DoNotOptimize(Reply.data());
  }
}
BENCHMARK(EditorForm)->Unit(benchmark::kMicrosecond);

void WideEditorForm(benchmark::State& State)
{
  auto& F = WideFixture();
  static const std::string Root = F.Login("root");
  // Checked once before timing: indices run from 0 to 199, so this caption belongs to the last
  // property. A refused request or a form cut short would otherwise be timed as a fast one.
  if (F.Ask({{"sessionid", Root}, {"action", "editors"}, {"inspect", "WIDE"}}).Text.find("Property 199") ==
      std::string::npos)
    State.SkipWithError("the wide form lacks its last property");
  for (auto _ : State)
  {
    const std::string Reply = F.Ask({{"sessionid", Root}, {"action", "editors"}, {"inspect", "WIDE"}}).Text;
    benchmark::DoNotOptimize(Reply.data());
  }
}
BENCHMARK(WideEditorForm)->Unit(benchmark::kMicrosecond);

// Baseline: a json list with one object of eight settings per property.
void JsonFields(benchmark::State& State, int32_t Count)
{
  for (auto _ : State)
  {
    nlohmann::json Items = nlohmann::json::array();
    // Only the name changes from one object to the next; captions, values and help texts are
    // constants, so the cost is that of building and writing Count objects.
    for (int32_t I = 0; I < Count; ++I)
      Items.push_back({{"xtype", "textfield"},
                       {"name", "PROPERTY" + std::to_string(I)},
                       {"dirtyCls", "v-form-dirty"},
                       {"value", "some value"},
                       {"fieldLabel", "Caption"},
                       {"labelWidth", 300},
                       {"helpText", "<p>Help text of the property.</p>"},
                       {"anchor", "100%"}});
    const std::string Text = nlohmann::json{{"success", true}, {"data", Items}}.dump();
    benchmark::DoNotOptimize(Text.data());
  }
}

void EditorFormJsonBaseline(benchmark::State& State)
{
  // The count comes from the configurator, so the baseline keeps pace when the sample object gains
  // or loses properties. It is read before the timed loop starts.
  JsonFields(State, Fixture().Rights.Config->GetPropertyCount("SAMPLE"));
}
BENCHMARK(EditorFormJsonBaseline)->Unit(benchmark::kMicrosecond);

void WideEditorFormJsonBaseline(benchmark::State& State)
{
  JsonFields(State, static_cast<int32_t>(WideProperties));
}
BENCHMARK(WideEditorFormJsonBaseline)->Unit(benchmark::kMicrosecond);

} // namespace
