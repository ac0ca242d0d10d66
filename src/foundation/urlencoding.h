// application/x-www-form-urlencoded texts of the web interface and the uploads.
#pragma once

#include <string>

namespace corvalin
{

// '+' becomes a space and "%hh" (hexadecimal digits of either case) the byte
// it gives. A '%' without two hexadecimal digits after it is copied as it is.
std::string URLDecode(const std::string& Text);

// ASCII letters and digits stay, a space becomes '+', every other byte
// "%HH" with upper-case digits ('-', '.', '_' and '~' included).
std::string URLEncode(const std::string& Text);

} // namespace corvalin
