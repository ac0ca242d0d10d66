// The AJAX configurator's item actions: adding and inserting items, moving
// them, calling a function property and starting a background deletion.
#include "config/configurablecollection.h"
#include "config/configurator.h"
#include "config/objectpaths.h"
#include "configeditors/ajaxconfigprocessor.h"
#include "configeditors/ajaxdeleteitemsthread.h"
#include "configeditors/ajaxmessagebus.h"
#include "configeditors/configliteral.h"
#include "foundation/log.h"

#include <algorithm>

namespace corvalin
{

namespace
{

// Text goes into the JSON unescaped, so it must hold no quote or backslash. The callers pass fixed
// wording; anything with an item name or path in it would have to go through EscapeLiteral first.
std::string Failure(const std::string& Text)
{
  return "{\"success\": false, \"data\": [], \"errormsg\": \"" + Text + "\"}";
}

// An empty Path is the root, which takes no leading dot: "" and "OBJECT__3" give "OBJECT__3",
// while "A.B" gives "A.B.OBJECT__3".
std::string JoinPath(const std::string& Path, const std::string& Name)
{
  return Path.empty() ? Name : Path + "." + Name;
}

// Move replies carry no error text, so the browser cannot tell a missing right from an unknown
// item or an item already at the edge.
const char* const MoveDone = "{\"success\": true}\r\n";
const char* const MoveRefused = "{\"success\": false}\r\n";

} // namespace

// Running deletions use the configurator, the bus and the clock by reference or pointer, so those
// must outlive this destructor, which blocks until the last deletion has ended.
TAjaxConfigProcessor::~TAjaxConfigProcessor()
{
  WaitForDeletions();
}

void TAjaxConfigProcessor::WaitForDeletions()
{
  std::vector<std::unique_ptr<TAjaxConfigDeleteItemsThread>> Running;
  {
    // The list is only swapped out under the lock. The joins, which can take as long as a whole
    // deletion, run after its release, so DeleteItems is not blocked meanwhile.
    std::lock_guard Guard(FDeletionLock);
    Running.swap(FDeletions);
  }
  // Each thread's destructor joins it.
  Running.clear();
}

void TAjaxConfigProcessor::PostObjectChanged(TConfigurableBase* Object)
{
  if (FBus && Object)
    FBus->PostObjectChanged(Object);
}

// Common path of AddItem and InsertItem. Both create the item through AddNewItem; an insert then
// moves it to the selected item's position. Each refusal before AddNewItem leaves the collection
// untouched.
std::string TAjaxConfigProcessor::AddOrInsertItem(bool Insert, const std::string& Prefix,
                                                  const std::string& Path, bool CanWrite,
                                                  const std::string& ItemName)
{
  std::string Rest;
  TPersistent* Object = FConfigurator.FindObjectAndProperty(Path, Rest);
  // A non-empty Rest means the path goes on past the object, to a property for instance, so
  // neither cast is tried and the request is refused below.
  auto* Collection = Rest.empty() ? dynamic_cast<TConfigurableCollection*>(Object) : nullptr;
  auto* Selected = Rest.empty() ? dynamic_cast<TConfigurableCollectionItem*>(Object) : nullptr;
  // An item stands for its collection.
  if (Selected)
    Collection = &Selected->GetCollection();
  if (!Collection)
    return Failure(Insert ? "This object does not support inserting items"
                          : "This object does not support adding items");
  if (!CanWrite)
    return Failure(Insert ? "You do not have the required permissions to insert items"
                          : "You do not have the required permissions to add items");
  if (ItemName.empty())
    return Failure("No item name given");
  // Held from the name test to the reply, so two requests with the same new name cannot both pass
  // the test, and the index in the reply still fits the list.
  TConfiguratorHold Hold(FConfigurator);
  if (Collection->ItemExists(ItemName))
    return Failure("An item with this name already exists");
  TConfigurableCollectionItem* Item = Collection->AddNewItem(ItemName, true);
  if (!Item)
    return Failure("The item could not be created. Check the log file for reasons");
  const std::string CollectionPath = Selected ? ExtractParentPath(Path) : Path;
  const std::string CollectionName = FConfigurator.GetVisibleName(CollectionPath);
  // Read back from the item, because the index lookups below go by the name it really carries.
  const std::string Name = Item->GetObjectName();
  if (!Insert)
    Log(lsInformational, Prefix + "User added " + CollectionName + " item " + Name);
  else
  {
    const int32_t Added = Collection->IndexOfItem(Name);
    // With the selected item at index 2 the new one is moved to 2. A selected item at index 0, or
    // a path that names the collection itself, gives 0 and takes the MoveItemToStart branch. A
    // failed move does not undo the add: the reply still reports success.
    const int32_t Target = Selected ? Selected->GetIndex() : 0;
    const bool Moved = Target > 0 ? Collection->MoveItem(Added, Target) : Collection->MoveItemToStart(Added);
    if (Moved)
      Log(lsInformational, Prefix + "User inserted into " + CollectionName + " item " + Name);
    else
      Log(lsNotice, Prefix + "User tried to insert to " + CollectionName +
                        " at a specific position, but item " + Name + " instead was appended");
  }
  FConfigurator.RebindObject(CollectionPath);
  // An added item is saved at once as well: a browser that adds and then
  // closes would otherwise lose it at the next restart.
  if (FConfigurator.GetAutoSave())
    FConfigurator.Save();
  PostObjectChanged(Collection);
  // The index is looked up after the move, so an inserted item is reported at its final position.
  // The path holds the client's text and is therefore escaped.
  return "{\"success\": true, \"newitem\": \"" +
         EscapeLiteral(JoinPath(CollectionPath, "OBJECT__" + std::to_string(Collection->IndexOfItem(Name)))) +
         "\", \"data\": [], \"errormsg\": \"\"}";
}

std::string TAjaxConfigProcessor::AddItem(const std::string& Prefix, const std::string& Path, bool,
                                          bool CanWrite, const std::string& ItemName)
{
  return AddOrInsertItem(false, Prefix, Path, CanWrite, ItemName);
}

std::string TAjaxConfigProcessor::InsertItem(const std::string& Prefix, const std::string& Path, bool,
                                             bool CanWrite, const std::string& ItemName)
{
  return AddOrInsertItem(true, Prefix, Path, CanWrite, ItemName);
}

// Shared by the four move actions. Path must name the collection itself: unlike in
// AddOrInsertItem, the path of an item is refused.
std::string TAjaxConfigProcessor::MoveItem(TMove Move, const std::string& Path, const std::string& ItemName,
                                           bool CanWrite)
{
  if (!CanWrite)
    return MoveRefused;
  std::string Rest;
  TPersistent* Object = FConfigurator.FindObjectAndProperty(Path, Rest);
  auto* Collection = Rest.empty() ? dynamic_cast<TConfigurableCollection*>(Object) : nullptr;
  if (!Collection)
    return MoveRefused;
  TConfiguratorHold Hold(FConfigurator);
  const int32_t Count = Collection->Count();
  // The name is turned into an index under the hold, so another request's move cannot shift the
  // item between lookup and move. A negative index means that no item has this name.
  const int32_t Index = Collection->IndexOfItem(ItemName);
  if (Count == 0 || Index < 0)
    return MoveRefused;
  bool Moved = false;
  // An item at the edge is not moved: of three items, index 0 fails the test for up, and index 2
  // fails the one for down since 2 + 1 < 3 is false.
  switch (Move)
  {
  case mvUp:
    Moved = Index > 0 && Collection->MoveItemUp(Index);
    break;
  case mvDown:
    Moved = Index + 1 < Count && Collection->MoveItemDown(Index);
    break;
  case mvToTop:
    Moved = Index < Count && Collection->MoveItemToStart(Index);
    break;
  case mvToBottom:
    Moved = Index + 1 < Count && Collection->MoveItemToEnd(Index);
    break;
  }
  if (!Moved)
    return MoveRefused;
  // Reached only after a real move, so a refused one causes no rebinding, no save and no message
  // to watching browsers.
  FConfigurator.RebindObject(Path);
  if (FConfigurator.GetAutoSave())
    FConfigurator.Save();
  PostObjectChanged(Collection);
  return MoveDone;
}

std::string TAjaxConfigProcessor::MoveItemUp(const std::string&, const std::string&, const std::string& Path,
                                             const std::string& ItemName, bool, bool CanWrite)
{
  return MoveItem(mvUp, Path, ItemName, CanWrite);
}

std::string TAjaxConfigProcessor::MoveItemDown(const std::string&, const std::string&,
                                               const std::string& Path, const std::string& ItemName, bool,
                                               bool CanWrite)
{
  return MoveItem(mvDown, Path, ItemName, CanWrite);
}

std::string TAjaxConfigProcessor::MoveItemToTop(const std::string&, const std::string&,
                                                const std::string& Path, const std::string& ItemName, bool,
                                                bool CanWrite)
{
  return MoveItem(mvToTop, Path, ItemName, CanWrite);
}

std::string TAjaxConfigProcessor::MoveItemToBottom(const std::string&, const std::string&,
                                                   const std::string& Path, const std::string& ItemName, bool,
                                                   bool CanWrite)
{
  return MoveItem(mvToBottom, Path, ItemName, CanWrite);
}

// A function is a property that can be written but not read; writing Value to it is the call. The
// path is tested for existence first, so an unknown one gets its own error text.
std::string TAjaxConfigProcessor::ExecuteFunction(const std::string& User, const std::string& Prefix,
                                                  const std::string& Path, bool, bool CanWrite,
                                                  const std::string& Value)
{
  if (!FConfigurator.PathExists(Path))
    return Failure("This object does not exist");
  if (FConfigurator.IsPropertyReadable(Path) || !FConfigurator.IsPropertyWritable(Path))
    return Failure("This object is not a function");
  // The right that counts is the one on the function itself.
  if (!CanWrite || !FConfigurator.HasWriteAccess(Path, User))
    return Failure("You do not have the required permissions to execute this function");
  try
  {
    // Logged before the call, so the line is there even when the function throws.
    Log(lsInformational,
        Prefix + "User executed function " + FConfigurator.GetVisibleName(Path) + " with parameter " + Value);
    FConfigurator.SetValue(Path, Value);
    // Browsers watching the owning object are told, as the call may have changed it: for "A.B.RUN"
    // that is "A.B". A function at the root has no parent and posts nothing; PostObjectChanged
    // ignores a failed cast.
    const std::string Parent = ExtractParentPath(Path);
    if (!Parent.empty())
      PostObjectChanged(dynamic_cast<TConfigurableBase*>(FConfigurator.FindObject(Parent)));
  }
  catch (const std::exception&)
  {
    return Failure("Internal error while executing this function");
  }
  return "{\"success\": true, \"data\": [], \"errormsg\": \"\"}";
}

// Checks the request and starts a thread. Success means only that the deletion has started; its
// progress and result text follow on the bus.
std::string TAjaxConfigProcessor::DeleteItems(const std::string& User, const std::string& Prefix,
                                              const std::vector<std::string>& Paths, bool CanRead, bool)
{
  if (Paths.empty())
    return Failure("Nothing to delete");
  // The first path sets the collection for the whole request: its rights are checked, its name
  // keys the bus messages, and the one-at-a-time test compares it.
  const std::string CollectionPath = ExtractParentPath(Paths.front());
  std::string Rest;
  TPersistent* Object = FConfigurator.FindObjectAndProperty(CollectionPath, Rest);
  if (!Rest.empty() || !dynamic_cast<TConfigurableCollection*>(Object))
    return Failure("Internal error");
  // Asked afresh for the collection; the caller's flag is ignored.
  const bool CanWrite = FConfigurator.HasWriteAccess(CollectionPath, User);
  if (!CanWrite)
    return Failure("You do not have the required permissions to delete items here");
  // Held until the new thread is in the list, so two requests cannot both pass the tests below.
  // Erasing an entry joins its thread, which is why only finished ones are erased under the lock.
  std::lock_guard Guard(FDeletionLock);
  // Ended deletions leave; a collection is deleted from by one at a time.
  std::erase_if(FDeletions, [](const auto& Thread) { return Thread->Finished(); });
  if (std::any_of(FDeletions.begin(), FDeletions.end(),
                  [&](const auto& Thread) { return Thread->CollectionPath() == CollectionPath; }))
    return Failure("Items of this list are being deleted already; try again when that has finished");
  if (FDeletions.size() >= MaxDeletions)
    return Failure("Too many deletions are running; try again when one has finished");
  // The thread keeps its own copies of the strings and paths, since it runs on after this request
  // has been answered.
  auto Thread = std::make_unique<TAjaxConfigDeleteItemsThread>(
      User, Prefix, CollectionPath, Paths, CanRead, CanWrite, FConfigurator, FBus, *FDeletionClock);
  // A thread that fails to start never enters the list, so it neither blocks its collection nor
  // counts towards MaxDeletions.
  if (!Thread->Start())
    return Failure("Internal error");
  FDeletions.push_back(std::move(Thread));
  return "{\"success\": true, \"data\": [], \"errormsg\": \"\"}";
}

} // namespace corvalin
