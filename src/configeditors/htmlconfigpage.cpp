/*
 * Writes the pieces of HTML and the URLs that the configurator's pages are put together from.
 * Values are escaped at the moment they are written, so callers pass raw text; a URL from Link
 * stays unescaped until HTMLLink writes it into an attribute. FormStart leaves its form open, and
 * the caller has to add its fields and the closing tag.
 */
#include "configeditors/htmlconfigpage.h"

#include "config/configtypes.h"
#include "config/stringlist.h"
#include "foundation/escaping.h"
#include "foundation/urlencoding.h"
#include "httpserver/httpparameters.h"

#include <algorithm>
#include <cctype>

namespace corvalin
{

std::string TWebConfigurator::TPage::Link(std::string_view Path, std::string_view Extra) const
{
  // Extra is appended without encoding, since encoding it would destroy its own & and =
  // separators.
  return "/exec?module=config&sessionid=" + URLEncode(SessionID) +
         "&inspect=" + URLEncode(std::string(Path)) + std::string(Extra);
}

std::string TWebConfigurator::TPage::FormStart(std::string_view Inspect, bool Update,
                                               std::string_view Name) const
{
  std::string Out = "<form method=\"post\" action=\"/exec\"";
  if (!Name.empty())
    Out += " name=\"" + HTMLText(Name) + "\"";
  Out += ">";
  if (Update)
    Out += HiddenField("update", "true");
  return Out + HiddenField("sessionid", SessionID) + HiddenField("token", Token) +
         HiddenField("inspect", Inspect) + HiddenField("module", "config") + "\r\n";
}

std::string HTMLText(std::string_view Text)
{
  return EscapeHTML(AnsiToUTF8(Text));
}

std::string HiddenField(std::string_view Name, std::string_view Value)
{
  return "<input type=\"hidden\" name=\"" + HTMLText(Name) + "\" value=\"" + HTMLText(Value) + "\">";
}

std::string HTMLLink(std::string_view Href, std::string_view Caption, std::string_view Class)
{
  std::string Out = "<a href=\"" + HTMLText(Href) + "\"";
  if (!Class.empty())
    Out += " class=\"" + HTMLText(Class) + "\"";
  return Out + ">" + HTMLText(Caption) + "</a>";
}

std::vector<std::string> ParameterValues(const THTTPParameterList& Parameters, std::string_view Name)
{
  std::vector<std::string> Values;
  const std::string Wanted = UpperCaseText(Name);
  for (int32_t I = 0; I < Parameters.Count(); ++I)
    if (UpperCaseText(Parameters.Name(I)) == Wanted)
      Values.push_back(Parameters.ValueAt(I));
  return Values;
}

std::string UpperCaseText(std::string_view Text)
{
  std::string Out(Text);
  // toupper is undefined for negative values, so each byte goes through unsigned char; the length
  // stays the same.
  std::transform(Out.begin(), Out.end(), Out.begin(),
                 [](unsigned char C) { return static_cast<char>(std::toupper(C)); });
  return Out;
}

std::string JoinTexts(const TStrings& List, std::string_view Separator)
{
  std::string Out;
  for (int32_t I = 0; I < List.GetCount(); ++I)
  {
    if (I > 0)
      Out += Separator;
    Out += List.Get(I);
  }
  return Out;
}

int32_t ListSize(int32_t Count)
{
  // 3 gives 5, 12 stays 12 and 50 gives 20, so an empty list still gets a visible box.
  return std::clamp(Count, 5, 20);
}

} // namespace corvalin
