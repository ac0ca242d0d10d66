// Which TCP congestion control a channel's socket gets. A kernel offers only
// the algorithms built into it or loaded; a channel asking for one it lacks
// keeps the kernel's default (what its socket has before anything is set,
// chosen by whoever set the machine up), else cubic (bic's successor), else
// reno, which every kernel has. The kernel's list and default are read once
// and the fall-back said once per process for each algorithm, not for every
// channel.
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
// by blanks) and its default; Wanted itself when the list is empty (not
// readable).
std::string ChooseCongestionControl(std::string_view Wanted, std::string_view Available,
                                    std::string_view Default = {});

class TCongestionControlChooser
{
public:
  // Reads the kernel's list of available algorithms.
  using TListReader = std::function<std::string()>;

  // DefaultReader reads the kernel's default algorithm (none: no default).
  explicit TCongestionControlChooser(TListReader Reader, TListReader DefaultReader = {})
      : FReader(std::move(Reader)), FDefaultReader(std::move(DefaultReader))
  {
  }

  // The algorithm for Wanted; the first fall-back for each Wanted is logged
  // with the kernel's list. Any thread.
  std::string Choose(const std::string& Wanted);

private:
  TFixedCriticalSection FLock;
  TListReader FReader;
  TListReader FDefaultReader;
  std::optional<std::string> FAvailable;
  std::string FDefault;
  std::map<std::string, std::string> FChosen;
};

// The process's chooser, reading /proc/sys/net/ipv4/tcp_available_congestion_control
// and tcp_congestion_control.
TCongestionControlChooser& ProcessCongestionControls();

} // namespace corvalin
