/*
 * Splits and joins the dotted paths of the configuration tree. Each scan toggles a flag at quote
 * characters and treats a dot as a separator only while that flag is off.
 */
#include "config/objectpaths.h"

namespace corvalin
{

namespace
{

bool IsQuote(char C)
{
  return C == '"' || C == '\'';
}

// Position of the last "." outside quotes, npos when there is none.
size_t LastSeparator(std::string_view Path)
{
  bool Quoted = false;
  // The test comes before the decrement, so the body sees size - 1 down to 0 and an empty path
  // skips the loop.
  for (size_t I = Path.size(); I-- > 0;)
  {
    if (IsQuote(Path[I]))
      Quoted = !Quoted;
    else if (Path[I] == '.' && !Quoted)
      return I;
  }
  return std::string_view::npos;
}

// Outside quotes "A. B..C" becomes "A.B.C"; a single leading or trailing dot stays.
std::string Cleaned(std::string_view Path)
{
  std::string Out;
  bool Quoted = false;
  for (char C : Path)
  {
    if (IsQuote(C))
      Quoted = !Quoted;
    else if (!Quoted && (C == ' ' || (C == '.' && !Out.empty() && Out.back() == '.')))
      continue;
    Out += C;
  }
  return Out;
}

} // namespace

// Path must not view the string passed as Head, which is overwritten before Tail is cut from Path.
void SplitPath(std::string_view Path, std::string& Head, std::string& Tail)
{
  bool Quoted = false;
  for (size_t I = 0; I < Path.size(); ++I)
  {
    if (IsQuote(Path[I]))
      Quoted = !Quoted;
    else if (Path[I] == '.' && !Quoted)
    {
      Head = std::string(Path.substr(0, I));
      Tail = std::string(Path.substr(I + 1));
      return;
    }
  }
  Head = std::string(Path);
  Tail.clear();
}

std::string ExtractPathLeaf(std::string_view Path)
{
  size_t Dot = LastSeparator(Path);
  return std::string(Dot == std::string_view::npos ? Path : Path.substr(Dot + 1));
}

std::string ExtractParentPath(std::string_view Path)
{
  size_t Dot = LastSeparator(Path);
  return Dot == std::string_view::npos ? std::string() : std::string(Path.substr(0, Dot));
}

std::string ResolveObjectPath(std::string_view Base, std::string_view Name)
{
  // Tested on the raw name, because Cleaned would shrink ".." to "." and the step up would be
  // lost.
  if (Name == "..")
    return ExtractParentPath(Base);
  std::string B = Cleaned(Base);
  std::string N = Cleaned(Name);
  if (!B.empty() && !N.empty())
    return B + "." + N;
  return N.empty() ? B : N;
}

} // namespace corvalin
