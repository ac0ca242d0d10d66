// The one owner of the configuration tree at run time and the one door
// through which the user interfaces read and change it: loading from and
// saving to the configuration storage, values, captions, descriptions, types
// and limits by dotted path, the rights checks of the administrator groups,
// member listings for completion, and export and import of a subtree as XML.
//
// Every operation holds the configurator's lock; it is re-entrant, so the
// operations call each other freely. Lock order: this lock first, then a
// collection's lock or the storage's lock, never the other way round.
//
// Password properties are never readable through the configurator: their
// values read as empty and they count as not readable.
#pragma once

#include "config/adminrightsgroups.h"
#include "config/rttimanager.h"
#include "config/xmlstrings.h"
#include "foundation/fixedcriticalsection.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TConfigurableBase;
class TConfigurationStorage;
class TPropertyMetaData;

// The member kinds of DumpObject.
enum TDumpKind : int32_t
{
  dkActions = 1,
  dkProperties = 2,
  dkChildren = 4,
};

class TConfigurator
{
public:
  explicit TConfigurator(TPersistent* RootObject);
  TConfigurator(const TConfigurator&) = delete;
  TConfigurator& operator=(const TConfigurator&) = delete;
  virtual ~TConfigurator();

  TConfigurationStorage* GetStorage() const { return FStorage; }
  void SetStorage(TConfigurationStorage* Storage);
  TPersistent* GetRootObject() const { return FRootObject; }
  // While none, every rights check fails.
  TAdminRightsGroupCollection* GetRightsGroups() const { return FRightsGroups; }
  void SetRightsGroups(TAdminRightsGroupCollection* Groups);
  // Set once at start-up; a batch defers saves without touching it, so a
  // thread reading it outside the lock always sees the configured value.
  bool GetAutoSave() const { return FAutoSave.load(std::memory_order_relaxed); }
  void SetAutoSave(bool Value) { FAutoSave.store(Value, std::memory_order_relaxed); }

  // Holding the configuration across several operations.
  bool TryLock() { return FLock.TryAcquire(); }
  void Lock() { FLock.Acquire(); }
  void Unlock() { FLock.Release(); }

  // A batch of changes by the holder of the lock (TConfiguratorBatch opens
  // and closes it). While one is open, Save and Rebind wait for its end and
  // run once then. With HoldViews a setter's object is not bound again after
  // each value: the views below it are dropped, so nothing reaches an object
  // the setter freed, and the object is bound once at the end (a list of n
  // items loses n items in one bind instead of n). Only the lock's holder
  // reaches these while a batch is open; other threads wait for the lock
  // and never see a batch half done or a save skipped.
  void BeginBatch(bool HoldViews);
  void EndBatch(bool HoldViews);
  // The open batch's save is not wanted (its changes were taken back).
  void DropBatchSave();
  bool InBatch();

  // The storage loads its file (its exceptions reach the caller) and the
  // element CONFIGURATION is applied; with Apply the post-load pass runs,
  // also without the element.
  void Load(bool Apply);
  // The whole tree as XML into the storage, which saves it.
  void Save();
  // The view bound to the root again, paths assigned from the root.
  void Rebind();
  void RebindObject(std::string_view Path);

  // Empty for an object path and an unknown path.
  std::string GetValue(std::string_view Path);
  // Through the property's setter; then the parent's view is bound again
  // and, with AutoSave, the tree saved unless the setter changed nothing
  // (refused the value, or was given the one it holds); a property without
  // a getter (an instruction) always saves. Reports nothing.
  void SetValue(std::string_view Path, const std::string& Value);
  // The same on behalf of User: refused (false, nothing read or set) unless
  // the user may read (write) the path and the property is readable
  // (writable); a write is refused too when the text is not what the
  // property's address type names (AcceptsUserText).
  bool GetValueChecked(std::string_view Path, const std::string& User, std::string& Value);
  bool SetValueChecked(std::string_view Path, const std::string& Value, const std::string& User);
  // False, with an Error line, when Value is no text a user may write into
  // the property at Path (namedtypetext.h).
  bool AcceptsUserText(std::string_view Path, const std::string& Value);
  // The object a class-typed property holds; for an object path, the
  // object when it is a collection.
  TPersistent* GetCollection(std::string_view Path);

  // For a property path, the object that holds the property.
  TPersistent* FindObjectAndProperty(std::string_view Path, std::string& Rest);
  TPersistent* FindObject(std::string_view Path);
  std::string GetObjectName(std::string_view Path);
  bool PathExists(std::string_view Path);
  // -1 for an unknown path.
  int32_t GetPropertyCount(std::string_view Path);
  std::string GetPropertyName(std::string_view Path, int32_t Index);
  int32_t GetChildObjectCount(std::string_view Path);
  std::string GetChildObjectName(std::string_view Path, int32_t Index);
  std::string GetPropertyTypeName(std::string_view Path);
  // 15 for an object path, 0 for an unknown path.
  int32_t GetPropertyTypeKind(std::string_view Path);
  // Enumerations only; none otherwise.
  std::unique_ptr<TStringList> GetEnumValues(std::string_view Path);

