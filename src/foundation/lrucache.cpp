/*
 * Settles which pool set a cache draws on: the caller's, or one it makes and frees itself.
 */
#include "foundation/lrucache.h"

namespace corvalin
{

TAbstractCacheWithDictionaryMemoryCacheManagers::TAbstractCacheWithDictionaryMemoryCacheManagers(
    TDictionaryMemoryCacheManagers* Managers)
    : FOwnManagers(Managers == nullptr ? std::make_unique<TDictionaryMemoryCacheManagers>() : nullptr),
      FManagers(Managers == nullptr ? FOwnManagers.get() : Managers)
{
}

} // namespace corvalin
