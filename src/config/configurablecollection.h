// Lists of the configuration tree (tunnels, channels, rules, users, groups,
// aliases ...) and their entries. Items have validated names unique in any
// letter case, are created and deleted through the action properties
// "AddItem" and "DeleteItem", are found by name or as "OBJECT__n", can be
// reordered where order matters, and are announced to the collection-change
// subscribers. A re-entrant lock guards the item list; threads other than
// the configuration's iterate with GetFirst/GetNext/EndIteration or, when
// they must not wait, TryLockFirst.
#pragma once

#include "config/configurable.h"
#include "config/stringlist.h"
#include "config/virtualstrings.h"
#include "foundation/fixedcriticalsection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvalin
{

class TConfigurableCollection;
class TConfigurableCollectionItem;

// How a collection makes its items: the item class's property table and a
// factory. ItemClassOf<TMyItem>() for items constructed from the collection.
struct TItemClass
{
  const TPropertyTable& (*Table)() = nullptr;
  std::function<std::unique_ptr<TConfigurableCollectionItem>(TConfigurableCollection&)> Create;
};

template <typename TItem>
TItemClass ItemClassOf()
{
  return {&TItem::ClassProperties,
          [](TConfigurableCollection& Collection) -> std::unique_ptr<TConfigurableCollectionItem>
          { return std::make_unique<TItem>(Collection); }};
}

using TItemProcedure = std::function<void(TConfigurableCollectionItem*)>;

class TConfigurableCollection : public TConfigurableBase
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TConfigurableCollection(TItemClass ItemClass);
  ~TConfigurableCollection() override;

  const TItemClass& ItemClass() const { return FItemClass; }
  int32_t Count() const;
  // None outside 0 .. Count-1.
  TConfigurableCollectionItem* GetItem(int32_t Index) const;
  // A new item of the item class at the end or at Index, without a name
  // (the XML reader fills it).
  TConfigurableCollectionItem* Add();
  TConfigurableCollectionItem* Insert(int32_t Index);

  // A new item named Name at Index (-1 or past the end: at the end), or none
  // with the reason in ErrorText.
  virtual TConfigurableCollectionItem* CreateItem(const std::string& Name, int32_t Index,
                                                  std::string& ErrorText);
  // CreateItem at the end; logs the reason of a failure when asked.
  virtual TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors);
  // Removes every item; one change of the list, no per-item callbacks.
  virtual void Clear();
  virtual void DeleteItem(const std::string& Name, bool LogErrors);
  void Loaded() override;

  // By name in any letter case, else as "OBJECT__n".
  TConfigurableCollectionItem* FindItem(std::string_view Name) const;
  // The item with that serial number while it belongs to the collection.
  TConfigurableCollectionItem* FindItemBySerial(TVirtualEntry Serial) const;
  bool ItemExists(std::string_view Name) const { return FindItem(Name) != nullptr; }
  int32_t IndexOfItem(std::string_view Name) const;
  // n for "OBJECT__n" (exact letter case) with n below Count; else -1.
  int32_t ParseItemIndexName(std::string_view Name) const;
  // By identity; never looks at Item itself, so a freed item is safe to ask.
  bool ContainsItem(const TConfigurableCollectionItem* Item) const;
  bool GetItemName(const TConfigurableCollectionItem* Item, std::string& Name) const;
  bool AllItemsValid() const;

  // All false and without effect while ordering is not allowed.
  bool MoveItemUp(int32_t Index);
  bool MoveItemDown(int32_t Index);
  bool MoveItemToStart(int32_t Index);
  bool MoveItemToEnd(int32_t Index);
  bool MoveItem(int32_t From, int32_t To);

  TFixedCriticalSection& GetLock() const { return FLock; }
  void Lock() const { FLock.Acquire(); }
  void Unlock() const { FLock.Release(); }
  // A batch of changes: holds the lock and raises one change at the end.
  void BeginUpdate();
  void EndUpdate();
  // GetFirst enters the lock (also for an empty list); every GetFirst and
  // every successful TryLockFirst is paired with one EndIteration.
  TConfigurableCollectionItem* GetFirst() const;
  TConfigurableCollectionItem* GetNext(const TConfigurableCollectionItem* Item) const;
  void EndIteration() const { FLock.Release(); }
  bool TryLockFirst(TConfigurableCollectionItem*& Item) const;

  void RebuildNameIndex();
  void AssignItemPaths();
  // Reports (at debug level) items whose UniqueKey property repeats an
  // earlier item's; both stay.
  void RebuildUniqueKeyIndex();
  // The value source of "AddItem"/"DeleteItem" and of reference properties:
  // refills Names and Captions when State is not the current change count.
  int32_t FillValueLists(int32_t State, TStrings& Names, TStrings& Captions);

  TPropertyMetaDataList& SharedItemMetaData() const { return *FSharedItemMetaData; }
  TStringList& ItemColumns() const { return *FItemColumns; }
  TVirtualStringsConfigurableCollectionGlue& ItemNames() const { return *FItemNames; }
  const std::string& GetUniqueKey() const { return FUniqueKey; }
  void SetUniqueKey(const std::string& PropertyName) { FUniqueKey = PropertyName; }
  bool GetAllowOrdering() const { return FAllowOrdering; }
  void SetAllowOrdering(bool Allow) { FAllowOrdering = Allow; }
  void SetOnItemAdded(TItemProcedure Procedure) { FOnItemAdded = std::move(Procedure); }
  void SetOnItemDeleted(TItemProcedure Procedure) { FOnItemDeleted = std::move(Procedure); }
  void SetOnItemChanged(TItemProcedure Procedure) { FOnItemChanged = std::move(Procedure); }

  // Setters of the action properties; settings collections publish those
  // they offer (reading them gives nothing: they have no getter).
  void SetAddItem(const std::string& Name) { AddNewItem(Name, true); }
  void SetDeleteItem(const std::string& Name) { DeleteItem(Name, true); }
  void SetClearItems(bool Value);

