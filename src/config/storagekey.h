// The password of the configuration file. It is not part of the program: each
// device draws its own on first start and keeps it in a root-only file beside
// the configuration, so a copy of the program reveals nothing.
#pragma once

#include "foundation/randomtoken.h"

#include <cstddef>
#include <string>

namespace corvalin
{

constexpr size_t StorageKeySize = 56;

// The key file of a configuration base path ("/etc/config-ng" gives
// "/etc/config-ng.key").
std::string StorageKeyFileName(const std::string& Base);

// The key kept in KeyFileName; when the file is missing a new key is drawn
// from Fill (the system's cryptographic source when empty) and stored with
// mode 0600. A key file that is no regular file, belongs to another user or
// has the wrong size is refused with std::runtime_error: a guessed or foreign
// key would lock the configuration away. Group or other permission bits are
// removed with a warning.
std::string LoadOrCreateStorageKey(const std::string& KeyFileName, const TRandomFill& Fill = {});

} // namespace corvalin
