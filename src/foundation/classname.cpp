#include "foundation/classname.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace corvalin
{

std::string ClassNameOf(const std::type_info& Type)
{
  int Status = 0;
  std::unique_ptr<char, decltype(&std::free)> Demangled(
      abi::__cxa_demangle(Type.name(), nullptr, nullptr, &Status), &std::free);
  std::string Name = Status == 0 && Demangled ? Demangled.get() : Type.name();
  // Only qualifiers before the template arguments belong to this class.
  const size_t LastScope = Name.rfind("::", Name.find('<'));
  if (LastScope != std::string::npos)
    Name.erase(0, LastScope + 2);
  return Name;
}

} // namespace corvalin
