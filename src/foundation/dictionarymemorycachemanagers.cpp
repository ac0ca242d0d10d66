/*
 * Keeps one memory pool per key kind, shared by everyone who acquired it. The first acquire
 * creates and names the pool, later ones raise its count, and the release by the last holder drops
 * it, so acquires and releases must pair up.
 */
#include "foundation/dictionarymemorycachemanagers.h"

namespace corvalin
{

const char* DictionaryTypeSuffix(TDictionaryType Kind)
{
  // Kind is the index, so the entries must keep the enumeration's order, which is not that of the
  // widths: 128Bit comes after 192Bit.
  static const char* const suffixes[DictionaryTypeCount] = {"AnsiString",
                                                            "UnicodeString",
                                                            "Integer",
                                                            "Pointer",
                                                            "64Bit",
                                                            "96Bit",
                                                            "160Bit",
                                                            "192Bit",
                                                            "128Bit",
                                                            "256Bit",
                                                            "320Bit",
                                                            "352Bit",
                                                            "384Bit",
                                                            "512Bit",
                                                            "AnsiStringAnsiString",
                                                            "UnicodeStringUnicodeString"};
  return suffixes[Kind];
}

TMemoryCacheManager* TDictionaryMemoryCacheManagers::AcquireManager(TDictionaryType Kind)
{
  if (FCounts[Kind] >= 1)
  {
    ++FCounts[Kind];
    return FManagers[Kind].get();
  }
  auto pool = std::make_unique<TMemoryCacheManager>(DictionaryBlockSize(Kind), 64, 0);
  pool->SetName(std::string("DictMemoryCache") + DictionaryTypeSuffix(Kind));
  FManagers[Kind] = std::move(pool);
  // Set last, so that an exception while creating or naming the pool leaves the count at 0.
  FCounts[Kind] = 1;
  return FManagers[Kind].get();
}

void TDictionaryMemoryCacheManagers::ReleaseManager(TDictionaryType Kind)
{
  // A count of 1 means the caller is the last holder. A count of 0 also ends here and stays 0
  // instead of wrapping or going negative.
  if (FCounts[Kind] < 2)
  {
    FManagers[Kind].reset();
    FCounts[Kind] = 0;
  }
  else
  {
    --FCounts[Kind];
  }
}

void TDictionaryMemoryCacheManagers::SetName(const std::string& Name)
{
  // Renames only pools in use; one created later starts with its default name.
  for (int kind = 0; kind < DictionaryTypeCount; ++kind)
    if (FCounts[kind] >= 1)
      FManagers[kind]->SetName(Name);
}

} // namespace corvalin
