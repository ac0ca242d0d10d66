#include "config/xmlstrings.h"

#include "config/stringlist.h"

namespace corvalin
{

TXML::~TXML() = default;

void TXML::Clear()
{
  FNodes.clear();
  FChildren.clear();
}

void TXML::SetText(std::string Text)
{
  Clear();
  FOwnText = std::move(Text);
  FText = FOwnText;
}

TXML* TXML::GetNode(int32_t Index) const
{
  if (Index < 0 || Index >= GetNodeCount())
    return nullptr;
  return FChildren[static_cast<size_t>(Index)].get();
}

namespace
{

// Deeper elements stay unparsed text: the configuration tree is far
// shallower, and a hostile import must not exhaust the stack.
constexpr int32_t MaxNestingDepth = 256;

} // namespace

void TXML::AddChild(std::string_view TagName, std::string_view Text)
{
  if (FNodes.count(TagName))
    return;
  auto Child = std::make_unique<TXML>();
  Child->FTagName = std::string(TagName);
  Child->FText = Text;
  Child->FLevel = FLevel + 1;
  if (Child->FLevel < MaxNestingDepth)
    Child->Parse();
  FNodes.emplace(Child->FTagName, Child.get());
  FChildren.push_back(std::move(Child));
}

// Only the nesting depth counts: an end tag closes whatever is open, and the
// elements at depth 1 become the children.
bool TXML::Parse()
{
  Clear();
  std::string_view Text = FText;
  int32_t Depth = 0;
  bool Balanced = true;
  size_t Position = 0;
  std::string_view PendingTag;
  size_t ContentStart = 0;
  // The next end tag stays the same until the position passes it: a run of
  // start tags must not search the rest of the text again each time.
  size_t EndTag = Text.find("</");
  for (;;)
  {
    size_t Open = Text.find('<', Position);
    if (EndTag != std::string_view::npos && EndTag < Position)
      EndTag = Text.find("</", Position);
    if (Open == std::string_view::npos)
      return Balanced && Depth == 0;
    size_t Close = Text.find('>', Open);
    if (Close == std::string_view::npos)
      return false;
    if (Open == EndTag)
    {
      if (Depth == 1)
      {
        AddChild(PendingTag, Text.substr(ContentStart, Open - ContentStart));
        PendingTag = {};
      }
      if (--Depth < 0)
        Balanced = false;
    }
    else if (std::string_view Tag = Text.substr(Open + 1, Close - Open - 1); Tag.ends_with('/'))
    {
      // An empty element opens and closes in one tag.
      Tag.remove_suffix(1);
      while (!Tag.empty() && Tag.back() == ' ')
        Tag.remove_suffix(1);
      if (Depth == 0)
        AddChild(Tag, {});
    }
    else if (EndTag == std::string_view::npos)
      return false; // nothing closes it
    else if (++Depth == 1)
    {
      PendingTag = Tag;
      ContentStart = Close + 1;
    }
    Position = Close + 1;
  }
}

bool ParsesAsConfiguration(std::string_view Text, std::string_view RootTag)
{
  if (Text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return true;
  TXML Document;
  Document.SetText(std::string(Text));
  return Document.Parse() && Document.FindNode(RootTag) != nullptr;
}

TXML* TXML::FindNode(std::string_view Path) const
{
  size_t Dot = Path.find('.');
  auto It = FNodes.find(Path.substr(0, Dot));
  if (It == FNodes.end())
    return nullptr;
  return Dot == std::string_view::npos ? It->second : It->second->FindNode(Path.substr(Dot + 1));
}

bool TXML::GetChildTexts(TStrings& List) const
{
  for (auto& Child : FChildren)
    List.Add(std::string(Child->FText));
  return !FChildren.empty();
}

int32_t TXML::CountItems() const
{
  int32_t Count = 0;
  while (FNodes.count("OBJECT__" + std::to_string(Count)))
    ++Count;
  return Count;
}

} // namespace corvalin
