// Every settings class of the configuration tree, named once, so that checks
// over all of them (each published property has metadata or is hidden, the
// class name is right, the defaults survive the stored file) need no list
// kept by hand. Each subsystem with settings classes has one registration
// function (Register<Sub>SettingsClasses in <sub>/settingsclasses.h) that
// adds its classes:
//
//   Registry.Add<TExampleSettings>();                    // default-constructed
//   Registry.Add<TAdminSettings>([] { ... });            // made by a factory
//   Registry.AddOwnedClass<TExampleServer>();            // made by its list
//
// An owned class (a list's items, a child that needs its owner) has no
// factory of its own: the check reaches it from a registered class that
// makes it.
#pragma once

#include "config/configurable.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalin
{

// A settings object made for a check; its deleter also frees what the
// object needs around it (the administrator groups of TAdminSettings).
using TSettingsObject = std::unique_ptr<TConfigurableBase, std::function<void(TConfigurableBase*)>>;

template <typename T, typename... TArgs>
TSettingsObject MakeSettingsObject(TArgs&&... Args)
{
  return TSettingsObject(new T(std::forward<TArgs>(Args)...),
                         [](TConfigurableBase* Object) { delete Object; });
}

struct TSettingsClassEntry
{
  std::string ClassName;
  const TPropertyTable& (*Table)() = nullptr;
  // None for owned classes.
  std::function<TSettingsObject()> Create;
};

class TSettingsClassRegistry
{
public:
  template <typename T>
  void Add()
  {
    Add<T>([] { return MakeSettingsObject<T>(); });
  }
  template <typename T>
  void Add(std::function<TSettingsObject()> Create)
  {
    Put({std::string(T::ClassProperties().ClassName()), &T::ClassProperties, std::move(Create)});
  }
  template <typename TItem>
  void AddOwnedClass()
  {
    Put({std::string(TItem::ClassProperties().ClassName()), &TItem::ClassProperties, {}});
  }

  const std::vector<TSettingsClassEntry>& Entries() const { return FEntries; }
  // By class name, letter case counts; none when not registered.
  const TSettingsClassEntry* Find(std::string_view ClassName) const;

private:
  // A class registered twice keeps its first entry.
  void Put(TSettingsClassEntry Entry);

  std::vector<TSettingsClassEntry> FEntries;
};

} // namespace corvalin
