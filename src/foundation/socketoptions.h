// Socket options set on bare descriptors (the socket objects have their own).
#pragma once

#include <string_view>

namespace corvalin
{

// SO_LINGER on with 0 s: closing resets the connection instead of draining it.
bool SetSocketLingerZero(int Descriptor);
// SO_BINDTODEVICE; names longer than 15 characters are refused.
bool BindSocketToDevice(int Descriptor, std::string_view Name);

} // namespace corvalin
