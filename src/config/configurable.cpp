/*
 * Implements what all configurable objects share: the property table, the two access-group
 * selections, change counting and walks over the tree below an object. A change climbs from its
 * object to the root through Changed, while subscribers are told only about the object where it
 * began. CopyAccessGroups goes the other way and hands group lists down to the children that
 * GetConfigurableChildren collects.
 */
#include "config/configurable.h"

#include "config/changenotifications.h"
#include "config/configurablecollection.h"
#include "config/virtualstrings.h"
#include "foundation/log.h"

#include <atomic>
#include <optional>

namespace corvalin
{

namespace
{

constinit TProcessWide<TConfigurableCollection> GAdminGroups;

} // namespace

TProcessWide<TConfigurableCollection>& ProcessAdminGroups()
{
  return GAdminGroups;
}

TConfigurableCollection* GetAdminGroupCollection()
{
  return GAdminGroups.Get();
}

const TPropertyTable& TConfigurableBase::ClassProperties()
{
  using C = TConfigurableBase;
  // Built once, on the first call, and shared by all objects; the two access lists have no setter
  // because they are edited through the selection objects their getters return.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TPersistent>("TConfigurableBase")
          // Names are stored as the items' tags and edited through the
          // lists, never as properties of their own.
          .Add("ObjectName", &C::GetObjectName, &C::SetObjectName, Hidden)
          .Add("VisibleName", &C::GetVisibleName, &C::SetVisibleName, Hidden)
          .Add("AdminGroupsWrite", &C::GetAdminGroupsWrite,
               Shown("Write access",
                     "Defines the groups of administrators that have write access to this object"))
          .Add("AdminGroupsRead", &C::GetAdminGroupsRead,
               Shown("Read access",
                     "Defines the groups of administrators that have read access to this object"))
          .Build();
  return Table;
}

TConfigurableBase::TConfigurableBase(bool StoredInFile)
    : FOwnMetaData(std::make_unique<TPropertyMetaDataList>(*this)), FMetaData(FOwnMetaData.get()),
      FReadOnlyNote("\\n[b]This object temporarily is marked read-only. You can not change this object right "
                    "now.[/b]"),
      FStoredInFile(StoredInFile)
{
  BindAccessGroups(GetAdminGroupCollection());
}

TConfigurableBase::~TConfigurableBase() = default;

TConfigurableBase* TConfigurableBase::GetConfigurableOwner() const
{
  return dynamic_cast<TConfigurableBase*>(FOwner);
}

void TConfigurableBase::BindAccessGroups(TConfigurableCollection* Groups)
{
  // The write selection was given a raw pointer to the read selection, so it has to go before the
  // read selection is replaced, and the new one is built after it.
  FAdminGroupsWrite.reset();
  FAdminGroupsRead = std::make_unique<TConfigurableAdminGroupsCollectionSelection>(this, Groups, nullptr);
  FAdminGroupsWrite =
      std::make_unique<TConfigurableAdminGroupsCollectionSelection>(this, Groups, FAdminGroupsRead.get());
}

void TConfigurableBase::ShareMetaData(TPropertyMetaDataList* Shared)
{
  // FMetaData moves to the shared list before the own one is freed, so it never dangles. Shared
  // must outlive this object, and the empty FOwnMetaData is what SharesMetaData tests.
  FMetaData = Shared;
  FOwnMetaData.reset();
}

void TConfigurableBase::PropagateChange()
{
  // The climb ends at the first owner that is missing or not configurable.
  if (TConfigurableBase* Up = GetConfigurableOwner())
    Up->Changed(true);
}

void TConfigurableBase::Changed(bool Propagated)
{
  // For a change in C below B below A, C gets Changed(false), B and A get Changed(true): three
  // counters rise by one, but only C is announced.
  RaiseChangeCount();
  PropagateChange();
  if (!Propagated)
    ObjectChangeNotifications().Notify(this);
}

void TConfigurableBase::Loaded()
{
  // The loaded flag is set last, so an override of Changed still sees the object as not loaded
  // during this first change.
  Changed(false);
  InsertRootGroup();
  SetIsLoaded(true);
}

void TConfigurableBase::RefuseValue(std::string_view ErrorLine)
{
  if (!ErrorLine.empty())
    Log(lsError, ErrorLine);
}

void TConfigurableBase::InsertRootGroup()
{
  FAdminGroupsRead->Insert(0, "root");
  FAdminGroupsWrite->Insert(0, "root");
}

TPropertyMetaDataList* GetPropertyMetaDataList(const TPersistent* Object)
{
  auto* Configurable = dynamic_cast<const TConfigurableBase*>(Object);
  return Configurable ? &Configurable->MetaData() : nullptr;
}

std::string GetObjectPath(const TPersistent* Object)
{
  auto* Configurable = dynamic_cast<const TConfigurableBase*>(Object);
  return Configurable ? Configurable->GetObjectPath() : std::string();
}

std::vector<TConfigurableBase*> GetConfigurableChildren(const TPersistent& Object)
{
  std::vector<TConfigurableBase*> Children;
  if (auto* Collection = dynamic_cast<const TConfigurableCollection*>(&Object))
  {
    // The lock covers only the copying of the pointers. A caller that goes on to use the items
    // must hold the collection's lock itself, as CopyAccessGroups does.
    TLockGuard Guard(Collection->GetLock());
    for (int32_t I = 0, N = Collection->Count(); I < N; ++I)
      Children.push_back(Collection->GetItem(I));
  }
  for (const TPropertyInfo& Info : Object.Properties())
    if (Info.Kind() == tkClass)
      if (auto* Child = dynamic_cast<TConfigurableBase*>(Info.GetObject(Object)))
        Children.push_back(Child);
  return Children;
}

namespace
{

bool IsAdminGroupOrGroups(const TConfigurableBase& Target, const TConfigurableCollection* Groups)
{
  if (!Groups)
    return false;
  if (&Target == Groups)
    return true;
  auto* Item = dynamic_cast<const TConfigurableCollectionItem*>(&Target);
  return Item && &Item->GetCollection() == Groups;
}

} // namespace

void CopyAccessGroups(TConfigurableBase& Target, const TConfigurableBase* Source)
{
  if (!Source)
    return;
  TConfigurableCollection* Groups = GetAdminGroupCollection();
  if (IsAdminGroupOrGroups(Target, Groups))
    return;
  // Only collections have a lock, hence the optional. It is held through the whole descent so that
  // no other thread removes an item while its lists are written; GetConfigurableChildren takes it
  // a second time on the same thread.
  std::optional<TLockGuard> Guard;
  if (auto* Collection = dynamic_cast<TConfigurableCollection*>(&Target))
    Guard.emplace(Collection->GetLock());
  Target.GetAdminGroupsRead()->Assign(*Source->GetAdminGroupsRead());
  Target.GetAdminGroupsWrite()->Assign(*Source->GetAdminGroupsWrite());
  // Target already holds the copied lists, so it serves as the source for the next level down.
  for (TConfigurableBase* Child : GetConfigurableChildren(Target))
    if (Child != Groups)
      CopyAccessGroups(*Child, &Target);
}

} // namespace corvalin
