// The request's "Cookie" field as name=value pairs. The attributes a browser
// never sends in a request but older clients did (Expires, Path, Domain,
// Secure) are taken out of the pairs into fields of their own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalin
{

class TCookie
{
public:
  // Pieces are separated by ";" and trimmed; a piece without "=" is a name
  // with the value "TRUE"; names and values are URL-decoded.
  explicit TCookie(std::string_view Text);

  // -1: none. The date of an Expires attribute is not read.
  double Expiry = -1;
  std::string Path;
  std::string Domain;
  bool Secure = false;
  std::vector<std::pair<std::string, std::string>> Pairs;
};

} // namespace corvalin
