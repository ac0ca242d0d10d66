#include "foundation/shellquote.h"

#include <array>
#include <string_view>

namespace corvalin
{

namespace
{

// Inside double quotes only '\', '"', '$' and '`' keep a meaning, so they get a
// backslash. '@' and '*' step out of the quotes and are escaped there; the
// shell reads that as the literal character too.
constexpr std::array<std::string_view, 256> MakeQuotingTable()
{
  std::array<std::string_view, 256> Table{};
  Table['\\'] = "\\\\";
  Table['"'] = "\\\"";
  Table['$'] = "\\$";
  Table['`'] = "\\`";
  Table['@'] = "\"\\@\"";
  Table['*'] = "\"\\*\"";
  return Table;
}

constexpr std::array<std::string_view, 256> QuotingTable = MakeQuotingTable();

} // namespace

std::string QuoteShellArgument(const std::string& Text)
{
  const std::string_view Argument(Text.c_str());
  std::string Result;
  Result.reserve(Argument.size() * 4 + 2);
  Result += '"';
  for (const char Ch : Argument)
  {
    const std::string_view Replacement = QuotingTable[static_cast<unsigned char>(Ch)];
    if (Replacement.empty())
      Result += Ch;
    else
      Result += Replacement;
  }
  Result += '"';
  return Result;
}

} // namespace corvalin
