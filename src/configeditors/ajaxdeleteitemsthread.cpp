#include "configeditors/ajaxdeleteitemsthread.h"

#include "config/configurablecollection.h"
#include "config/configurationstorage.h"
#include "config/configurator.h"
#include "config/objectpaths.h"
#include "configeditors/ajaxmessagebus.h"
#include "configeditors/configliteral.h"
#include "foundation/log.h"

namespace corvalin
{

TAjaxConfigDeleteItemsThread::TAjaxConfigDeleteItemsThread(std::string User, std::string Prefix,
                                                           std::string CollectionPath,
                                                           std::vector<std::string> Paths, bool CanRead,
                                                           bool CanWrite, TConfigurator& Configurator,
                                                           TAjaxMessageBus* Bus, const TClockSource& Clock)
    : TVThread("TAjaxConfigDeleteItemsThread"), FPrefix(std::move(Prefix)),
      FCollectionPath(std::move(CollectionPath)), FPaths(std::move(Paths)), FConfigurator(Configurator),
      FBus(Bus), FUser(std::move(User)), FCanRead(CanRead), FCanWrite(CanWrite), FClock(Clock)
{
}

TAjaxConfigDeleteItemsThread::~TAjaxConfigDeleteItemsThread()
{
  WaitFor();
}

int32_t TAjaxConfigDeleteItemsThread::Progress(size_t Done, size_t Count)
{
  if (Count == 0)
    return 100;
  const uint64_t Scaled = uint64_t{Done} * 100;
  uint64_t Whole = Scaled / Count;
  const uint64_t Rest = Scaled % Count;
  if (Rest * 2 > Count || (Rest * 2 == Count && Whole % 2 == 1))
    ++Whole;
  return static_cast<int32_t>(Whole);
}

void TAjaxConfigDeleteItemsThread::Post(const std::string& Fragment)
{
  if (FBus)
    FBus->Post(FCollectionPath, Fragment, false);
}

void TAjaxConfigDeleteItemsThread::Execute()
{
  SetStarted();
  FClock.Sleep(StartDelayMs);
  Post("\"delprogress\": 0");

  // Whatever a setter throws, the lock is given back.
  struct TUnlock
  {
    TConfigurator& Configurator;
    bool Locked = false;
    ~TUnlock()
    {
      if (Locked)
        Configurator.Unlock();
    }
  } Hold{FConfigurator};
  while (!Hold.Locked)
  {
    Hold.Locked = FConfigurator.TryLock();
    FClock.Sleep(LockRetryMs);
  }
  // Items are named before anything goes, under the same hold of the lock
  // as the deletions (another browser's change cannot come between): an
  // index in a later path would name another item once an earlier one is
  // deleted.
  std::vector<std::string> Names;
  std::vector<bool> IsItem;
  Names.reserve(FPaths.size());
  IsItem.reserve(FPaths.size());
  for (const std::string& Path : FPaths)
  {
    std::string Rest;
    TPersistent* Object = FConfigurator.FindObjectAndProperty(Path, Rest);
    IsItem.push_back(Rest.empty() && dynamic_cast<TConfigurableCollectionItem*>(Object) != nullptr);
    Names.push_back(FConfigurator.GetObjectName(Path));
  }

  std::string Result;
  TConfigurableCollection* LastCollection = nullptr;
  const size_t Count = FPaths.size();
  {
    // Several deletions bind the list's view again and save once, at the
    // end; meanwhile no path reaches any of its items.
    const bool Several = Count > 1;
    TConfiguratorBatch Batch(FConfigurator, Several);
    auto* Listed = Several
                       ? dynamic_cast<TConfigurableCollection*>(FConfigurator.GetCollection(FCollectionPath))
                       : nullptr;
    // One change of the list for the whole batch, not one per item.
    if (Listed)
      Listed->BeginUpdate();
    size_t Done = 0;
    for (size_t I = Count; I-- > 0;)
    {
      const std::string& Path = FPaths[I];
      const std::string CollectionPath = ExtractParentPath(Path);
      auto* Collection =
          IsItem[I] ? dynamic_cast<TConfigurableCollection*>(FConfigurator.GetCollection(CollectionPath))
                    : nullptr;
      if (!Collection)
        Result += "This object does not support deleting items.";
      else
      {
        LastCollection = Collection;
        const std::string& Name = Names[I];
        Collection->BeginUpdate();
        TConfigurableCollectionItem* Item = Name.empty() ? nullptr : Collection->FindItem(Name);
        if (ExtractPathLeaf(Path).empty() || Name.empty())
          Result += "No item name given. ";
        else if (!Item)
          Result += "This item does not exist. ";
        // The item's own right, read from the item: its path does not
        // resolve while the batch holds the list's view.
        else if (!FConfigurator.HasObjectWriteAccess(*Item, FUser))
          Result += "You do not have the required permissions to delete the item " + Name + ". ";
        else
        {
          FConfigurator.SetValue(CollectionPath + ".DeleteItem", Name);
          if (Collection->ItemExists(Name))
            Result += "The item " + Name + " could not be deleted. Check the log file for reasons. ";
          else
            Log(lsInformational,
                FPrefix + "User deleted " + FConfigurator.GetVisibleName(CollectionPath) + " item " + Name);
        }
        Collection->EndUpdate();
      }
      ++Done;
      Post("\"delprogress\": " + std::to_string(Progress(Done, Count)));
    }
    if (Listed)
      Listed->EndUpdate();
    if (Several)
      FConfigurator.Save();
  }
  Hold.Locked = false;
  FConfigurator.Unlock();
  Post("\"delprogress\": 100");

  if (LastCollection)
  {
    if (FBus)
      FBus->PostObjectChanged(LastCollection);
    LastCollection->Changed(false);
  }
  if (Result.empty())
    Result = "Deleted " + std::to_string(Count) + " item(s)";
  // Item names are the user's text: escaped, so a quote cannot end the
  // fragment for every watching browser.
  Post("\"delprogressdone\": \"" + EscapeLiteral(Result) + "\"");
}

} // namespace corvalin
