// Published properties: one declarative table per class, built once per class
// on first use and chained to the base class's table (inherited properties
// first, then the class's own, in declaration order). Each entry knows its
// name, its declared type name, its kind number, whether it has a getter and a
// setter, and typed bindings that generic code (value conversion, the object
// tree view, the XML file, the user interfaces) reads and writes through.
//
// A class publishes its properties like this (examplesettings.h is a complete
// settings class to copy from):
//
//   class TSyslogSettings : public TConfigurableObject
//   {
//   public:
//     static const TPropertyTable& ClassProperties();
//     const TPropertyTable& Properties() const override { return ClassProperties(); }
//     ...
//   };
//
//   const TPropertyTable& TSyslogSettings::ClassProperties()
//   {
//     using C = TSyslogSettings;
//     static const TPropertyTable Table =
//         TPropertyTableBuilder<C, TConfigurableObject>("TSyslogSettings")
//             .Add("Enabled", &C::FEnabled, &C::SetEnabled)             // Boolean, field read
//             .Add<TIPv4String>("Server", &C::GetServer, &C::SetServer)  // named text type
//             .Add("Level", &C::GetLevel, &C::SetLevel)                  // enumeration
//             .Add("Targets", &C::FTargets)                              // child object, read only
//             .Add<bool>("ApplySettings", NoGetter, &C::SetApplySettings) // action, write only
//             .Build();
//     return Table;
//   }
//
// Getters are member functions, fields or callables taking the object;
// setters are member functions, fields or callables taking the object and
// the value. The value type is deduced from them and must agree; it decides
// the kind and the type name:
//   bool                                  18 "Boolean"
//   int8/16/32_t, uint8/16/32_t           1  "ShortInt" "SmallInt" "LongInt" "Byte" "Word" "LongWord"
//   int64_t                               19 "Int64"
//   double / float                        4  "Double" / "Single"
//   std::string                           9  "AnsiString"
//   an enumeration with a descriptor      3  its name (enumdescriptor.h)
//   TEnumSet<E>                           5  "set of " + E's name
//   a TPersistent class (by pointer,      15 the class name
//   unique_ptr or reference)
// A named type given as template argument (configtypes.h: TIPv4String,
// TPasswordString, TDateTimeValue ...) replaces the type name; a plain value
// type given there (Add<bool>) is only checked against the accessors.
// Secret() marks the entry just added as secret (its value never appears in
// a log line); TPasswordString is secret by itself. A name given again
// replaces the earlier entry in place, which is how a class re-publishes an
// inherited property with other accessors.
#pragma once

