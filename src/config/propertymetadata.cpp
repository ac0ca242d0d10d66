/*
 * Keeps the descriptions of an object's or class's properties that the user interfaces work with.
 * Entries come from two sources: explicit AddProperty calls, and the declarations in the property
 * table, which TakeDeclarations adds when the list is first looked at. An explicit registration
 * takes precedence over a declaration. Names are found through an upper-case index that holds
 * positions in FEntries, so adding, renaming and deleting have to keep the two in step. Value
 * lists are created on demand and can be refreshed from a registered source.
 */
#include "config/propertymetadata.h"

#include "config/configtext.h"
#include "config/configurablecollection.h"
#include "foundation/log.h"

namespace corvalin
{

void TPropertyMetaData::SetPropertyName(const std::string& Name)
{
  if (Name == FPropertyName)
    return;
  // The new name must be in place before RenameEntry runs, which reads it from the entry and gets
  // only the old one as an argument.
  std::string Old = std::move(FPropertyName);
  FPropertyName = Name;
  FList.RenameEntry(*this, Old);
}

TStringList& TPropertyMetaData::ValuesList()
{
  if (!FValues)
    FValues = std::make_unique<TStringList>();
  return *FValues;
}

TStringList& TPropertyMetaData::VisibleValuesList()
{
  if (!FVisibleValues)
    FVisibleValues = std::make_unique<TStringList>();
  return *FVisibleValues;
}

TStringList& TPropertyMetaData::GetValues()
{
  // A source fills both lists in one call, so both are passed whichever one is asked for;
  // otherwise values and captions could drift apart.
  FList.RefreshValues(FPropertyName, ValuesList(), VisibleValuesList());
  return ValuesList();
}

TStringList& TPropertyMetaData::GetVisibleValues()
{
  FList.RefreshValues(FPropertyName, ValuesList(), VisibleValuesList());
  return VisibleValuesList();
}

void TPropertyMetaData::Assign(const TPropertyMetaData& Source)
{
  if (&Source == this)
    return;
  TypeName = Source.TypeName;
  // Goes through the setter so that the index of the list this entry belongs to follows the new
  // name.
  SetPropertyName(Source.FPropertyName);
  VisibleName = Source.VisibleName;
  Description = Source.Description;
  RegularExpression = Source.RegularExpression;
  MinValue = Source.MinValue;
  MaxValue = Source.MaxValue;
  Glyph = Source.Glyph;
  StoredinConfig = Source.StoredinConfig;
  UserAccess = Source.UserAccess;
  ObjectCreationUserAccess = Source.ObjectCreationUserAccess;
  ExpertiseLevel = Source.ExpertiseLevel;
  // An empty source list is skipped, so values already present here stay.
  if (Source.FValues && Source.FValues->GetCount() > 0)
    ValuesList().Assign(*Source.FValues);
  if (Source.FVisibleValues && Source.FVisibleValues->GetCount() > 0)
    VisibleValuesList().Assign(*Source.FVisibleValues);
}

TPropertyMetaDataList::TPropertyMetaDataList(const TPersistent& Owner) : FOwner(&Owner) {}

TPropertyMetaDataList::TPropertyMetaDataList(const TPropertyTable& OwnerClass) : FOwnerClass(&OwnerClass) {}

TPropertyMetaDataList::~TPropertyMetaDataList() = default;

const TPropertyTable& TPropertyMetaDataList::OwnerClass() const
{
  // Properties() is virtual. While the owner is still being constructed it answers with the table
  // of the class whose constructor is running, so the result can change later; TakeDeclarations
  // allows for that.
  return FOwnerClass ? *FOwnerClass : FOwner->Properties();
}

namespace
{

// The access a registration gets: what was asked for, limited to the
// accessors the property has. Child objects keep what was asked for, since
// they are changed through their own properties, never replaced.
TUserAccess LimitedAccess(const TPropertyInfo& Info, TUserAccess Requested)
{
  if (Info.HoldsConfigurable() || Requested == uaNone)
    return Requested;
  switch (Requested)
  {
  case uaRead:
    return Info.HasGetter() ? uaRead : uaNone;
  case uaWrite:
    return Info.HasSetter() ? uaWrite : uaNone;
  case uaReadWrite:
  {
    // With a getter but no setter, A starts as uaReadWrite and ends as uaRead; with neither, it
    // starts as uaWrite and ends as uaNone.
    TUserAccess A = Info.HasGetter() ? uaReadWrite : uaWrite;
    if (!Info.HasSetter())
      A = A == uaWrite ? uaNone : uaRead;
    return A;
  }
  // Reached by uaExecute, which is therefore kept only for properties that hold child objects.
  default:
    return uaNone;
  }
}

} // namespace

void TPropertyMetaDataList::AddProperty(const std::string& Name, const std::string& VisibleName,
                                        const std::string& Description, bool StoredinConfig,
                                        TUserAccess UserAccess, double MinValue, double MaxValue,
                                        TUserExpertiseLevel ExpertiseLevel, TFontIconID Glyph,
                                        const std::string& RegularExpression,
                                        TObjectCreationUserAccess ObjectCreationUserAccess)
{
  const TPropertyTable& Class = OwnerClass();
  // FindEntry rather than FindProperty: registering must not pull in the declarations, which would
  // then come before the explicit entries.
  TPropertyMetaData* Existing = FindEntry(Name);
  // The first explicit registration wins. An entry that came from a declaration is filled anew in
  // place and keeps its position.
  if (Existing && !Existing->FDeclared)
  {
    LogFmt(lsDebug, "DUPLICATE ENTRY!! ", Class.ClassName(), " ", Name);
    return;
  }
  const TPropertyInfo* Info = Class.Find(Name);
  if (!Info)
    return;

  TPropertyDeclaration Declaration;
  Declaration.VisibleName = VisibleName;
  Declaration.Description = Description;
  Declaration.StoredinConfig = StoredinConfig;
  Declaration.UserAccess = UserAccess;
  Declaration.MinValue = MinValue;
  Declaration.MaxValue = MaxValue;
  Declaration.ExpertiseLevel = ExpertiseLevel;
  Declaration.Glyph = Glyph;
  Declaration.RegularExpression = RegularExpression;
  Declaration.ObjectCreationUserAccess = ObjectCreationUserAccess;
  TPropertyMetaData& Entry = Existing ? *Existing : Add();
  Entry.SetPropertyName(Name);
  Fill(Entry, *Info, Declaration);
}

void TPropertyMetaDataList::Fill(TPropertyMetaData& Entry, const TPropertyInfo& Info,
                                 const TPropertyDeclaration& Declaration)
{
  // Marks the entry as explicitly registered. TakeDeclarations sets the flag again after its own
  // call, so that a later AddProperty may still replace the entry.
  Entry.FDeclared = false;
  Entry.TypeName = std::string(Info.TypeName());
  Entry.VisibleName = Declaration.VisibleName;
  Entry.Description = Declaration.Description;
  Entry.RegularExpression = Declaration.RegularExpression;
  Entry.ObjectCreationUserAccess = Declaration.ObjectCreationUserAccess;
  Entry.MinValue = Declaration.MinValue;
  Entry.MaxValue = Declaration.MaxValue;
  Entry.StoredinConfig = Declaration.StoredinConfig;
  Entry.UserAccess = LimitedAccess(Info, Declaration.UserAccess);
  Entry.ExpertiseLevel = Declaration.ExpertiseLevel;
  Entry.Glyph = Declaration.Glyph;
  // An entry can be filled a second time, and without clearing its enumeration values would be
  // listed twice.
  if (Entry.FValues)
    Entry.FValues->Clear();
  if (Entry.FVisibleValues)
    Entry.FVisibleValues->Clear();
  // The two lists run in parallel: the caption at a position belongs to the value at the same
  // position.
  if (Info.Kind() == tkEnumeration && Info.EnumDescriptor())
    for (const std::string& Value : Info.EnumDescriptor()->ListedNames())
    {
      Entry.ValuesList().Add(Value);
      Entry.VisibleValuesList().Add(PrettifyValueName(Value));
    }
}

void TPropertyMetaDataList::TakeDeclarations() const
{
  const TPropertyTable& Class = OwnerClass();
  // The usual way out, without the lock. The acquire pairs with the release store at the end, so a
  // thread that sees this class also sees the finished entries.
  if (FDeclarationsOf.load(std::memory_order_acquire) == &Class)
    return;
  std::lock_guard Guard(FDeclarationsLock);
  // Read again under the lock, because another thread may have completed the list while this one
  // waited.
  const TPropertyTable* Taken = FDeclarationsOf.load(std::memory_order_relaxed);
  if (Taken == &Class)
    return;
  // The declarations belong to the list's content, which a look completes.
  auto& Self = const_cast<TPropertyMetaDataList&>(*this);
  for (const TPropertyInfo& Info : Class)
  {
    const TPropertyDeclaration* Declaration = Info.Declaration();
    // FindEntry is required here: FindProperty would call this method again before the class is
    // marked as taken.
    if (!Declaration || Declaration->IsHidden || Self.FindEntry(Info.Name()))
      continue;
    // Those of the class already looked at were taken then, or dropped.
    const TPropertyInfo* Before = Taken ? Taken->Find(Info.Name()) : nullptr;
    // An entry deleted since the earlier look thus stays deleted. A derived class that declares
    // the property anew has a different declaration object, which is taken.
    if (Before && Before->Declaration() == Declaration)
      continue;
    TPropertyMetaData& Entry = Self.Add();
    Entry.SetPropertyName(Info.Name());
    Self.Fill(Entry, Info, *Declaration);
    Entry.FDeclared = true;
  }
  FDeclarationsOf.store(&Class, std::memory_order_release);
}

TPropertyMetaData* TPropertyMetaDataList::FindProperty(std::string_view Name) const
{
  TakeDeclarations();
  return FindEntry(Name);
}

TPropertyMetaData* TPropertyMetaDataList::FindEntry(std::string_view Name) const
{
  auto It = FNameIndex.find(configtext::Upper(Name));
  if (It == FNameIndex.end() || It->second >= static_cast<int32_t>(FEntries.size()))
    return nullptr;
  return FEntries[static_cast<size_t>(It->second)].get();
}

int32_t TPropertyMetaDataList::Count() const
{
  TakeDeclarations();
  return static_cast<int32_t>(FEntries.size());
}

TPropertyMetaData& TPropertyMetaDataList::Items(int32_t Index) const
{
  TakeDeclarations();
  // There is no range check; Index must be from 0 to Count() - 1.
  return *FEntries[static_cast<size_t>(Index)];
}

TPropertyMetaData& TPropertyMetaDataList::Add()
{
  // Entries are held by pointer, so references to them survive growth of the vector. The new entry
  // has no name yet and enters the index through SetPropertyName, which needs the FIndex set
  // below.
  FEntries.push_back(std::make_unique<TPropertyMetaData>(*this));
  FEntries.back()->FIndex = static_cast<int32_t>(FEntries.size()) - 1;
  return *FEntries.back();
}

void TPropertyMetaDataList::Delete(int32_t Index)
{
  // Count() takes the declarations first, so Index refers to the complete list and the deleted
  // entry is not brought back by the next look.
  if (Index < 0 || Index >= Count())
    return;
  FEntries.erase(FEntries.begin() + Index);
  for (size_t I = 0; I < FEntries.size(); ++I)
    FEntries[I]->FIndex = static_cast<int32_t>(I);
  RebuildIndex();
}

void TPropertyMetaDataList::Clear()
{
  std::lock_guard Guard(FDeclarationsLock);
  FEntries.clear();
  FNameIndex.clear();
  // Marks the current class as already taken; otherwise the next lookup would fill the cleared
  // list again.
  FDeclarationsOf.store(&OwnerClass(), std::memory_order_release);
}

void TPropertyMetaDataList::RenameEntry(TPropertyMetaData& Entry, const std::string& OldName)
{
  if (!OldName.empty())
    FNameIndex.erase(configtext::Upper(OldName));
  // During an update the index stays empty and EndUpdate builds it in one go.
  if (FUpdateCount == 0 && !Entry.FPropertyName.empty())
    FNameIndex.emplace(configtext::Upper(Entry.FPropertyName), Entry.FIndex);
}

void TPropertyMetaDataList::RebuildIndex()
{
  FNameIndex.clear();
  for (auto& E : FEntries)
    if (!E->FPropertyName.empty())
      FNameIndex.emplace(configtext::Upper(E->FPropertyName), E->FIndex);
}

void TPropertyMetaDataList::SetValueSource(const std::string& Name, TConfigurableCollection& Collection)
{
  // The procedure keeps a plain pointer, so the collection has to exist for as long as this source
  // may be asked.
  TConfigurableCollection* Source = &Collection;
  SetValueSource(Name, [Source](int32_t State, TStrings& Values, TStrings& VisibleValues)
                 { return Source->FillValueLists(State, Values, VisibleValues); });
}

void TPropertyMetaDataList::SetValueSource(const std::string& Name, TValueSourceProcedure Procedure)
{
  // Starts with state -1 and replaces an earlier source of the same name.
  FValueSources[Name] = TValueSource{-1, std::move(Procedure)};
}

void TPropertyMetaDataList::RefreshValues(const std::string& Name, TStrings& Values, TStrings& VisibleValues)
{
  auto It = FValueSources.find(Name);
  if (It == FValueSources.end())
    return;
  // The state returned here is handed to the procedure at the next refresh, which lets a source
  // recognize that nothing has changed.
  It->second.State = It->second.Procedure(It->second.State, Values, VisibleValues);
}

void TPropertyMetaDataList::Assign(const TPropertyMetaDataList& Source)
{
  if (&Source == this)
    return;
  // The copy below reads FEntries directly and would miss declarations that no lookup has taken
  // yet.
  Source.TakeDeclarations();
  BeginUpdate();
  for (auto& E : Source.FEntries)
    Add().Assign(*E);
  EndUpdate();
}

void TPropertyMetaDataList::BeginUpdate()
{
  // Until EndUpdate, lookups by name find nothing.
  FNameIndex.clear();
  ++FUpdateCount;
}

void TPropertyMetaDataList::EndUpdate()
{
  if (FUpdateCount > 0)
    --FUpdateCount;
  // Runs at inner levels too. Names set after that, while an outer update is still open, wait for
  // the next EndUpdate.
  RebuildIndex();
}

std::string PrettifyValueName(std::string_view Text)
{
  std::string Lower = configtext::Lower(Text);
  if (Lower == "true")
    return "Yes";
  if (Lower == "false")
    return "No";
  // Drops a two-letter prefix: "ueSimple" becomes "Simple", and "xxOne_Two" becomes "One Two".
  // Text of two characters or fewer gives an empty caption.
  std::string Out(Text.size() > 2 ? Text.substr(2) : std::string_view());
  for (char& C : Out)
    if (C == '_')
      C = ' ';
  return Out;
}

void PrettifyValueNames(TStringList& List)
{
  // Works in place and must run once per list; a second pass would turn "Simple" into "mple".
  for (int32_t I = 0; I < List.GetCount(); ++I)
    List.Put(I, PrettifyValueName(List.Get(I)));
}

std::string RestoreValuePrefix(std::string_view Text, const TStrings& Values)
{
  if (Values.GetCount() == 0)
    return {};
  // The prefix is taken from the first value, so all values must share it: with "ueAny" in front,
  // "Simple" becomes "ueSimple". Blanks are not turned back into underscores.
  return Values.Get(0).substr(0, 2) + std::string(Text);
}

} // namespace corvalin
