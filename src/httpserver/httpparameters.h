// The parameters of a request (query string and form body) and its cookies:
// name=value entries in arrival order, found by name in any letter case.
// Every list fed from a request is bounded (MaxEntries); entries beyond are
// dropped.
//
// Also the readers of application/x-www-form-urlencoded text and the filter
// that keeps oversized names and markup out of what modules see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalin
{

class THTTPParameterList
{
public:
  static constexpr int32_t MaxEntries = 4096;

  int32_t Count() const { return static_cast<int32_t>(FEntries.size()); }
  bool Empty() const { return FEntries.empty(); }
  const std::string& Name(int32_t Index) const { return FEntries[static_cast<size_t>(Index)].first; }
  const std::string& ValueAt(int32_t Index) const { return FEntries[static_cast<size_t>(Index)].second; }
  // "name=value".
  std::string Text(int32_t Index) const;
  // The first entry of that name in any letter case; -1 when none.
  int32_t IndexOfName(std::string_view Name) const;
  // Its value, empty when there is none.
  std::string Value(std::string_view Name) const;
  bool Has(std::string_view Name) const { return IndexOfName(Name) >= 0; }

  // False (and nothing added) once the list holds MaxEntries.
  bool Add(std::string Name, std::string Value);
  void Delete(int32_t Index);
  void Clear() { FEntries.clear(); }

private:
  std::vector<std::pair<std::string, std::string>> FEntries;
};

// Splits Text at "&" into pieces, each at its first "=" into name and value
// (a piece without "=" is a name with an empty value; empty pieces are
// skipped), both URL-decoded, and adds them in order.
void ReadURLEncodedPairs(std::string_view Text, THTTPParameterList& List);

// Removes, from the last entry to the first: a name longer than
// MaxNameLength (message "Oversized parameter <name> filtered"); with
// Filter on, a name holding "<" or ">" as stored or after one more
// URL-decoding (no message), else an entry whose "name=value" holds them
// ("Potential cross-site-scripting attack for parameter <name> filtered").
// Messages go to Messages; the names of entries removed for their value
// go to Refused as well, so a form handler can tell the user which of her
// values was not taken instead of answering as if all were.
void FilterParameters(THTTPParameterList& List, int32_t MaxNameLength, bool Filter,
                      std::vector<std::string>& Messages, std::vector<std::string>* Refused = nullptr);

} // namespace corvalin