#include "config/enumdescriptor.h"
#include "config/persistent.h"
#include "config/propertydeclaration.h"
#include "config/propertyvalue.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvalin
{

class TConfigurableBase;

// Kind numbers as the user interfaces receive them.
enum TTypeKind : int32_t
{
  tkUnknown = 0,
  tkInteger = 1,
  tkChar = 2,
  tkEnumeration = 3,
  tkFloat = 4,
  tkSet = 5,
  tkString = 7,
  tkLString = 8,
  tkAString = 9,
  tkWString = 10,
  tkVariant = 11,
  tkClass = 15,
  tkWChar = 17,
  tkBool = 18,
  tkInt64 = 19,
  tkUString = 24,
};

class TPropertyInfo
{
public:
  const std::string& Name() const { return FName; }
  std::string_view TypeName() const;
  TTypeKind Kind() const { return FKind; }
  // Enumerations and sets: the enumeration's descriptor; none otherwise.
  const TEnumDescriptor* EnumDescriptor() const { return FEnum; }
  bool IsSecret() const { return FSecret; }
  // Class-typed properties whose declared class is a configurable object,
  // collection or item.
  bool HoldsConfigurable() const { return FHoldsConfigurable; }
  bool HasGetter() const { return FHasGetter; }
  bool HasSetter() const { return FHasSetter; }
  // What the class declared for the user interfaces on the property's line
  // (shown or hidden); none when the objects register it themselves.
  const TPropertyDeclaration* Declaration() const { return FDeclaration.get(); }
  bool IsHidden() const { return FDeclaration && FDeclaration->IsHidden; }

  // Scalar properties, in their raw typed form: Booleans, integers (also
  // enumeration ordinals and set bit masks), numbers, texts. Empty without a
  // getter and for class-typed properties.
  TPropertyValue GetValue(const TPersistent& Object) const;
  // False, with nothing written, without a setter or when Value is not of
  // the property's raw form or does not fit it (an integer out of range, an
  // ordinal that names no value).
  bool SetValue(TPersistent& Object, const TPropertyValue& Value) const;

  // Class-typed properties: the held object, none when it holds none or the
  // property is not class-typed.
  TPersistent* GetObject(const TPersistent& Object) const;
  // Class-typed properties with a setter: hands Source to it; false without
  // a setter or when Source is not of the declared class.
  bool SetObject(TPersistent& Object, TPersistent& Source) const;

private:
  template <typename C, typename TParent>
  friend class TPropertyTableBuilder;
  friend class TPropertyTable;

  std::string FName;
  std::string FTypeName;
  const TPropertyTable& (*FDeclaredClass)() = nullptr;
  TTypeKind FKind = tkUnknown;
  const TEnumDescriptor* FEnum = nullptr;
  bool FSecret = false;
  bool FHoldsConfigurable = false;
  bool FHasGetter = false;
  bool FHasSetter = false;
  // Shared with the tables of derived classes, so a declaration keeps its
  // identity down the class chain.
  std::shared_ptr<const TPropertyDeclaration> FDeclaration;
  std::function<TPropertyValue(const TPersistent&)> FGet;
  std::function<bool(TPersistent&, const TPropertyValue&)> FSet;
  std::function<TPersistent*(const TPersistent&)> FGetObject;
  std::function<bool(TPersistent&, TPersistent&)> FSetObject;
};

class TPropertyTable
{
public:
  // Starts with a copy of Parent's entries (none for the root).
  TPropertyTable(std::string_view ClassName, const TPropertyTable* Parent);

  std::string_view ClassName() const { return FClassName; }
  const TPropertyTable* Parent() const { return FParent; }
  // This table or one of its ancestors is Ancestor.
  bool InheritsFrom(const TPropertyTable& Ancestor) const;

  int32_t Count() const { return static_cast<int32_t>(FProperties.size()); }
  const TPropertyInfo& Property(int32_t Index) const { return FProperties[static_cast<size_t>(Index)]; }
  auto begin() const { return FProperties.begin(); }
  auto end() const { return FProperties.end(); }
  // By name in any letter case; none when the class has no such property.
  const TPropertyInfo* Find(std::string_view Name) const;

private:
  template <typename C, typename TParent>
  friend class TPropertyTableBuilder;

  void Put(TPropertyInfo Info);

  std::string FClassName;
  const TPropertyTable* FParent;
  std::vector<TPropertyInfo> FProperties;
  std::unordered_map<std::string, size_t> FIndex; // upper-case name -> position
  size_t FLastPut = 0;
};

// Marks a property without getter or without setter.
struct TNoAccessor
{
};
inline constexpr TNoAccessor NoGetter{};
inline constexpr TNoAccessor NoSetter{};

namespace propertydetail
{

template <typename T>
inline constexpr bool AlwaysFalse = false;

template <typename T>
struct TObjectOf
{
  using Type = void;
};
template <typename X>
struct TObjectOf<X*>
{
  using Type = std::remove_const_t<X>;
};
template <typename X>
struct TObjectOf<std::unique_ptr<X>>
{
  using Type = std::remove_const_t<X>;
};

template <typename V>
using TClassOf = std::conditional_t<std::is_base_of_v<TPersistent, V>, V, typename TObjectOf<V>::Type>;

template <typename V>
inline constexpr bool IsClassValue = std::is_base_of_v<TPersistent, TClassOf<V>>;

// What a property is declared as: the class for class-typed values, the
// value type otherwise.
template <typename V>
using TDeclaredOf = std::conditional_t<IsClassValue<V>, TClassOf<V>, V>;

template <typename S>
struct TSetterArg : TSetterArg<decltype(&S::operator())>
{
};
template <typename B, typename T>
struct TSetterArg<T B::*>
{
  using Type = T;
};
template <typename B, typename R, typename A>
struct TSetterArg<R (B::*)(A)>
{
  using Type = std::remove_cvref_t<A>;
};
template <typename B, typename R, typename A>
struct TSetterArg<R (B::*)(A) noexcept>
{
  using Type = std::remove_cvref_t<A>;
};
template <typename L, typename R, typename O, typename A>
struct TSetterArg<R (L::*)(O, A) const>
{
  using Type = std::remove_cvref_t<A>;
};
template <typename L, typename R, typename O, typename A>
struct TSetterArg<R (L::*)(O, A)>
{
  using Type = std::remove_cvref_t<A>;
};

template <typename C, typename G>
struct TGetterValue
{
  using Type = std::remove_cvref_t<std::invoke_result_t<G, C&>>;
};
template <typename C>
struct TGetterValue<C, TNoAccessor>
{
  using Type = void;
};
template <typename S>
struct TSetterValue
{
  using Type = typename TSetterArg<S>::Type;
};
template <>
struct TSetterValue<TNoAccessor>
{
  using Type = void;
};

template <typename V>
constexpr TTypeKind ScalarKind()
{
  if constexpr (std::is_same_v<V, bool>)
    return tkBool;
  else if constexpr (std::is_enum_v<V>)
    return tkEnumeration;
  else if constexpr (std::is_same_v<V, char>)
  {
    static_assert(AlwaysFalse<V>, "publish a character as std::string or as an integer type");
    return tkUnknown;
  }
  else if constexpr (std::is_integral_v<V> && std::is_signed_v<V> && sizeof(V) == 8)
    return tkInt64;
  else if constexpr (std::is_integral_v<V>)
  {
    static_assert(sizeof(V) <= 4, "unsigned 64-bit properties cannot be published");
    return tkInteger;
  }
  else if constexpr (std::is_floating_point_v<V>)
    return tkFloat;
  else if constexpr (std::is_same_v<V, std::string>)
    return tkAString;
  else if constexpr (IsEnumSet<V>)
    return tkSet;
  else
  {
    static_assert(AlwaysFalse<V>,
                  "published properties are bool, integers, double, std::string, enumerations "
                  "with a descriptor, TEnumSet or TPersistent classes");
    return tkUnknown;
  }
}

template <typename V>
struct TSetMember;
template <typename E>
struct TSetMember<TEnumSet<E>>
{
  using Type = E;
};

template <typename V>
const TEnumDescriptor* ScalarEnum()
{
  if constexpr (std::is_enum_v<V>)
    return &EnumDescriptorOf(V{});
  else if constexpr (IsEnumSet<V>)
    return &EnumDescriptorOf(typename TSetMember<V>::Type{});
  else
    return nullptr;
}

std::string IntegerTypeName(size_t Size, bool Signed);

template <typename V>
std::string ScalarTypeName()
{
  if constexpr (std::is_same_v<V, bool>)
    return "Boolean";
  else if constexpr (std::is_enum_v<V>)
    return ScalarEnum<V>()->TypeName();
  else if constexpr (std::is_integral_v<V>)
    return IntegerTypeName(sizeof(V), std::is_signed_v<V>);
  else if constexpr (std::is_same_v<V, double>)
    return "Double";
  else if constexpr (std::is_same_v<V, float>)
    return "Single";
  else if constexpr (std::is_same_v<V, std::string>)
    return "AnsiString";
  else
    return "set of " + ScalarEnum<V>()->TypeName();
}

template <typename V>
TPropertyValue ToRaw(const V& Value)
{
  if constexpr (std::is_same_v<V, bool>)
    return Value;
  else if constexpr (std::is_enum_v<V> || std::is_integral_v<V>)
    return static_cast<int64_t>(Value);
  else if constexpr (std::is_floating_point_v<V>)
    return static_cast<double>(Value);
  else if constexpr (std::is_same_v<V, std::string>)
    return Value;
  else
    return static_cast<int64_t>(Value.Bits());
}

template <typename V>
bool FromRaw(const TPropertyValue& Raw, V& Value)
{
  if constexpr (std::is_same_v<V, bool>)
  {
    if (auto* B = std::get_if<bool>(&Raw))
    {
      Value = *B;
      return true;
    }
    return false;
  }
  else if constexpr (std::is_same_v<V, std::string>)
  {
    if (auto* S = std::get_if<std::string>(&Raw))
    {
      Value = *S;
      return true;
    }
    return false;
  }
  else if constexpr (std::is_floating_point_v<V>)
  {
    if (auto* D = std::get_if<double>(&Raw))
      Value = static_cast<V>(*D);
    else if (auto* I = std::get_if<int64_t>(&Raw))
      Value = static_cast<V>(*I);
    else
      return false;
    return true;
  }
  else
  {
    auto* I = std::get_if<int64_t>(&Raw);
    if (!I)
      return false;
    if constexpr (std::is_enum_v<V>)
    {
      if (*I < 0 || *I >= ScalarEnum<V>()->Count())
        return false;
      Value = static_cast<V>(*I);
    }
    else if constexpr (std::is_integral_v<V>)
    {
      if constexpr (sizeof(V) < 8 || std::is_unsigned_v<V>)
        if (*I < static_cast<int64_t>(std::numeric_limits<V>::min()) ||
            *I > static_cast<int64_t>(std::numeric_limits<V>::max()))
          return false;
      Value = static_cast<V>(*I);
    }
    else
    {
      int32_t Count = ScalarEnum<V>()->Count();
      uint64_t Bits = static_cast<uint64_t>(*I);
      if (Count < 64 && (Bits >> Count) != 0)
        return false;
      Value = V::FromBits(Bits);
    }
    return true;
  }
}

template <typename R>
TPersistent* ObjectPointer(R&& Result)
{
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_pointer_v<D>)
    return const_cast<TPersistent*>(static_cast<const TPersistent*>(Result));
  else if constexpr (std::is_base_of_v<TPersistent, D>)
    return const_cast<TPersistent*>(static_cast<const TPersistent*>(&Result));
  else
    return Result.get();
}

} // namespace propertydetail

