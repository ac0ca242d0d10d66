/*
 * Finds out whether a source rule is already in the kernel's listing. ListsSourceRule runs the ip
 * command and passes each output line to ReadRuleLine, which fills a TPolicyRule, and then to
 * IsSourceRule, which compares it with the wanted address and table. Reading is tolerant and
 * comparing strict: a word the reader does not know only sets OtherSelector, and that flag alone
 * keeps the rule from matching.
 */
#include "foundation/policyrule.h"

#include "foundation/ipaddress.h"
#include "foundation/systemcommands.h"
#include "foundation/tokens.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace corvalin
{

namespace
{

// The words of a line, split at blanks and tabs.
std::vector<std::string_view> Words(std::string_view Line)
{
  std::vector<std::string_view> Result;
  size_t Position = 0;
  while (Position < Line.size())
  {
    const size_t Start = Line.find_first_not_of(" \t\r", Position);
    if (Start == std::string_view::npos)
      break;
    size_t End = Line.find_first_of(" \t\r", Start);
    if (End == std::string_view::npos)
      End = Line.size();
    Result.push_back(Line.substr(Start, End - Start));
    Position = End;
  }
  return Result;
}

// The whole text must be digits: a sign, a trailing character or a value beyond 32 bits is
// refused.
bool ReadNumber(std::string_view Text, uint32_t& Value)
{
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return Error == std::errc() && End == Text.data() + Text.size() && !Text.empty();
}

// "all", "ADDRESS" or "ADDRESS/LENGTH" of the family.
bool ReadSource(std::string_view Text, int Family, TPolicyRule& Rule)
{
  if (Text == "all")
  {
    Rule.SourceLength = 0;
    return true;
  }
  const size_t Slash = Text.find('/');
  uint32_t Length = HostPrefix(Family);
  if (Slash != std::string_view::npos &&
      (!ReadNumber(Text.substr(Slash + 1), Length) || Length > HostPrefix(Family)))
    return false;
  const std::string_view Address = Text.substr(0, Slash);
  // inet_pton needs a terminated string and the view has no terminator, so the address is copied;
  // the size test leaves room for the final zero.
  char Buffer[INET6_ADDRSTRLEN];
  if (Address.empty() || Address.size() >= sizeof Buffer)
    return false;
  std::memcpy(Buffer, Address.data(), Address.size());
  Buffer[Address.size()] = '\0';
  if (inet_pton(Family, Buffer, Rule.Source) != 1)
    return false;
  Rule.SourceLength = static_cast<uint8_t>(Length);
  return true;
}

// A number is taken as it stands, then the caller's table name is tried before the kernel's own.
// The result 0 stands for an unknown name and cannot match, since IsSourceRule refuses table 0.
uint32_t TableNumber(std::string_view Name, std::string_view TableName, uint32_t TableID)
{
  uint32_t Number = 0;
  if (ReadNumber(Name, Number))
    return Number;
  if (!TableName.empty() && Name == TableName)
    return TableID;
  if (Name == "main")
    return 254;
  if (Name == "local")
    return 255;
  if (Name == "default")
    return 253;
  return 0;
}

} // namespace

bool IsSourceRule(const TPolicyRule& Rule, int Family, const void* From, uint32_t Table)
{
  // The family is checked before the memcmp, because it decides how many bytes of both addresses
  // are compared.
  return Rule.Family == Family && (Family == AF_INET || Family == AF_INET6) &&
         Rule.SourceLength == HostPrefix(Family) &&
         std::memcmp(Rule.Source, From, AddressSize(Family)) == 0 && Rule.LooksUpTable &&
         Rule.Table == Table && Table != 0 && !Rule.Inverted && !Rule.OtherSelector;
}

bool ReadRuleLine(std::string_view Line, int Family, std::string_view TableName, uint32_t TableID,
                  TPolicyRule& Rule)
{
  Rule = TPolicyRule{};
  Rule.Family = Family;
  const std::vector<std::string_view> Word = Words(Line);
  // The priority comes first, ended by a colon.
  if (Word.empty() || Word[0].size() < 2 || Word[0].back() != ':')
    return false;
  // The priority is read only to prove that the line is a rule; its value is not kept.
  uint32_t Priority = 0;
  if (!ReadNumber(Word[0].substr(0, Word[0].size() - 1), Priority))
    return false;
  bool Source = false;
  for (size_t I = 1; I < Word.size(); ++I)
  {
    const std::string_view Key = Word[I];
    const bool HasValue = I + 1 < Word.size();
    if (Key == "not")
      Rule.Inverted = true;
    else if (Key == "from" && HasValue)
    {
      if (!ReadSource(Word[++I], Family, Rule))
        return false;
      Source = true;
    }
    else if ((Key == "lookup" || Key == "table") && HasValue)
    {
      Rule.LooksUpTable = true;
      Rule.Table = TableNumber(Word[++I], TableName, TableID);
    }
    else if (Key == "proto" && HasValue)
      ++I; // the kernel's note of who added it
    else
      Rule.OtherSelector = true;
  }
  // A line without "from" is no source rule, whatever else it holds.
  return Source;
}

bool ListsSourceRule(const TIPv4orV6Address& From, uint32_t Table, const std::string& TableName)
{
  const bool IPv4 = IsIPv4Address(From);
  const int Family = IPv4 ? AF_INET : AF_INET6;
  std::string Output;
  if (!CommandSucceeded(
          SystemCommandRunner().RunArgvForOutput({"/sbin/ip", IPv4 ? "-4" : "-6", "rule", "show"}, Output)))
    return false;
  // An IPv4 address sits in the last four of the sixteen bytes.
  const void* Address = IPv4 ? From.Bytes + 12 : From.Bytes;
  for (const std::string& Line : SplitTextLines(Output))
  {
    TPolicyRule Rule;
    if (ReadRuleLine(Line, Family, TableName, Table, Rule) && IsSourceRule(Rule, Family, Address, Table))
      return true;
  }
  return false;
}

} // namespace corvalin
