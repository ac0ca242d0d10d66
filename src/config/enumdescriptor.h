// Enumerations that configuration properties are declared with: their value
// names in declaration order (with the two-letter prefix the XML file and the
// user interfaces show, "pmNone", "pmSingleParity" ...) and the conversion
// between names and ordinals.
//
// One declaration per enumeration, at namespace scope:
//
//   CORVALIN_ENUM(TParityMode, pmNone, pmSingleParity, pmDoubleParity);
//
// declares the enumeration itself (values count from 0 without gaps) and its
// descriptor, which generic code finds as EnumDescriptorOf(TParityMode{}).
// For an enumeration that is declared elsewhere, CORVALIN_ENUM_DESCRIPTOR
// adds only the descriptor and checks at compile time that the names are
// given in ordinal order:
//
//   CORVALIN_ENUM_DESCRIPTOR(TLogSeverity, lsEmergency, lsAlert, ...);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvalin
{

class TEnumDescriptor
{
public:
  // Names as the declaration macros stringize them: "a, b, c".
  TEnumDescriptor(std::string_view TypeName, std::string_view Names);

  const std::string& TypeName() const { return FTypeName; }
  int32_t Count() const { return static_cast<int32_t>(FNames.size()); }
  // Empty for an ordinal outside the enumeration.
  const std::string& Name(int32_t Ordinal) const;
  // The ordinal whose name equals Name in any letter case; -1 when none does.
  int32_t FindOrdinal(std::string_view Name) const;

  // The names offered to the user interfaces: the first always, every later
  // one only when it is at least two characters long and starts with the
  // first name's two characters (values without the common prefix are not
  // offered).
  std::vector<std::string> ListedNames() const;

private:
  std::string FTypeName;
  std::vector<std::string> FNames;
};

// A set of values of an enumeration with a descriptor (at most 64 values).
template <typename E>
class TEnumSet
{
public:
  static_assert(std::is_enum_v<E>);

  constexpr TEnumSet() = default;
  constexpr TEnumSet(std::initializer_list<E> Values)
  {
    for (E V : Values)
      Include(V);
  }
  static constexpr TEnumSet FromBits(uint64_t Bits)
  {
    TEnumSet S;
    S.FBits = Bits;
    return S;
  }

  constexpr bool Contains(E V) const { return (FBits >> Bit(V)) & 1u; }
  constexpr void Include(E V) { FBits |= uint64_t(1) << Bit(V); }
  constexpr void Exclude(E V) { FBits &= ~(uint64_t(1) << Bit(V)); }
  constexpr uint64_t Bits() const { return FBits; }
  constexpr bool operator==(const TEnumSet&) const = default;

private:
  static constexpr unsigned Bit(E V) { return static_cast<unsigned>(V) & 63u; }
  uint64_t FBits = 0;
};

template <typename T>
inline constexpr bool IsEnumSet = false;
template <typename E>
inline constexpr bool IsEnumSet<TEnumSet<E>> = true;

namespace enumdetail
{

constexpr bool HasExplicitValues(std::string_view Names)
{
  return Names.find('=') != std::string_view::npos;
}

template <typename E>
constexpr bool CountsFromZero(std::initializer_list<E> Values)
{
  int64_t Expected = 0;
  for (E V : Values)
    if (static_cast<int64_t>(V) != Expected++)
      return false;
  return true;
}

} // namespace enumdetail

} // namespace corvalin

#define CORVALIN_ENUM(EnumType, ...)                                                                         \
  enum EnumType : int32_t                                                                                    \
  {                                                                                                          \
    __VA_ARGS__                                                                                              \
  };                                                                                                         \
  static_assert(!::corvalin::enumdetail::HasExplicitValues(#__VA_ARGS__),                                    \
                "configuration enumerations count from 0 without gaps");                                     \
  inline const ::corvalin::TEnumDescriptor& EnumDescriptorOf(EnumType)                                       \
  {                                                                                                          \
    static const ::corvalin::TEnumDescriptor Descriptor(#EnumType, #__VA_ARGS__);                            \
    return Descriptor;                                                                                       \
  }

#define CORVALIN_ENUM_DESCRIPTOR(EnumType, ...)                                                              \
  static_assert(::corvalin::enumdetail::CountsFromZero<EnumType>({__VA_ARGS__}),                             \
                "the names must be every value of " #EnumType " in ordinal order");                          \
  inline const ::corvalin::TEnumDescriptor& EnumDescriptorOf(EnumType)                                       \
  {                                                                                                          \
    static const ::corvalin::TEnumDescriptor Descriptor(#EnumType, #__VA_ARGS__);                            \
    return Descriptor;                                                                                       \
  }
