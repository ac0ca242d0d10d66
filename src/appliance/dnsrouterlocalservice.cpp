/*
 * Turns the DNS settings into the text files of the pdnsd daemon and brings the running system in
 * line with them. An apply enters at SetApplySettings, which calls WriteConfiguration and then
 * applies the access list. WriteConfiguration writes the host file first, because the
 * configuration names that file only if it was written, then renews the packet filter rules and
 * restarts or stops the daemon. The texts come from ConfigurationText and HostsText, which are
 * const and write no file. With an empty configuration path, WriteConfiguration returns before it
 * touches anything.
 */
#include "appliance/dnsrouterlocalservice.h"

#include "appliance/servicefiles.h"
#include "config/itemwalk.h"
#include "foundation/inputvalidation.h"
#include "foundation/interfaceinfo.h"
#include "foundation/log.h"
#include "foundation/systemcommands.h"

#include <string_view>

namespace corvalin
{

namespace
{

// Left open on purpose: ConfigurationText adds the neg_rrs_pol line, which depends on the
// operation type, and then the closing brace. A new global option belongs before that brace.
constexpr std::string_view CGlobalSection =
    "global {\n"
    "        perm_cache=2048;\n"
    "        cache_dir=\"/tmp\";\n"
    "        pid_file = /var/run/pdnsd.pid;\n"
    "        run_as=\"pdnsd\";\n"
    "        interface=\"tun0\";\n"
    "        outside_interface=\"tun0\";\n"
    "        status_ctl = on;\n"
    "        paranoid=on;\n"
    "        query_port_start=10000;\n"
    "        query_method=udp_tcp;   # pdnsd must be compiled with tcp\n"
    "                                # query support for this to work.\n"
    "        min_ttl=5m;        # Retain cached entries at least 5 minutes.\n"
    "        max_ttl=120m;      # 120m.\n"
    "        timeout=10;        # Global timeout option (10 seconds).\n"
    "        proc_limit=100;\n"
    "        procq_limit=300;\n"
    "        par_queries=2;\n"
    "        verbosity=0;\n"
    "        randomize_recs=off;\n"
    "        daemon=on;\n";

// The end of a server block. ConfigurationText writes the opening and the ip line in front of it,
// once for each configured name server.
constexpr std::string_view CNameserverBlockTail = "        timeout = 5;\n"
                                                  "        uptest = none;\n"
                                                  "        interval = 10m;\n"
                                                  "        ping_timeout = 100;  # 10 seconds.\n"
                                                  "        purge_cache = off;\n"
                                                  "        randomize_servers = on;\n"
                                                  "        caching = on;\n"
                                                  "        proxy_only = on;\n"
                                                  "        exclude = .localdomain;\n"
                                                  "        policy = included;\n"
                                                  "        preset = on;\n"
                                                  "}\n";

// The root servers' current addresses (the root hints); the daemon asks them
// only for the current list.
constexpr std::string_view CRootServerSection = "# This section is meant for resolving from root servers.\n"
                                                "server {\n"
                                                "        label = \"root-servers\";\n"
                                                "        root_server=on;\n"
                                                "        ip =    198.41.0.4,\n"
                                                "                170.247.170.2,\n"
                                                "                192.33.4.12,\n"
                                                "                199.7.91.13,\n"
                                                "                192.203.230.10,\n"
                                                "                192.5.5.241,\n"
                                                "                192.112.36.4,\n"
                                                "                198.97.190.53,\n"
                                                "                192.36.148.17,\n"
                                                "                192.58.128.30,\n"
                                                "                193.0.14.129,\n"
                                                "                199.7.83.42,\n"
                                                "                202.12.27.33;\n"
                                                "        timeout = 5;\n"
                                                "        randomize_servers = on;\n"
                                                "        uptest = none;\n"
                                                "        interval = 30m;      # Test every half hour.\n"
                                                "        ping_timeout = 300;  # 30 seconds.\n"
                                                "        purge_cache = off;\n"
                                                "        exclude = .localdomain;\n"
                                                "        policy = included;\n"
                                                "        preset = on;\n"
                                                "}\n";

// Fixed records that go into the configuration in both operation types. Only localhost has reverse
// switched on, so the loopback address resolves back to that name and not to router.
constexpr std::string_view CLocalRecords =
    "rr {\n"
    "        name = localhost;\n"
    "        reverse = on;\n"
    "        a = 127.0.0.1;\n"
    "        owner = localhost;\n"
    "        soa = localhost, root.localhost, 42, 86400, 900, 86400, 86400;\n"
    "}\n"
    "\n"
    "rr {\n"
    "        name = router;\n"
    "        reverse = off;\n"
    "        a = 127.0.0.1;\n"
    "        owner = localhost;\n"
    "        soa = localhost, root.localhost, 42, 86400, 900, 86400, 86400;\n"
    "}\n"
    "\n";

// A rule may have been added more than once (an apply cut short); deleting
// stops at the first failure, bounded all the same.
constexpr int MaxRuleCopies = 16;

// The doubled backslash puts a backslash and an n into the text, not a line break.
constexpr const char* CDescription =
    "Using these settings you may configure the operation mode and details of the integrated DNS "
    "resolver. Changes will only be applied after you've chosen [i]Apply settings (and restart "
    "service)[/i].\\nThe DNS service should only be offered to trusted networks: on a hub only to the "
    "node networks (traffic from the VPN), on a node only to the on-site LAN. Use the access control "
    "lists to limit it.";

// Name and Address are inserted as they are, so the caller must pass values that cannot break the
// syntax. The ttl of 120 lets clients keep the answer for two minutes.
void AppendAddressRecord(std::string& Text, std::string_view Name, const std::string& Address)
{
  Text += "rr {\n        name = ";
  Text += Name;
  Text += ";\n        a = ";
  Text += Address;
  Text += ";\n        ttl = 120;\n}\n";
}

// iptables finds a rule to delete by its full specification, so Rule must be the same text that
// was added with "-A ".
void DeleteRule(const char* Rule)
{
  DeleteIptablesRuleCopies(std::string("-D ") + Rule, MaxRuleCopies);
}

} // namespace

TDNSProxyPaths DefaultDNSProxyPaths()
{
  // The file names are appended directly, so the folder must end with a slash.
  const std::string Folder = ServiceRunDirectory();
  return {Folder + "pdnsd.conf", Folder + "pdnsd.hosts"};
}

// Notes the source of each matching packet in the list dnsanyquery. The rule has no target, so the
// packet goes on to the next rule. It must stand before DropRule, which then counts the current
// packet too.
const char* const TDNSRouterLocalService::RecordRule =
    "INPUT -i tun0 -p udp --dport 53 -m string --from 40 --algo bm --hex-string '|0000FF0001|' -m recent "
    "--set --name dnsanyquery";
// Only looks into the list (--rcheck) and adds no entry of its own. The first two matching queries
// of a source within 60 seconds pass; at the third the list holds three entries and the packet is
// dropped. Dropped queries have already been noted by RecordRule, so a source that keeps asking
// stays blocked. The list name must be the same in both rules.
const char* const TDNSRouterLocalService::DropRule =
    "INPUT -i tun0 -p udp --dport 53 -m string --from 40 --algo bm --hex-string '|0000FF0001|' -m recent "
    "--name dnsanyquery --rcheck --seconds 60 --hitcount 3 -j DROP";

const TPropertyTable& TDNSRouterLocalService::ClassProperties()
{
  using C = TDNSRouterLocalService;
  // Nameservers, ACLs and DNSRecords have a getter only: they are objects owned by the service and
  // are edited in place. ApplySettings is the opposite, a command without a getter, and is not
  // stored.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TLocalService>("TDNSRouterLocalService")
          .Add("ConfigurationType", &C::GetConfigurationType, &C::SetConfigurationType,
               Shown("DNS server operation type",
                     "Resolver: a full recursive name server that resolves from the Internet's root "
                     "servers. CachingProxy: a recursive name server that asks the configured name "
                     "servers and caches their answers. Nodes are best served by CachingProxy with the "
                     "hub's LAN address as name server; hubs by Resolver, or by CachingProxy on a "
                     "central recursive name server."))
          .Add("Nameservers", &C::GetNameservers,
               Shown("Nameservers",
                     "The IP addresses of the name servers to ask, one per line. Ignored in Resolver "
                     "mode.")
                   .Limits(0, MaxNameservers))
          .Add("Enabled", &C::GetEnabled, &C::SetEnabled,
               Shown("Enabled", "Without this service no name resolution is available on the router (not "
                                "recommended)."))
          .Add<bool>("ApplySettings", NoGetter, &C::SetApplySettings,
                     Shown("Apply settings (and restart service)",
                           "Do you wish to apply the settings and restart (or stop, if disabled) the DNS "
                           "service?")
                         .NotStored())
          .Add("ACLs", &C::GetACLs, Shown("Access Control Lists", ""))
          .Add("DNSRecords", &C::GetDNSRecords, Shown("DNS Static Record List", ""))
          .Build();
  return Table;
}

// The default address source asks for eth0's address at each call, so every apply sees the current
// one. SetAddressSource can replace it.
TDNSRouterLocalService::TDNSRouterLocalService(TDNSProxyPaths Paths)
    : TLocalService(true), FPaths(std::move(Paths)),
      FNameservers(std::make_unique<TValidatedStrings>(0, MaxNameservers, "Nameservers")),
      FACLs(std::make_unique<TLocalServiceACLs>(0, 53, "DNS")),
      FDNSRecords(std::make_unique<TDNSRecordCollection>()),
      FAddressSource([] { return GetInterfaceIPv4Str("eth0"); })
{
  SetObjectName("DNS");
  SetVisibleName("DNS Service settings");
  SetDescription(CDescription);
  SetStoredInFile(true);
  FACLs->SetOwner(this);
  FDNSRecords->SetOwner(this);
}

TDNSRouterLocalService::~TDNSRouterLocalService() = default;

// AddDefaultOnce runs after the base class has finished loading. If it reports that it added the
// default entry, the access list is applied at once; the daemon's files are not written here.
void TDNSRouterLocalService::Loaded()
{
  TLocalService::Loaded();
  if (FACLs->AddDefaultOnce("Anyone from VPN", false, true,
                            "[ACL] DNS Allow ACL is empty - adding VPN Hub default policy for DNS: Anyone "
                            "from the VPN may access the local DNS, but nobody from the LAN."))
    FACLs->SetApplySettings(true);
}

// The result of WriteConfiguration is not used, so the access list is applied even when the files
// could not be written or the service has no paths.
void TDNSRouterLocalService::SetApplySettings(bool)
{
  WriteConfiguration();
  FACLs->SetApplySettings(true);
}

// Gives one line per record: the address, two tabs, the host name. A record without an address is
// skipped, so the result is empty when no record has one, and WriteHostsFile relies on that.
std::string TDNSRouterLocalService::HostsText() const
{
  std::string Text;
  int32_t Written = 0;
  for (TDNSRecord* Record : TItemWalk(*FDNSRecords))
  {
    // The setters refused anything else; checked again because this text
    // goes to a root daemon.
    if (Record->GetIPAddress().empty() || !IsValidDNSRecordName(Record->GetHostname()) ||
        !IsValidIPAddress(Record->GetIPAddress()) || Written == TDNSRecordCollection::MaxRecords)
      continue;
    Text += Record->GetIPAddress();
    Text += "\t\t";
    Text += Record->GetHostname();
    Text += '\n';
    ++Written;
  }
  return Text;
}

// Puts the file together in a fixed order: global section, servers to ask, local records, the
// appliance's own names and, if wanted, the reference to the host file. WithHostsFile must be true
// only if that file has been written.
std::string TDNSRouterLocalService::ConfigurationText(bool WithHostsFile) const
{
  std::string Text(CGlobalSection);
  // This line and the next complete the section that CGlobalSection leaves open.
  Text += FConfigurationType == dtCachingProxy ? "        neg_rrs_pol=on;\n" : "        neg_rrs_pol=auth;\n";
  Text += "}\n\n";
  // A caching proxy gets one server block per configured name server, and none if the list is
  // empty. A resolver ignores the list and gets the root servers.
  if (FConfigurationType == dtCachingProxy)
    for (const std::string& Server : FNameservers->Lines())
    {
      Text += "server {\n        ip = ";
      Text += Server;
      Text += ";\n";
      Text += CNameserverBlockTail;
    }
  else
    Text += CRootServerSection;
  Text += '\n';
  Text += CLocalRecords;
  // Calling an empty std::function would throw, so a source that was set to nothing counts as no
  // address.
  std::string Address = FAddressSource ? FAddressSource() : std::string();
  // eth0 may have no address at this moment. The placeholder keeps both records below well-formed;
  // the real address gets in with the next apply.
  if (!IsValidIPv4Address(Address))
    Address = "0.0.0.0";
  AppendAddressRecord(Text, ApplianceHostName, Address);
  AppendAddressRecord(Text, CaptivePortalHostName, Address);
  if (WithHostsFile)
  {
    Text += "\nsource {\n        owner = ";
    Text += ApplianceHostName;
    Text += ";\n        file = \"";
    Text += FPaths.Hosts;
    Text += "\";\n        ttl = 3600;\n}\n\n";
  }
  return Text;
}

// False covers three cases: no path, no record to write, and a failed write. In each of them the
// configuration is written without the reference to the host file.
bool TDNSRouterLocalService::WriteHostsFile()
{
  if (FPaths.Hosts.empty())
    return false;
  const std::string Text = HostsText();
  if (Text.empty())
    return false;
  return WriteServiceFile(FPaths.Hosts, Text);
}

// The rules are renewed even if the configuration could not be written, but the daemon is
// restarted only after a successful write. A disabled service is stopped in either case.
bool TDNSRouterLocalService::WriteConfiguration()
{
  if (FPaths.Configuration.empty())
    return false;
  // Must come before ConfigurationText, which needs the result.
  const bool WithHostsFile = WriteHostsFile();
  const bool Written = WriteServiceFile(FPaths.Configuration, ConfigurationText(WithHostsFile));
  // Old copies go first, whether the service is enabled or not. Otherwise each apply would add
  // another pair, and disabling the service would leave the rules in place.
  DeleteRule(RecordRule);
  DeleteRule(DropRule);
  if (GetEnabled())
  {
    // -A appends to the end of the chain, so this order puts RecordRule ahead of DropRule.
    RunIptables(std::string("-A ") + RecordRule);
    RunIptables(std::string("-A ") + DropRule);
    if (!Written)
      return false;
    Log(lsInformational, "(Re)starting DNS service");
    RunSystemCommand("/etc/init.d/rc.pdnsd restart");
  }
  else
  {
    Log(lsInformational, "Stopping DNS service");
    RunSystemCommand("/etc/init.d/rc.pdnsd stop", true);
  }
  return Written;
}

} // namespace corvalin
