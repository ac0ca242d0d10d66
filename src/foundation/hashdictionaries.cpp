/*
 * Upper-cases a text key into the object's own buffer, or into a string beyond 128 bytes, and
 * points the view there.
 */
#include "foundation/hashdictionaries.h"

namespace corvalin
{

TAnsiStringDictionary::TUpperKey::TUpperKey(std::string_view Key)
{
  char* out = FShort;
  if (Key.size() > sizeof FShort)
  {
    FLong.resize(Key.size());
    out = FLong.data();
  }
  for (size_t i = 0; i < Key.size(); ++i)
  {
    const char c = Key[i];
    out[i] = (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c;
  }
  FView = std::string_view(out, Key.size());
}

} // namespace corvalin