template <typename C, typename TParent>
class TPropertyTableBuilder
{
public:
  explicit TPropertyTableBuilder(std::string_view ClassName) : FTable(ClassName, &TParent::ClassProperties())
  {
    static_assert(std::is_base_of_v<TParent, C>, "the parent table must be the one of a base class");
  }

  template <typename TDeclared = void, typename G, typename S = TNoAccessor>
  TPropertyTableBuilder& Add(std::string_view Name, G Getter, S Setter = S{})
  {
    using namespace propertydetail;
    constexpr bool HasGet = !std::is_same_v<G, TNoAccessor>;
    constexpr bool HasSet = !std::is_same_v<S, TNoAccessor>;
    static_assert(HasGet || HasSet, "a published property needs a getter or a setter");
    using TGet = typename TGetterValue<C, G>::Type;
    using TSet = typename TSetterValue<S>::Type;
    using V = std::conditional_t<HasGet, TGet, TSet>;
    if constexpr (HasGet && HasSet)
      static_assert(std::is_same_v<TDeclaredOf<TGet>, TDeclaredOf<TSet>>,
                    "getter and setter of a property must have the same type");

    TPropertyInfo Info;
    Info.FName = std::string(Name);
    Info.FHasGetter = HasGet;
    Info.FHasSetter = HasSet;
    if constexpr (IsClassValue<V>)
      AddClass<TClassOf<V>, TSet>(Info, Getter, Setter);
    else
      AddScalar<V, TDeclared>(Info, Getter, Setter);
    FTable.Put(std::move(Info));
    return *this;
  }

