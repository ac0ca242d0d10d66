/*
 * Turns the words of a command line into switches, option values and plain parameters. Parse
 * matches each word that starts with a dash against the declared options and stores the result
 * under the option's key, not its name, so that several spellings can share one result. Values are
 * kept as key=value lines in a string list, and the result's Add methods consult Has first, which
 * makes the earliest occurrence win.
 */
#include "cli/argumentparser.h"

#include "config/configtext.h"

namespace corvalin
{

namespace
{

std::string Named(const char* Text, const std::string& Name)
{
  return std::string(Text) + "\"" + Name + "\"";
}

} // namespace

EInvalidArgument::EInvalidArgument(const std::string& Name)
    : std::runtime_error(Named("Invalid argument ", Name))
{
}

EParameterMissing::EParameterMissing(const std::string& Name)
    : std::runtime_error(Named("Missing value for ", Name))
{
}

ENoMatchArgument::ENoMatchArgument(const std::string& Name)
    : std::runtime_error(Named("No such argument ", Name))
{
}

ENoSuchArgument::ENoSuchArgument(const std::string& Key) : std::runtime_error(Named("No such argument ", Key))
{
}

int32_t TStringListContainer::IndexOfName(std::string_view Name) const
{
  for (int32_t I = 0; I < GetCount(); ++I)
  {
    const std::string Line = Get(I);
    // The first "=" ends the name, so a value may contain more of them. Lines without one never
    // match.
    const size_t Equals = Line.find('=');
    if (Equals != std::string::npos && configtext::SameText(std::string_view(Line).substr(0, Equals), Name))
      return I;
  }
  return -1;
}

std::string TStringListContainer::GetValue(std::string_view Name) const
{
  const int32_t Index = IndexOfName(Name);
  if (Index < 0)
    return {};
  const std::string Line = Get(Index);
  return Line.substr(Line.find('=') + 1);
}

void TStringListContainer::SetValue(std::string_view Name, const std::string& Value)
{
  const int32_t Index = IndexOfName(Name);
  if (Index < 0)
  {
    Add(std::string(Name) + "=" + Value);
    return;
  }
  const std::string Stored = GetValue(Name);
  // A stored "a" and a new "b" become "a b"; if either is empty, the new value stands alone.
  const std::string New = !Stored.empty() && !Value.empty() ? Stored + " " + Value : Value;
  Put(Index, std::string(Name) + "=" + New);
}

bool TParseResult::Has(std::string_view Key) const
{
  // An empty value does not count as present. After "--count=" Has is false and Value raises, and
  // a later "--count=5" still takes effect.
  return Switches.IndexOf(Key) >= 0 || Values.HasValue(Key);
}

std::string TParseResult::Value(std::string_view Key) const
{
  if (!Has(Key))
    throw ENoSuchArgument(std::string(Key));
  return Values.GetValue(Key);
}

void TParseResult::AddSwitch(const std::string& Key)
{
  if (!Has(Key))
    Switches.Add(Key);
}

void TParseResult::AddValue(const std::string& Key, const std::string& Value)
{
  if (!Has(Key))
    Values.SetValue(Key, Value);
}

void TArgumentParser::AddArgument(const std::string& Name, const std::string& Key,
                                  const std::string& HelpText, bool TakesValue)
{
  // Each argument has its own allocation, so references from GetArgument stay valid when further
  // options are added.
  FArguments.push_back(std::make_unique<TArgument>(TArgument{Name, Key, HelpText, TakesValue}));
}

void TArgumentParser::AddOption(const std::string& Name, const std::string& HelpText, bool TakesValue)
{
  std::string Key = Name;
  // The longer prefix is tested first; otherwise "--count" would give the key "-count".
  if (Key.starts_with("--"))
    Key.erase(0, 2);
  else if (Key.starts_with("-"))
    Key.erase(0, 1);
  AddArgument(Name, Key, HelpText, TakesValue);
}

bool TArgumentParser::FindArgument(std::string_view Name, bool TakesValue) const
{
  for (const auto& Argument : FArguments)
    if (Argument->Name == Name && Argument->TakesValue == TakesValue)
      return true;
  return false;
}

const TArgument& TArgumentParser::GetArgument(std::string_view Name) const
{
  // TakesValue is not compared. A name declared both with and without a value needs the same key
  // in both, as the first declaration is returned either way.
  for (const auto& Argument : FArguments)
    if (Argument->Name == Name)
      return *Argument;
  throw ENoMatchArgument(std::string(Name));
}

std::unique_ptr<TParseResult> TArgumentParser::Parse(const std::vector<std::string>& Words) const
{
  auto Result = std::make_unique<TParseResult>();
  for (size_t I = 0; I < Words.size(); ++I)
  {
    const std::string& Word = Words[I];
    // An empty word is a parameter, while a lone "-" is treated as an option name and raises
    // unless declared.
    if (Word.empty() || Word[0] != '-')
    {
      Result->Parameters.Add(Word);
      continue;
    }
    // The form with "=" works for short names too: "-c=5" gives 5, and "--count=5=6" gives "5=6".
    const size_t Equals = Word.find('=');
    if (Equals != std::string::npos)
    {
      const std::string Name = Word.substr(0, Equals);
      if (!FindArgument(Name, true))
        throw EInvalidArgument(Name);
      Result->AddValue(GetArgument(Name).Key, Word.substr(Equals + 1));
      continue;
    }
    // Switches are tried before options with a value, so a name declared both ways is a switch
    // when it stands alone.
    if (FindArgument(Word, false))
    {
      Result->AddSwitch(GetArgument(Word).Key);
      continue;
    }
    if (!FindArgument(Word, true))
      throw EInvalidArgument(Word);
    if (I + 1 >= Words.size())
      throw EParameterMissing(Word);
    Result->AddValue(GetArgument(Word).Key, Words[++I]);
  }
  return Result;
}

} // namespace corvalin
