/*
 * Keeps a list of 64-bit references and presents it as strings computed at each read. Text enters
 * through Add or Insert, where FindEntry turns it into an entry; Get turns it back with
 * EntryToText, and GetCount first drops what IsEntryValid rejects. Subclasses supply these three
 * for string list objects or collection items, and a selection also checks IsAllowed before the
 * base sees the text. Names that arrive before their collection is loaded wait in FPendingNames,
 * so ResolvePendingEntries has to be called after loading. Admin group lists pass additions on to
 * a linked read list and to the owner above.
 */
#include "config/virtualstrings.h"

#include "config/configurablecollection.h"

namespace corvalin
{

namespace
{

const void* EntryObject(TVirtualEntry Entry)
{
  return reinterpret_cast<const void*>(static_cast<intptr_t>(Entry));
}

} // namespace

// Entry is left as it was on a miss. Each line needs an object of its own, because
// LineObjectToText searches by object alone: two lines sharing one would read back as the same
// text.
bool FindLineObject(const TStringList& List, const std::string& Text, TVirtualEntry& Entry)
{
  int32_t Line = List.IndexOf(Text);
  if (Line < 0)
    return false;
  Entry = static_cast<TVirtualEntry>(reinterpret_cast<intptr_t>(List.GetObject(Line)));
  return true;
}

bool LineObjectToText(const TStringList& List, TVirtualEntry Entry, std::string& Text)
{
  int32_t Line = List.IndexOfObject(EntryObject(Entry));
  if (Line < 0)
    return false;
  Text = List.Get(Line);
  return true;
}

bool FindItemSerial(const TConfigurableCollection* Collection, const std::string& Name, TVirtualEntry& Entry)
{
  TConfigurableCollectionItem* Item = Collection ? Collection->FindItem(Name) : nullptr;
  if (!Item)
    return false;
  Entry = Item->GetSerial();
  return true;
}

bool ItemSerialToName(const TConfigurableCollection* Collection, TVirtualEntry Entry, std::string& Name)
{
  TConfigurableCollectionItem* Item = Collection ? Collection->FindItemBySerial(Entry) : nullptr;
  if (!Item)
    return false;
  Name = Item->GetObjectName();
  return true;
}

const TPropertyTable& TVirtualStrings::ClassProperties()
{
  return InheritedPropertyTable<TVirtualStrings, TStrings>("TVirtualStrings");
}

TVirtualStrings::TVirtualStrings(bool AllowDuplicates) : FAllowDuplicates(AllowDuplicates) {}

// Does not call Refresh, so reading one line never shifts the others; an entry whose target is
// gone keeps its place until a Refresh removes it.
std::string TVirtualStrings::Get(int32_t Index) const
{
  std::string Text;
  if (Index >= 0 && static_cast<size_t>(Index) < FEntries.size() &&
      EntryToText(FEntries[static_cast<size_t>(Index)], Text))
    return Text;
  return {};
}

// Can shrink FEntries although it is const, so an iterator or position taken from Entries() may
// not survive the call.
int32_t TVirtualStrings::GetCount() const
{
  Refresh();
  return static_cast<int32_t>(FEntries.size());
}

int32_t TVirtualStrings::Add(const std::string& Text)
{
  int32_t Position = -1;
  if (!FAllowDuplicates)
    Position = IndexOf(Text);
  if (Position < 0)
  {
    TVirtualEntry Entry;
    if (FindEntry(Text, Entry))
    {
      // Invalid entries go first so that the returned position still holds at the next count. With
      // three entries, one of them invalid, the new one lands at 2 and not at 3.
      Refresh();
      FEntries.push_back(Entry);
      IncrementChangeCount();
      Position = static_cast<int32_t>(FEntries.size()) - 1;
    }
  }
  CallOnChange();
  return Position;
}

void TVirtualStrings::Insert(int32_t Index, const std::string& Text)
{
  // Unlike in Add, a duplicate or unknown text ends the call without OnChange.
  if (!FAllowDuplicates && IndexOf(Text) >= 0)
    return;
  TVirtualEntry Entry;
  if (!FindEntry(Text, Entry))
    return;
  Refresh();
  // Checked after Refresh, since the list may have shrunk: index 3 on three entries with one
  // invalid exceeds the remaining 2, so the entry is appended.
  if (Index < 0 || static_cast<size_t>(Index) > FEntries.size())
    Index = static_cast<int32_t>(FEntries.size());
  FEntries.insert(FEntries.begin() + Index, Entry);
  IncrementChangeCount();
  CallOnChange();
}

// Index counts the entries as held. Refreshing here could move another entry under it before the
// erase.
void TVirtualStrings::Delete(int32_t Index)
{
  if (Index < 0 || static_cast<size_t>(Index) >= FEntries.size())
    return;
  FEntries.erase(FEntries.begin() + Index);
  // Readers that copy the entries when the count moves must see a removal too.
  IncrementChangeCount();
  CallOnChange();
}

void TVirtualStrings::Clear()
{
  FEntries.clear();
  IncrementChangeCount();
  CallOnChange();
}

bool TVirtualStrings::FindEntry(const std::string&, TVirtualEntry&)
{
  return false;
}

bool TVirtualStrings::EntryToText(TVirtualEntry, std::string&) const
{
  return false;
}

bool TVirtualStrings::IsEntryValid(TVirtualEntry) const
{
  return true;
}

void TVirtualStrings::Refresh() const
{
  // Going backwards, an erase shifts only entries already checked. The test comes before the
  // decrement, so three entries are visited as 2, 1, 0 and an empty list runs no step.
  for (size_t I = FEntries.size(); I-- > 0;)
    if (!IsEntryValid(FEntries[I]))
      FEntries.erase(FEntries.begin() + static_cast<ptrdiff_t>(I));
}

void TVirtualStrings::IncrementChangeCount()
{
  FChangeCount.fetch_add(1, std::memory_order_relaxed);
}

std::string TVirtualStrings::GetVisibleName(const std::string&) const
{
  return {};
}

void TVirtualStrings::CallOnChange()
{
  if (FOnChange)
    FOnChange(*this);
}

// However many entries come in, the count moves once and OnChange runs once. Neither duplicates
// nor validity are checked here.
void TVirtualStrings::ReplaceEntries(std::vector<TVirtualEntry> Entries)
{
  FEntries = std::move(Entries);
  IncrementChangeCount();
  CallOnChange();
}

const TPropertyTable& TVirtualStringsSelection::ClassProperties()
{
  return InheritedPropertyTable<TVirtualStringsSelection, TVirtualStrings>("TVirtualStringsSelection");
}

int32_t TVirtualStringsSelection::Add(const std::string& Text)
{
  // A refused text returns before the base Add, so OnChange is not called for it.
  if (!IsAllowed(Text))
    return -1;
  return TVirtualStrings::Add(Text);
}

void TVirtualStringsSelection::Insert(int32_t Index, const std::string& Text)
{
  if (IsAllowed(Text))
    TVirtualStrings::Insert(Index, Text);
}

bool TVirtualStringsSelection::IsAllowed(const std::string&) const
{
  return true;
}

void TVirtualStringsSelection::GetChoices(TStrings& List) const
{
  List.Clear();
}

const TPropertyTable& TVirtualStringsStringListSelection::ClassProperties()
{
  return InheritedPropertyTable<TVirtualStringsStringListSelection, TVirtualStringsSelection>(
      "TVirtualStringsStringListSelection");
}

TVirtualStringsStringListSelection::TVirtualStringsStringListSelection(const TStringList& List,
                                                                       bool AllowDuplicates)
    : TVirtualStringsSelection(AllowDuplicates), FList(List)
{
}

bool TVirtualStringsStringListSelection::IsAllowed(const std::string& Text) const
{
  return FList.IndexOf(Text) >= 0;
}

bool TVirtualStringsStringListSelection::FindEntry(const std::string& Text, TVirtualEntry& Entry)
{
  return FindLineObject(FList, Text, Entry);
}

bool TVirtualStringsStringListSelection::EntryToText(TVirtualEntry Entry, std::string& Text) const
{
  return LineObjectToText(FList, Entry, Text);
}

bool TVirtualStringsStringListSelection::IsEntryValid(TVirtualEntry Entry) const
{
  return FList.IndexOfObject(EntryObject(Entry)) >= 0;
}

void TVirtualStringsStringListSelection::GetChoices(TStrings& List) const
{
  List.Assign(FList);
}

const TPropertyTable& TVirtualStringsConfigurableCollectionGlue::ClassProperties()
{
  return InheritedPropertyTable<TVirtualStringsConfigurableCollectionGlue, TVirtualStrings>(
      "TVirtualStringsConfigurableCollectionGlue");
}

TVirtualStringsConfigurableCollectionGlue::TVirtualStringsConfigurableCollectionGlue(
    TConfigurableCollection& Collection)
    : TVirtualStrings(false), FCollection(Collection)
{
}

bool TVirtualStringsConfigurableCollectionGlue::FindEntry(const std::string& Text, TVirtualEntry& Entry)
{
  return FindItemSerial(&FCollection, Text, Entry);
}

bool TVirtualStringsConfigurableCollectionGlue::EntryToText(TVirtualEntry Entry, std::string& Text) const
{
  return ItemSerialToName(&FCollection, Entry, Text);
}

bool TVirtualStringsConfigurableCollectionGlue::IsEntryValid(TVirtualEntry Entry) const
{
  return FCollection.FindItemBySerial(Entry) != nullptr;
}

// Bypasses Add and its search per name. A serial the collection cannot find is dropped by the next
// Refresh.
void TVirtualStringsConfigurableCollectionGlue::Rebuild(std::vector<TVirtualEntry> Serials)
{
  ReplaceEntries(std::move(Serials));
}

const TPropertyTable& TConfigurableCollectionSelection::ClassProperties()
{
  return InheritedPropertyTable<TConfigurableCollectionSelection, TVirtualStringsSelection>(
      "TConfigurableCollectionSelection");
}

TConfigurableCollectionSelection::TConfigurableCollectionSelection(TConfigurableCollection* Collection)
    : TVirtualStringsSelection(false), FCollection(Collection)
{
}

bool TConfigurableCollectionSelection::IsAllowed(const std::string& Text) const
{
  // Refusing here would lose the name before FindEntry can keep it as pending.
  if (!FCollection || !FCollection->GetIsLoaded())
    return true;
  return FCollection->FindItem(Text) != nullptr;
}

bool TConfigurableCollectionSelection::FindEntry(const std::string& Text, TVirtualEntry& Entry)
{
  if (FindItemSerial(FCollection, Text, Entry))
    return true;
  // A false result can still mean the name was kept: before loading, Add("ops") returns -1 with
  // "ops" stored in FPendingNames and no entry made.
  if (!FCollection || !FCollection->GetIsLoaded())
    FPendingNames.Add(Text);
  return false;
}

bool TConfigurableCollectionSelection::EntryToText(TVirtualEntry Entry, std::string& Text) const
{
  return ItemSerialToName(FCollection, Entry, Text);
}

bool TConfigurableCollectionSelection::IsEntryValid(TVirtualEntry Entry) const
{
  return FCollection && FCollection->FindItemBySerial(Entry) != nullptr;
}

std::string TConfigurableCollectionSelection::GetVisibleName(const std::string& Text) const
{
  TConfigurableCollectionItem* Item = FCollection ? FCollection->FindItem(Text) : nullptr;
  return Item ? Item->GetVisibleName() : std::string();
}

void TConfigurableCollectionSelection::GetChoices(TStrings& List) const
{
  if (FCollection)
    List.Assign(FCollection->ItemNames());
  else
    List.Clear();
}

void TConfigurableCollectionSelection::ResolvePendingEntries()
{
  if (!FCollection || !FCollection->GetIsLoaded() || FPendingNames.GetCount() == 0)
    return;
  // The list is emptied before the loop because Add runs OnChange, and a handler that calls this
  // method again must not add the same names twice. Names go to the end: one inserted at index 0
  // before loading does not get that position back.
  std::vector<std::string> Pending = FPendingNames.ToVector();
  FPendingNames.Clear();
  for (const std::string& Name : Pending)
    Add(Name);
}

const TPropertyTable& TConfigurableAdminGroupsCollectionSelection::ClassProperties()
{
  return InheritedPropertyTable<TConfigurableAdminGroupsCollectionSelection,
                                TConfigurableCollectionSelection>(
      "TConfigurableAdminGroupsCollectionSelection");
}

TConfigurableAdminGroupsCollectionSelection::TConfigurableAdminGroupsCollectionSelection(
    TConfigurableBase* Owner, TConfigurableCollection* Groups,
    TConfigurableAdminGroupsCollectionSelection* LinkedReadSelection)
    : TConfigurableCollectionSelection(Groups), FOwner(Owner), FLinkedReadSelection(LinkedReadSelection)
{
}

int32_t TConfigurableAdminGroupsCollectionSelection::Add(const std::string& Text)
{
  int32_t Position = TConfigurableCollectionSelection::Add(Text);
  // Also true for a group already present, so a repeated Add still reaches the lists above. A
  // pending name gives -1 and is passed on only when ResolvePendingEntries adds it again.
  if (Position >= 0)
  {
    if (FLinkedReadSelection)
      FLinkedReadSelection->Add(Text);
    PropagateToOwner(Text);
  }
  return Position;
}

void TConfigurableAdminGroupsCollectionSelection::Insert(int32_t Index, const std::string& Text)
{
  // Insert reports no result, so the name is handed on in every case and the linked list's Add
  // applies its own IsAllowed.
  TConfigurableCollectionSelection::Insert(Index, Text);
  if (FLinkedReadSelection)
    FLinkedReadSelection->Add(Text);
  PropagateToOwner(Text);
}

void TConfigurableAdminGroupsCollectionSelection::Clear()
{
  TConfigurableCollectionSelection::Clear();
  // Uses this class's Add, so once "root" resolves it also reaches the linked list and the owner.
  // OnChange has already run for the emptied list and runs again here.
  Add("root");
}

void TConfigurableAdminGroupsCollectionSelection::Delete(int32_t Index)
{
  // An index out of range gives empty text here and is then ignored by the base Delete.
  if (Get(Index) == "root")
    return;
  TConfigurableCollectionSelection::Delete(Index);
}

void TConfigurableAdminGroupsCollectionSelection::PropagateToOwner(const std::string& Name)
{
  if (!FOwner)
    return;
  // Goes up one level only; the climb continues when that list's own Add calls PropagateToOwner,
  // and ends where there is no further owner.
  if (TConfigurableBase* Up = FOwner->GetConfigurableOwner())
    Up->GetAdminGroupsRead()->Add(Name);
}

} // namespace corvalin