  // The same with what the user interfaces know of it (Shown(...) or
  // Hidden) on the same line.
  template <typename TDeclared = void, typename G, typename S>
  TPropertyTableBuilder& Add(std::string_view Name, G Getter, S Setter, TPropertyDeclaration Declaration)
  {
    Add<TDeclared>(Name, Getter, Setter);
    return Declare(std::move(Declaration));
  }
  template <typename TDeclared = void, typename G>
  TPropertyTableBuilder& Add(std::string_view Name, G Getter, TPropertyDeclaration Declaration)
  {
    return Add<TDeclared>(Name, Getter, NoSetter, std::move(Declaration));
  }

  // An inherited property gets this class's own declaration (a list's
  // captions of "AddItem", a property the class hides).
  TPropertyTableBuilder& Describe(std::string_view Name, TPropertyDeclaration Declaration)
  {
    const TPropertyInfo* Found = FTable.Find(Name);
    if (Found)
    {
      FTable.FLastPut = static_cast<size_t>(Found - FTable.FProperties.data());
      Declare(std::move(Declaration));
    }
    return *this;
  }
  TPropertyTableBuilder& Hide(std::string_view Name) { return Describe(Name, Hidden); }

  // The entry added last keeps its value out of every log line.
  TPropertyTableBuilder& Secret()
  {
    if (!FTable.FProperties.empty())
      FTable.FProperties[FTable.FLastPut].FSecret = true;
    return *this;
  }

