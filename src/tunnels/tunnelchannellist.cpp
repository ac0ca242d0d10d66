/*
 * Publishes the settings of a tunnel's channel collection and handles the adding, deleting and
 * loading of its channels. The base collection creates, finds and removes items; the code here
 * ties each channel to the tunnel held in FOwningTunnel, which SetOwner must set beforehand. A
 * deletion may take several calls, since a call acts on the state it finds the channel in.
 */
#include "tunnels/tunnelchannellist.h"

#include "foundation/log.h"
#include "tunnels/customtunnel.h"

namespace corvalin
{

const TPropertyTable& TTunnelChannelList::ClassProperties()
{
  using C = TTunnelChannelList;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TSettingsList>("TTunnelChannelList")
          .Describe("AddItem",
                    Shown("Create a new Channel", "Name of the channel to create.").Limits(0, 64).NotStored())
          .Describe("DeleteItem",
                    Shown("Delete an existing Channel",
                          "A connected channel can not be deleted; an enabled one is disabled first.")
                        .Limits(0, 64)
                        .NotStored())
          .Build();
  return Table;
}

TTunnelChannelList::TTunnelChannelList() : TSettingsListOf<TTunnelChannel>(ltBackupAndSpreadsheet)
{
  SetObjectName("TunnelChannelList");
  SetVisibleName("Tunnel channels");
  SetAllowOrdering(true);
  for (const char* Column :
       {"ChannelName", "ReadStatus", "Enabled", "Backup", "MaxBandwidthToWAN", "LinkStability"})
    ItemColumns().Add(Column);
}

TTunnelChannel* TTunnelChannelList::FindChannel(const std::string& Name) const
{
  return static_cast<TTunnelChannel*>(FindItem(Name));
}

TConfigurableCollectionItem* TTunnelChannelList::AddNewItem(const std::string& Name, bool LogErrors)
{
  // A channel can't go without a name; this refusal isn't logged, even with LogErrors set.
  if (Name.empty())
    return nullptr;
  std::string ErrorText;
  auto* Channel = static_cast<TTunnelChannel*>(CreateItem(Name, -1, ErrorText));
  if (!Channel)
  {
    if (LogErrors)
      LogFmt(lsError, "Can't create Channel ", Name, ": ", ErrorText);
    return nullptr;
  }
  Channel->SetChannelName(Name);
  // The channel takes the tunnel the list holds at this moment; SetOwner by itself doesn't reach
  // channels already in the list.
  Channel->SetOwningTunnel(FOwningTunnel);
  // The collection loads only the new item's children; a channel added to a
  // loaded list is complete now, and its name checks must say so.
  if (GetIsLoaded())
  {
    Channel->Loaded();
    // While the configuration loads, the tunnel makes every channel's row
    // once its own rows exist.
    Channel->CreateSNMPRow();
  }
  return Channel;
}

void TTunnelChannelList::DeleteItem(const std::string& Name, bool LogErrors)
{
  TTunnelChannel* Channel = FindChannel(Name);
  if (!Channel)
    return;
  if (Channel->GetStatus() != csDisconnected)
  {
    if (LogErrors)
      LogFmt(lsError, "Can't delete channel ", Channel->GetObjectName(), " while it's still connected.");
    return;
  }
  if (Channel->Getenabled())
  {
    // This call ends with the channel disabled but still listed. Removing it takes another
    // DeleteItem once its status is csDisconnected.
    Channel->Setenabled(false);
    if (FOwningTunnel)
      FOwningTunnel->Environment().Pause(1000);
    return;
  }
  // Both names are read through the tunnel and the channel, so this has to come before the base
  // class removes the item.
  if (FOwningTunnel && FOwningTunnel->Environment().Statistics)
    FOwningTunnel->Environment().Statistics->DeleteValue(FOwningTunnel->GetTunnelName(),
                                                         Channel->GetChannelName());
  TConfigurableCollection::DeleteItem(Name, LogErrors);
}

void TTunnelChannelList::Loaded()
{
  // The base class loads first; then the channels found in the list get their tunnel, under the
  // list's lock.
  TConfigurableCollection::Loaded();
  TLockGuard Guard(GetLock());
  for (int32_t I = 0; I < Count(); ++I)
    Items(I)->SetOwningTunnel(FOwningTunnel);
}

} // namespace corvalin
