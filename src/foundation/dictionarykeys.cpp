/*
 * Allocates and frees the block behind a text key: a single malloc holds count, length and
 * characters.
 */
#include "foundation/dictionarykeys.h"

#include <cstdlib>
#include <new>

namespace corvalin
{

TKeyText TKeyText::Create(std::string_view Text)
{
  TKeyText text;
  text.FBlock = nullptr;
  if (Text.empty())
    return text;
  // Length has 32 bits, and the header must fit as well.
  if (Text.size() > UINT32_MAX - sizeof(TBlock))
    throw std::bad_alloc();
  auto* block = static_cast<TBlock*>(std::malloc(sizeof(TBlock) + Text.size()));
  if (block == nullptr)
    throw std::bad_alloc();
  // The creator is the first holder and owes one Release.
  block->RefCount = 1;
  block->Length = uint32_t(Text.size());
  std::memcpy(block->Chars(), Text.data(), Text.size());
  text.FBlock = block;
  return text;
}

void TKeyText::Free()
{
  std::free(FBlock);
}

} // namespace corvalin
