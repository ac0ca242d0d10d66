/*
 * Splits the comma-separated value names of an enumeration once, in the constructor, and keeps
 * them in order, so that a name's position is its ordinal. Name and FindOrdinal convert between
 * the two by that position, and ListedNames picks the names offered to users.
 */
#include "config/enumdescriptor.h"

#include "config/configtext.h"

namespace corvalin
{

namespace
{

std::string Trimmed(std::string_view S)
{
  size_t Start = S.find_first_not_of(" \t\r\n");
  if (Start == std::string_view::npos)
    return {};
  size_t End = S.find_last_not_of(" \t\r\n");
  return std::string(S.substr(Start, End - Start + 1));
}

} // namespace

TEnumDescriptor::TEnumDescriptor(std::string_view TypeName, std::string_view Names) : FTypeName(TypeName)
{
  size_t Pos = 0;
  while (Pos <= Names.size())
  {
    size_t Comma = Names.find(',', Pos);
    if (Comma == std::string_view::npos)
      Comma = Names.size();
    std::string Name = Trimmed(Names.substr(Pos, Comma - Pos));
    // A trailing comma in the declaration leaves an empty piece.
    if (!Name.empty())
      FNames.push_back(std::move(Name));
    Pos = Comma + 1;
  }
}

const std::string& TEnumDescriptor::Name(int32_t Ordinal) const
{
  // Name returns a reference, so the empty result needs an object that outlives the call.
  static const std::string Empty;
  if (Ordinal < 0 || Ordinal >= Count())
    return Empty;
  return FNames[static_cast<size_t>(Ordinal)];
}

int32_t TEnumDescriptor::FindOrdinal(std::string_view Name) const
{
  for (size_t I = 0; I < FNames.size(); ++I)
    if (configtext::SameText(FNames[I], Name))
      return static_cast<int32_t>(I);
  return -1;
}

std::vector<std::string> TEnumDescriptor::ListedNames() const
{
  std::vector<std::string> Out;
  if (FNames.empty())
    return Out;
  Out.push_back(FNames[0]);
  // With pmNone first, the prefix is "pm" and pmSingleParity is listed; the comparison here minds
  // letter case, unlike FindOrdinal.
  std::string_view Prefix = std::string_view(FNames[0]).substr(0, 2);
  for (size_t I = 1; I < FNames.size(); ++I)
    if (FNames[I].size() >= 2 && std::string_view(FNames[I]).substr(0, 2) == Prefix)
      Out.push_back(FNames[I]);
  return Out;
}

} // namespace corvalin
