/*
 * Builds a tree of views over a bound object and finds children and properties in it by name,
 * caption or path. SetRTTIObject clears the view, then BindItems and BindProperties fill it
 * through AddChild, which binds each child the same way down the tree. FChildren owns the child
 * views while the child maps hold plain pointers to them, so they must be emptied together.
 * Lookups use upper-case keys and try names before captions; a miss rebuilds the caption map once,
 * because captions can change after binding. Values pass as text through GetPropertyValue and
 * SetPropertyValue.
 */
#include "config/rttimanager.h"

#include "config/configtext.h"
#include "config/configurablecollection.h"
#include "config/objectpaths.h"
#include "config/propertyvalues.h"
#include "config/virtualstring.h"
#include "foundation/log.h"

#include <exception>

namespace corvalin
{

namespace
{

using configtext::Upper;

// Compared with keys already in upper case, so it must stay in upper case itself.
constexpr std::string_view ItemsIndexMark = "ITEMS[";

// A null Object gives false, which BindProperties relies on for properties without a child.
bool IsConfigurable(const TPersistent* Object)
{
  return dynamic_cast<const TConfigurableBase*>(Object) != nullptr;
}

std::string CaptionOf(const TPersistent* Object)
{
  auto* Configurable = dynamic_cast<const TConfigurableBase*>(Object);
  return Configurable ? Configurable->GetVisibleName() : std::string();
}

// Older releases stored the parity modes under shorter names.
void ReplaceLegacyValue(const TPropertyInfo& Info, std::string& Value)
{
  if (configtext::Lower(Info.TypeName()) != "tparitymode")
    return;
  // Old names match only in this exact letter case; other values pass unchanged.
  if (Value == "pmSingle")
    Value = "pmSingleParity";
  else if (Value == "pmDouble")
    Value = "pmDoubleParity";
}

void LogRefusal(std::string_view What, const TPropertyInfo& Info, const std::string& Value)
{
  if (Info.IsSecret())
    LogFmt(lsWarning, What, "\"", Info.Name(), "\"");
  else
    LogFmt(lsWarning, What, "\"", Info.Name(), "\" can not be \"", Value, "\"");
}

} // namespace

TRTTIManager::~TRTTIManager() = default;

// Leaves FTagName alone, since SetRTTIObject keeps a name given before binding.
void TRTTIManager::Clear()
{
  FChildren.clear();
  FChildIndex.clear();
  FChildCaptions.clear();
  FPropertyNames.clear();
  FProperties.clear();
  FPropertyCaptions.clear();
  FObject = nullptr;
}

void TRTTIManager::SetRTTIObject(TPersistent* Object)
{
  FTagClassType = "nil";
  // A view never keeps an object it was not asked to show.
  Clear();
  if (!Object)
  {
    if (FTagName.empty())
      FTagName = "NULL";
    return;
  }
  // Dropping the first letter turns a class TSample into the tag Sample. A name left from an
  // earlier binding counts as set and stays.
  if (FTagName.empty())
    FTagName = std::string(Object->ClassName().substr(1));
  FTagClassType = std::string(Object->ClassName());
  FObject = Object;
  // Done before binding, so that the views are built from the state this call leaves.
  if (auto* Selection = dynamic_cast<TConfigurableCollectionSelection*>(Object))
    Selection->ResolvePendingEntries();
  // Items must be bound before properties: item n then sits at FChildren[n], the position that
  // "ITEMS[n]" reads in FindChild.
  BindItems();
  BindProperties();
}

// The tag name is set before binding so that SetRTTIObject does not derive one from the class. The
// returned reference survives growth of FChildren, because the vector moves only the owning
// pointers and not the views.
TRTTIManager& TRTTIManager::AddChild(const std::string& Name, TPersistent* Object)
{
  auto View = std::make_unique<TRTTIManager>();
  View->FTagName = Name;
  View->SetRTTIObject(Object);
  FChildren.push_back({Name, std::move(View)});
  return *FChildren.back().View;
}

void TRTTIManager::BindItems()
{
  auto* Collection = dynamic_cast<TConfigurableCollection*>(FObject);
  if (!Collection)
    return;
  // Held for the whole loop, nested binding included: N is read once, and every index below it
  // must stay valid.
  TLockGuard Guard(Collection->GetLock());
  for (int32_t I = 0, N = Collection->Count(); I < N; ++I)
  {
    TConfigurableCollectionItem* Item = Collection->GetItem(I);
    std::string Name = "OBJECT__" + std::to_string(I);
    TRTTIManager& View = AddChild(Name, Item);
    // The null Info marks an item; ReleaseChildren tells items from real properties by it.
    FPropertyNames.push_back({Name, nullptr});
    FChildIndex.emplace(Name, &View);
    FProperties.emplace(Name, nullptr);
    if (!Item->GetVisibleName().empty())
    {
      // emplace keeps an existing entry, so of two items with the same caption the one with the
      // lower index is found.
      FChildCaptions.emplace(Upper(Item->GetVisibleName()), &View);
      FPropertyCaptions.emplace(Upper(Item->GetVisibleName()), nullptr);
    }
    // The object name goes into the name index, so it wins over an equal caption of another child.
    if (!Item->GetObjectName().empty())
      FChildIndex.emplace(Upper(Item->GetObjectName()), &View);
  }
}

void TRTTIManager::BindProperties()
{
  TPropertyMetaDataList* MetaData = GetPropertyMetaDataList(FObject);
  for (const TPropertyInfo& Info : FObject->Properties())
  {
    std::string Name = Upper(Info.Name());
    TPersistent* Child = nullptr;
    // Child stays null when a class-typed property holds no object; the property is then
    // registered like a plain one.
    if (Info.Kind() == tkClass && (Child = Info.GetObject(*FObject)))
    {
      TRTTIManager& View = AddChild(Name, Child);
      if (auto* Configurable = dynamic_cast<TConfigurableBase*>(Child))
        Configurable->SetOwner(FObject);
      FChildIndex.emplace(Name, &View);
      if (std::string Caption = CaptionOf(Child); !Caption.empty())
        FChildCaptions.emplace(Upper(Caption), &View);
    }
    // Left out of the listing only; it is still registered for lookup by name.
    if (Name != "ADDITEM")
      FPropertyNames.push_back({Name, &Info});
    // A child that is not configurable, such as a string list, is registered as both child and
    // property. ResolvePath needs both: it answers with the holder's view and the name in Rest.
    if (!IsConfigurable(Child))
    {
      FProperties.emplace(Name, &Info);
      if (TPropertyMetaData* Entry = MetaData ? MetaData->FindProperty(Name) : nullptr)
        if (!Entry->VisibleName.empty())
          FPropertyCaptions.emplace(Upper(Entry->VisibleName), &Info);
    }
  }
}

void TRTTIManager::ReleaseChildren()
{
  // Item entries are made only together with a child view, so without children there are none to
  // remove.
  if (FChildren.empty())
    return;
  FChildren.clear();
  FChildIndex.clear();
  FChildCaptions.clear();
  // Items are listed as properties without a property of their own.
  std::erase_if(FPropertyNames, [](const TNamedProperty& Property) { return Property.Info == nullptr; });
  std::erase_if(FProperties, [](const auto& Entry) { return Entry.second == nullptr; });
  std::erase_if(FPropertyCaptions, [](const auto& Entry) { return Entry.second == nullptr; });
}

// Reads the captions from the child objects again, so these must still be alive. On equal captions
// the child bound first wins.
void TRTTIManager::RefillChildCaptions()
{
  FChildCaptions.clear();
  for (auto& Child : FChildren)
    if (std::string Caption = CaptionOf(Child.View->FObject); !Caption.empty())
      FChildCaptions.emplace(Upper(Caption), Child.View.get());
}

void TRTTIManager::RefillPropertyCaptions()
{
  FPropertyCaptions.clear();
  TPropertyMetaDataList* MetaData = GetPropertyMetaDataList(FObject);
  if (!MetaData)
    return;
  for (auto& Property : FPropertyNames)
    if (TPropertyMetaData* Entry = MetaData->FindProperty(Property.Name))
      if (!Entry->VisibleName.empty())
        FPropertyCaptions.emplace(Upper(Entry->VisibleName), Property.Info);
}

TRTTIManager* TRTTIManager::FindChild(std::string_view Name)
{
  std::string Key = Upper(Name);
  if (Key.find(ItemsIndexMark) != std::string::npos)
  {
    // "items[2]" becomes the key "ITEMS[2]", gives Index 2 and is replaced by the name of
    // FChildren[2], which is "OBJECT__2" in a collection with at least three items. The name
    // lookup below then finds the view.
    size_t Open = Key.find('[');
    size_t Close = Key.find(']', Open);
    int64_t Index = -1;
    if (Close == std::string::npos ||
        !configtext::TryTextToInt64(std::string_view(Key).substr(Open + 1, Close - Open - 1), Index))
      Index = -1;
    // A missing bracket or an unreadable number has left Index at -1 and ends here too.
    if (Index < 0 || Index >= GetChildCount())
      return nullptr;
    Key = FChildren[static_cast<size_t>(Index)].Name;
  }
  if (auto It = FChildIndex.find(Key); It != FChildIndex.end())
    return It->second;
  if (auto It = FChildCaptions.find(Key); It != FChildCaptions.end())
    return It->second;
  RefillChildCaptions();
  auto It = FChildCaptions.find(Key);
  return It == FChildCaptions.end() ? nullptr : It->second;
}

const TPropertyInfo* TRTTIManager::FindPropInfo(std::string_view Name)
{
  std::string Key = Upper(Name);
  // The entry found may be null: it belongs to an item, and the search stops without trying
  // captions.
  if (auto It = FProperties.find(Key); It != FProperties.end())
    return It->second;
  if (auto It = FPropertyCaptions.find(Key); It != FPropertyCaptions.end())
    return It->second;
  // Each miss rebuilds the whole caption map, so repeated lookups of unknown names are costly.
  RefillPropertyCaptions();
  auto It = FPropertyCaptions.find(Key);
  return It == FPropertyCaptions.end() ? nullptr : It->second;
}

TRTTIManager* TRTTIManager::ResolvePath(std::string_view Path, std::string& Rest)
{
  Rest.clear();
  if (!FObject)
    return nullptr;
  if (Path.empty())
    return this;
  std::string Head, Tail;
  SplitPath(Path, Head, Tail);
  TRTTIManager* Child = FindChild(Head);
  // Every component but the last must name a child. With three components, the first two recurse
  // through Tail and the third is decided below.
  if (!Tail.empty())
    return Child ? Child->ResolvePath(Tail, Rest) : nullptr;
  if (!Child)
  {
    // A last component that is no child must at least be a property, otherwise the path does not
    // resolve.
    if (!FindPropInfo(Head))
      return nullptr;
    Rest = Head;
    return this;
  }
  // A configurable child is the target itself. Any other child counts as a value of this object,
  // to be read or set here under the name in Rest.
  if (IsConfigurable(Child->FObject))
    return Child;
  Rest = Head;
  return this;
}

bool TRTTIManager::HasGetter(std::string_view Name)
{
  const TPropertyInfo* Info = FindPropInfo(Name);
  return Info && Info->HasGetter();
}

bool TRTTIManager::HasSetter(std::string_view Name)
{
  const TPropertyInfo* Info = FindPropInfo(Name);
  return Info && Info->HasSetter();
}

std::string TRTTIManager::GetPropertyName(int32_t Index) const
{
  if (Index < 0 || Index >= GetPropertyCount())
    return {};
  return FPropertyNames[static_cast<size_t>(Index)].Name;
}

std::string TRTTIManager::GetChildName(int32_t Index) const
{
  if (Index < 0 || Index >= GetChildCount())
    return {};
  return FChildren[static_cast<size_t>(Index)].Name;
}

// This view keeps ownership; the pointer dies when the view is bound again or its children are
// released.
TRTTIManager* TRTTIManager::GetChild(int32_t Index) const
{
  if (Index < 0 || Index >= GetChildCount())
    return nullptr;
  return FChildren[static_cast<size_t>(Index)].View.get();
}

std::string TRTTIManager::GetCanonicalName(std::string_view Name)
{
  const TPropertyInfo* Info = FindPropInfo(Name);
  return Info ? Info->Name() : std::string();
}

std::string TRTTIManager::GetPropertyTypeName(std::string_view Name)
{
  const TPropertyInfo* Info = FindPropInfo(Name);
  return Info ? std::string(Info->TypeName()) : std::string();
}

int32_t TRTTIManager::GetPropertyKind(std::string_view Name)
{
  const TPropertyInfo* Info = FindPropInfo(Name);
  // An unknown name looks like a class-typed property here; HasProperty tells the two apart.
  return Info ? Info->Kind() : tkClass;
}

std::unique_ptr<TStringList> TRTTIManager::GetEnumValues(std::string_view Name)
{
  const TPropertyInfo* Info = FindPropInfo(Name);
  return Info ? GetEnumValueList(*Info) : nullptr;
}

TPersistent* TRTTIManager::GetChildObject(std::string_view Name)
{
  const TPropertyInfo* Info = FindPropInfo(Name);
  return Info && FObject ? Info->GetObject(*FObject) : nullptr;
}

std::string TRTTIManager::GetPropertyText(std::string_view Name)
{
  const TPropertyInfo* Info = FindPropInfo(Name);
  return Info ? GetPropertyText(*Info) : std::string();
}

std::string TRTTIManager::GetPropertyText(const TPropertyInfo& Info)
{
  if (!FObject || !Info.HasGetter())
    return {};
  if (Info.Kind() == tkClass)
  {
    TPersistent* Held = Info.GetObject(*FObject);
    // Only these two kinds of held object have a text. A null Held fails both casts and gives
    // empty text.
    if (auto* List = dynamic_cast<TVirtualStrings*>(Held))
      return List->GetText();
    if (auto* Single = dynamic_cast<TConfigVirtualString*>(Held))
      return Single->GetAsText();
    return {};
  }
  // Dates are asked for as ISO text, the form SetPropertyValue reads back.
  return PropertyValueToText(GetPropertyValue(*FObject, Info, true));
}

void TRTTIManager::SetPropertyText(std::string_view Name, const std::string& Value)
{
  const TPropertyInfo* Info = FindPropInfo(Name);
  if (!Info || !FObject)
    return;
  std::string Text = Value;
  // Only a Boolean takes the words for the digits; a text keeps what it was given.
  if (Info->Kind() == tkBool)
  {
    if (Upper(Text) == "TRUE")
      Text = "1";
    else if (Upper(Text) == "FALSE")
      Text = "0";
  }
  // This also stops class-typed properties without a setter, although SetByKind changes their held
  // object and never calls that setter.
  if (!Info->HasSetter())
    return;
  // SetPropertyValue turns a std::exception into false by itself, so the handler serves the other
  // calls in SetByKind, such as those on a held string list.
  try
  {
    SetByKind(*Info, Text);
  }
  catch (const std::exception&)
  {
    if (Info->IsSecret())
      LogFmt(lsCritical, "Internal Error setting configuration value ", Info->Name());
    else
      LogFmt(lsCritical, "Internal Error setting configuration value ", Info->Name(), " ", Text);
  }
}

// Needs a bound object, which SetPropertyText has checked. Value is a reference because an old
// name is replaced in place, and a refusal then logs the new name.
void TRTTIManager::SetByKind(const TPropertyInfo& Info, std::string& Value)
{
  switch (Info.Kind())
  {
  case tkInteger:
  case tkEnumeration:
    ReplaceLegacyValue(Info, Value);
    if (!SetPropertyValue(FObject, Info.Name(), Value))
      LogRefusal("An invalid enumeration value could not be set: ", Info, Value);
    break;
  case tkSet:
    if (!SetPropertyValue(FObject, Info.Name(), Value))
      LogRefusal("An invalid set value could not be set: ", Info, Value);
    break;
  case tkClass:
  {
    TPersistent* Held = Info.GetObject(*FObject);
    if (auto* List = dynamic_cast<TVirtualStrings*>(Held))
    {
      // Text is added to the list and does not replace it; to start over, set empty text first.
      if (Value.empty())
        List->Clear();
      else
        List->Add(Value);
    }
    else if (auto* Single = dynamic_cast<TConfigVirtualString*>(Held))
      Single->SetAsText(Value);
    break;
  }
  default:
    SetPropertyValue(FObject, Info.Name(), Value);
    break;
  }
}

void TRTTIManager::AssignPaths(const std::string& Path)
{
  // An object that is not configurable takes no path, but the objects below it are still visited.
  if (auto* Configurable = dynamic_cast<TConfigurableBase*>(FObject))
    Configurable->SetObjectPath(Path);
  // Paths are built from the names given at binding, OBJECT__n for items and upper case for
  // properties, so the view must match the current tree.
  for (auto& Child : FChildren)
    Child.View->AssignPaths(ResolveObjectPath(Path, Child.Name));
}

} // namespace corvalin
