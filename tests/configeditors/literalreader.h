// A strict reader of the object literals the configurator writes: objects
// with bare or quoted keys, arrays, strings in either quote (escapes as
// UnescapeLiteral reads them; a raw line end or control byte inside a string
// is refused), numbers, true and false; a trailing comma is allowed as in
// JavaScript. Anything else, or anything after the value, is refused.
#pragma once

#include "configeditors/configliteral.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalin::test
{

struct TLiteral
{
  enum TKind
  {
    lkNone,
    lkObject,
    lkArray,
    lkString,
    lkNumber,
    lkBoolean,
  } Kind = lkNone;
  std::string Text;
  std::vector<std::pair<std::string, TLiteral>> Members;
  std::vector<TLiteral> Items;

  // The member named Key; a None value when there is none.
  const TLiteral& operator[](std::string_view Key) const
  {
    static const TLiteral None;
    for (const auto& [Name, Value] : Members)
      if (Name == Key)
        return Value;
    return None;
  }
  bool Has(std::string_view Key) const { return (*this)[Key].Kind != lkNone; }
  size_t Count(std::string_view Key) const
  {
    size_t N = 0;
    for (const auto& Member : Members)
      N += Member.first == Key;
    return N;
  }
};

class TLiteralReader
{
public:
  // False for any text that is not exactly one literal.
  static bool Read(std::string_view Text, TLiteral& Out)
  {
    TLiteralReader Reader(Text);
    return Reader.Value(Out, 0) && (Reader.Blanks(), Reader.FAt == Text.size());
  }

private:
  static constexpr int MaxDepth = 64;
  explicit TLiteralReader(std::string_view Text) : FText(Text) {}

  void Blanks()
  {
    while (FAt < FText.size() &&
           (FText[FAt] == ' ' || FText[FAt] == '\r' || FText[FAt] == '\n' || FText[FAt] == '\t'))
      ++FAt;
  }
  bool Take(char C)
  {
    Blanks();
    if (FAt < FText.size() && FText[FAt] == C)
    {
      ++FAt;
      return true;
    }
    return false;
  }
  bool String(std::string& Out)
  {
    const char Quote = FText[FAt++];
    const size_t Start = FAt;
    while (FAt < FText.size() && FText[FAt] != Quote)
    {
      const unsigned char C = static_cast<unsigned char>(FText[FAt]);
      if (C < 0x20 || C == 0x7F)
        return false;
      FAt += FText[FAt] == '\\' ? 2 : 1;
    }
    if (FAt >= FText.size())
      return false;
    const std::string_view Body = FText.substr(Start, FAt - Start);
    ++FAt;
    return UnescapeLiteral(Body, Out);
  }
  bool Key(std::string& Out)
  {
    Blanks();
    if (FAt >= FText.size())
      return false;
    if (FText[FAt] == '\'' || FText[FAt] == '"')
      return String(Out);
    const size_t Start = FAt;
    while (FAt < FText.size() && (std::isalnum(static_cast<unsigned char>(FText[FAt])) || FText[FAt] == '_'))
      ++FAt;
    Out = std::string(FText.substr(Start, FAt - Start));
    return !Out.empty();
  }
  bool Value(TLiteral& Out, int Depth)
  {
    if (Depth > MaxDepth)
      return false;
    Blanks();
    if (FAt >= FText.size())
      return false;
    const char C = FText[FAt];
    if (C == '{')
    {
      ++FAt;
      Out.Kind = TLiteral::lkObject;
      while (!Take('}'))
      {
        std::string Name;
        TLiteral Member;
        if (!Key(Name) || !Take(':') || !Value(Member, Depth + 1))
          return false;
        Out.Members.emplace_back(std::move(Name), std::move(Member));
        if (!Take(','))
          return Take('}');
      }
      return true;
    }
    if (C == '[')
    {
      ++FAt;
      Out.Kind = TLiteral::lkArray;
      while (!Take(']'))
      {
        TLiteral Item;
        if (!Value(Item, Depth + 1))
          return false;
        Out.Items.push_back(std::move(Item));
        if (!Take(','))
          return Take(']');
      }
      return true;
    }
    if (C == '\'' || C == '"')
    {
      Out.Kind = TLiteral::lkString;
      return String(Out.Text);
    }
    for (const char* Word : {"true", "false"})
      if (FText.substr(FAt).starts_with(Word))
      {
        Out.Kind = TLiteral::lkBoolean;
        Out.Text = Word;
        FAt += Out.Text.size();
        return true;
      }
    const size_t Start = FAt;
    while (FAt < FText.size() &&
           (std::isdigit(static_cast<unsigned char>(FText[FAt])) || FText[FAt] == '-' || FText[FAt] == '.' ||
            FText[FAt] == 'e' || FText[FAt] == 'E' || FText[FAt] == '+'))
      ++FAt;
    Out.Kind = TLiteral::lkNumber;
    Out.Text = std::string(FText.substr(Start, FAt - Start));
    return !Out.Text.empty();
  }

  std::string_view FText;
  size_t FAt = 0;
};

// The literal of Text, with a test failure when it is none.
inline TLiteral ExpectLiteral(const std::string& Text)
{
  TLiteral Out;
  EXPECT_TRUE(TLiteralReader::Read(Text, Out)) << Text;
  return Out;
}

} // namespace corvalin::test
