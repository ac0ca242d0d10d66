/*
 * Keeps the static host name records and checks each name and address before it is stored. A
 * record's host name and its object name are one value: SetHostname hands a new name to
 * SetObjectName, which checks it, looks for a clash in the collection and only then updates both.
 * The collection makes its own checks in CreateItem before a record exists, and AddNewItem goes
 * through the same method, adding only the log line. A refused value leaves the record as it was.
 */
#include "appliance/dnsrecords.h"

#include "config/configtypes.h"
#include "config/validatedstrings.h"
#include "foundation/inputvalidation.h"
#include "foundation/log.h"

namespace corvalin
{

namespace
{

constexpr const char* CNotAHostname = "This DNS record can not be created as it is not a valid Hostname: ";
constexpr const char* CNotAnAddress = "This DNS record can not be created as it is not a valid IP address: ";

} // namespace

// Both tests are needed because the same text serves as host name and as object name.
bool IsValidDNSRecordName(const std::string& Text)
{
  return IsValidHostName(Text) && IsValidName(Text);
}

const TPropertyTable& TDNSRecord::ClassProperties()
{
  using C = TDNSRecord;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TDNSRecord")
          .Add<THostnameString>("Hostname", &C::GetHostname, &C::SetHostname,
                                Shown("Hostname", "Hostname for this entry").Limits(0, 64))
          .Add<TIPv4orV6String>("IPAddress", &C::GetIPAddress, &C::SetIPAddress,
                                Shown("IPAddress", "IP address for this entry").Limits(0, 64))
          .Build();
  return Table;
}

TDNSRecord::TDNSRecord(TConfigurableCollection& Collection) : TConfigurableCollectionItem(Collection)
{
  TConfigurableCollectionItem::SetVisibleName("DNS Record");
  AJAXTools().AddTool("objectbackup", "Backup", "", true, false);
  AJAXTools().AddTool("objectrestore", "Restore", "", true, false);
  SetStoredInFile(true);
}

// A record named printer without an address is shown as just "printer"; once it has one, the
// address follows after " - ".
void TDNSRecord::ShowNameAndAddress()
{
  SetVisibleName(FIPAddress.empty() ? FHostname : FHostname + " - " + FIPAddress);
}

// An empty or unchanged name is ignored silently, while an invalid or taken one is logged. Nothing
// is modified before all checks have passed.
void TDNSRecord::SetObjectName(const std::string& Name)
{
  if (Name.empty() || Name == GetObjectName())
    return;
  if (!IsValidDNSRecordName(Name))
  {
    LogFmt(lsError, CNotAHostname, TextForLog(Name));
    return;
  }
  // The search may find this very record, which is no clash.
  TConfigurableCollectionItem* Other = GetCollection().FindItem(Name);
  if (Other && Other != this)
  {
    LogFmt(lsError,
           "This DNS record can not be created as there already is a DNS record with the hostname: ", Name);
    return;
  }
  TConfigurableCollectionItem::SetObjectName(Name);
  // The base class has the last word on the name. FHostname follows only if the name was really
  // taken, so that the two cannot drift apart.
  if (GetObjectName() != Name)
    return;
  FHostname = Name;
  // Shows the name alone; SetHostname adds the address again afterwards.
  SetVisibleName(Name);
}

void TDNSRecord::SetHostname(const std::string& Value)
{
  if (!IsValidDNSRecordName(Value))
  {
    LogFmt(lsError, CNotAHostname, TextForLog(Value));
    return;
  }
  if (Value == FHostname)
    return;
  SetObjectName(Value);
  // SetObjectName returns nothing, so a refusal shows only in FHostname still being the old name.
  // In that case no change is reported.
  if (FHostname != Value)
    return;
  ShowNameAndAddress();
  Changed(false);
}

// The check comes before the comparison, so an invalid text is logged and the old address stays.
void TDNSRecord::SetIPAddress(const std::string& Value)
{
  if (!IsValidIPAddress(Value))
  {
    LogFmt(lsError, CNotAnAddress, TextForLog(Value));
    return;
  }
  if (Value == FIPAddress)
    return;
  FIPAddress = Value;
  ShowNameAndAddress();
  Changed(false);
}

const TPropertyTable& TDNSRecordCollection::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TDNSRecordCollection, TSettingsList>("TDNSRecordCollection")
          .Describe("AddItem", Shown("Add a DNS record", "Please specify the DNS record hostname to create")
                                   .NotStored()
                                   .Limits(0, 64))
          .Describe("DeleteItem",
                    Shown("Delete a DNS record", "Deletes a DNS record entry").NotStored().Limits(0, 64))
          .Build();
  return Table;
}

TDNSRecordCollection::TDNSRecordCollection() : TSettingsListOf<TDNSRecord>(ltBackupAndSpreadsheet)
{
  SetObjectName("DNSRecords");
  SetVisibleName("DNS Record Management");
  SetDescription(
      "Here you may manage the DNS records of the integrated DNS service.<br>DNS records give the "
      "clients of the router a basic resolution of host names to IP addresses, for example for "
      "printers or servers on the LAN.<br>Changes take effect when the settings of the DNS service "
      "are applied.");
  ItemColumns().Add("Hostname");
  ItemColumns().Add("IPAddress");
  SetStoredInFile(true);
}

// The first check that fails decides the message, and no record is created. With MaxRecords at
// 5000, the 5000th record is still accepted and the next one is refused.
TConfigurableCollectionItem* TDNSRecordCollection::CreateItem(const std::string& Name, int32_t Index,
                                                              std::string& ErrorText)
{
  // Held from the checks through the creation, so that another holder of this lock cannot add the
  // same name or the last allowed record in between.
  TLockGuard Guard(GetLock());
  // An empty ErrorText means "no objection" below, so text left over from the caller would block
  // the creation.
  ErrorText.clear();
  if (Name.empty())
    ErrorText = "This DNS record can not be created as the hostname given is illegal.";
  else if (ItemExists(Name))
    ErrorText =
        "This DNS record can not be created as there already is a DNS record with the Hostname: " + Name;
  else if (!IsValidDNSRecordName(Name))
    ErrorText = CNotAHostname + TextForLog(Name);
  else if (Count() >= MaxRecords)
    ErrorText = "This DNS record can not be created as the list already holds the most records allowed (" +
                std::to_string(MaxRecords) + ").";
  if (!ErrorText.empty())
    return nullptr;
  return TSettingsListOf<TDNSRecord>::CreateItem(Name, Index, ErrorText);
}

TConfigurableCollectionItem* TDNSRecordCollection::AddNewItem(const std::string& Name, bool LogErrors)
{
  std::string ErrorText;
  TConfigurableCollectionItem* Item = CreateItem(Name, -1, ErrorText);
  if (!Item && LogErrors && !ErrorText.empty())
    Log(lsError, ErrorText);
  return Item;
}

} // namespace corvalin