  TPropertyTable Build() { return std::move(FTable); }

private:
  TPropertyTableBuilder& Declare(TPropertyDeclaration Declaration)
  {
    if (!FTable.FProperties.empty())
      FTable.FProperties[FTable.FLastPut].FDeclaration =
          std::make_shared<const TPropertyDeclaration>(std::move(Declaration));
    return *this;
  }

  template <typename X, typename TSet, typename G, typename S>
  static void AddClass(TPropertyInfo& Info, G Getter, S Setter)
  {
    Info.FKind = tkClass;
    Info.FDeclaredClass = &X::ClassProperties;
    Info.FHoldsConfigurable = std::is_base_of_v<TConfigurableBase, X>;
    if constexpr (!std::is_same_v<G, TNoAccessor>)
    {
      static_assert(std::is_reference_v<std::invoke_result_t<G, C&>> ||
                        !std::is_base_of_v<TPersistent, std::remove_cvref_t<std::invoke_result_t<G, C&>>>,
                    "a getter of a class-typed property returns a pointer or a reference");
      Info.FGetObject = [Getter](const TPersistent& Object) -> TPersistent*
      {
        C& Self = const_cast<C&>(static_cast<const C&>(Object));
        return propertydetail::ObjectPointer(std::invoke(Getter, Self));
      };
    }
    if constexpr (!std::is_same_v<S, TNoAccessor>)
    {
      static_assert(!std::is_member_object_pointer_v<S>, "a class-typed property is set through a method");
      Info.FSetObject = [Setter](TPersistent& Object, TPersistent& Source) -> bool
      {
        auto* Typed = dynamic_cast<X*>(&Source);
        if (!Typed)
          return false;
        C& Self = static_cast<C&>(Object);
        if constexpr (std::is_pointer_v<TSet>)
          std::invoke(Setter, Self, Typed);
        else
          std::invoke(Setter, Self, *Typed);
        return true;
      };
    }
  }

  template <typename V, typename TDeclared, typename G, typename S>
  static void AddScalar(TPropertyInfo& Info, G Getter, S Setter)
  {
    using namespace propertydetail;
    Info.FKind = ScalarKind<V>();
    Info.FEnum = ScalarEnum<V>();
    if constexpr (std::is_void_v<TDeclared>)
      Info.FTypeName = ScalarTypeName<V>();
    else if constexpr (!requires { typename TDeclared::TValue; })
    {
      static_assert(std::is_same_v<TDeclared, V>, "the property's value type differs from the one given");
      Info.FTypeName = ScalarTypeName<V>();
    }
    else
    {
      static_assert(std::is_same_v<typename TDeclared::TValue, V>,
                    "the named type's value type differs from the property's");
      Info.FTypeName = std::string(TDeclared::TypeName);
      Info.FSecret = TDeclared::Secret;
    }
    if constexpr (!std::is_same_v<G, TNoAccessor>)
      Info.FGet = [Getter](const TPersistent& Object) -> TPropertyValue
      {
        C& Self = const_cast<C&>(static_cast<const C&>(Object));
        return ToRaw<V>(std::invoke(Getter, Self));
      };
    if constexpr (!std::is_same_v<S, TNoAccessor>)
      Info.FSet = [Setter](TPersistent& Object, const TPropertyValue& Raw) -> bool
      {
        V Value{};
        if (!FromRaw(Raw, Value))
          return false;
        C& Self = static_cast<C&>(Object);
        if constexpr (std::is_member_object_pointer_v<S>)
          Self.*Setter = std::move(Value);
        else
          std::invoke(Setter, Self, std::move(Value));
        return true;
      };
  }

  TPropertyTable FTable;
};

// The table of a class that publishes nothing beyond its base class's, for
// classes that still need their own class name:
//   const TPropertyTable& TMemoStringList::ClassProperties()
//   { return InheritedPropertyTable<TMemoStringList, TStringList>("TMemoStringList"); }
template <typename C, typename TParent>
const TPropertyTable& InheritedPropertyTable(std::string_view ClassName)
{
  static const TPropertyTable Table = TPropertyTableBuilder<C, TParent>(ClassName).Build();
  return Table;
}

} // namespace corvalin
