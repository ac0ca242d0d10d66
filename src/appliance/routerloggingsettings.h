// "RouterLoggingSettings", the "Logging & Maintenance" object under the
// configuration root: the router's name (syslog host name, SNMP sysName, the
// private MIB's router row), remote syslog, the time zone, the HTTP test
// downloads, the support port 20022, the log view and the reboot action. The
// hardware health object (RouterHealth) and the firmware update object
// (FirmwareUpdates) belong to the monitoring subsystem, which hangs them in
// here at start-up and takes them back before it frees them.
//
// What the object does to the system (packet filter rules, the access list
// of the support port, the log callback, the reboot) goes through the links
// it is given; without links it only holds values (the settings registry,
// tests of the stored form).
#pragma once

#include "appliance/timezonesettings.h"
#include "config/configurableobject.h"
#include "config/enumdescriptor.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/logseverity.h"
#include "foundation/syslogsender.h"

#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

CORVALIN_ENUM_DESCRIPTOR(TLogSeverity, lsEmergency, lsAlert, lsCritical, lsError, lsWarning, lsNotice,
                         lsInformational, lsDebug);

class TLogging;
class TLocalServiceRules;
class TSNMPRouterLocalService;

struct TRouterLoggingLinks
{
  // The log whose callback the syslog sender becomes (Start) and whose
  // history the log view shows; the process's log when empty.
  TLogging* Logging = nullptr;
  // Where the support port's access rules go; none when empty.
  TLocalServiceRules* ServiceRules = nullptr;
  // The SNMP settings that take the router name as sysName.
  TSNMPRouterLocalService* SNMP = nullptr;
  // The reboot action: storage read-only, reboot with log copy. Nothing
  // reboots when empty.
  std::function<void()> Reboot;
  // Whether the support port's packet filter rules are run (the daemon's).
  bool PacketFilter = false;
  TTimeZonePaths TimeZone;
};

class TRouterLoggingSettings : public TConfigurableObject
{
public:
  static constexpr uint16_t RemoteServicePort = 20022;
  static constexpr size_t MaxRouterNameLength = 256;

  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TRouterLoggingSettings() : TRouterLoggingSettings(TRouterLoggingLinks{}) {}
  explicit TRouterLoggingSettings(TRouterLoggingLinks Links);
  // Takes the syslog sender off the log before it goes.
  ~TRouterLoggingSettings() override;

  // The daemon's start: the support port closed (its "off" rules), the
  // syslog sender installed as the log's callback.
  void Start();

  const std::string& GetRouterName() const { return FRouterName; }
  // Any name of up to 256 bytes without control characters; a name that is
  // not a valid object name is warned about and kept.
  void SetRouterName(const std::string& Value);
  std::string GetRouterModel() const;
  std::string GetRouterSerial() const;
  std::string GetFirmwareVersion() const;
  std::string GetBuildStamp() const { return std::string(); }
  const std::string& GetSyslogHost() const { return FSyslogHost; }
  // Empty or an IPv4/IPv6 address; anything else is ignored.
  void SetSyslogHost(const std::string& Value);
  TTimeZoneEnumeration* GetTimeZone() const { return FTimeZone.get(); }
  void SetTimeZone(const TTimeZoneEnumeration& Source);
  TLogSeverity GetSyslogLevel() const { return FSyslogLevel; }
  void SetSyslogLevel(TLogSeverity Value);
  bool GetSyslogRFC3164() const { return FSyslogRFC3164; }
  void SetSyslogRFC3164(bool Value);
  bool GetAllowTestDownloads() const { return FAllowTestDownloads; }
  void SetAllowTestDownloads(bool Value) { StoreChanged(FAllowTestDownloads, Value); }
  bool GetAllowRemoteService() const { return FAllowRemoteService; }
  void SetAllowRemoteService(bool Value);
  std::string GetLogfile() const;
  bool GetReboot() const { return false; }
  void SetReboot(bool Value);

  // None until the health monitor runs.
  TConfigurableObject* GetRouterHealth() const { return FRouterHealth; }
  // Not published as setters: handed over once by the monitoring subsystem.
  void SetRouterHealth(TConfigurableObject* Health) { Adopt(FRouterHealth, Health); }
  TConfigurableObject* GetFirmwareUpdates() const { return FFirmwareUpdates; }
  void SetFirmwareUpdates(TConfigurableObject* Updates) { Adopt(FFirmwareUpdates, Updates); }

  // Told of the router name now and on every change (the private MIB's
  // router row); an empty function ends it.
  void SetRouterNameHook(std::function<void(const std::string&)> Hook);

  TSyslogSender& SyslogSender() { return *FSyslog; }

private:
  void Adopt(TConfigurableObject*& Slot, TConfigurableObject* Child);
  void ApplyRemoteServiceRules(bool Allow);
  TLogging* Logging() const;

  TRouterLoggingLinks FLinks;
  std::unique_ptr<TSyslogSender> FSyslog;
  std::unique_ptr<TTimeZoneEnumeration> FTimeZone;
  std::string FRouterName;
  std::string FSyslogHost;
  TLogSeverity FSyslogLevel = lsNotice;
  bool FSyslogRFC3164 = false;
  bool FAllowTestDownloads = false;
  bool FAllowRemoteService = false;
  bool FCallbackInstalled = false;
  TConfigurableObject* FRouterHealth = nullptr;
  TConfigurableObject* FFirmwareUpdates = nullptr;
  TFixedCriticalSection FHookLock{this};
  std::function<void(const std::string&)> FRouterNameHook;
};

// Hangs a child of another subsystem into the settings for the child's life
// (the firmware update object): the settings never point at a freed object.
class TLoggingSettingsChild
{
public:
  using TSetter = void (TRouterLoggingSettings::*)(TConfigurableObject*);

  TLoggingSettingsChild(TRouterLoggingSettings& Settings, TSetter Setter, TConfigurableObject& Child)
      : FSettings(Settings), FSetter(Setter)
  {
    (FSettings.*FSetter)(&Child);
  }
  ~TLoggingSettingsChild() { (FSettings.*FSetter)(nullptr); }
  TLoggingSettingsChild(const TLoggingSettingsChild&) = delete;
  TLoggingSettingsChild& operator=(const TLoggingSettingsChild&) = delete;

private:
  TRouterLoggingSettings& FSettings;
  TSetter FSetter;
};

} // namespace corvalin
