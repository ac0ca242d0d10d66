// The fixed texts of the AJAX configurator: the login page, the welcome
// text, the info header's and the description's component text. Every value
// put into them is escaped here for where it lands (HTML text, a JavaScript
// string inside a script element, a single-quoted component string), so a
// product name, serial or object name can never end a string or an element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

// For a JavaScript string inside a script element: the JavaScript escapes and
// "<" as \x3C, so no "</script>" or "<!--" can appear.
std::string EscapeScriptString(std::string_view Text);

// The welcome text after "<h1>Welcome to the " + product name (the base
// configurator's) or the router's whole text after its heading.
std::string WelcomeText(bool Router);

// The login page; AlertsScript is the whole script element of the alerts.
std::string BuildLoginPage(const std::string& Title, const std::string& SessionID,
                           const std::string& ProductName, const std::string& Serial,
                           const std::string& AlertsScript);

struct TInfoHeaderPicture
{
  std::string Path;
  int32_t Width = 0;
  int32_t Height = 0;
};

// LabelHTML is HTML the caller built from escaped parts; it is escaped here
// for its single-quoted string.
std::string BuildInfoHeaderReply(const TInfoHeaderPicture& Picture, const std::string& LabelHTML);

// VisibleName is plain text, DescriptionHTML the configurator's HTML.
std::string BuildDescriptionReply(const std::string& VisibleName, const std::string& DescriptionHTML);

} // namespace corvalin
