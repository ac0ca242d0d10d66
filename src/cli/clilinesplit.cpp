/*
 * Takes command lines apart and writes arguments back. SplitCLIArguments is the one scanner; the
 * two argument getters run it over the whole text, and GetOtherArguments quotes through QuoteItem
 * so that splitting its result again yields the same items.
 */
#include "cli/clilinesplit.h"

#include <cstddef>

namespace corvalin
{

namespace
{

bool IsSeparator(char C)
{
  // Without the cast, bytes from 128 up would be negative where char is signed and would cut UTF-8
  // text apart.
  return static_cast<unsigned char>(C) <= 32;
}

std::string QuoteItem(const std::string& Item)
{
  // Written bare, an empty item would vanish at the next split.
  bool NeedsQuotes = Item.empty();
  for (char C : Item)
    if (IsSeparator(C) || C == '"')
      NeedsQuotes = true;
  if (!NeedsQuotes)
    return Item;
  std::string Quoted = "\"";
  for (char C : Item)
  {
    Quoted += C;
    if (C == '"')
      Quoted += '"';
  }
  return Quoted + '"';
}

} // namespace

void SplitCLILine(std::string_view Line, std::string& Word, std::string& Rest)
{
  const size_t Blank = Line.find(' ');
  // With a leading blank, " get x" becomes the word as a whole and the rest is empty.
  if (Blank != std::string_view::npos && Blank >= 1)
  {
    Word = std::string(Line.substr(0, Blank));
    Rest = std::string(Line.substr(Blank + 1));
  }
  else
  {
    Word = std::string(Line);
    Rest.clear();
  }
  for (char& C : Word)
    if (C >= 'a' && C <= 'z')
      C = static_cast<char>(C - 'a' + 'A');
}

std::vector<std::string> SplitCLIArguments(std::string_view Text)
{
  std::vector<std::string> Items;
  size_t I = 0;
  const size_t Length = Text.size();
  while (true)
  {
    while (I < Length && IsSeparator(Text[I]))
      ++I;
    if (I >= Length)
      break;
    std::string Item;
    // Quotes open an item only at its start: a"b c" gives a"b and c". A missing closing quote
    // takes everything to the end.
    if (Text[I] == '"')
    {
      ++I;
      while (I < Length)
      {
        if (Text[I] == '"')
        {
          if (I + 1 < Length && Text[I + 1] == '"')
          {
            Item += '"';
            I += 2;
            continue;
          }
          ++I;
          break;
        }
        Item += Text[I++];
      }
    }
    else
      while (I < Length && !IsSeparator(Text[I]))
        Item += Text[I++];
    Items.push_back(std::move(Item));
  }
  return Items;
}

std::string GetFirstArgument(std::string_view Text)
{
  std::vector<std::string> Items = SplitCLIArguments(Text);
  if (Items.empty())
    return {};
  if (Items.front().find(' ') != std::string::npos)
    return "\"" + Items.front() + "\"";
  return Items.front();
}

std::string GetOtherArguments(std::string_view Text)
{
  std::vector<std::string> Items = SplitCLIArguments(Text);
  std::string Joined;
  for (size_t I = 1; I < Items.size(); ++I)
  {
    if (I > 1)
      Joined += ' ';
    Joined += QuoteItem(Items[I]);
  }
  return Joined;
}

} // namespace corvalin
