// The store step every settings setter of the tunnel model shares: write the
// value when it differs and tell the caller, which then raises its change
// notification. Run-time fields are atomics (several threads write them
// without a lock), configuration fields may be plain values.
#pragma once

#include <atomic>

namespace corvalin
{

template <typename T, typename V>
bool StoreWhenDifferent(std::atomic<T>& Field, V Value)
{
  const T NewValue = static_cast<T>(Value);
  if (Field.load(std::memory_order_relaxed) == NewValue)
    return false;
  Field.store(NewValue, std::memory_order_relaxed);
  return true;
}

template <typename T, typename V>
bool StoreWhenDifferent(T& Field, const V& Value)
{
  if (Field == Value)
    return false;
  Field = Value;
  return true;
}

} // namespace corvalin
