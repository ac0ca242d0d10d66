// The channels of one tunnel. Adding names the channel and attaches it to
// the tunnel; deleting refuses a connected channel, only disables an enabled
// one (the supervision then lets it go) and removes a disabled, disconnected
// one after the statistics stream forgot it.
#pragma once

#include "config/configurablecollection.h"
#include "config/settingslist.h"
#include "tunnels/tunnelchannel.h"

#include <string>

namespace corvalin
{

class TCustomTunnel;

class TTunnelChannelList : public TSettingsListOf<TTunnelChannel>
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TTunnelChannelList();

  TCustomTunnel* GetOwningTunnel() const { return FOwningTunnel; }
  void SetOwner(TCustomTunnel* Tunnel) { FOwningTunnel = Tunnel; }
  TTunnelChannel* FindChannel(const std::string& Name) const;

  TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors) override;
  void DeleteItem(const std::string& Name, bool LogErrors) override;
  void Loaded() override;

private:
  TCustomTunnel* FOwningTunnel = nullptr;
};

} // namespace corvalin
