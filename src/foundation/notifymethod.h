// A callback as an object and a plain function called with it, like a bound
// method: no allocation, nothing to free, empty until set.
#pragma once

namespace corvalin
{

template <typename... TArgs>
struct TNotifyMethod
{
  using TCode = void (*)(void* Data, TArgs... Args);

  TCode Code = nullptr;
  void* Data = nullptr;

  explicit operator bool() const { return Code != nullptr; }
  // Does nothing while unset.
  void operator()(TArgs... Args) const
  {
    if (Code != nullptr)
      Code(Data, Args...);
  }
};

} // namespace corvalin
