// Which TCP congestion control a channel's socket gets. A kernel offers only
// the algorithms built into it or loaded; a channel asking for one it lacks
// gets cubic (bic's successor, built into every kernel the appliance runs),
// else reno, which every kernel has. The kernel's list is read once and the
// fall-back said once per process for each algorithm, not for every channel.
#pragma once

#include "foundation/fixedcriticalsection.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvalin
{

// The algorithm to set for Wanted, given the kernel's list (names separated
// by blanks); Wanted itself when the list is empty (not readable).
std::string ChooseCongestionControl(std::string_view Wanted, std::string_view Available);

class TCongestionControlChooser
{
public:
  // Reads the kernel's list of available algorithms.
  using TListReader = std::function<std::string()>;

  explicit TCongestionControlChooser(TListReader Reader) : FReader(std::move(Reader)) {}

  // The algorithm for Wanted; the first fall-back for each Wanted is logged
  // with the kernel's list. Any thread.
  std::string Choose(const std::string& Wanted);

private:
  TFixedCriticalSection FLock;
  TListReader FReader;
  std::optional<std::string> FAvailable;
  std::map<std::string, std::string> FChosen;
};

// The process's chooser, reading /proc/sys/net/ipv4/tcp_available_congestion_control.
TCongestionControlChooser& ProcessCongestionControls();

} // namespace corvalin
