// What the dynamic routing settings do to the system: the routing daemons'
// files in the suite's folder, its init script (start, stop, restart of one
// daemon, and the watch mode's restart) and the firewall openings of the
// daemons' protocols. The openings are limited to the interfaces the daemons
// speak on (eth0, its VLAN interfaces, tun0), never the WAN ports, and are
// inserted only when missing, so repeated applies never pile up rules.
//
// One lock serialises every apply: the settings hold it across a whole
// write-and-start, so two applies (a user's and a LAN change's) never
// interleave their files and commands.
#pragma once

#include "foundation/fixedcriticalsection.h"

#include <functional>
#include <string>

namespace corvalin
{

struct TRoutingDaemonPaths
{
  std::string Directory = "/etc/quagga";
  std::string InitScript = "/etc/init.d/rc.quagga";
};

enum TRoutingFirewall
{
  rfOSPF,  // iptables: OSPF
  rfBGP,   // iptables: TCP 179
  rfOSPF6, // ip6tables: OSPF, neighbour solicitations and advertisements
};

class TRoutingDaemonControl
{
public:
  explicit TRoutingDaemonControl(TRoutingDaemonPaths Paths = {});

  const TRoutingDaemonPaths& Paths() const { return FPaths; }
  TFixedCriticalSection& Lock() const { return FLock; }

  // Replaces Directory/Name with Text (mode 0600, written beside and renamed
  // over, so a reader never sees half a file); the folder is made when
  // missing. False, logged without the content, when any step failed.
  bool WriteFile(const std::string& Name, const std::string& Text);
  std::string FilePath(const std::string& Name) const { return FPaths.Directory + "/" + Name; }

  // The init script with Action and the daemon's name; true when it exited
  // with 0 (a failure is logged by the command runner).
  bool StartDaemon(const std::string& Daemon) { return RunInitScript("start", Daemon); }
  bool StopDaemon(const std::string& Daemon) { return RunInitScript("stop", Daemon); }
  bool RestartDaemon(const std::string& Daemon) { return RunInitScript("restart", Daemon); }
  // The watch mode restarts, starting the daemons watchquagga.conf lists.
  bool WatchRestart() { return RunInitScript("watchrestart", ""); }

  void OpenFirewall(TRoutingFirewall Which);
  void CloseFirewall(TRoutingFirewall Which);

  // The date and time in the files' head; tests fix it.
  std::string DateText() const;
  void SetDateText(std::function<std::string()> Source) { FDateText = std::move(Source); }

private:
  bool RunInitScript(const char* Action, const std::string& Daemon);

  TRoutingDaemonPaths FPaths;
  std::function<std::string()> FDateText;
  mutable TFixedCriticalSection FLock;
};

} // namespace corvalin
