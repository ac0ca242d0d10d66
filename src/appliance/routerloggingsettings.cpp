/*
 * Keeps the router's name, log forwarding, time zone and remote service switch, and carries each
 * change to the parts that use it. The setters store a value and pass it on to the syslog sender,
 * the SNMP agent, a name hook or the packet filter. Start must run once the settings are known: it
 * brings the firewall rules in line with the stored switch and then connects the syslog sender to
 * the logger. From then on a new syslog level reaches the logger directly, and the destructor
 * disconnects the sender again.
 */
#include "appliance/routerloggingsettings.h"

#include "appliance/localserviceacls.h"
#include "appliance/snmprouterlocalservice.h"
#include "config/deviceidentity.h"
#include "config/propertydeclaration.h"
#include "foundation/inputvalidation.h"
#include "foundation/log.h"
#include "foundation/logging.h"
#include "foundation/systemcommands.h"
#include "foundation/utf8.h"

#include <algorithm>
#include <netinet/in.h>
#include <sstream>

namespace corvalin
{

namespace
{

constexpr const char* RemoteServiceName = "RemoteService";
// More REJECT rules of the port than anyone made by hand.
constexpr int32_t MaxRejectRules = 16;

const char* const TestDownloadHelp =
    "If enabled, HTTP test downloads can be done from this router without requiring any sort of "
    "authentication. This should only be enabled while you are running tests yourself and turned off for "
    "production systems.\\nIf enabled, a stream of random data can be downloaded from this router using the "
    "following URL: http://[i]Router ip[/i]/exec?module=download&speed=[i]Speed[/i]&size=[i]Size[/i]\\n"
    "[i]Speed[/i] is in Bits per Second, 1K means 1 Kbit/s, 1M means 1 MBit/s, 1G means 1 Gbit/s. The speed "
    "parameter is optional. If this parameter is not given, the maximum possible link speed will be used. "
    "The maximum allowed value is 1G.\\n[i]Size[/i] is the Size to download in Bytes, 1K means 1 KByte, 1M "
    "means 1 MByte, 1G means 1 GByte. The size parameter is optional, if not given, 16 GByte is assumed, "
    "which is also the maximum allowed value.";

// A string object rather than a literal because the port number is put in at start-up.
// ClassProperties reads it, so the table must not be asked for before this file's statics are
// constructed.
const std::string RemoteServiceHelp =
    "If enabled, authorized Corvalin R&D engineers are allowed to connect to this router for remote "
    "debugging of the device.\\n[b]Enable this option only if Corvalin support personnel asks you to during "
    "a support call you have initiated.[/b] After the support session, please disable this option again.\\n"
    "Enabling this option will open port TCP " +
    std::to_string(TRouterLoggingSettings::RemoteServicePort) +
    " (SSH on non-standard port) of the router, secured with client certificate authentication.";

// Control characters would break the syslog line and the setup datagram.
bool IsPrintableName(const std::string& Name)
{
  // The limit counts bytes, not characters: a name with two-byte UTF-8 letters reaches it with
  // fewer letters.
  if (Name.size() > TRouterLoggingSettings::MaxRouterNameLength)
    return false;
  // Without the cast, UTF-8 bytes would be negative where char is signed (0xC3 reads as -61), fall
  // below 0x20 and make every name with an accented letter unprintable.
  return std::none_of(Name.begin(), Name.end(),
                      [](char C) { return static_cast<unsigned char>(C) < 0x20 || C == 0x7F; });
}

// A space ends the host name field of a syslog line, so "Core Router 1" is sent as
// "Core_Router_1". The stored router name keeps its spaces.
std::string SyslogHostName(std::string Name)
{
  std::replace(Name.begin(), Name.end(), ' ', '_');
  return Name;
}

// The port's own rules in the INPUT chain (none with an interface, source or
// other match, such as the LAN's "-i eth0" ACCEPT).
struct TRemoteServiceRules
{
  int32_t Accepts = 0;
  int32_t Rejects = 0;
  // True when the first rule of the whole chain is the port's REJECT, so that no other rule can
  // accept the port's traffic before it.
  bool RejectFirst = false;
};

// One rule of "iptables -S INPUT" without the words the tool adds by itself
// ("-m tcp" for a port match, the default reject answer).
std::string PlainRule(const std::string& Line)
{
  // Reading word by word also reduces runs of blanks to one. For a port 1234, "-A INPUT -p tcp -m
  // tcp --dport 1234 -j REJECT --reject-with icmp-port-unreachable" becomes "-A INPUT -p tcp
  // --dport 1234 -j REJECT", which can be compared as plain text.
  std::istringstream Words(Line);
  std::string Plain;
  for (std::string Word; Words >> Word;)
  {
    if (Word == "-m")
    {
      std::string Module;
      Words >> Module;
      if (Module == "tcp")
        continue;
      // Any other module stays in the text together with its name, so a rule with an additional
      // match never equals the port's plain rule.
      Word += " " + Module;
    }
    else if (Word == "--reject-with")
    {
      std::string Answer;
      Words >> Answer;
      if (Answer == "icmp-port-unreachable")
        continue;
      // A different reject answer is kept as well, which makes that rule count as somebody else's.
      Word += " " + Answer;
    }
    Plain += (Plain.empty() ? "" : " ") + Word;
  }
  return Plain;
}

// Counts the port's own rules in one pass over the listing. False means that the chain could not
// be listed, which the caller must tell apart from a chain without such rules; Found is then left
// untouched.
bool ReadRemoteServiceRules(TRemoteServiceRules& Found)
{
  std::vector<std::string> Lines;
  if (!ListFilterRules(false, "INPUT", Lines))
    return false;
  const std::string Match =
      "-A INPUT -p tcp --dport " + std::to_string(TRouterLoggingSettings::RemoteServicePort);
  bool First = true;
  for (const std::string& Line : Lines)
  {
    const std::string Rule = PlainRule(Line);
    if (Rule.rfind("-A ", 0) != 0)
      continue; // the chain's policy
    if (Rule == Match + " -j REJECT")
    {
      ++Found.Rejects;
      Found.RejectFirst = Found.RejectFirst || First;
    }
    else if (Rule == Match + " -j ACCEPT")
      ++Found.Accepts;
    // Any appended rule ends the head position, also one that is not the port's. With the LAN's
    // ACCEPT listed before the REJECT, Rejects is 1 but RejectFirst stays false, and the caller
    // moves the REJECT to the front.
    First = false;
  }
  return true;
}

} // namespace

const TPropertyTable& TRouterLoggingSettings::ClassProperties()
{
  using C = TRouterLoggingSettings;
  // Built once, at the first call, and shared by all objects of the class. The entries marked
  // NotStored are no settings to keep: model, serial, version and log text are taken from
  // elsewhere at each read, and writing true to Reboot acts at once.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TRouterLoggingSettings")
          .Add("RouterName", &C::GetRouterName, &C::SetRouterName,
               Shown(
                   "Router name",
                   "This is a descriptive name for this router. The name defined here will be used in remote "
                   "logging and displayed inside Helmboard. It is also used to identify the router using the "
                   "setup program.")
                   .Limits(0, 256))
          .Add("RouterModel", &C::GetRouterModel,
               Shown("Router model", "This is the model identifier of this Corvalin router.")
                   .NotStored()
                   .Access(uaRead))
          .Add("RouterSerial", &C::GetRouterSerial,
               Shown("Router serial", "The serial number of this router.").NotStored().Access(uaRead))
          .Add("RouterHealth", &C::GetRouterHealth,
               Shown("Hardware health status",
                     "Various status variables displaying the health of the router hardware."))
          .Add("FirmwareVersion", &C::GetFirmwareVersion,
               Shown("Firmware version", "The firmware version this router currently running on.")
                   .NotStored()
                   .Access(uaRead))
          .Add("FirmwareUpdates", &C::GetFirmwareUpdates, Shown("Firmware updates", ""))
          // The build stamp is empty in this system: the property is never shown.
          .Add("BuildStamp", &C::GetBuildStamp, Hidden)
          .Add("SyslogHost", &C::GetSyslogHost, &C::SetSyslogHost,
               Shown("Remote logging: Syslog collector IP",
                     "The IP address of a remote device capable of receiving remote Syslog messages on port "
                     "514. Attention: You can not use a hostname here, as it might result in lost syslog "
                     "messages during a DNS outage."))
          .Add("TimeZone", &C::GetTimeZone, &C::SetTimeZone,
               Shown("Time zone",
                     "This is the time zone this router is in. Setting the timezone will change "
                     "the local time on this router. [b]Changing the time zone requires a router "
                     "reboot for the change to take effect.[/b]"))
          .Add("SyslogLevel", &C::GetSyslogLevel, &C::SetSyslogLevel,
               Shown(
                   "Remote logging: Syslog minimum level",
                   "This is the minimum level required for a log message to get it sent to the remote Syslog "
                   "collector."))
          .Add("SyslogRFC3164", &C::GetSyslogRFC3164, &C::SetSyslogRFC3164,
               Shown(
                   "Remote logging: Syslog RFC 3164 compliance",
                   "If enabled, generated Syslog messages are compatible to RFC 3164, including a timestamp. "
                   "If disabled, the format used is compatible to that of Linux, and does not include a "
                   "timestamp header."))
          .Add("AllowTestDownloads", &C::GetAllowTestDownloads, &C::SetAllowTestDownloads,
               Shown("Allow HTTP test downloads", TestDownloadHelp))
          .Add("AllowRemoteService", &C::GetAllowRemoteService, &C::SetAllowRemoteService,
               Shown("Allow remote debugging connections", RemoteServiceHelp))
          .Add("Logfile", &C::GetLogfile,
               Shown("View log data", "These are the most recent entries in the logging system. Newest line "
                                      "is on the bottom.")
                   .NotStored())
          .Add("Reboot", &C::GetReboot, &C::SetReboot,
               Shown("Reboot router",
                     "WARNING: This will perform a full reboot of the router. All connections "
                     "will be closed and the router will be unreachable for up to 60 "
                     "seconds. Do you really wish to reboot?")
                   .NotStored())
          .Build();
  return Table;
}

// Links has been moved from by the time FTimeZone is made, which is why FLinks.TimeZone is read
// instead; FLinks must therefore stay declared before FTimeZone in the class. Neither the logger
// nor the packet filter is touched until Start.
TRouterLoggingSettings::TRouterLoggingSettings(TRouterLoggingLinks Links)
    : FLinks(std::move(Links)), FSyslog(std::make_unique<TSyslogSender>()),
      FTimeZone(std::make_unique<TTimeZoneEnumeration>(this, FLinks.TimeZone))
{
  SetObjectName("RouterLoggingSettings");
  SetVisibleName("Logging & Maintenance");
  SetDescription("Various settings related to system maintenance are configured here. This includes "
                 "functionality to do an online update of the router's firmware, information and settings "
                 "related to the router's physical health and backup/restore options for this router's "
                 "configuration.");
  SetStoredInFile(true);
  HTMLTools().AddTool("logwatcher", "Realtime log viewer", "", true, false);
  HTMLTools().AddTool("connectivitydiagnostics", "Connectivity diagnostics tool", "", true, false);
  HTMLTools().AddTool("backup", "Backup configuration", "", true, false);
  HTMLTools().AddTool("restore", "Restore configuration", "", true, false);
  AJAXTools().AddTool("connectivitydiagnostics", "Connectivity diagnostics tool", "", true, false);
  AJAXTools().AddTool("backup", "Backup configuration", "", true, false);
  AJAXTools().AddTool("restore", "Restore configuration", "", true, false);
}

TRouterLoggingSettings::~TRouterLoggingSettings()
{
  // Set only by Start, so an object that was never started leaves a callback installed by others
  // alone.
  if (FCallbackInstalled)
  {
    Log(lsInformational, "Freeing SysLogSender");
    if (TLogging* Logging = this->Logging())
    {
      // Delivery is switched off before the callback is cleared. Both must happen in this body:
      // FSyslog is destroyed right after it, and the logger would otherwise keep calling into a
      // sender that no longer exists.
      Logging->SetCallbackEnabled(false);
      Logging->SetCallback(nullptr);
    }
  }
  SetRouterHealth(nullptr);
  SetFirmwareUpdates(nullptr);
}

TLogging* TRouterLoggingSettings::Logging() const
{
  // A logger given through the links goes before the general one. The result may be null, so each
  // caller checks it.
  return FLinks.Logging ? FLinks.Logging : GetLogging();
}

void TRouterLoggingSettings::Start()
{
  // Needed even though the setter applies the rules too: SetAllowRemoteService returns early for
  // an unchanged value, so a switch that was never changed reaches the chain only through this
  // call.
  ApplyRemoteServiceRules(FAllowRemoteService);
  if (TLogging* Logging = this->Logging())
  {
    // The level and the sender are in place before delivery is enabled, so the first message
    // passed on is already filtered by the stored level.
    Logging->SetCallbackLevel(FSyslogLevel);
    FSyslog->InstallAsLogCallback(*Logging);
    Logging->SetCallbackEnabled(true);
    FCallbackInstalled = true;
  }
}

void TRouterLoggingSettings::SetRouterName(const std::string& Value)
{
  if (!IsPrintableName(Value))
  {
    Log(lsError, "The router name must be at most 256 characters without control characters");
    return;
  }
  // Such a name is still accepted and used below; only the check above refuses one. An empty name
  // is valid and gives no warning.
  if (!Value.empty() && !IsValidName(Value))
    Log(lsWarning,
        "The router name " + Value +
            " contains illegal characters. In future firmware releases, this name will be no longer "
            "accepted. Rename this router now!");
  FSyslog->SetHostName(SyslogHostName(Value));
  // The result is not looked at, so the agent and the hook receive the name at every accepted
  // call, even if it did not change.
  StoreChanged(FRouterName, Value);
  // The agent names the model while the router has no name of its own: an
  // empty sysName tells a monitoring system nothing. SNMP texts end at 255
  // bytes, one short of a router name: the agent takes the name's head
  // rather than keeping the previous name.
  if (FLinks.SNMP)
    FLinks.SNMP->SetSystemName(Value.empty() ? DeviceIdentity().ModelName
                                             : UTF8Prefix(Value, TSNMPRouterLocalService::MaxTextLength));
  // The hook runs with the lock held, so it cannot be replaced in the middle of a call. It must
  // not set the name or the hook itself, as that would ask for the lock it is running under.
  TLockGuard Guard(FHookLock);
  if (FRouterNameHook)
    FRouterNameHook(Value);
}

void TRouterLoggingSettings::SetRouterNameHook(std::function<void(const std::string&)> Hook)
{
  TLockGuard Guard(FHookLock);
  FRouterNameHook = std::move(Hook);
  // A new hook gets the current name at once instead of waiting for the next change. An empty
  // function removes the hook and calls nothing.
  if (FRouterNameHook)
    FRouterNameHook(FRouterName);
}

std::string TRouterLoggingSettings::GetRouterModel() const
{
  return DeviceIdentity().ModelName;
}

std::string TRouterLoggingSettings::GetRouterSerial() const
{
  return DeviceIdentity().Serial;
}

std::string TRouterLoggingSettings::GetFirmwareVersion() const
{
  return DeviceIdentity().FirmwareVersion + "/" + DeviceIdentity().ProgramVersion;
}

void TRouterLoggingSettings::SetSyslogHost(const std::string& Value)
{
  // A host name or mistyped address is dropped without a message and the previous collector stays.
  // An empty value passes, so the collector can be cleared.
  if (!Value.empty() && !IsValidIPAddress(Value))
    return;
  FSyslog->SetServer(Value);
  StoreChanged(FSyslogHost, Value);
}

void TRouterLoggingSettings::SetTimeZone(const TTimeZoneEnumeration& Source)
{
  // Takes over the value alone; the enumeration made in the constructor, with its link and owner,
  // stays in place.
  FTimeZone->SetValue(Source.GetValue());
}

void TRouterLoggingSettings::SetSyslogLevel(TLogSeverity Value)
{
  // A number beyond the last level is ignored and the previous level stays.
  if (Value > lsDebug)
    return;
  // Before Start the level is just stored, and Start hands it to the logger later.
  if (FCallbackInstalled)
    if (TLogging* Logging = this->Logging())
      Logging->SetCallbackLevel(Value);
  StoreChanged(FSyslogLevel, Value);
}

void TRouterLoggingSettings::SetSyslogRFC3164(bool Value)
{
  FSyslog->SetTimestampFormat(Value);
  StoreChanged(FSyslogRFC3164, Value);
}

void TRouterLoggingSettings::SetAllowRemoteService(bool Value)
{
  // An unchanged value ends here, which saves the runs of the packet filter tool and a repeated
  // notice.
  if (!StoreChanged(FAllowRemoteService, Value))
    return;
  if (Value)
    Log(lsNotice, "Remote service connections from Corvalin support staff are enabled");
  ApplyRemoteServiceRules(Value);
}

// Brings two separate places in line with the switch: the INPUT chain and the service rules.
// Either link may be missing, and its part is then skipped. Start and SetAllowRemoteService both
// come through here, so it has to cope with rules left in the chain by an earlier run.
void TRouterLoggingSettings::ApplyRemoteServiceRules(bool Allow)
{
  const std::string Port = std::to_string(RemoteServicePort);
  if (FLinks.PacketFilter)
  {
    // Each "-D" run removes one matching rule, so several copies take several runs.
    const std::vector<std::string> Accept = {"-D", "INPUT", "-p", "tcp", "--dport", Port, "-j", "ACCEPT"};
    const std::vector<std::string> Reject = {"-D", "INPUT", "-p", "tcp", "--dport", Port, "-j", "REJECT"};
    // Closed means exactly one REJECT rule of the port, at the head of the
    // chain, and no ACCEPT rule of it; open means neither. The chain is read
    // once, and what is already right stays (each run of the tool is a pause
    // of the start); without the listing every copy is deleted blindly.
    TRemoteServiceRules Found;
    // Opening the port never inserts a rule; closing it does, unless the listing shows that the
    // REJECT is already in its place.
    bool Insert = !Allow;
    if (!ReadRemoteServiceRules(Found))
    {
      RunIptablesArgv(Accept, true);
      DeleteFilterRuleCopies(false, Reject, MaxRejectRules);
    }
    else if (!Allow && Found.Rejects == 1 && Found.RejectFirst && Found.Accepts == 0)
      Insert = false;
    else
    {
      // Runs the tool as often as the listing showed copies, at most MaxRejectRules times for each
      // kind. Closing with one ACCEPT and three REJECT rules takes four deletions and the
      // insertion below; opening with neither present takes no run at all.
      for (int32_t I = 0; I < std::min(Found.Accepts, MaxRejectRules); ++I)
        RunIptablesArgv(Accept, true);
      for (int32_t I = 0; I < std::min(Found.Rejects, MaxRejectRules); ++I)
        RunIptablesArgv(Reject, true);
    }
    // "-I" without a position inserts at the head, in front of wider ACCEPT rules such as the
    // LAN's; appended at the end, the REJECT would come too late for traffic they already let in.
    if (Insert)
      RunIptablesArgv({"-I", "INPUT", "-p", "tcp", "--dport", Port, "-j", "REJECT"});
  }
  if (FLinks.ServiceRules)
  {
    std::vector<TLocalServiceRules::TRule> Rules;
    // When the switch is off the list stays empty, and replacing the service's rules with it
    // withdraws the entry made while it was on.
    if (Allow)
    {
      // Anyone, any VLAN, from the LAN and from the VPN side.
      TLocalServiceRules::TRule Anyone;
      Rules.push_back(Anyone);
    }
    FLinks.ServiceRules->ReplaceService(RemoteServiceName, IPPROTO_TCP, RemoteServicePort, false,
                                        std::move(Rules), {});
  }
}

std::string TRouterLoggingSettings::GetLogfile() const
{
  TLogging* Logging = this->Logging();
  // Without a logger the log view is empty text.
  return Logging ? Logging->GetHistoryText() : std::string();
}

void TRouterLoggingSettings::SetReboot(bool Value)
{
  if (!Value)
    return;
  // Logged before the call, because the process may not get to log anything after it.
  Log(lsNotice, "A system reboot has been requested. The system is now rebooting.");
  // With no reboot function linked, the request ends with the log message.
  if (FLinks.Reboot)
    FLinks.Reboot();
}

void TRouterLoggingSettings::Adopt(TConfigurableObject*& Slot, TConfigurableObject* Child)
{
  // The previous child is released only if it still belongs to this object; one that has got
  // another owner since keeps it. Nothing is deleted here, only the owner link changes. Setting
  // the same child again clears its link and restores it below, and null just empties the slot.
  if (Slot && Slot->GetOwner() == this)
    Slot->SetOwner(nullptr);
  Slot = Child;
  if (Slot)
    Slot->SetOwner(this);
}

} // namespace corvalin
