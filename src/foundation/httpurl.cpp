/*
 * Splits a URL into protocol, host, path, port and fragment, and builds URLs from such parts,
 * without shared state. Parsing strips the brackets of an IPv6 host and building the origin puts
 * them back, so parsed parts can go straight into a redirect. A relative redirect is put together
 * from that origin, the directory of the old path and the new location.
 */
#include "foundation/httpurl.h"

#include "foundation/httpheaderlines.h"

#include <charconv>

namespace corvalin
{

namespace
{

// 0 for anything but a decimal number from 1 to 65535.
uint16_t PortNumber(std::string_view Text)
{
  uint32_t Value = 0;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  // An empty text, a sign or a number too big for 32 bits gives an error; "80x" stops before the
  // end, and 70000 parses but exceeds the range.
  if (Error != std::errc() || End != Text.data() + Text.size() || Value > 65535)
    return 0;
  return static_cast<uint16_t>(Value);
}

// The directory part of a request path: up to and including its last "/",
// looked for before the query.
std::string_view PathDirectory(std::string_view Path)
{
  // The query goes first because it may hold a "/" of its own: "/a/b?x=/c" gives "/a/", not
  // "/a/b?x=/".
  std::string_view Plain = Path.substr(0, Path.find('?'));
  size_t Slash = Plain.rfind('/');
  if (Slash == std::string_view::npos)
    return "/";
  return Plain.substr(0, Slash + 1);
}

} // namespace

bool ParseURL(std::string_view URL, std::string& Protocol, std::string& Host, std::string& Path,
              uint16_t& Port, std::string& Fragment)
{
  std::string Lower = LowerCaseASCII(URL);
  std::string_view Rest = URL;
  size_t Separator = Lower.find("://");
  if (Separator != std::string::npos)
  {
    Protocol = Lower.substr(0, Separator + 3);
    Rest.remove_prefix(Separator + 3);
  }
  else if (Lower.starts_with("mailto:"))
  {
    Protocol = "mailto:";
    Rest.remove_prefix(7);
  }
  else
    Protocol = "http://";

  bool Result = true;
  size_t Slash = Rest.find('/');
  std::string_view Authority = Rest.substr(0, Slash);
  Rest = Slash == std::string_view::npos ? std::string_view() : Rest.substr(Slash);
  size_t Colon = Authority.find(':');
  if (Authority.starts_with('[') && Authority.find(']') != std::string_view::npos)
  {
    size_t Close = Authority.find(']');
    Host = std::string(Authority.substr(1, Close - 1));
    // Searching from the bracket on skips the colons inside the address. For "[::1]:8080" the
    // bracket is at 4 and the colon at 5; "[::1]x:80" has it at 6 and fails.
    Colon = Authority.find(':', Close);
    if (Close + 1 < Authority.size() && Colon != Close + 1)
      Result = false;
  }
  else
    Host = std::string(Authority.substr(0, Colon));
  if (Colon == std::string_view::npos)
    Port = DefaultHTTPPort(Protocol);
  else
  {
    Port = PortNumber(Authority.substr(Colon + 1));
    Result = Result && Port != 0;
  }

  Path = std::string(Rest);
  size_t Hash = Path.find('#');
  if (Hash != std::string::npos)
  {
    Fragment = Path.substr(Hash);
    Path.erase(Hash);
  }
  else
    Fragment.clear();
  if (Path.empty())
    Path = "/";
  return Result;
}

uint16_t DefaultHTTPPort(std::string_view Protocol)
{
  return Protocol == "https://" ? 443 : 80;
}

std::string HTTPOrigin(std::string_view Protocol, std::string_view Host, uint16_t Port)
{
  std::string Origin(Protocol);
  if (Host.find(':') != std::string_view::npos)
    Origin.append("[").append(Host).append("]");
  else
    Origin.append(Host);
  if (Port != DefaultHTTPPort(Protocol))
    Origin.append(":").append(std::to_string(Port));
  return Origin;
}

std::string RedirectURL(std::string_view Protocol, std::string_view Host, uint16_t Port,
                        std::string_view Path, std::string_view Location)
{
  if (Location.starts_with("//"))
    return std::string(Protocol.substr(0, Protocol.find("//"))).append(Location);
  if (Location.find("//") != std::string_view::npos)
    return std::string(Location);
  std::string URL = HTTPOrigin(Protocol, Host, Port);
  if (!Location.starts_with('/'))
    URL.append(PathDirectory(Path));
  return URL.append(Location);
}

bool IsRequestLineSafe(std::string_view Text)
{
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
  // control characters.
  for (char C : Text)
    if (static_cast<unsigned char>(C) <= 0x20 || C == 0x7F)
      return false;
  return true;
}

} // namespace corvalin
