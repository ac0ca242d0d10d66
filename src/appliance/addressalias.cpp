/*
 * Holds the shared edit rules for named list items and address aliases. Setters drop unusable text
 * and otherwise store the value, then call Changed so the edit is announced. A name flows through
 * the virtual SetObjectName, which keeps the item's name in step with its object name.
 */
#include "appliance/addressalias.h"

#include "config/configtoollist.h"
#include "foundation/inputvalidation.h"
#include "foundation/ipaddress.h"

namespace corvalin
{

bool ApplyNetmaskText(TCIDR& Address, const std::string& Text)
{
  if (Text.empty() || !IsValidIPAddress(Text))
    return false;
  TIPv4orV6Address Mask{};
  if (Text != "255.255.255.255" && StrToAddress(Text, Mask))
    Address.SetCIDRString(AddressToStr(Address.Address) + "/" +
                          std::to_string(AddressMaskToPrefixLength(Mask)));
  return true;
}

void AddEthernetPortTools(TConfigToolList& Tools)
{
  Tools.AddTool("ping", "Ping tool", "", true, false);
  Tools.AddTool("traceroute", "Traceroute tool", "", true, false);
  Tools.AddTool("downloadtest", "Download test tool", "", true, false);
  Tools.AddTool("interfaceinfo", "Ethernet interface info tool", "", true, false);
  Tools.AddTool("arptable", "Ethernet ARP table tool", "", true, false);
}

bool IsEmptyOrIPAddress(const std::string& Text)
{
  return Text.empty() || IsValidIPAddress(Text);
}

void TNamedItem::SetObjectName(const std::string& Name)
{
  // The base gets even an empty name, while FName then keeps its last value.
  TConfigurableCollectionItem::SetObjectName(Name);
  if (!Name.empty())
    FName = Name;
}

void TNamedItem::SetName(const std::string& Value)
{
  if (Value.empty())
    return;
  FName = Value;
  SetObjectName(Value);
  SetVisibleName(Value);
  Changed(false);
}

void TAddressAlias::Loaded()
{
  TNamedItem::Loaded();
  // SetObjectName fills the name through the override, without the visible name and Changed steps
  // of SetName.
  if (GetName().empty())
    SetObjectName(GetIPAddress());
}

void TAddressAlias::SetIPAddress(const std::string& Value)
{
  if (!Value.empty())
    FAddress.SetCIDRString(Value);
  Changed(false);
}

std::string TAddressAlias::GetNetmask() const
{
  return AddressToStr(FAddress.Mask);
}

void TAddressAlias::SetNetmask(const std::string& Value)
{
  if (ApplyNetmaskText(FAddress, Value))
    Changed(false);
}

void TAddressAlias::SetDefaultGateway(const std::string& Value)
{
  if (!IsEmptyOrIPAddress(Value))
    return;
  FDefaultGateway = Value;
  Changed(false);
}

TConfigurableCollectionItem* AddAliasItem(TConfigurableCollection& List, const std::string& Name,
                                          bool LogErrors, int32_t MaxAliases)
{
  if (Name.empty() || List.Count() >= MaxAliases)
    return nullptr;
  // The qualified call bypasses virtual dispatch, so an AddNewItem override that calls this
  // function is not entered again.
  TConfigurableCollectionItem* Item = List.TConfigurableCollection::AddNewItem(Name, LogErrors);
  if (auto* Alias = dynamic_cast<TAddressAlias*>(Item))
    Alias->SetIPAddress(Name);
  return Item;
}

} // namespace corvalin
