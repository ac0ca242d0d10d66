/*
 * Turns dotted paths into a view of an object plus a leftover property name, and reads, changes,
 * lists and saves the configuration tree through that pair. The views mirror live objects, so
 * after a setter that may create or delete objects the parent's view is bound again before its
 * children are used. SetValue writes, rebinds and then asks for Save; while a batch is open, Save
 * and Rebind only leave flags that the outermost EndBatch settles under the same lock. The checked
 * variants put rights, metadata and text tests in front of the plain calls.
 */
#include "config/configurator.h"

#include "config/accessrights.h"
#include "config/configtext.h"
#include "config/configurablecollection.h"
#include "config/configurationstorage.h"
#include "config/descriptionmarkup.h"
#include "config/namedtypetext.h"
#include "config/objectpaths.h"
#include "config/propertymetadata.h"
#include "config/validatedstrings.h"
#include "foundation/log.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace corvalin
{

namespace
{

// The constructor gives this tag to the root view and Load looks for the same element. If the two
// differed, a stored text would load without a single value being applied.
constexpr std::string_view RootTag = "CONFIGURATION";
// Compared with the declared type name as a whole, by the readable check and by the value getter,
// so a rename of the type has to be repeated here.
constexpr std::string_view PasswordTypeName = "TPasswordString";

bool AllowsRead(TUserAccess Access)
{
  return Access == uaRead || Access == uaReadWrite;
}

bool AllowsWrite(TUserAccess Access)
{
  return Access == uaWrite || Access == uaReadWrite;
}

// The comparison is exact and in upper case. It only keeps these lists out of DumpObject's output;
// GetValue and SetValue do not consult it.
bool IsAccessGroupList(std::string_view Name)
{
  return Name == "ADMINGROUPSREAD" || Name == "ADMINGROUPSWRITE";
}

// Adds Name and, when asked, its quoted caption, each when it starts with
// Filter (lower case; empty takes all).
void AddMember(TStrings& List, const std::string& Name, const std::string& Caption, const std::string& Filter,
               bool WithCaptions)
{
  // Only the member's side is lowered here, so Filter must arrive in lower case. Name and caption
  // are matched separately: filter "po" with name "Port" and caption "TCP port" adds the name
  // alone.
  if (Filter.empty() || configtext::Lower(Name).starts_with(Filter))
    List.Add(Name);
  if (WithCaptions && (Filter.empty() || configtext::Lower(Caption).starts_with(Filter)))
    List.Add("\"" + Caption + "\"");
}

} // namespace

TConfigurator::TConfigurator(TPersistent* RootObject)
    : FLock(this), FRootObject(RootObject), FRTTIManager(std::make_unique<TRTTIManager>()),
      FLoadDocument(std::make_unique<TXML>())
{
  FRTTIManager->SetTagName(std::string(RootTag));
  FRTTIManager->SetRTTIObject(FRootObject);
  FRTTIManager->AssignPaths("");
}

// Frees the view tree and the load document. The root object, the storage and the rights groups
// are plain pointers that are not deleted here, so their owners must keep them alive while they
// are in use.
TConfigurator::~TConfigurator() = default;

void TConfigurator::SetStorage(TConfigurationStorage* Storage)
{
  TLockGuard Guard(FLock);
  FStorage = Storage;
}

void TConfigurator::SetRightsGroups(TAdminRightsGroupCollection* Groups)
{
  TLockGuard Guard(FLock);
  FRightsGroups = Groups;
}

// An empty Rest means the path names the object itself; otherwise Rest is the name left over,
// which need not be an existing property. The view is borrowed from the tree, so a result must not
// be used after a rebind that could replace it.
TConfigurator::TResolved TConfigurator::Resolve(std::string_view Path)
{
  TResolved Found;
  Found.View = FRTTIManager->ResolvePath(Path, Found.Rest);
  return Found;
}

TPropertyMetaData* TConfigurator::MetaDataOf(const TResolved& Found)
{
  if (!Found.IsProperty())
    return nullptr;
  TPropertyMetaDataList* MetaData = GetPropertyMetaDataList(Found.Object());
  if (!MetaData)
    return nullptr;
  // A property named by its caption has the entry of its declared name.
  std::string Name = Found.View->GetCanonicalName(Found.Rest);
  // Falls back to the name as given when the view knows no canonical one.
  return MetaData->FindProperty(Name.empty() ? Found.Rest : Name);
}

bool TConfigurator::IsPassword(const TResolved& Found)
{
  return Found.IsProperty() && Found.View->GetPropertyTypeName(Found.Rest) == PasswordTypeName;
}

void TConfigurator::Load(bool Apply)
{
  TLockGuard Guard(FLock);
  if (!FStorage || !FRootObject)
    return;
  // An exception here leaves before the document or a single object is touched, so the tree keeps
  // its values.
  FStorage->Load();
  FLoadDocument->SetText(FStorage->GetText());
  FLoadDocument->Parse();
  // Without the element, as with the empty text the storage gives for an undecodable file, the
  // objects stay as they are and only the hooks below may run.
  if (TXML* Node = FLoadDocument->FindNode(RootTag))
  {
    FRTTIManager->ApplyXML(*Node);
    // Applying the XML can bring new objects into the tree, and their views need paths too.
    FRTTIManager->AssignPaths("");
  }
  if (Apply)
    FRTTIManager->RunLoadedHooks();
}

void TConfigurator::Save()
{
  TLockGuard Guard(FLock);
  if (FBatchDepth > 0)
  {
    // However many saves are asked for in a batch, they collapse into this one flag.
    FSavePending = true;
    return;
  }
  if (!FStorage || !FRootObject)
    return;
  // SetText changes the text in memory and Save writes it. While the storage is read-only the
  // first still takes effect and the second writes nothing.
  FStorage->SetText(FRTTIManager->ObjectsToXML(0));
  FStorage->Save();
}

void TConfigurator::Rebind()
{
  TLockGuard Guard(FLock);
  if (FBatchDepth > 0)
  {
    FRebindPending = true;
    return;
  }
  FRTTIManager->SetRTTIObject(FRootObject);
  FRTTIManager->AssignPaths("");
}

void TConfigurator::BeginBatch(bool HoldViews)
{
  // The lock stays held when this returns, once per call, so each BeginBatch needs an EndBatch on
  // the same thread with the same HoldViews.
  FLock.Acquire();
  ++FBatchDepth;
  if (HoldViews)
    ++FHoldViewsDepth;
}

void TConfigurator::EndBatch(bool HoldViews)
{
  // Taken before BeginBatch's hold is given back: the holds go from two to one, not from one to
  // zero, so no other thread gets in before the pending work is done.
  TLockGuard Guard(FLock);
  // Pairs with BeginBatch's hold.
  FLock.Release();
  if (HoldViews && FHoldViewsDepth > 0)
    --FHoldViewsDepth;
  // Only the outermost end goes on: a depth of 2 becomes 1 and returns, 1 becomes 0 and continues.
  // The depth must be 0 by then, or Rebind and Save below would merely set their flags again.
  if (FBatchDepth == 0 || --FBatchDepth > 0)
    return;
  // Comes first because it may itself ask for a full rebind. The save comes last, since held views
  // have lost their children and XML written from them would be incomplete.
  RebindHeldViews();
  if (FRebindPending)
  {
    FRebindPending = false;
    Rebind();
  }
  if (FSavePending)
  {
    FSavePending = false;
    Save();
  }
}

void TConfigurator::DropBatchSave()
{
  // Drops only what was asked for so far: a later Save in the same batch sets the flag again, and
  // a pending rebind still takes place.
  TLockGuard Guard(FLock);
  FSavePending = false;
}

bool TConfigurator::InBatch()
{
  TLockGuard Guard(FLock);
  return FBatchDepth > 0;
}

void TConfigurator::RebindHeldViews()
{
  // Swapping empties the member at once, so the early returns below leave no old paths for the
  // next batch.
  std::vector<std::string> Held;
  Held.swap(FHeldViews);
  if (Held.empty() || FRebindPending)
    return;
  // An outer object first: binding it makes the views below it whole again,
  // so their paths resolve once more.
  std::sort(Held.begin(), Held.end(),
            [](const std::string& A, const std::string& B) { return A.size() < B.size(); });
  // A parent's path is shorter than the paths below it: "A" with 1 character is bound before "A.B"
  // with 3.
  for (const std::string& Path : Held)
  {
    TResolved Found = Resolve(Path);
    // A later change in the batch may have removed this object. The remaining paths are then left
    // to the full rebind that EndBatch runs next.
    if (!Found.View || Found.IsProperty())
    {
      FRebindPending = true;
      return;
    }
    Found.View->SetRTTIObject(Found.Object());
    Found.View->AssignPaths(Path);
  }
}

void TConfigurator::RebindObject(std::string_view Path)
{
  // Runs at once even inside a batch, and assigns no paths. For a property path it binds the
  // object that holds the property.
  TLockGuard Guard(FLock);
  if (TResolved Found = Resolve(Path); Found.View)
    Found.View->SetRTTIObject(Found.Object());
}

std::string TConfigurator::GetValue(std::string_view Path)
{
  TLockGuard Guard(FLock);
  if (Path.empty())
    return {};
  TResolved Found = Resolve(Path);
  return Found.IsProperty() ? GetViewValue(*Found.View, Found.Rest) : std::string();
}

std::string TConfigurator::GetViewValue(TRTTIManager& View, std::string_view Name)
{
  const TPropertyInfo* Info = View.FindPropInfo(Name);
  return Info ? GetViewValue(View, *Info) : std::string();
}

std::string TConfigurator::GetViewValue(TRTTIManager& View, const TPropertyInfo& Info)
{
  // Tested before the text is fetched, so a password's value is never read on this way.
  if (Info.TypeName() == PasswordTypeName)
    return {};
  return View.GetPropertyText(Info);
}

void TConfigurator::SetValue(std::string_view Path, const std::string& Value)
{
  TLockGuard Guard(FLock);
  if (Path.empty())
    return;
  TResolved Found = Resolve(Path);
  if (!Found.IsProperty())
    return;
  // A property without a getter is a function (an apply, a reset): what it
  // did cannot be seen from here, so it is saved as before.
  const bool Witnessed = Found.View->HasGetter(Found.Rest);
  // Has to be taken before the setter runs, as the comparison below needs the state from both
  // sides of the call.
  const TChangeWitness Before = WitnessChange(Found);
  Found.View->SetPropertyText(Found.Rest, Value);
  // A setter that refused the value, or was given the one it holds, leaves
  // everything as it was: saving the whole tree for it is wasted.
  const bool Unchanged = Witnessed && Before == WitnessChange(Found);
  // The setter may have created or deleted objects below the parent.
  std::string Parent = ExtractParentPath(Path);
  // Resolved afresh because the setter may have changed the tree. For "A.B.Port" this is the view
  // of "A.B".
  TResolved Owner = Resolve(Parent);
  if (Owner.View && FHoldViewsDepth > 0)
  {
    // The views below may point at objects the setter has just freed, so they go now although the
    // new binding waits for the end of the batch.
    Owner.View->ReleaseChildren();
    // Ten values set on one object leave one path here, and so one bind.
    if (std::find(FHeldViews.begin(), FHeldViews.end(), Parent) == FHeldViews.end())
      FHeldViews.push_back(Parent);
  }
  else if (Owner.View)
  {
    Owner.View->SetRTTIObject(Owner.Object());
    Owner.View->AssignPaths(Parent);
  }
  else
    Rebind();
  // Inside a batch this Save only marks the batch, so a series of changed values ends in one
  // write.
  if (GetAutoSave() && !Unchanged)
    Save();
}

TConfigurator::TChangeWitness TConfigurator::WitnessChange(TResolved& Found)
{
  // Settings setters raise the change count of their object and its owners;
  // setters that only store a field are seen by the value itself.
  auto Count = [](TPersistent* Object)
  {
    // An object without a change count gives 0 before and after, which leaves the decision to the
    // other count and the value.
    auto* Configurable = dynamic_cast<TConfigurableBase*>(Object);
    return Configurable ? Configurable->GetChangeCount() : 0;
  };
  // Three signs, because one may stay still: a setter that leaves its own value at "5" but raises
  // the root's count from 7 to 8 still counts as a change.
  return {Count(Found.Object()), Count(FRootObject), Found.View->GetPropertyText(Found.Rest)};
}

bool TConfigurator::GetValueChecked(std::string_view Path, const std::string& User, std::string& Value)
{
  TLockGuard Guard(FLock);
  // Cleared first, so a refused call does not leave the caller's earlier text looking like an
  // answer.
  Value.clear();
  if (!HasReadAccess(Path, User) || !IsPropertyReadable(Path))
    return false;
  Value = GetValue(Path);
  return true;
}

bool TConfigurator::SetValueChecked(std::string_view Path, const std::string& Value, const std::string& User)
{
  TLockGuard Guard(FLock);
  // The text test comes last, so its Error line appears only for a user and a property that passed
  // the other checks. True from this method means the setter was called, not that it took the
  // value.
  if (!HasWriteAccess(Path, User) || !IsPropertyWritable(Path) || !AcceptsUserText(Path, Value))
    return false;
  SetValue(Path, Value);
  return true;
}

bool TConfigurator::AcceptsUserText(std::string_view Path, const std::string& Value)
{
  std::string Expected;
  if (NamedTypeAcceptsText(GetPropertyTypeName(Path), Value, &Expected))
    return true;
  LogFmt(lsError, "The value of ", std::string(Path), " is not ", Expected, ": ", TextForLog(Value));
  return false;
}

TPersistent* TConfigurator::GetCollection(std::string_view Path)
{
  TLockGuard Guard(FLock);
  TResolved Found = Resolve(Path);
  if (Found.IsProperty())
    return Found.View->GetChildObject(Found.Rest);
  // A collection is reached as an object of its own, not as a property.
  return dynamic_cast<TConfigurableCollection*>(Found.Object());
}

TPersistent* TConfigurator::FindObjectAndProperty(std::string_view Path, std::string& Rest)
{
  // The lock is given back on return, so a caller that goes on using the object should hold the
  // configurator around both steps.
  TLockGuard Guard(FLock);
  TResolved Found = Resolve(Path);
  Rest = Found.Rest;
  return Found.Object();
}

TPersistent* TConfigurator::FindObject(std::string_view Path)
{
  std::string Rest;
  return FindObjectAndProperty(Path, Rest);
}

std::string TConfigurator::GetObjectName(std::string_view Path)
{
  TLockGuard Guard(FLock);
  TResolved Found = Resolve(Path);
  auto* Configurable = Found.IsProperty() ? nullptr : dynamic_cast<TConfigurableBase*>(Found.Object());
  return Configurable ? Configurable->GetObjectName() : std::string();
}

bool TConfigurator::PathExists(std::string_view Path)
{
  // Resolving alone proves too little, since a leftover name may match no property of the object
  // found.
  return OnView(Path, false,
                [](const TResolved& Found)
                { return Found.Rest.empty() || Found.View->HasProperty(Found.Rest); });
}

int32_t TConfigurator::GetPropertyCount(std::string_view Path)
{
  // The leftover name is ignored, so a property path gives the count of the object holding it.
  return OnView(Path, -1, [](const TResolved& Found) { return Found.View->GetPropertyCount(); });
}

std::string TConfigurator::GetPropertyName(std::string_view Path, int32_t Index)
{
  return OnView(Path, std::string(),
                [Index](const TResolved& Found) { return Found.View->GetPropertyName(Index); });
}

int32_t TConfigurator::GetChildObjectCount(std::string_view Path)
{
  return OnView(Path, -1, [](const TResolved& Found) { return Found.View->GetChildCount(); });
}

std::string TConfigurator::GetChildObjectName(std::string_view Path, int32_t Index)
{
  return OnView(Path, std::string(),
                [Index](const TResolved& Found) { return Found.View->GetChildName(Index); });
}

std::string TConfigurator::GetPropertyTypeName(std::string_view Path)
{
  return OnView(Path, std::string(),
                [](const TResolved& Found) { return Found.View->GetPropertyTypeName(Found.Rest); });
}

int32_t TConfigurator::GetPropertyTypeKind(std::string_view Path)
{
  return OnView(Path, static_cast<int32_t>(tkUnknown),
                [](const TResolved& Found) -> int32_t
                { return Found.Rest.empty() ? tkClass : Found.View->GetPropertyKind(Found.Rest); });
}

std::unique_ptr<TStringList> TConfigurator::GetEnumValues(std::string_view Path)
{
  TLockGuard Guard(FLock);
  TResolved Found = Resolve(Path);
  return Found.IsProperty() ? Found.View->GetEnumValues(Found.Rest) : nullptr;
}

bool TConfigurator::IsPropertyWritable(std::string_view Path)
{
  TLockGuard Guard(FLock);
  if (Path.empty())
    return false;
  TResolved Found = Resolve(Path);
  TPropertyMetaData* Entry = MetaDataOf(Found);
  auto* Configurable = dynamic_cast<TConfigurableBase*>(Found.Object());
  // A property without a metadata entry is refused, and so is each property of a read-only object,
  // whatever its own access says.
  return Entry && Configurable && !Configurable->GetReadOnly() && AllowsWrite(Entry->UserAccess) &&
         Found.View->HasSetter(Found.Rest);
}

bool TConfigurator::IsPropertyReadable(std::string_view Path)
{
  TLockGuard Guard(FLock);
  if (Path.empty())
    return false;
  TResolved Found = Resolve(Path);
  TPropertyMetaData* Entry = MetaDataOf(Found);
  // The object's read-only state plays no part here: it blocks changes, not reading.
  return Entry && AllowsRead(Entry->UserAccess) && Found.View->HasGetter(Found.Rest) && !IsPassword(Found);
}

std::string TConfigurator::GetVisibleName(std::string_view Path)
{
  TLockGuard Guard(FLock);
  TResolved Found = Resolve(Path);
  if (Found.IsProperty())
  {
    TPropertyMetaData* Entry = MetaDataOf(Found);
    return Entry ? Entry->VisibleName : std::string();
  }
  auto* Configurable = dynamic_cast<TConfigurableBase*>(Found.Object());
  return Configurable ? Configurable->GetVisibleName() : std::string();
}

std::string TConfigurator::GetDescription(std::string_view Path)
{
  TLockGuard Guard(FLock);
  TResolved Found = Resolve(Path);
  auto* Configurable = dynamic_cast<TConfigurableBase*>(Found.Object());
  std::string Text;
  if (Found.IsProperty())
  {
    if (TPropertyMetaData* Entry = MetaDataOf(Found))
      Text = Entry->Description;
  }
  else if (Configurable)
    Text = Configurable->GetDescription();
  // For a property path this is the object that holds it, so the note also follows the description
  // of each property of a read-only object.
  if (Configurable && Configurable->GetReadOnly())
    Text += Configurable->GetReadOnlyNote();
  return Text;
}

std::string TConfigurator::GetDescriptionHTML(std::string_view Path)
{
  return DescriptionToHTML(GetDescription(Path));
}

std::string TConfigurator::GetDescriptionText(std::string_view Path)
{
  return DescriptionToText(GetDescription(Path));
}

bool TConfigurator::IsPropertyStored(std::string_view Path)
{
  TLockGuard Guard(FLock);
  TPropertyMetaData* Entry = MetaDataOf(Resolve(Path));
  return Entry && Entry->StoredinConfig;
}

double TConfigurator::GetMinValue(std::string_view Path)
{
  TLockGuard Guard(FLock);
  TPropertyMetaData* Entry = MetaDataOf(Resolve(Path));
  // NaN compares false with everything, so callers must test for it explicitly. The maximum's 0
  // cannot be told from a real limit of 0.
  return Entry ? Entry->MinValue : std::numeric_limits<double>::quiet_NaN();
}

double TConfigurator::GetMaxValue(std::string_view Path)
{
  TLockGuard Guard(FLock);
  TPropertyMetaData* Entry = MetaDataOf(Resolve(Path));
  return Entry ? Entry->MaxValue : 0;
}

bool TConfigurator::HasReadAccess(std::string_view Path, const std::string& User)
{
  TLockGuard Guard(FLock);
  // The namespace is needed: inside the class the plain name finds this member, which hides the
  // free function.
  return corvalin::HasReadAccess(*FRTTIManager, Path, User, FRightsGroups);
}

bool TConfigurator::HasWriteAccess(std::string_view Path, const std::string& User)
{
  TLockGuard Guard(FLock);
  return corvalin::HasWriteAccess(*FRTTIManager, Path, User, FRightsGroups);
}

bool TConfigurator::HasObjectReadAccess(TConfigurableBase& Object, const std::string& User)
{
  TLockGuard Guard(FLock);
  // The last argument picks the right: false for reading, true for writing.
  return HasObjectAccess(&Object, User, FRightsGroups, false);
}

bool TConfigurator::HasObjectWriteAccess(TConfigurableBase& Object, const std::string& User)
{
  TLockGuard Guard(FLock);
  return HasObjectAccess(&Object, User, FRightsGroups, true);
}

bool TConfigurator::ForEachItemView(std::string_view Path, const TItemViewVisitor& Visit)
{
  TLockGuard Guard(FLock);
  TResolved Found = Resolve(Path);
  auto* Collection = Found.IsProperty() ? nullptr : dynamic_cast<TConfigurableCollection*>(Found.Object());
  // Visit runs while these views are in use, so it must not rebind the collection or set values
  // through the configurator.
  if (!Collection)
    return false;
  // Items are the view's first children; the view may hold fewer than the
  // list when items came since it was bound.
  const int32_t Count = std::min(Collection->Count(), Found.View->GetChildCount());
  // With 5 items in the list and 3 child views, indexes 0 to 2 are visited. A child that is no
  // collection item is skipped without renumbering the rest.
  for (int32_t I = 0; I < Count; ++I)
  {
    TRTTIManager* View = Found.View->GetChild(I);
    if (View && dynamic_cast<TConfigurableCollectionItem*>(View->GetRTTIObject()))
      Visit(I, *View);
  }
  return true;
}

void TConfigurator::DumpObject(std::string_view Path, int32_t Kinds, const std::string& Filter,
                               const std::string& User, bool WithCaptions, TStrings* List)
{
  if (!List)
    return;
  TLockGuard Guard(FLock);
  const std::string LowerFilter = configtext::Lower(Filter);
  // Emptied before the rights check, so a refused user gets an empty list and not the previous
  // contents.
  List->Clear();
  // An empty User skips the rights checks, so a caller acting for a user must pass the name.
  if (!User.empty() && !HasReadAccess(Path, User))
    return;
  TPersistent* Object = FindObject(Path);
  if (!Object || dynamic_cast<TStrings*>(Object))
    return;
  const int32_t Count = GetPropertyCount(Path);
  const bool MayWrite = User.empty() || HasWriteAccess(Path, User);
  if (Kinds & dkActions)
    for (int32_t I = 0; I < Count; ++I)
    {
      std::string Name = GetPropertyName(Path, I);
      std::string Full = ResolveObjectPath(Path, Name);
      std::string Caption = GetVisibleName(Full);
      // What can be written but not read is listed as an action. MayWrite is worked out once for
      // the object, not for each property.
      if (IsPropertyWritable(Full) && !IsPropertyReadable(Full) && MayWrite && !Caption.empty())
        AddMember(*List, Name, Caption, LowerFilter, WithCaptions);
    }
  if (Kinds & dkProperties)
    for (int32_t I = 0; I < Count; ++I)
    {
      std::string Name = GetPropertyName(Path, I);
      std::string Full = ResolveObjectPath(Path, Name);
      std::string Caption = GetVisibleName(Full);
      if (IsPropertyReadable(Full) && !IsAccessGroupList(Name) && !GetPropertyTypeName(Full).empty() &&
          !Caption.empty())
        AddMember(*List, Name, Caption, LowerFilter, WithCaptions);
    }
  if (Kinds & dkChildren)
    for (int32_t I = 0, N = GetChildObjectCount(Path); I < N; ++I)
    {
      std::string Name = GetChildObjectName(Path, I);
      std::string Full = ResolveObjectPath(Path, Name);
      std::string Caption = GetVisibleName(Full);
      // Each child is checked under its own path, so the right to read the parent does not by
      // itself list it.
      if ((User.empty() || HasReadAccess(Full, User)) && !Caption.empty() && !IsAccessGroupList(Name))
        AddMember(*List, Name, Caption, LowerFilter, WithCaptions);
    }
}

std::string TConfigurator::ExportObjectXML(TPersistent* Object, const std::string& TagName)
{
  TLockGuard Guard(FLock);
  // A view of its own, so the export leaves the bindings and paths of the shared tree alone.
  TRTTIManager View;
  View.SetTagName(TagName);
  View.SetRTTIObject(Object);
  return View.ObjectsToXML(0);
}

void TConfigurator::ImportObjectXML(const std::string& Text, TPersistent* Object, const std::string& TagName,
                                    bool RunHooks)
{
  TLockGuard Guard(FLock);
  TXML Document;
  Document.SetText(Text);
  Document.Parse();
  TRTTIManager View;
  View.SetTagName(TagName);
  View.SetRTTIObject(Object);
  // The tag must be the one the text was exported with; otherwise nothing is applied, though the
  // hooks still run when asked for.
  if (TXML* Node = Document.FindNode(TagName))
    View.ApplyXML(*Node);
  if (RunHooks)
    View.RunLoadedHooks();
}

TConfiguratorBatch::TConfiguratorBatch(TConfigurator& Configurator, bool HoldViews)
    : FConfigurator(Configurator), FHoldViews(HoldViews)
{
  FConfigurator.BeginBatch(FHoldViews);
}

TConfiguratorBatch::~TConfiguratorBatch()
{
  // The pending save can throw, and an exception leaving a destructor would end the program, so it
  // becomes a log line. Code that opened the batch does not learn of the failure.
  try
  {
    FConfigurator.EndBatch(FHoldViews);
  }
  catch (const std::exception& Error)
  {
    LogFmt(lsError, "The configuration could not be saved after a batch of changes: ", Error.what());
  }
}

} // namespace corvalin
