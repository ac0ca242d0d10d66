/*
 * Holds an ordered, owning list of items and finds them by position, name, serial number, address
 * or unique key. Additions and removals pass through InsertNew and RemoveAt, which keep the cached
 * positions and lookup maps in step and then report through ListChanged; an open batch postpones
 * that report to its end. An item reports its own changes to the collection, which passes them on
 * towards the root, and a renamed item makes the collection rebuild its name index and paths. Most
 * methods take the collection's lock themselves and call each other while holding it, so it has to
 * be re-entrant.
 */
#include "config/configurablecollection.h"

#include "config/changenotifications.h"
#include "config/configtext.h"
#include "config/propertyvalues.h"
#include "foundation/inputvalidation.h"
#include "foundation/log.h"

#include <algorithm>
#include <atomic>

namespace corvalin
{

namespace
{

// Addresses an item by position instead of name: "OBJECT__3" means the item at index 3.
constexpr std::string_view ItemIndexPrefix = "OBJECT__";

TVirtualEntry NextItemSerial()
{
  // Counts from 1 across all collections, so a serial taken from a deleted item does not match a
  // later one. Relaxed order is enough because only uniqueness matters.
  static std::atomic<TVirtualEntry> Counter{0};
  return Counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace

const TPropertyTable& TConfigurableCollection::ClassProperties()
{
  using C = TConfigurableCollection;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableBase>("TConfigurableCollection")
          .Add("UniqueKey", &C::FUniqueKey,
               Shown("UniqueKey", "Defines a property that needs to be unique. If this is empty or not "
                                  "existing it can be ignored.")
                   .NotStored()
                   .Access(uaNone))
          .Build();
  return Table;
}

// The shared metadata is built from FItemClass, not from the moved-from parameter, so FItemClass
// has to be declared before it in the class.
TConfigurableCollection::TConfigurableCollection(TItemClass ItemClass)
    : TConfigurableBase(true), FItemClass(std::move(ItemClass)),
      FSharedItemMetaData(std::make_unique<TPropertyMetaDataList>(FItemClass.Table())),
      FItemColumns(std::make_unique<TStringList>()),
      FItemNames(std::make_unique<TVirtualStringsConfigurableCollectionGlue>(*this)), FLock(this)
{
  MetaData().SetValueSource("AddItem", *this);
  MetaData().SetValueSource("DeleteItem", *this);
}

TConfigurableCollection::~TConfigurableCollection()
{
  // Items first: those that use the shared item metadata point into it.
  FNameIndex.clear();
  FUniqueKeyIndex.clear();
  FBySerial.clear();
  FByAddress.clear();
  FItems.clear();
}

int32_t TConfigurableCollection::Count() const
{
  TLockGuard Guard(FLock);
  return static_cast<int32_t>(FItems.size());
}

TConfigurableCollectionItem* TConfigurableCollection::GetItem(int32_t Index) const
{
  TLockGuard Guard(FLock);
  if (Index < 0 || Index >= static_cast<int32_t>(FItems.size()))
    return nullptr;
  return FItems[static_cast<size_t>(Index)].get();
}

TConfigurableCollectionItem* TConfigurableCollection::Add()
{
  TLockGuard Guard(FLock);
  return InsertNew(Count());
}

TConfigurableCollectionItem* TConfigurableCollection::Insert(int32_t Index)
{
  TLockGuard Guard(FLock);
  // An index outside the list appends: with three items, -1, 3 and 7 all insert at 3.
  if (Index < 0 || Index > Count())
    Index = Count();
  return InsertNew(Index);
}

TConfigurableCollectionItem* TConfigurableCollection::InsertNew(int32_t Index)
{
  // Needs the lock held and an Index from 0 to Count(). The item is created before the list is
  // touched, so an exception from its creation leaves the collection as it was.
  std::unique_ptr<TConfigurableCollectionItem> New = FItemClass.Create(*this);
  TConfigurableCollectionItem* Item = New.get();
  FItems.insert(FItems.begin() + Index, std::move(New));
  FBySerial.emplace(Item->FSerial, Item);
  FByAddress.emplace(Item, Item->FSerial);
  Renumber();
  ListChanged();
  return Item;
}

void TConfigurableCollection::RemoveAt(int32_t Index)
{
  // Needs the lock held and a valid Index. The item stays alive in Doomed until the list and all
  // lookup maps have let go of it, since its name and address are needed to find the entries.
  std::unique_ptr<TConfigurableCollectionItem> Doomed = std::move(FItems[static_cast<size_t>(Index)]);
  FItems.erase(FItems.begin() + Index);
  FBySerial.erase(Doomed->FSerial);
  FByAddress.erase(Doomed.get());
  // A batch may postpone the rebuild; the indexes must never point at a
  // freed item meanwhile.
  // The name index is keyed by the item's name: found there at once, else
  // (a name changed since the index was built) looked for.
  auto Named = FNameIndex.find(configtext::Lower(Doomed->GetObjectName()));
  // Of two items with the same name only the first is in the index. The pointer comparison keeps
  // the removal of the second from erasing the first one's entry.
  if (Named != FNameIndex.end() && Named->second == Doomed.get())
    FNameIndex.erase(Named);
  else
    std::erase_if(FNameIndex, [&](const auto& Entry) { return Entry.second == Doomed.get(); });
  if (!FUniqueKeyIndex.empty())
    std::erase_if(FUniqueKeyIndex, [&](const auto& Entry) { return Entry.second == Doomed.get(); });
  Renumber();
  Doomed.reset();
  ListChanged();
}

void TConfigurableCollection::Renumber()
{
  // FIndex caches the position for GetNext, IndexOfItem, DeleteItem and the item paths, so it must
  // be refreshed after every insertion, removal or move.
  for (size_t I = 0; I < FItems.size(); ++I)
    FItems[I]->FIndex = static_cast<int32_t>(I);
}

void TConfigurableCollection::ListChanged()
{
  if (FUpdateCount == 0)
    Update(nullptr);
}

void TConfigurableCollection::Update(TConfigurableCollectionItem* Item)
{
  // Without an item the list itself changed and subscribers are told; with one, the change counts
  // as propagated and is not announced for the collection.
  Changed(Item != nullptr);
  RebuildNameIndex();
}

TConfigurableCollectionItem* TConfigurableCollection::CreateItem(const std::string& Name, int32_t Index,
                                                                 std::string& ErrorText)
{
  TLockGuard Guard(FLock);
  ErrorText.clear();
  if (Name.empty())
  {
    ErrorText = "You can not create an object with an empty name.";
    return nullptr;
  }
  if (ItemExists(Name))
  {
    ErrorText = "This item name already exists.";
    return nullptr;
  }
  if (!IsValidName(Name))
  {
    ErrorText =
        "The object name you tried to create contains illegal characters. The object has not been created.";
    return nullptr;
  }
  // An index outside the list appends; AddNewItem relies on this by passing -1.
  TConfigurableCollectionItem* Item = InsertNew(Index < 0 || Index >= Count() ? Count() : Index);
  Item->SetObjectName(Name);
  // In a loaded collection no later loading step will reach the new item's children, so their
  // post-load hook runs here. The groups are copied afterwards so that the item and its children
  // end up with the collection's lists, whatever Loaded put in them.
  if (GetIsLoaded())
  {
    TConfigurableCollection* Groups = GetAdminGroupCollection();
    for (TConfigurableBase* Child : GetConfigurableChildren(*Item))
      if (Child != Groups && !Child->GetIsLoaded())
        Child->Loaded();
    CopyAccessGroups(*Item, this);
  }
  Changed(false);
  // The index is current before subscribers and the callback are told, so they can find the item
  // by its name, even inside a batch.
  RebuildNameIndex();
  CollectionChangeNotifications().Notify(this, Item, cnAdded);
  if (GetIsLoaded() && FOnItemAdded)
    FOnItemAdded(Item);
  return Item;
}

TConfigurableCollectionItem* TConfigurableCollection::AddNewItem(const std::string& Name, bool LogErrors)
{
  std::string ErrorText;
  TConfigurableCollectionItem* Item = CreateItem(Name, -1, ErrorText);
  if (!ErrorText.empty() && LogErrors)
    LogFmt(lsError, "Failed adding item for ", GetVisibleName(), ": ", ErrorText);
  return Item;
}

void TConfigurableCollection::Clear()
{
  TLockGuard Guard(FLock);
  // The raised count silences ListChanged in each RemoveAt, so the whole clearing reports one
  // change, or none yet inside an outer batch. Going from the end shifts no other item. Unlike
  // DeleteItem, this runs neither FOnItemDeleted nor the cnDeleting notification.
  ++FUpdateCount;
  while (!FItems.empty())
    RemoveAt(static_cast<int32_t>(FItems.size()) - 1);
  --FUpdateCount;
  ListChanged();
}

void TConfigurableCollection::DeleteItem(const std::string& Name, bool)
{
  TLockGuard Guard(FLock);
  if (TConfigurableCollectionItem* Item = FindItem(Name))
  {
    // The callbacks may change the list; the serial finds the item again
    // only if it is still the same one.
    TVirtualEntry Serial = Item->FSerial;
    if (GetIsLoaded() && FOnItemDeleted)
      FOnItemDeleted(Item);
    if ((Item = FindItemBySerial(Serial)))
    {
      // The item leaves the unique-key index before subscribers hear of the deletion, while it can
      // still be found by name and serial.
      std::erase_if(FUniqueKeyIndex, [&](const auto& Entry) { return Entry.second == Item; });
      CollectionChangeNotifications().Notify(this, Item, cnDeleting);
    }
    if ((Item = FindItemBySerial(Serial)))
      RemoveAt(Item->FIndex);
  }
  // A batch raises its one change at its end (RemoveAt kept the indexes
  // clean meanwhile).
  if (FUpdateCount > 0)
    return;
  Changed(false);
  RebuildNameIndex();
}

void TConfigurableCollection::Loaded()
{
  // Replaces the base hook without calling it, and here the loaded flag is set before the root
  // group goes in. The rebuild at the end makes the loaded names searchable.
  Changed(false);
  SetIsLoaded(true);
  InsertRootGroup();
  RebuildNameIndex();
}

TConfigurableCollectionItem* TConfigurableCollection::FindItem(std::string_view Name) const
{
  TLockGuard Guard(FLock);
  // A real name wins over the positional form, so an item actually named "OBJECT__2" is found
  // before the one at index 2. Names ignore letter case, but the prefix must match exactly.
  auto It = FNameIndex.find(configtext::Lower(Name));
  if (It != FNameIndex.end())
    return It->second;
  int32_t Index = ParseItemIndexName(Name);
  return Index >= 0 ? FItems[static_cast<size_t>(Index)].get() : nullptr;
}

TConfigurableCollectionItem* TConfigurableCollection::FindItemBySerial(TVirtualEntry Serial) const
{
  TLockGuard Guard(FLock);
  auto It = FBySerial.find(Serial);
  return It == FBySerial.end() ? nullptr : It->second;
}

int32_t TConfigurableCollection::IndexOfItem(std::string_view Name) const
{
  TConfigurableCollectionItem* Item = FindItem(Name);
  return Item ? Item->FIndex : -1;
}

int32_t TConfigurableCollection::ParseItemIndexName(std::string_view Name) const
{
  if (Name.substr(0, ItemIndexPrefix.size()) != ItemIndexPrefix)
    return -1;
  std::string_view Digits = Name.substr(ItemIndexPrefix.size());
  // Nine digits at most keep N within 999,999,999, so the sum below cannot overflow 32 bits. With
  // five items "OBJECT__4" gives 4, while "OBJECT__5" and "OBJECT__" give -1.
  if (Digits.empty() || Digits.size() > 9)
    return -1;
  int32_t N = 0;
  for (char C : Digits)
  {
    if (C < '0' || C > '9')
      return -1;
    N = N * 10 + (C - '0');
  }
  return N < Count() ? N : -1;
}

bool TConfigurableCollection::ContainsItem(const TConfigurableCollectionItem* Item) const
{
  TLockGuard Guard(FLock);
  // Compares the address without dereferencing it, so Item may point to a deleted item. A new item
  // can reuse that address; where this matters, keep the serial and use FindItemBySerial.
  return FByAddress.count(Item) != 0;
}

bool TConfigurableCollection::GetItemName(const TConfigurableCollectionItem* Item, std::string& Name) const
{
  TLockGuard Guard(FLock);
  // One lock spans the check and the read, so the item cannot vanish in between. Name stays
  // unchanged when the result is false.
  if (!ContainsItem(Item))
    return false;
  Name = Item->GetObjectName();
  return true;
}

bool TConfigurableCollection::AllItemsValid() const
{
  TLockGuard Guard(FLock);
  for (auto& Item : FItems)
    if (!Item->IsValid())
      return false;
  return true;
}

bool TConfigurableCollection::Move(int32_t From, int32_t To)
{
  // Needs the lock held and two different, valid indexes. Rotating shifts the items in between by
  // one: from A B C D, Move(0, 2) gives B C A D and Move(3, 1) gives A D B C.
  auto First = FItems.begin();
  if (From < To)
    std::rotate(First + From, First + From + 1, First + To + 1);
  else
    std::rotate(First + To, First + From, First + From + 1);
  Renumber();
  ListChanged();
  // Paths contain the position, so every shifted item needs a new one.
  AssignItemPaths();
  return true;
}

bool TConfigurableCollection::MoveItemUp(int32_t Index)
{
  TLockGuard Guard(FLock);
  return FAllowOrdering && Index > 0 && Index < Count() && Move(Index, Index - 1);
}

bool TConfigurableCollection::MoveItemDown(int32_t Index)
{
  TLockGuard Guard(FLock);
  return FAllowOrdering && Index >= 0 && Index + 1 < Count() && Move(Index, Index + 1);
}

bool TConfigurableCollection::MoveItemToStart(int32_t Index)
{
  TLockGuard Guard(FLock);
  return FAllowOrdering && Index > 0 && Index < Count() && Move(Index, 0);
}

bool TConfigurableCollection::MoveItemToEnd(int32_t Index)
{
  TLockGuard Guard(FLock);
  return FAllowOrdering && Index >= 0 && Index + 1 < Count() && Move(Index, Count() - 1);
}

bool TConfigurableCollection::MoveItem(int32_t From, int32_t To)
{
  TLockGuard Guard(FLock);
  if (!FAllowOrdering || From < 0 || From >= Count() || To < 0 || To >= Count())
    return false;
  // Moving an item onto itself succeeds without raising a change.
  return From == To || Move(From, To);
}

void TConfigurableCollection::BeginUpdate()
{
  // The lock stays with the calling thread until its matching EndUpdate, so other threads wait for
  // the whole batch.
  FLock.Acquire();
  ++FUpdateCount;
}

void TConfigurableCollection::EndUpdate()
{
  // With nested batches only the outermost end reaches zero and reports, still under the lock.
  if (FUpdateCount > 0 && --FUpdateCount == 0)
    Update(nullptr);
  FLock.Release();
}

TConfigurableCollectionItem* TConfigurableCollection::GetFirst() const
{
  // The lock stays held on return, even when the list is empty and the result is null, so the
  // caller must release it once the walk is over.
  FLock.Acquire();
  return FItems.empty() ? nullptr : FItems.front().get();
}

TConfigurableCollectionItem* TConfigurableCollection::GetNext(const TConfigurableCollectionItem* Item) const
{
  if (!Item)
    return nullptr;
  // Takes no lock itself and relies on the one from GetFirst or TryLockFirst. The cached position
  // makes each step free of a search.
  size_t Next = static_cast<size_t>(Item->FIndex) + 1;
  return Item->FIndex >= 0 && Next < FItems.size() ? FItems[Next].get() : nullptr;
}

bool TConfigurableCollection::TryLockFirst(TConfigurableCollectionItem*& Item) const
{
  Item = nullptr;
  // False means no lock is held. True with a null Item means an empty list whose lock must still
  // be released.
  if (!FLock.TryAcquire())
    return false;
  if (!FItems.empty())
    Item = FItems.front().get();
  return true;
}

void TConfigurableCollection::RebuildNameIndex()
{
  TLockGuard Guard(FLock);
  FNameIndex.clear();
  std::vector<TVirtualEntry> Names;
  Names.reserve(FItems.size());
  for (auto& Item : FItems)
    if (FNameIndex.emplace(configtext::Lower(Item->GetObjectName()), Item.get()).second)
      Names.push_back(Item->FSerial);
  FItemNames->Rebuild(std::move(Names));
}

void TConfigurableCollection::AssignItemPaths()
{
  TLockGuard Guard(FLock);
  // For a collection at "Root.Users" the item at index 2 gets "Root.Users.OBJECT__2".
  for (auto& Item : FItems)
    Item->SetObjectPath(GetObjectPath() + "." + std::string(ItemIndexPrefix) + std::to_string(Item->FIndex));
}

void TConfigurableCollection::RebuildUniqueKeyIndex()
{
  TLockGuard Guard(FLock);
  FUniqueKeyIndex.clear();
  if (FUniqueKey.empty())
    return;
  for (auto& Item : FItems)
  {
    std::string Key = PropertyValueToText(GetPropertyValue(Item.get(), FUniqueKey, true));
    if (Key.empty())
      continue;
    // Keys are folded to upper case, unlike the lower-case name index, so a lookup has to fold the
    // same way. The first item with a key keeps it; a later duplicate is only logged.
    auto [It, Added] = FUniqueKeyIndex.emplace(configtext::Upper(Key), Item.get());
    if (!Added)
      LogFmt(lsDebug, ClassName(), " Duplicate Item found while loading Config: ", It->second->FIndex,
             " and ", Item->FIndex);
  }
}

int32_t TConfigurableCollection::FillValueLists(int32_t State, TStrings& Names, TStrings& Captions)
{
  // State is the count returned by the previous call; if it still matches, the lists stay
  // untouched. The count is read before the lock, so a change slipping in between causes one more
  // refill later instead of being missed.
  int32_t Current = GetChangeCount();
  if (State == Current)
    return Current;
  TLockGuard Guard(FLock);
  Names.Clear();
  Captions.Clear();
  for (auto& Item : FItems)
  {
    Names.Add(Item->GetObjectName());
    Captions.Add(Item->GetVisibleName());
  }
  return Current;
}

void TConfigurableCollection::SetClearItems(bool Value)
{
  if (Value)
    Clear();
}

const TPropertyTable& TConfigurableCollectionItem::ClassProperties()
{
  return InheritedPropertyTable<TConfigurableCollectionItem, TConfigurableBase>(
      "TConfigurableCollectionItem");
}

TConfigurableCollectionItem::TConfigurableCollectionItem(TConfigurableCollection& Collection)
    : TConfigurableBase(false), FCollection(Collection), FSerial(NextItemSerial())
{
  SetOwner(&Collection);
  InsertRootGroup();
}

void TConfigurableCollectionItem::SetObjectName(const std::string& Name)
{
  if (Name.empty() || Name == GetObjectName())
    return;
  if (!IsValidName(Name))
  {
    // Once loaded, an illegal name is refused. During loading it is accepted with a critical log
    // line, so that stored objects with such names still come up.
    if (GetIsLoaded())
    {
      Log(lsError, "The object name supplied contains illegal characters. The object name can not be set.");
      return;
    }
    LogFmt(
        lsCritical, "The object name ", Name,
        " contains illegal characters. In future firmware releases, this object will be no longer created. "
        "Rename the object now!");
  }
  TConfigurableBase::SetObjectName(Name);
  if (GetVisibleName().empty())
    TConfigurableBase::SetVisibleName(Name);
  if (FLastObjectName.empty())
    FLastObjectName = Name;
  Changed(false);
  // The name is the index key, so lookups by the new name work only after this rebuild.
  FCollection.RebuildNameIndex();
  FCollection.AssignItemPaths();
}

void TConfigurableCollectionItem::SetVisibleName(const std::string& Name)
{
  if (Name == GetVisibleName())
    return;
  TConfigurableBase::SetVisibleName(Name);
  if (FLastVisibleName.empty())
    FLastVisibleName = Name;
  Changed(false);
}

void TConfigurableCollectionItem::Changed(bool Propagated)
{
  RaiseChangeCount();
  // True raises the counters from the collection up to the root without announcing the collection
  // itself.
  FCollection.Changed(true);
  if (GetObjectName() != FLastObjectName || GetVisibleName() != FLastVisibleName)
  {
    // A rename shows in the collection's lists too; the very first naming
    // of a new item is announced by the collection itself.
    if (!FLastObjectName.empty() || !FLastVisibleName.empty())
    {
      ObjectChangeNotifications().Notify(this);
      ObjectChangeNotifications().Notify(&FCollection);
    }
    FLastObjectName = GetObjectName();
    FLastVisibleName = GetVisibleName();
  }
  else if (!Propagated)
    ObjectChangeNotifications().Notify(this);
  // Runs for propagated changes from sub-objects as well, but not while the collection is still
  // loading.
  if (FCollection.GetIsLoaded() && FCollection.FOnItemChanged)
    FCollection.FOnItemChanged(this);
}

void TConfigurableCollectionItem::Loaded()
{
  Changed(false);
  SetIsLoaded(true);
  InsertRootGroup();
}

void TConfigurableCollectionItem::UseSharedMetaData()
{
  // A repeated call does nothing. The item drops its own list and points into the collection's,
  // which is why the collection's destructor destroys the items first.
  if (!SharesMetaData())
    ShareMetaData(&FCollection.SharedItemMetaData());
}

} // namespace corvalin
