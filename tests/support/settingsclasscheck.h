// The check over every registered settings class: made by its factory (item
// classes by adding an item to a list that holds them), each object must name
// its own class (the dynamic class, its table and its registration agree),
// every property it publishes must have metadata or be declared hidden, every
// configurable class reached from it must be registered, and its defaults
// must survive the stored file (each stored value is a valid text of its
// property, and a fresh object that reads the text writes it again unchanged).
// An item class that no registered list reaches is reported too.
#pragma once

#include "config/configtext.h"
#include "config/configurablecollection.h"
#include "config/propertyvalues.h"
#include "config/rttimanager.h"
#include "config/settingsclassregistry.h"
#include "config/xmlstrings.h"
#include "foundation/classname.h"
#include "foundation/escaping.h"

#include <set>
#include <string>
#include <vector>

namespace corvalin::test
{

class TSettingsClassCheck
{
public:
  explicit TSettingsClassCheck(const TSettingsClassRegistry& Registry) : FRegistry(Registry) {}

  // One line per fault, empty when every class passes.
  std::vector<std::string> Problems()
  {
    for (const TSettingsClassEntry& Entry : FRegistry.Entries())
    {
      if (Entry.Table().ClassName() != Entry.ClassName)
        Report(Entry.ClassName, "its table is named " + std::string(Entry.Table().ClassName()));
      if (!Entry.Create)
        continue;
      CheckRoundTrip(Entry);
      TSettingsObject Object = Entry.Create();
      FVisited.clear();
      Walk(*Object);
    }
    for (const TSettingsClassEntry& Entry : FRegistry.Entries())
      if (!FReached.count(Entry.ClassName))
        Report(Entry.ClassName, "is registered but no registered class makes it");
    return FProblems;
  }

private:
  void Report(std::string_view ClassName, const std::string& What)
  {
    FProblems.push_back(std::string(ClassName) + ": " + What);
  }

  static std::string Write(TConfigurableBase& Object)
  {
    TRTTIManager View;
    View.SetTagName("SAMPLE");
    View.SetRTTIObject(&Object);
    return View.ObjectsToXML(0);
  }

  void CheckRoundTrip(const TSettingsClassEntry& Entry)
  {
    TSettingsObject Written = Entry.Create();
    const std::string Text = Write(*Written);
    TXML Document;
    Document.SetText(Text);
    Document.Parse();
    const TXML* Root = Document.FindNode("SAMPLE");
    if (!Root)
    {
      Report(Entry.ClassName, "writes no element of its own");
      return;
    }
    // The reading object starts from other values where its setters take
    // them, so a setter that refuses its own default shows.
    TSettingsObject Read = Entry.Create();
    for (const TPropertyInfo& Info : Written->Properties())
    {
      const TXML* Element = Root->FindNode(configtext::Upper(Info.Name()));
      if (!Element || Info.Kind() == tkClass || !Info.HasSetter())
        continue;
      const std::string Value = UnescapeHTML(Element->GetText());
      if (!SetPropertyValueText(Read.get(), Info.Name(), Value))
        Report(Entry.ClassName, Info.Name() + " stores \"" + Value + "\", which it does not read back");
      if (!Info.IsSecret())
        Info.SetValue(*Read,
                      OtherValue(Info, Info.GetValue(*Read), Read->MetaData().FindProperty(Info.Name())));
    }
    TRTTIManager View;
    View.SetTagName("SAMPLE");
    View.SetRTTIObject(Read.get());
    View.ApplyXML(*Root);
    if (Write(*Read) != Text)
      Report(Entry.ClassName, "writes other defaults after reading its own:\n" + Text + "\n" + Write(*Read));
  }

  // A value other than Value, inside the declared limits of a number.
  static TPropertyValue OtherValue(const TPropertyInfo& Info, const TPropertyValue& Value,
                                   const TPropertyMetaData* MetaData)
  {
    if (auto* B = std::get_if<bool>(&Value))
      return !*B;
    if (auto* I = std::get_if<int64_t>(&Value))
    {
      if (Info.Kind() == tkEnumeration && Info.EnumDescriptor())
        return (*I + 1) % Info.EnumDescriptor()->Count();
      if (Info.Kind() == tkInteger && MetaData && MetaData->MaxValue > MetaData->MinValue)
      {
        const auto Min = static_cast<int64_t>(MetaData->MinValue);
        return *I == Min ? static_cast<int64_t>(MetaData->MaxValue) : Min;
      }
      return *I + 1;
    }
    if (auto* D = std::get_if<double>(&Value))
      return *D + 1;
    if (auto* S = std::get_if<std::string>(&Value))
      return *S + "1";
    return Value;
  }

  void Walk(TConfigurableBase& Object)
  {
    if (!FVisited.insert(&Object).second)
      return;
    const std::string Dynamic = ClassNameOfObject(Object);
    const std::string Published(Object.Properties().ClassName());
    if (Dynamic != Published)
      Report(Dynamic, "publishes the table of " + Published);
    if (!FRegistry.Find(Published))
      Report(Published, "is reached but not registered");
    FReached.insert(Published);
    for (const TPropertyInfo& Info : Object.Properties())
      if (!Info.IsHidden() && !Object.MetaData().FindProperty(Info.Name()))
        Report(Published, Info.Name() + " has no metadata and is not declared hidden");
    if (auto* List = dynamic_cast<TConfigurableCollection*>(&Object); List && List->Count() == 0)
      if (!List->AddNewItem("sample", false))
        List->Add();
    for (TConfigurableBase* Child : GetConfigurableChildren(Object))
      Walk(*Child);
  }

  const TSettingsClassRegistry& FRegistry;
  std::vector<std::string> FProblems;
  std::set<std::string> FReached;
  std::set<const TConfigurableBase*> FVisited;
};

} // namespace corvalin::test
