// Which request paths the web server accepts and how an accepted path maps to
// a file below a host's web root. Only the query-free part of a request
// target is a path (the connection splits the query off first).
#pragma once

#include <string>
#include <string_view>

namespace corvalin
{

// Doubled slashes become single (one pass from the left), then the path is
// accepted when it starts with "/" and neither it nor its URL-decoded form
// holds "..", ":" or "\". Every "%" must start a two-digit escape, and the
// decoded form must hold no control character (NUL included), so nothing of
// the kind can reach a file name. On success Path is the cleaned path.
bool CheckRequestPath(std::string& Path);

// Any byte below 0x20, or DEL: what no path or file name may carry.
bool HoldsControl(std::string_view Text);

// The web root without its trailing "/", followed by the URL-decoded path.
std::string BuildFilePath(std::string_view WebRoot, const std::string& Path);

} // namespace corvalin
