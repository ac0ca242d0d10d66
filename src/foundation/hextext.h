// Lower-case hexadecimal text of digests, as they are compared and stored.
#pragma once

#include <string>

namespace corvalin
{

// Two lower-case hexadecimal digits per byte, no separators.
std::string StringToHex(const std::string& Bytes);

} // namespace corvalin
