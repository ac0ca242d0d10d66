/*
 * Implements the common list operations on top of the few virtual methods a concrete list
 * supplies, and a plain list that stores each line with an object pointer. Assign and SetText pass
 * each line through the virtual Add, so a derived class that checks lines there covers them too.
 */
#include "config/stringlist.h"

#include "config/configtext.h"

namespace corvalin
{

const TPropertyTable& TStrings::ClassProperties()
{
  return InheritedPropertyTable<TStrings, TPersistent>("TStrings");
}

int32_t TStrings::Add(const std::string& Text)
{
  // The position is taken before the insert and returned unchecked, so a list whose Insert can
  // refuse a line has to override Add as well.
  int32_t Position = GetCount();
  Insert(Position, Text);
  return Position;
}

void TStrings::Assign(const TStrings& Source)
{
  // Without this test Clear would empty the source before it is copied.
  if (&Source == this)
    return;
  BeginUpdate();
  Clear();
  for (int32_t I = 0, N = Source.GetCount(); I < N; ++I)
    Add(Source.Get(I));
  EndUpdate();
}

int32_t TStrings::IndexOf(std::string_view Text) const
{
  for (int32_t I = 0, N = GetCount(); I < N; ++I)
    if (configtext::SameText(Get(I), Text))
      return I;
  return -1;
}

std::string TStrings::GetText() const
{
  std::string Out;
  for (int32_t I = 0, N = GetCount(); I < N; ++I)
  {
    Out += Get(I);
    Out += '\n';
  }
  return Out;
}

void TStrings::SetText(std::string_view Text)
{
  BeginUpdate();
  Clear();
  size_t Pos = 0;
  while (Pos < Text.size())
  {
    // "a\r\nb\n\nc" gives a, b, an empty line and c. A line end at the very end of the text adds
    // no empty line, so the output of GetText does not grow when read back.
    size_t End = Text.find_first_of("\r\n", Pos);
    if (End == std::string_view::npos)
    {
      Add(std::string(Text.substr(Pos)));
      break;
    }
    Add(std::string(Text.substr(Pos, End - Pos)));
    Pos = End + 1;
    if (Text[End] == '\r' && Pos < Text.size() && Text[Pos] == '\n')
      ++Pos;
  }
  EndUpdate();
}

std::vector<std::string> TStrings::ToVector() const
{
  std::vector<std::string> Out;
  for (int32_t I = 0, N = GetCount(); I < N; ++I)
    Out.push_back(Get(I));
  return Out;
}

const TPropertyTable& TStringList::ClassProperties()
{
  return InheritedPropertyTable<TStringList, TStrings>("TStringList");
}

std::string TStringList::Get(int32_t Index) const
{
  return InRange(Index) ? FLines[static_cast<size_t>(Index)].first : std::string();
}

void TStringList::Insert(int32_t Index, const std::string& Text)
{
  // An index outside the list appends the line instead of dropping it.
  if (Index < 0 || Index > GetCount())
    Index = GetCount();
  FLines.insert(FLines.begin() + Index, {Text, nullptr});
}

void TStringList::Delete(int32_t Index)
{
  if (InRange(Index))
    FLines.erase(FLines.begin() + Index);
}

int32_t TStringList::AddObject(const std::string& Text, const void* Object)
{
  FLines.emplace_back(Text, Object);
  return GetCount() - 1;
}

void TStringList::Put(int32_t Index, const std::string& Text)
{
  // Replaces the text only; the line keeps its object.
  if (InRange(Index))
    FLines[static_cast<size_t>(Index)].first = Text;
}

const void* TStringList::GetObject(int32_t Index) const
{
  return InRange(Index) ? FLines[static_cast<size_t>(Index)].second : nullptr;
}

int32_t TStringList::IndexOfObject(const void* Object) const
{
  // Compares addresses, so a null Object finds the first line that has none.
  for (size_t I = 0; I < FLines.size(); ++I)
    if (FLines[I].second == Object)
      return static_cast<int32_t>(I);
  return -1;
}

} // namespace corvalin
