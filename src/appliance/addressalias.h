// What the LAN aliases, the WAN aliases and the additional LAN routes have in
// common: a name that is also the item's object name, and for the aliases an
// address with its prefix and a gateway. Each item class publishes its own
// properties in its own order; these bases only hold the shared rules.
#pragma once

#include "config/configurablecollection.h"
#include "config/settingslist.h"
#include "foundation/cidr.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

class TConfigToolList;

// The tools of an Ethernet port's settings (ping, traceroute, download test,
// interface info, ARP table).
void AddEthernetPortTools(TConfigToolList& Tools);

// The netmask setter of the address objects: a valid address text other
// than the host mask rebuilds the network with its prefix length; true when
// the text was a valid address (a change to announce).
bool ApplyNetmaskText(TCIDR& Address, const std::string& Text);
// An empty text or a valid IP address text.
bool IsEmptyOrIPAddress(const std::string& Text);

class TNamedItem : public TConfigurableCollectionItem
{
public:
  using TConfigurableCollectionItem::TConfigurableCollectionItem;

  // A non-empty object name is also the name.
  void SetObjectName(const std::string& Name) override;
  const std::string& GetName() const { return FName; }
  // A non-empty text becomes the name, the object name and the visible name.
  void SetName(const std::string& Value);

private:
  std::string FName;
};

class TAddressAlias : public TNamedItem
{
public:
  using TNamedItem::TNamedItem;

  // An alias loaded without a name is named after its address.
  void Loaded() override;

  std::string GetIPAddress() const { return FAddress.CIDRString(); }
  // Empty text is ignored, invalid text keeps the old address.
  void SetIPAddress(const std::string& Value);
  std::string GetNetmask() const;
  void SetNetmask(const std::string& Value);
  const std::string& GetDefaultGateway() const { return FDefaultGateway; }
  void SetDefaultGateway(const std::string& Value);

  const TCIDR& Address() const { return FAddress; }
  // An alias whose address was never set (or set to the any-network) has
  // none: it gets no file lines, routes or records.
  bool HasAddress() const { return !FAddress.CIDRString().empty() && FAddress.CIDRString() != "0.0.0.0/0"; }

private:
  TCIDR FAddress{true};
  std::string FDefaultGateway;
};

// The AddNewItem of the alias lists: none for an empty name or a full list;
// a name that is a valid CIDR text also becomes the new alias's address.
TConfigurableCollectionItem* AddAliasItem(TConfigurableCollection& List, const std::string& Name,
                                          bool LogErrors, int32_t MaxAliases);

// The table of an alias list (LAN and WAN alike): its add and delete
// actions with their captions.
template <typename TList>
const TPropertyTable& AliasListProperties(std::string_view ClassName)
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TList, TSettingsList>(ClassName)
          .Describe("AddItem", Shown("Create a new Alias",
                                     "To create a new IP Alias, enter a descriptive name for this entry:")
                                   .NotStored()
                                   .Limits(0, 64))
          .Describe("DeleteItem", Shown("Delete an existing Alias", "Please select the IP Alias to delete.")
                                      .NotStored()
                                      .Limits(0, 64))
          .Build();
  return Table;
}

} // namespace corvalin