protected:
  // Runs after items were added, removed or moved (unless a batch is open):
  // a change of the collection (originating here unless Item is given) and
  // a new name index.
  virtual void Update(TConfigurableCollectionItem* Item);

private:
  friend class TConfigurableCollectionItem;

  TConfigurableCollectionItem* InsertNew(int32_t Index);
  void RemoveAt(int32_t Index);
  void ListChanged();
  void Renumber();
  bool Move(int32_t From, int32_t To);

  TItemClass FItemClass;
  std::vector<std::unique_ptr<TConfigurableCollectionItem>> FItems;
  std::unordered_map<TVirtualEntry, TConfigurableCollectionItem*> FBySerial;
  std::unordered_map<const TConfigurableCollectionItem*, TVirtualEntry> FByAddress;
  std::unordered_map<std::string, TConfigurableCollectionItem*> FNameIndex;      // lower-case name
  std::unordered_map<std::string, TConfigurableCollectionItem*> FUniqueKeyIndex; // upper-case value
  std::unique_ptr<TPropertyMetaDataList> FSharedItemMetaData;
  std::unique_ptr<TStringList> FItemColumns;
  std::unique_ptr<TVirtualStringsConfigurableCollectionGlue> FItemNames;
  TItemProcedure FOnItemAdded;
  TItemProcedure FOnItemDeleted;
  TItemProcedure FOnItemChanged;
  mutable TFixedCriticalSection FLock;
  std::string FUniqueKey;
  int32_t FUpdateCount = 0;
  bool FAllowOrdering = false;
};

class TConfigurableCollectionItem : public TConfigurableBase
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TConfigurableCollectionItem(TConfigurableCollection& Collection);

  TConfigurableCollection& GetCollection() const { return FCollection; }
  // Position in the collection, -1 before it is inserted.
  int32_t GetIndex() const { return FIndex; }
  // Unique in the process and never reused.
  TVirtualEntry GetSerial() const { return FSerial; }
  const std::string& GetLastObjectName() const { return FLastObjectName; }
  const std::string& GetLastVisibleName() const { return FLastVisibleName; }

  // Names must be valid object names. A bad name read from the file is taken
  // with a critical log line; after loading it is refused.
  void SetObjectName(const std::string& Name) override;
  void SetVisibleName(const std::string& Name) override;
  // Whether the item is complete (checked before an import is committed).
  virtual bool IsValid() const { return true; }
  void Changed(bool Propagated) override;
  void Loaded() override;

  // Item classes with many instances use their collection's shared metadata.
  void UseSharedMetaData();
  bool UsesSharedMetaData() const { return SharesMetaData(); }

private:
  friend class TConfigurableCollection;

  TConfigurableCollection& FCollection;
  TVirtualEntry FSerial;
  int32_t FIndex = -1;
  std::string FLastObjectName;
  std::string FLastVisibleName;
};

// A collection's lock taken without waiting, for threads that must not wait
// on a configuration change; given back on every way out, exceptions
// included. Iterate only when Locked().
class TTryIteration
{
public:
  explicit TTryIteration(const TConfigurableCollection& Collection) : FCollection(Collection)
  {
    FLocked = Collection.TryLockFirst(FFirst);
  }
  ~TTryIteration()
  {
    if (FLocked)
      FCollection.EndIteration();
  }
  TTryIteration(const TTryIteration&) = delete;
  TTryIteration& operator=(const TTryIteration&) = delete;
  bool Locked() const { return FLocked; }
  TConfigurableCollectionItem* First() const { return FFirst; }

private:
  const TConfigurableCollection& FCollection;
  TConfigurableCollectionItem* FFirst = nullptr;
  bool FLocked = false;
};

// A collection typed for its item class, for code that walks the items;
// TBase is TConfigurableCollection or a list base derived from it
// (settingslist.h), which gets the item class and Extra.
template <typename TItem, typename TBase = TConfigurableCollection>
class TConfigurableCollectionOf : public TBase
{
public:
  template <typename... TExtra>
  explicit TConfigurableCollectionOf(TExtra&&... Extra)
      : TBase(ItemClassOf<TItem>(), std::forward<TExtra>(Extra)...)
  {
  }
  explicit TConfigurableCollectionOf(TItemClass ItemClass) : TBase(std::move(ItemClass)) {}

  TItem* Items(int32_t Index) const { return static_cast<TItem*>(this->GetItem(Index)); }
  TItem* FirstItem() const { return static_cast<TItem*>(this->GetFirst()); }
  TItem* NextItem(const TItem* Item) const { return static_cast<TItem*>(this->GetNext(Item)); }
  void ReleaseItems() const { this->EndIteration(); }
};

} // namespace corvalin
