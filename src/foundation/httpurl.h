// URLs of the HTTP clients: splitting a URL into its parts and turning the
// Location of a redirect into the next URL to request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

// Protocol ("http://", "https://", "mailto:", ... in lower case; "http://"
// when the URL names none), Host, Path (query included, "/" when empty),
// Port (the protocol's default when the URL gives none) and Fragment (from
// "#" on, or empty). False for an explicit port that is 0, not a number or
// above 65535. A host in brackets ("[::1]:8080") is an IPv6 address and is
// returned without them.
bool ParseURL(std::string_view URL, std::string& Protocol, std::string& Host, std::string& Path,
              uint16_t& Port, std::string& Fragment);

// 443 for "https://", 80 for anything else.
uint16_t DefaultHTTPPort(std::string_view Protocol);

// Protocol + host, then ":" + port unless it is the protocol's default. An
// IPv6 host goes in brackets.
std::string HTTPOrigin(std::string_view Protocol, std::string_view Host, uint16_t Port);

// The URL a redirect leads to from a request for Path on Protocol, Host and
// Port: a Location with "//" is a URL of its own ("//host/x" keeps the
// protocol), one starting with "/" is a path on the same origin, any other is
// relative to the directory of Path (its query left out).
std::string RedirectURL(std::string_view Protocol, std::string_view Host, uint16_t Port,
                        std::string_view Path, std::string_view Location);

// True when Text holds no blank, control character or DEL, so it cannot
// break up a request line or start a header of its own.
bool IsRequestLineSafe(std::string_view Text);

} // namespace corvalin
