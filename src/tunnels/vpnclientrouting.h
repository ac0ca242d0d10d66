// What a VPN client is told about routing when it connects: whether it may
// change it, whether the tunnel becomes its default gateway, the routes it
// sends into the tunnel otherwise, and the DNS servers it asks.
#pragma once

#include "config/configurableobject.h"
#include "config/stringlist.h"

#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

// Routes in CIDR notation; a line that is not an IPv4 or IPv6 network
// (host bits set, bad text, the whole address space) is refused with an
// Error line and the list stays as it was.
class TClientRouteList : public TStringList
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  int32_t Add(const std::string& Text) override;
  void Insert(int32_t Index, const std::string& Text) override;
  static bool IsRoute(const std::string& Text);
};

class TVPNClientRoutingSettings : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TVPNClientRoutingSettings();

  bool GetAllowOverride() const { return FAllowOverride; }
  void SetAllowOverride(bool Value);
  bool GetDefaultGateway() const { return FDefaultGateway; }
  void SetDefaultGateway(bool Value);
  TClientRouteList* GetRoutes() const { return FRoutes.get(); }
  void SetRoutes(const TClientRouteList& Source);
  // Empty or an IP address; anything else is refused with an Error line.
  const std::string& GetPrimaryDNS() const { return FPrimaryDNS; }
  void SetPrimaryDNS(const std::string& Text);
  const std::string& GetSecondaryDNS() const { return FSecondaryDNS; }
  void SetSecondaryDNS(const std::string& Text);

  // The lines a client is sent, read under the configuration's lock.
  std::vector<std::string> RouteLines() const;
  std::vector<std::string> DNSLines() const;

private:
  void SetDNS(std::string& Field, const std::string& Text);

  std::unique_ptr<TClientRouteList> FRoutes;
  std::string FPrimaryDNS;
  std::string FSecondaryDNS;
  bool FAllowOverride = false;
  bool FDefaultGateway = true;
};

} // namespace corvalin
