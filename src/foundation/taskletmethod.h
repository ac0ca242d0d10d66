// A tasklet's method: a plain function and the object it is called on. The
// pair of their addresses identifies the method, so that the same member
// function on the same object can be found again to remove it. Bound
// without allocating, so that registering work costs no heap call.
#pragma once

#include "foundation/classname.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TEventObject;

// The 128-bit identity of a method: code address and object address.
struct TTaskletMethodKey
{
  uint64_t Code = 0;
  uint64_t Object = 0;

  friend bool operator==(const TTaskletMethodKey&, const TTaskletMethodKey&) = default;
};

using TTaskletClassNameFunc = std::string (*)(const void* Object);

// Code is called with Object and the arguments. ClassName, when set, names
// Object's class in log lines.
template <typename... TArgs>
struct TTaskletMethodOf
{
  using TCode = void (*)(void* Object, TArgs... Args);

  TCode Code = nullptr;
  void* Object = nullptr;
  TTaskletClassNameFunc ClassName = nullptr;

  explicit operator bool() const { return Code != nullptr; }
  TTaskletMethodKey Key() const
  {
    return {reinterpret_cast<uint64_t>(Code), reinterpret_cast<uint64_t>(Object)};
  }
  void operator()(TArgs... Args) const { Code(Object, Args...); }
};

using TTaskletMethod = TTaskletMethodOf<>;
using TBooleanTaskletMethod = TTaskletMethodOf<bool>;
using TIntegerTaskletMethod = TTaskletMethodOf<int32_t>;
// Called after each run with the event given at registration.
using TTaskletCompletion = TTaskletMethodOf<TEventObject*>;

namespace tasklet_detail
{

template <typename TMember>
struct TMemberTraits;

template <typename TClass, typename... TArgs, bool NoExcept>
struct TMemberTraits<void (TClass::*)(TArgs...) noexcept(NoExcept)>
{
  using Class = TClass;
  using Method = TTaskletMethodOf<TArgs...>;

  template <auto Member>
  static void Call(void* Object, TArgs... Args)
  {
    (static_cast<TClass*>(Object)->*Member)(Args...);
  }
};

template <typename TClass>
std::string ClassNameOfPointer(const void* Object)
{
  return ClassNameOfObject(*static_cast<const TClass*>(Object));
}

} // namespace tasklet_detail

// Binds a member function to an object: TaskletMethod<&TFoo::Refresh>(this).
// Member takes no argument, a bool, an int32_t or a TEventObject* (the last
// for completions).
template <auto Member>
auto TaskletMethod(typename tasklet_detail::TMemberTraits<decltype(Member)>::Class* Object)
{
  using TTraits = tasklet_detail::TMemberTraits<decltype(Member)>;
  using TClass = typename TTraits::Class;
  return typename TTraits::Method{&TTraits::template Call<Member>, Object,
                                  &tasklet_detail::ClassNameOfPointer<TClass>};
}

} // namespace corvalin
