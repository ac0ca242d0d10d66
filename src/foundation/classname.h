// The bare class name of an object ("TLinkControlThread"), for log lines and
// display names that name the class of what they talk about.
#pragma once

#include <string>
#include <type_traits>
#include <typeinfo>

namespace corvalin
{

// The demangled name without its namespaces: "corvalin::TFoo<corvalin::TBar>"
// becomes "TFoo<corvalin::TBar>". The mangled name when demangling fails.
std::string ClassNameOf(const std::type_info& Type);

// The dynamic class of a polymorphic object, the static one otherwise.
template <typename T>
std::string ClassNameOfObject(const T& Object)
{
  if constexpr (std::is_polymorphic_v<T>)
    return ClassNameOf(typeid(Object));
  else
    return ClassNameOf(typeid(T));
}

} // namespace corvalin
