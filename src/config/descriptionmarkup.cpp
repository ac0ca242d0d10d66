/*
 * Rewrites the mark-up of a description by successive replacements over the whole text, into HTML
 * or into plain text; only links in the HTML form need a search for matching pairs.
 */
#include "config/descriptionmarkup.h"

#include "foundation/stringreplace.h"

namespace corvalin
{

namespace
{

constexpr std::string_view LineBreak = "\\n";
constexpr std::string_view LinkOpen = "[a]";
constexpr std::string_view LinkClose = "[/a]";
// The description texts are UTF-8: the sign is two bytes, and a lone 0xB0
// is part of another character.
constexpr std::string_view DegreeSign = "\xC2\xB0";

std::string ReplaceAll(std::string_view Text, std::string_view Old, std::string_view New)
{
  return ReplaceString(Text, Old, New, rfReplaceAll);
}

// Each round converts the first [a] with the nearest [/a] after it. The URL cannot contain [/a],
// so every round uses one up and the loop ends.
std::string ConvertLinks(std::string Text)
{
  for (;;)
  {
    size_t Open = Text.find(LinkOpen);
    if (Open == std::string::npos)
      return Text;
    size_t Close = Text.find(LinkClose, Open + LinkOpen.size());
    if (Close == std::string::npos)
      return Text;
    std::string URL = Text.substr(Open + LinkOpen.size(), Close - Open - LinkOpen.size());
    Text.replace(Open, Close + LinkClose.size() - Open,
                 "<a href=\"" + URL + "\" target=\"_blank\">" + URL + "</a>");
  }
}

} // namespace

std::string DescriptionToHTML(std::string_view Description)
{
  // The outer paragraph goes on first, so a line break only has to close one paragraph and open
  // the next; two breaks in a row give an empty paragraph.
  std::string Text = "<p>" + std::string(Description) + "</p>";
  Text = ReplaceAll(Text, LineBreak, "</p><p>");
  for (auto [Mark, Tag] : {std::pair{"[i]", "<i>"}, {"[/i]", "</i>"}, {"[b]", "<b>"}, {"[/b]", "</b>"}})
    Text = ReplaceAll(Text, Mark, Tag);
  return ReplaceAll(ConvertLinks(std::move(Text)), DegreeSign, "&deg;");
}

std::string DescriptionToText(std::string_view Description)
{
  std::string Text = ReplaceAll(Description, LineBreak, " ");
  for (std::string_view Mark : {"[i]", "[/i]", "[b]", "[/b]", "[a]", "[/a]"})
    Text = ReplaceAll(Text, Mark, "");
  return Text;
}

} // namespace corvalin
