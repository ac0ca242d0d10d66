// Small text helpers of the handshake dialogue, shared by both sides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

// The whole text as a decimal number (an optional minus, then digits);
// Default for anything else or a value outside 32 bits.
int32_t ChatDecimal(std::string_view Text, int32_t Default);

// Equal texts, compared in a time that does not depend on where they
// differ (for secrets).
bool ConstantTimeEquals(std::string_view A, std::string_view B);

// A channel name a peer may have created on request: 1..64 characters of
// letters, digits, blank and ._-@()
bool IsAcceptableChannelName(std::string_view Name);

// The local IPv4 address (network order) of a connected socket; 0 when it
// cannot be read.
uint32_t LocalIPv4Of(int Descriptor);

} // namespace corvalin
