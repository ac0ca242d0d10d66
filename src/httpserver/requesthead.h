// The lines of a request head: the request line and the header fields.
// Both come from the client, so anything that is not plainly a request line
// or a field is refused rather than guessed at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

struct TRequestLine
{
  std::string Method; // upper case
  std::string Target;
  std::string Version;
  int32_t Major = -1;
  int32_t Minor = -1;
};

enum TRequestLineResult : uint8_t
{
  rlAccepted,
  rlBadRequest, // answer 400
  rlClose       // close without a reply
};

// Three words separated by blanks: method, target, version. Fewer or more
// words, or a version other than HTTP/1.0 and HTTP/1.1, close the
// connection; a version that does not begin with "HTTP/", a method that is
// no token or a target holding control characters is a bad request.
TRequestLineResult ParseRequestLine(std::string_view Line, TRequestLine& Request);

// "Name: value": a token, the colon right after it, the value without the
// blanks around it. False for anything else, and for a value holding
// control characters other than the tab (a bare CR, LF or NUL).
bool SplitHeaderLine(std::string_view Line, std::string_view& Name, std::string_view& Value);

// Whether a comma-separated field value (Connection, Expect) holds Token in
// any letter case.
bool HeaderListHas(std::string_view Value, std::string_view Token);
// The items of a comma-separated field value, blanks around them cut, empty
// ones left out.
std::vector<std::string_view> HeaderListItems(std::string_view Value);

} // namespace corvalin
