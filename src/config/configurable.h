// What configurable objects, collections and items have in common: their
// place in the configuration tree (owner, name, caption, path), the metadata
// of their published properties, the administrator groups that may read and
// change them, the atomic change counter with change propagation up to the
// root, and the post-load hook. TConfigurableObject, TConfigurableCollection
// and TConfigurableCollectionItem are the three bases settings classes
// derive from; generic code tells "configurable" from other persistent
// objects (string lists, virtual strings) by this class.
#pragma once

#include "config/configtoollist.h"
#include "config/propertymetadata.h"
#include "config/propertytable.h"
#include "foundation/processwide.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalin
{

class TConfigurableAdminGroupsCollectionSelection;
class TConfigurableCollection;

class TConfigurableBase : public TPersistent
{
public:
  ~TConfigurableBase() override;

  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // The object that holds this one in the tree; none for the root.
  TPersistent* GetOwner() const { return FOwner; }
  void SetOwner(TPersistent* Owner) { FOwner = Owner; }
  // The owner when it is configurable.
  TConfigurableBase* GetConfigurableOwner() const;

  const std::string& GetDescription() const { return FDescription; }
  void SetDescription(const std::string& Text) { FDescription = Text; }
  const std::string& GetObjectName() const { return FObjectName; }
  virtual void SetObjectName(const std::string& Name) { FObjectName = Name; }
  const std::string& GetVisibleName() const { return FVisibleName; }
  virtual void SetVisibleName(const std::string& Name) { FVisibleName = Name; }
  const std::string& GetReadOnlyNote() const { return FReadOnlyNote; }
  const std::string& GetObjectPath() const { return FObjectPath; }
  void SetObjectPath(const std::string& Path) { FObjectPath = Path; }

  TPropertyMetaDataList& MetaData() const { return *FMetaData; }
  // The tools offered beside the properties, one list per user interface.
  TConfigToolList& HTMLTools() { return FHTMLTools; }
  TConfigToolList& AJAXTools() { return FAJAXTools; }
  TConfigToolList& CLITools() { return FCLITools; }
  TConfigurableAdminGroupsCollectionSelection* GetAdminGroupsWrite() const { return FAdminGroupsWrite.get(); }
  TConfigurableAdminGroupsCollectionSelection* GetAdminGroupsRead() const { return FAdminGroupsRead.get(); }

  int32_t GetChangeCount() const { return FChangeCount.load(std::memory_order_relaxed); }
  bool GetStoredInFile() const { return FStoredInFile; }
  void SetStoredInFile(bool Stored) { FStoredInFile = Stored; }
  bool GetIsLoaded() const { return FIsLoaded; }
  bool GetReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool ReadOnly) { FReadOnly = ReadOnly; }

  // Raises the change counter of this object and of every ancestor; the
  // object-change subscribers hear of the object where the change happened
  // (Propagated false) only. Settings setters call Changed(false).
  virtual void Changed(bool Propagated);
  // The post-load hook: runs once, after the stored values were applied.
  virtual void Loaded();

  // The body of a settings setter: stores Value and announces the change;
  // false, with nothing announced, when Value is the current one.
  template <typename T, typename V>
  bool StoreChanged(T& Field, V&& Value)
  {
    if (Field == Value)
      return false;
    Field = std::forward<V>(Value);
    Changed(false);
    return true;
  }
  // The same for a value that must pass Valid first: a refused value keeps
  // the old one, with ErrorLine logged at Error where one is given.
  template <typename T, typename V, typename TCheck>
  bool StoreValid(T& Field, V&& Value, const TCheck& Valid, std::string_view ErrorLine = {})
  {
    if (!Valid(Value))
    {
      RefuseValue(ErrorLine);
      return false;
    }
    return StoreChanged(Field, std::forward<V>(Value));
  }

protected:
  // Selections over the process-wide administrator group collection.
  explicit TConfigurableBase(bool StoredInFile);

  void RaiseChangeCount() { FChangeCount.fetch_add(1, std::memory_order_relaxed); }
  void PropagateChange();
  void SetIsLoaded(bool Loaded) { FIsLoaded = Loaded; }
  // "root" at the first position of both access-group selections.
  void InsertRootGroup();
  // Replaces both access-group selections by new, empty ones over Groups
  // (the administrator groups themselves use their own collection).
  void BindAccessGroups(TConfigurableCollection* Groups);
  // Makes Shared (owned by someone else) this object's metadata.
  void ShareMetaData(TPropertyMetaDataList* Shared);
  bool SharesMetaData() const { return !FOwnMetaData; }

private:
  static void RefuseValue(std::string_view ErrorLine);

  TPersistent* FOwner = nullptr;
  std::string FDescription;
  std::string FObjectName;
  std::string FVisibleName;
  std::unique_ptr<TPropertyMetaDataList> FOwnMetaData;
  TPropertyMetaDataList* FMetaData = nullptr;
  std::unique_ptr<TConfigurableAdminGroupsCollectionSelection> FAdminGroupsRead;
  std::unique_ptr<TConfigurableAdminGroupsCollectionSelection> FAdminGroupsWrite;
  std::string FReadOnlyNote;
  std::string FObjectPath;
  TConfigToolList FHTMLTools;
  TConfigToolList FAJAXTools;
  TConfigToolList FCLITools;
  std::atomic<int32_t> FChangeCount{0};
  bool FStoredInFile = false;
  bool FIsLoaded = false;
  bool FReadOnly = false;
};

// Setters for a property table line that store into a field of the class
// through StoreChanged or StoreValid, for properties whose setter does
// nothing else:
//   .Add("Enabled", &C::FEnabled, StoredField(&C::FEnabled), Shown(...))
//   .Add("Port", &C::FPort, StoredField(&C::FPort, InRange(1, 65535)), Shown(...))
template <typename C, typename T>
auto StoredField(T C::*Field)
{
  return [Field](C& Self, const T& Value) { Self.StoreChanged(Self.*Field, Value); };
}
template <typename C, typename T, typename TCheck>
auto StoredField(T C::*Field, TCheck Valid, std::string_view ErrorLine = {})
{
  return [Field, Valid, ErrorLine](C& Self, const T& Value)
  { Self.StoreValid(Self.*Field, Value, Valid, ErrorLine); };
}

// A check for StoreValid and StoredField: Min <= value <= Max.
template <typename T>
auto InRange(T Min, T Max)
{
  return [Min, Max](const auto& Value) { return Value >= Min && Value <= Max; };
}

// The process-wide administrator group collection every access-group
// selection refers to. Published once at start-up (TPublishGuard), before any
// configurable object is created; until then selections accept any group
// name and keep it pending.
TProcessWide<TConfigurableCollection>& ProcessAdminGroups();
TConfigurableCollection* GetAdminGroupCollection();

// The metadata of a configurable object, collection or item; none for any
// other object.
TPropertyMetaDataList* GetPropertyMetaDataList(const TPersistent* Object);
// Empty for objects that are not configurable.
std::string GetObjectPath(const TPersistent* Object);
// A collection's items in order, then, in property order, every class-typed
// property's value that is configurable.
std::vector<TConfigurableBase*> GetConfigurableChildren(const TPersistent& Object);
// Target and every configurable object below it get Source's two group
// lists; the administrator group collection and its groups are never
// touched. Nothing happens without Source.
void CopyAccessGroups(TConfigurableBase& Target, const TConfigurableBase* Source);

} // namespace corvalin
