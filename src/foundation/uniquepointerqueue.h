// A pointer queue that holds each pointer at most once: work lists where an
// object must not be scheduled twice.
#pragma once

#include "foundation/hashdictionaries.h"
#include "foundation/ringqueues.h"

#include <cstdint>

namespace corvalin
{

class TUniquePointerQueue : public TPointerQueue
{
public:
  explicit TUniquePointerQueue(int32_t InitialCapacity, int32_t MaxCount = -1);

  void Clear() override;
  // False when Item is already queued or the maximum is reached; only a
  // pointer that was really queued becomes a member.
  bool Push(void* Item) override;
  // A popped pointer stops being a member and may be queued again.
  void* Pop() override;

  bool Contains(void* Item) const { return FMembers.Find(Item) != nullptr; }

private:
  TPointerDictionary FMembers;
};

} // namespace corvalin
