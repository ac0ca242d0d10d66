/*
 * Puts one check, Admit, in front of both ways to add a line. Add and Insert change the list only
 * after it agrees, and it logs what it refuses, except blank lines, with the text made printable
 * by TextForLog.
 */
#include "config/validatedstrings.h"

#include "foundation/log.h"

#include <utility>

namespace corvalin
{

namespace
{

constexpr size_t MaxLoggedText = 64;

} // namespace

std::string TextForLog(const std::string& Text)
{
  std::string Out;
  for (unsigned char C : Text)
  {
    // Tested before appending: 64 characters stay whole, while a 65th is replaced by the dots.
    if (Out.size() == MaxLoggedText)
    {
      Out += "...";
      break;
    }
    // Works byte by byte, so a two-byte UTF-8 letter shows as two question marks.
    Out += (C < 0x20 || C > 0x7E) ? '?' : static_cast<char>(C);
  }
  return Out;
}

const TPropertyTable& TValidatedStrings::ClassProperties()
{
  return InheritedPropertyTable<TValidatedStrings, TStrings>("TValidatedStrings");
}

TValidatedStrings::TValidatedStrings(uint8_t Mode, int32_t MaxCount, std::string Name)
    : FLines(Mode), FMaxCount(MaxCount), FName(std::move(Name))
{
}

std::string TValidatedStrings::Get(int32_t Index) const
{
  if (Index < 0 || Index >= FLines.Count())
    return {};
  return FLines.Strings(Index);
}

bool TValidatedStrings::Admit(const std::string& Text) const
{
  // Blank lines of a pasted text are no entries, and no mistake either.
  if (Text.find_first_not_of(" \t") == std::string::npos)
    return false;
  // Comes after the blank test, so blank lines pasted into a full list log nothing.
  if (FLines.Count() >= FMaxCount)
  {
    LogFmt(lsError, FName, ": the list holds at most ", FMaxCount, " entries; \"", TextForLog(Text),
           "\" was not added");
    return false;
  }
  // The lists' check itself, so the two can never disagree.
  TValidatedStringList Probe(FLines.Mode());
  if (Probe.Add(Text) < 0)
  {
    LogFmt(lsError, FName, ": \"", TextForLog(Text), "\" is not a valid entry and was not added");
    return false;
  }
  return true;
}

int32_t TValidatedStrings::Add(const std::string& Text)
{
  if (!Admit(Text))
    return -1;
  return FLines.Add(Text);
}

void TValidatedStrings::Insert(int32_t Index, const std::string& Text)
{
  // A bad index drops the line without a log entry, unlike TStringList, which appends it.
  if (Index >= 0 && Index <= FLines.Count() && Admit(Text))
    FLines.Insert(Index, Text);
}

} // namespace corvalin