  bool IsPropertyWritable(std::string_view Path);
  bool IsPropertyReadable(std::string_view Path);
  // Whether the property's value is kept in the configuration file; false
  // for views of other values and for actions such as "ApplySettings".
  bool IsPropertyStored(std::string_view Path);
  std::string GetVisibleName(std::string_view Path);
  std::string GetDescription(std::string_view Path);
  std::string GetDescriptionHTML(std::string_view Path);
  std::string GetDescriptionText(std::string_view Path);
  // NaN (minimum) and 0 (maximum) without a metadata entry.
  double GetMinValue(std::string_view Path);
  double GetMaxValue(std::string_view Path);

  bool HasReadAccess(std::string_view Path, const std::string& User);
  bool HasWriteAccess(std::string_view Path, const std::string& User);
  // The right Object's own group lists give User (an item's right,
  // without looking the item up by path).
  bool HasObjectReadAccess(TConfigurableBase& Object, const std::string& User);
  bool HasObjectWriteAccess(TConfigurableBase& Object, const std::string& User);

  // Visit(Index, View) for the view of every item of the collection at
  // Path, in order, all under one hold of the lock, so a large list is read
  // without a path lookup per value and in one state. A view is good only
  // during its call; an item added since the last bind is not visited.
  // False (nothing visited) when Path names no collection.
  using TItemViewVisitor = std::function<void(int32_t Index, TRTTIManager& View)>;
  bool ForEachItemView(std::string_view Path, const TItemViewVisitor& Visit);
  // A property of a visited view read as GetValue reads it.
  static std::string GetViewValue(TRTTIManager& View, std::string_view Name);
  // The same for a property the view's FindPropInfo gave.
  static std::string GetViewValue(TRTTIManager& View, const TPropertyInfo& Info);

  // The members of the object at Path that User may see (every member for
  // an empty User), filtered by the start of name or caption: first the
  // actions, then the readable properties, then the children (Kinds is a
  // set of TDumpKind), each name followed by its caption in double quotes
  // when asked.
  void DumpObject(std::string_view Path, int32_t Kinds, const std::string& Filter, const std::string& User,
                  bool WithCaptions, TStrings* List);

  std::string ExportObjectXML(TPersistent* Object, const std::string& TagName);
  // Neither re-binds the view nor saves: callers follow with Rebind and Save.
  void ImportObjectXML(const std::string& Text, TPersistent* Object, const std::string& TagName,
                       bool RunHooks);

private:
  struct TResolved
  {
    TRTTIManager* View = nullptr;
    std::string Rest;
    TPersistent* Object() const { return View ? View->GetRTTIObject() : nullptr; }
    bool IsProperty() const { return View && !Rest.empty(); }
  };

  TResolved Resolve(std::string_view Path);
  // What a setter leaves behind when it changed something: the change
  // counts of the property's object and of the root, and the value.
  struct TChangeWitness
  {
    int32_t ObjectChanges = 0;
    int32_t RootChanges = 0;
    std::string Value;
    bool operator==(const TChangeWitness&) const = default;
  };
  TChangeWitness WitnessChange(TResolved& Found);
  // Function of the resolved path under the lock; Default for a path that
  // does not resolve.
  template <typename TResult, typename TFunction>
  TResult OnView(std::string_view Path, TResult Default, TFunction Function)
  {
    TLockGuard Guard(FLock);
    TResolved Found = Resolve(Path);
    return Found.View ? Function(Found) : Default;
  }
  // The metadata entry of a property path's property; none otherwise.
  TPropertyMetaData* MetaDataOf(const TResolved& Found);
  bool IsPassword(const TResolved& Found);

  TFixedCriticalSection FLock;
  TConfigurationStorage* FStorage = nullptr;
  TPersistent* FRootObject;
  std::unique_ptr<TRTTIManager> FRTTIManager;
  TAdminRightsGroupCollection* FRightsGroups = nullptr;
  std::unique_ptr<TXML> FLoadDocument;
  void RebindHeldViews();

  std::atomic<bool> FAutoSave{false};
  // Batch state, only touched under FLock.
  int32_t FBatchDepth = 0;
  int32_t FHoldViewsDepth = 0;
  bool FSavePending = false;
  bool FRebindPending = false;
  std::vector<std::string> FHeldViews;
};

// Holds the configurator's lock for a scope, across several operations.
class TConfiguratorHold
{
public:
  explicit TConfiguratorHold(TConfigurator& Configurator) : FConfigurator(Configurator)
  {
    FConfigurator.Lock();
  }
  ~TConfiguratorHold() { FConfigurator.Unlock(); }
  TConfiguratorHold(const TConfiguratorHold&) = delete;
  TConfiguratorHold& operator=(const TConfiguratorHold&) = delete;

private:
  TConfigurator& FConfigurator;
};

// Holds the lock and a batch for a scope: the saves and rebinds asked for
// inside happen once at its end, whatever way the scope is left.
class TConfiguratorBatch
{
public:
  TConfiguratorBatch(TConfigurator& Configurator, bool HoldViews);
  ~TConfiguratorBatch();
  TConfiguratorBatch(const TConfiguratorBatch&) = delete;
  TConfiguratorBatch& operator=(const TConfiguratorBatch&) = delete;
  void DropSave() { FConfigurator.DropBatchSave(); }

private:
  TConfigurator& FConfigurator;
  bool FHoldViews;
};

} // namespace corvalin
