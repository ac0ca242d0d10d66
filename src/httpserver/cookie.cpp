/*
 * Splits the cookie text at ";" in one pass, divides each piece at its first "=" and sorts it into
 * an attribute field or Pairs. Pairs keeps order and duplicates as sent, while a repeated Path or
 * Domain leaves the last value.
 */
#include "httpserver/cookie.h"

#include "config/configtext.h"
#include "foundation/httpheaderlines.h"
#include "foundation/urlencoding.h"

namespace corvalin
{

TCookie::TCookie(std::string_view Text)
{
  while (!Text.empty())
  {
    const size_t End = Text.find(';');
    const std::string Piece = TrimControls(Text.substr(0, End));
    Text.remove_prefix(End == std::string_view::npos ? Text.size() : End + 1);
    if (Piece.empty())
      continue;
    const size_t Equals = Piece.find('=');
    std::string Name;
    std::string Value;
    if (Equals == std::string::npos)
    {
      Name = Piece;
      Value = "TRUE";
    }
    else
    {
      // Decoding follows splitting and trimming, so an encoded ";" or "=" stays part of its name
      // or value.
      Name = URLDecode(TrimControls(std::string_view(Piece).substr(0, Equals)));
      Value = URLDecode(TrimControls(std::string_view(Piece).substr(Equals + 1)));
    }
    if (configtext::SameText(Name, "EXPIRES"))
      Expiry = -1;
    else if (configtext::SameText(Name, "PATH"))
      Path = Value;
    else if (configtext::SameText(Name, "DOMAIN"))
      Domain = Value;
    else if (configtext::SameText(Name, "SECURE"))
      Secure = true;
    else
      Pairs.emplace_back(std::move(Name), std::move(Value));
  }
}

} // namespace corvalin
