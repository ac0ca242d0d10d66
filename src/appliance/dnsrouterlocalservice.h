// "DNS": the appliance's DNS proxy (an external pdnsd) that answers the
// queries of the attached networks on the tunnel device. Applying writes the
// daemon's configuration and host file, installs the two packet filter rules
// that let a source send at most two queries of type ANY within 60 s (a
// common amplification pattern), and restarts or stops the daemon through
// its init script. Who may reach port 53 at all is the access list's job.
//
// Files are replaced atomically (a fresh 0600 file renamed over the old),
// so a daemon restarted in the middle of an apply never reads half a file.
#pragma once

#include "appliance/dnsrecords.h"
#include "appliance/localserviceacls.h"
#include "appliance/localservices.h"
#include "config/enumdescriptor.h"
#include "config/validatedstrings.h"

#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

CORVALIN_ENUM(TDNSConfigurationType, dtResolver, dtCachingProxy);

// Empty paths: the service is not attached to the system (the settings
// alone, as the configuration tools and tests hold them); its apply writes
// nothing and runs nothing but still applies the access lists.
struct TDNSProxyPaths
{
  std::string Configuration;
  std::string Hosts;
};
// "pdnsd.conf" and "pdnsd.hosts" in the service run directory
// ("/var/run/conf/" on the appliance).
TDNSProxyPaths DefaultDNSProxyPaths();

class TDNSRouterLocalService : public TLocalService
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // The IPv4 address the appliance's own names answer with (eth0's).
  using TAddressSource = std::function<std::string()>;

  static constexpr int32_t MaxNameservers = 32;
  // The names the proxy answers for the appliance itself: its web
  // administration and its captive portal.
  static constexpr const char* ApplianceHostName = "helmboard";
  static constexpr const char* CaptivePortalHostName = "captiveportal";
  // The ANY-query throttle's two rules, without the "-A "/"-D " in front.
  static const char* const RecordRule;
  static const char* const DropRule;

  explicit TDNSRouterLocalService(TDNSProxyPaths Paths = {});
  ~TDNSRouterLocalService() override;

  TDNSConfigurationType GetConfigurationType() const { return FConfigurationType; }
  void SetConfigurationType(TDNSConfigurationType Value) { StoreChanged(FConfigurationType, Value); }
  TValidatedStrings* GetNameservers() const { return FNameservers.get(); }
  TLocalServiceACLs* GetACLs() const { return FACLs.get(); }
  TDNSRecordCollection* GetDNSRecords() const { return FDNSRecords.get(); }

  void Loaded() override;
  // Any written value applies.
  void SetApplySettings(bool Value) override;

  // Writes both files and starts, restarts or stops the daemon. False when
  // the configuration could not be written (logged; a running daemon then
  // keeps its old configuration) or the service is not attached.
  bool WriteConfiguration();
  // Writes the host file when at least one record has an address; an older
  // file is otherwise left alone (the configuration then does not read it).
  bool WriteHostsFile();

  // The files' texts as the apply writes them.
  std::string ConfigurationText(bool WithHostsFile) const;
  std::string HostsText() const;

  void SetAddressSource(TAddressSource Source) { FAddressSource = std::move(Source); }
  void SetPaths(TDNSProxyPaths Paths) { FPaths = std::move(Paths); }
  const TDNSProxyPaths& Paths() const { return FPaths; }

private:
  TDNSProxyPaths FPaths;
  TDNSConfigurationType FConfigurationType = dtResolver;
  std::unique_ptr<TValidatedStrings> FNameservers;
  std::unique_ptr<TLocalServiceACLs> FACLs;
  std::unique_ptr<TDNSRecordCollection> FDNSRecords;
  TAddressSource FAddressSource;
};

} // namespace corvalin
