// What one request of the HTML configurator carries from the session check
// to the page: who asks, from where, for which path, and what was refused on
// the way. Also the small HTML writers every part of the page shares, each of
// which escapes what it is given.
#pragma once

#include "configeditors/htmlconfigurator.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TStrings;

struct TWebConfigurator::TPage
{
  explicit TPage(const TWebConfigRequest& R) : Request(R) {}
  const TWebConfigRequest& Request;
  std::string Client;
  std::string User;
  // "[WEBCONFIG] [user@address] "
  std::string Prefix;
  std::string SessionID;
  std::string Token;
  // As the request named it, and upper-cased (empty for the root).
  std::string Inspect;
  std::string Path;
  bool CanRead = false;
  bool CanWrite = false;
  // The request carries the session's form token.
  bool TokenValid = false;
  // Plain-text lines of what was refused, shown above the content.
  std::vector<std::string> Refusals;
  // Property path -> the value the user typed and the property refused.
  std::map<std::string, std::string> Kept;

  // "/exec?module=config&sessionid=..&inspect=Path" and Extra ("&a=b",
  // already encoded); a URL, escaped by whoever writes it into HTML.
  std::string Link(std::string_view Path, std::string_view Extra = {}) const;
  // The opening of a form posting to the module with the session's hidden
  // fields; with Update the module redirects to Inspect after applying it.
  std::string FormStart(std::string_view Inspect, bool Update, std::string_view Name = {}) const;
};

// Configuration text as HTML text or attribute value: invalid UTF-8 shown as
// U+FFFD, & < > " as entities.
std::string HTMLText(std::string_view Text);
std::string HiddenField(std::string_view Name, std::string_view Value);
// A link of the page: Href is a URL (escaped here), Caption plain text.
std::string HTMLLink(std::string_view Href, std::string_view Caption, std::string_view Class = {});
// The parameter's values in request order, names compared in any case.
std::vector<std::string> ParameterValues(const THTTPParameterList& Parameters, std::string_view Name);
std::string UpperCaseText(std::string_view Text);
// The lines of List joined by Separator.
std::string JoinTexts(const TStrings& List, std::string_view Separator);
// Number of rows or entries clamped to 5 .. 20.
int32_t ListSize(int32_t Count);

} // namespace corvalin
