// The device's own SSH host key while no configuration setting holds one: a
// key generated at the first start (never a built-in one) and kept in a file
// only root can read.
#pragma once

#include <string>

namespace corvalin
{

inline constexpr const char* SSHHostKeyFileName = "corvalin-sshhostkey";

// The key text in FileName; a missing or unusable key is replaced by a new
// one, stored with mode 0600. Empty when no key could be had.
std::string LoadOrCreateSSHHostKey(const std::string& FileName);

} // namespace corvalin
