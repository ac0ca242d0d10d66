// Checks of user-supplied addresses, networks, host names and object names.
// They never raise and never change their input.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvalin
{

bool IsValidIPAddress(std::string_view Text);
bool IsValidIPv4Address(std::string_view Text);
// An IPv6 network, host bits allowed ("fd00::1/64").
bool IsIPv6CIDR(std::string_view Text);
// 1 to 253 of - . 0-9 A-Z _ a-z.
bool IsValidHostName(std::string_view Text);
// Never a text beginning with "-", which a program would take as an option.
bool IsValidHostOrIP(std::string_view Text);
// 1 to 63 of blank # ( ) + - . / 0-9 @ A-Z _ a-z.
bool IsValidName(std::string_view Text);

// For a proposed object or user name: 3 blank only, 2 contains '<' or '>',
// 1 fails IsValidName, 0 valid. Callers word their own messages.
int32_t CheckNameText(std::string_view Text);

} // namespace corvalin
