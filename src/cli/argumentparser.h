// Options of the command line tools in the Unix style: "-c 5", "--count=5",
// switches without value, and plain words (a host name) in their order. A
// tool declares its options, the parser turns the tool's words into
// switches, option values and remaining words and reports misuse through the
// exceptions below. The first occurrence of an option wins.
#pragma once

#include "config/stringlist.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// Messages: the text followed by the name in double quotes.
class EInvalidArgument : public std::runtime_error
{
public:
  explicit EInvalidArgument(const std::string& Name);
};

class EParameterMissing : public std::runtime_error
{
public:
  explicit EParameterMissing(const std::string& Name);
};

class ENoMatchArgument : public std::runtime_error
{
public:
  explicit ENoMatchArgument(const std::string& Name);
};

class ENoSuchArgument : public std::runtime_error
{
public:
  explicit ENoSuchArgument(const std::string& Key);
};

struct TArgument
{
  // As the user types it: "-c", "--name".
  std::string Name;
  // Where the result is kept; several options may share one.
  std::string Key;
  std::string HelpText;
  bool TakesValue = false;
};

// name=value lines.
class TStringListContainer : public TStringList
{
public:
  // The text after "=" of the line for Name (any letter case); empty without.
  std::string GetValue(std::string_view Name) const;
  // A non-empty new value is appended after a blank to a non-empty stored
  // one; otherwise it replaces it. A missing line is added.
  void SetValue(std::string_view Name, const std::string& Value);
  bool HasValue(std::string_view Name) const { return !GetValue(Name).empty(); }

private:
  int32_t IndexOfName(std::string_view Name) const;
};

class TParseResult
{
public:
  // Key lookups ignore letter case. A switch or a non-empty value.
  bool Has(std::string_view Key) const;
  // The value (empty for a switch); raises ENoSuchArgument without one.
  std::string Value(std::string_view Key) const;
  // Both keep what is there already.
  void AddSwitch(const std::string& Key);
  void AddValue(const std::string& Key, const std::string& Value);

  TStringListContainer Values;
  TStringList Switches;
  TStringList Parameters;
};

class TArgumentParser
{
public:
  explicit TArgumentParser(std::string UsageLine) : FUsageLine(std::move(UsageLine)) {}

  void AddArgument(const std::string& Name, const std::string& Key, const std::string& HelpText,
                   bool TakesValue);
  // The key is the name without its leading "--" or "-".
  void AddOption(const std::string& Name, const std::string& HelpText, bool TakesValue);
  // An option of exactly this name (letter case counts) and flag.
  bool FindArgument(std::string_view Name, bool TakesValue) const;
  // The first option of exactly this name; raises ENoMatchArgument.
  const TArgument& GetArgument(std::string_view Name) const;
  int32_t GetArgumentCount() const { return static_cast<int32_t>(FArguments.size()); }
  const TArgument& GetArgumentByIndex(int32_t Index) const
  {
    return *FArguments.at(static_cast<size_t>(Index));
  }
  const std::string& UsageLine() const { return FUsageLine; }

  // Raises at the first misuse.
  std::unique_ptr<TParseResult> Parse(const std::vector<std::string>& Words) const;

private:
  std::string FUsageLine;
  std::vector<std::unique_ptr<TArgument>> FArguments;
};

} // namespace corvalin
