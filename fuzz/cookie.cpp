// A "Cookie" field comes from any client: every piece becomes a pair or an
// attribute, and none of the attribute names is left among the pairs.
#include "httpserver/cookie.h"
#include "config/configtext.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  const corvalin::TCookie Cookie(std::string_view(reinterpret_cast<const char*>(Data), Size));
  if (Cookie.Expiry != -1)
    __builtin_trap();
  for (const auto& [Name, Value] : Cookie.Pairs)
    for (const char* Attribute : {"expires", "path", "domain", "secure"})
      if (corvalin::configtext::SameText(Name, Attribute))
        __builtin_trap();
  if (Cookie.Pairs.size() > Size)
    __builtin_trap();
  return 0;
}
