/*
 * Keeps class entries in a vector searched by exact name; adding one can move the others, so a
 * pointer from Find holds only until then.
 */
#include "config/settingsclassregistry.h"

namespace corvalin
{

const TSettingsClassEntry* TSettingsClassRegistry::Find(std::string_view ClassName) const
{
  for (const TSettingsClassEntry& Entry : FEntries)
    if (Entry.ClassName == ClassName)
      return &Entry;
  return nullptr;
}

void TSettingsClassRegistry::Put(TSettingsClassEntry Entry)
{
  if (!Find(Entry.ClassName))
    FEntries.push_back(std::move(Entry));
}

} // namespace corvalin
