// "NTP": the appliance's NTP daemon (OpenNTPD syntax), which sets the
// router's clock from the configured servers and pools and, when asked,
// serves time on the tunnel device's address. Applying writes the daemon's
// configuration and restarts or stops it through its init script.
//
// Serving time is bound to tun0's address only: while tun0 has none the
// "listen on" line is left out (never every address, which would serve the
// WAN too), and RecheckTunnelAddress applies again once it has one.
#pragma once

#include "appliance/localservices.h"
#include "config/validatedstrings.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

// "ntpd.conf" in the configuration directory ("/etc/" on the appliance).
std::string DefaultNTPConfigurationPath();

class TNTPRouterLocalService : public TLocalService
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // tun0's IPv4 address; empty or "0.0.0.0" while it has none.
  using TAddressSource = std::function<std::string()>;

  static constexpr int32_t MaxEntries = 64;
  // The pool a configuration with neither servers nor pools asks.
  static constexpr const char* DefaultPool = "pool.ntp.org";

  // An empty path: not attached to the system (see TDNSProxyPaths); the
  // apply then writes and runs nothing.
  explicit TNTPRouterLocalService(std::string ConfigurationPath = {});
  ~TNTPRouterLocalService() override;

  bool GetRunAsServer() const { return FRunAsServer; }
  void SetRunAsServer(bool Value) { StoreChanged(FRunAsServer, Value); }
  TValidatedStrings* GetServers() const { return FServers.get(); }
  TValidatedStrings* GetServerPools() const { return FServerPools.get(); }

  void Loaded() override;
  // Any written value applies.
  void SetApplySettings(bool Value) override;

  // Applies again when the last apply left "listen on" out for want of an
  // address and tun0 has one now. True when it applied.
  bool RecheckTunnelAddress();
  // Any thread (the address watch asks it before it takes the lock).
  bool WaitingForTunnelAddress() const { return FWaitingForAddress.load(std::memory_order_acquire); }

  // The file's text as the apply writes it (the address asked once).
  std::string ConfigurationText(const std::string& TunnelAddress) const;

  void SetAddressSource(TAddressSource Source) { FAddressSource = std::move(Source); }
  void SetConfigurationPath(std::string Path) { FConfigurationPath = std::move(Path); }
  const std::string& ConfigurationPath() const { return FConfigurationPath; }

private:
  std::string TunnelAddress() const;

  std::string FConfigurationPath;
  bool FRunAsServer = false;
  std::unique_ptr<TValidatedStrings> FServers;
  std::unique_ptr<TValidatedStrings> FServerPools;
  TAddressSource FAddressSource;
  std::atomic<bool> FWaitingForAddress{false};
};

} // namespace corvalin
