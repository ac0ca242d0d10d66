/*
 * Holds the configured BGP sessions: a list whose items check each text and number before storing
 * it, because the values end up in a daemon's configuration. A setter that refuses a value logs an
 * error and leaves the stored one as it was. An item carries its name twice, in FName and as the
 * object name the collection searches by, and the two name setters tie them together. The list
 * checks a new name and its own size before it lets the base class create an item.
 */
#include "dynamicrouting/bgpneighbors.h"

#include "config/configtypes.h"
#include "dynamicrouting/quaggafiles.h"
#include "foundation/log.h"

namespace corvalin
{

namespace
{

// A refused text quoted in a log line: short, one line.
std::string Quoted(const std::string& Text)
{
  std::string Shown = Text.substr(0, 64);
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, count as
  // below 0x20 and turn into "?".
  for (char& C : Shown)
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7f)
      C = '?';
  return Shown;
}

} // namespace

const TPropertyTable& TBGPNeighborItem::ClassProperties()
{
  using C = TBGPNeighborItem;
  // Built at the first call; later calls return the same table.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TBGPNeighborItem")
          .Add<TIPv4orV6String>(
              "IP", &C::GetIP, &C::SetIP,
              Shown("IP of Remote AS", "This is the ip the opposite AS can be reached.").Limits(0, 40))
          .Add("Name", &C::GetName, &C::SetName,
               Shown("Name", "A descriptive name for this object.").Limits(0, 64))
          .Add<TPasswordString>("Password", &C::GetPassword, &C::SetPassword,
                                Shown("Password (optional)", "This defines the password for the BGP session.")
                                    .Limits(0, MaxPasswordLength))
          .Add("RemoteAS", &C::GetRemoteAS, &C::SetRemoteAS,
               Shown("Remote AS number", "Identifies the opposite autonomous system (AS) number")
                   .Limits(0, 4294967293.0))
          .Add("SoftReconfiguration", &C::GetSoftReconfiguration, &C::SetSoftReconfiguration,
               Shown("Soft reconfiguration", ""))
          .Build();
  return Table;
}

TBGPNeighborItem::TBGPNeighborItem(TConfigurableCollection& Collection)
    : TConfigurableCollectionItem(Collection)
{
  SetDescription(
      "This is a BGP Neighbor object. Here you can add or edit a BGP Neighbor and the settings for "
      "the BGP session.");
  AJAXTools().AddTool("objectbackup", "Backup", "", true, false);
  AJAXTools().AddTool("objectrestore", "Restore", "", true, false);
  SetStoredInFile(true);
}

void TBGPNeighborItem::SetIP(const std::string& Value)
{
  TIPv4orV6Address Address{};
  // Empty text is refused like a malformed address, so an address once set can be replaced here
  // but not cleared.
  if (Value.empty() || !StrToAddress(Value, Address))
  {
    LogFmt(lsError, "The entered remote IP address ", Quoted(Value), " is invalid!");
    return;
  }
  StoreChanged(FIP, Address);
}

void TBGPNeighborItem::SetName(const std::string& Value)
{
  if (Value == FName)
    return;
  if (Value.empty() || Value.size() > 64 || !IsQuaggaLineText(Value))
  {
    Log(lsError, "A BGP neighbor name holds 1 to 64 characters without control characters, \"!\" or \"#\".");
    return;
  }
  // While FName is empty the duplicate check is skipped; for a new item AddNewItem has already
  // asked ItemExists.
  TConfigurableCollectionItem* Other = GetCollection().FindItem(Value);
  if (!FName.empty() && Other != nullptr && Other != this)
  {
    Log(lsError, "This Neighbor Item name can not be used as it already exists!");
    return;
  }
  const std::string Before = GetObjectName();
  // Calls the base directly, since this class's own override would fill an empty FName before the
  // result is known.
  TConfigurableCollectionItem::SetObjectName(Value);
  if (GetObjectName() != Value && !Before.empty())
    return; // refused by the list's naming rules, already logged
  FName = Value;
  SetVisibleName(Value);
  Changed(false);
}

// An item named through the collection first takes that name as its FName, provided the base
// accepted it. Once FName is set, this method no longer touches it.
void TBGPNeighborItem::SetObjectName(const std::string& Name)
{
  TConfigurableCollectionItem::SetObjectName(Name);
  if (FName.empty() && !Name.empty() && GetObjectName() == Name && IsQuaggaLineText(Name))
    FName = Name;
}

void TBGPNeighborItem::SetPassword(const std::string& Value)
{
  // Trimming comes before the length test, so 80 characters followed by a blank still pass. Empty
  // text skips the word test because it stands for no password. The error line leaves the refused
  // value out, which keeps passwords from the log.
  const std::string Trimmed = TrimmedNeighborPassword(Value);
  if (Trimmed.size() > MaxPasswordLength || (!Trimmed.empty() && !IsQuaggaWord(Trimmed)))
  {
    Log(lsError,
        "A BGP neighbor password holds up to 80 printable characters without blanks, \"!\" or \"#\".");
    return;
  }
  StoreChanged(FPassword, Trimmed);
}

void TBGPNeighborItem::SetRemoteAS(uint32_t Value)
{
  // Of the 32-bit values only 4294967294 and 4294967295 are refused; 0 passes.
  if (Value > 4294967293u)
  {
    Log(lsError, "The remote AS number must lie between 0 and 4294967293.");
    return;
  }
  StoreChanged(FRemoteAS, Value);
}

const TPropertyTable& TBGPNeighbors::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TBGPNeighbors, TSettingsList>("TBGPNeighbors")
          .Describe(
              "AddItem",
              Shown("Add a Neighbor", "Enter a name for the new Neighbor entry").NotStored().Limits(0, 64))
          .Describe("DeleteItem",
                    Shown("Delete a Neighbor", "Select the Neighbor to delete").NotStored().Limits(0, 64))
          .Build();
  return Table;
}

TBGPNeighbors::TBGPNeighbors() : TSettingsListOf<TBGPNeighborItem>(ltBackupAndSpreadsheet)
{
  SetObjectName("BGPNeighbors");
  SetVisibleName("BGP Neighbors");
  SetDescription("This is the BGP Neighbor Object. Please add, delete or edit your BGP neighbors here.");
  SetStoredInFile(true);
  for (const char* Column : {"Name", "RemoteAS", "IP"})
    ItemColumns().Add(Column);
}

// Returns null for a refused name, and LogErrors decides whether the reason is logged. With 4096
// items present the next one is refused.
TConfigurableCollectionItem* TBGPNeighbors::AddNewItem(const std::string& Name, bool LogErrors)
{
  if (ItemExists(Name))
  {
    if (LogErrors)
      Log(lsError, "This Neighbor Item name can not be created as it already exists");
    return nullptr;
  }
  if (Count() >= MaxNeighbors)
  {
    if (LogErrors)
      LogFmt(lsError, "No more than ", MaxNeighbors, " BGP neighbors can be configured.");
    return nullptr;
  }
  if (!IsQuaggaLineText(Name))
  {
    if (LogErrors)
      Log(lsError,
          "A BGP neighbor name holds 1 to 64 characters without control characters, \"!\" or \"#\".");
    return nullptr;
  }
  TConfigurableCollectionItem* Item = TSettingsListOf<TBGPNeighborItem>::AddNewItem(Name, LogErrors);
  // A null from the base stays null through the cast, so SetName is skipped and the caller gets
  // the null.
  if (auto* Neighbor = static_cast<TBGPNeighborItem*>(Item))
    Neighbor->SetName(Name);
  return Item;
}

} // namespace corvalin
