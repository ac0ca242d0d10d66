// The vocabulary configuration properties are declared with: named text
// types (plain std::string values whose type name tells the user interfaces
// which editor, validation and display to use; the enumerations of the
// property metadata come with propertydeclaration.h), the root of single-value virtual strings, the two
// multi-line string list classes and the code-page conversions.
#pragma once

#include "config/enumdescriptor.h"
#include "config/propertydeclaration.h"
#include "config/stringlist.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

template <size_t N>
struct TFixedName
{
  char Text[N];
  constexpr TFixedName(const char (&Source)[N])
  {
    for (size_t I = 0; I < N; ++I)
      Text[I] = Source[I];
  }
  constexpr std::string_view View() const { return {Text, N - 1}; }
};

// A declared type name for properties of value type TValueType; Secret
// keeps the values out of every log line.
template <TFixedName Name, typename TValueType = std::string, bool IsSecret = false>
struct TNamedType
{
  using TValue = TValueType;
  static constexpr std::string_view TypeName = Name.View();
  static constexpr bool Secret = IsSecret;
};

using TIPv4String = TNamedType<"TIPv4String">;
using TIPv6String = TNamedType<"TIPv6String">;
using TIPv4orV6String = TNamedType<"TIPv4orV6String">;
using TIPv4NetmaskString = TNamedType<"TIPv4NetmaskString">;
using TCIDRString = TNamedType<"TCIDRString">;
using THostnameString = TNamedType<"THostnameString">;
using TEmailString = TNamedType<"TEmailString">;
using TPhoneNumberString = TNamedType<"TPhoneNumberString">;
using TPasswordString = TNamedType<"TPasswordString", std::string, true>;
using TMemoString = TNamedType<"TMemoString">;
using THTMLMemoString = TNamedType<"THTMLMemoString">;
using TTextFileName = TNamedType<"TTextFileName">;
using TSafeIdentifierString = TNamedType<"TSafeIdentifierString">;
using TConfigurableCollectionEnumerationString = TNamedType<"TConfigurableCollectionEnumerationString">;

// Date and time values: days since 1899-12-30 with the time of day as the
// fraction. The value conversion recognises them by their type names.
using TDateTimeValue = TNamedType<"TDateTime", double>;
using TDateValue = TNamedType<"TDate", double>;
using TTimeValue = TNamedType<"TTime", double>;

// Root of the single-value virtual strings (virtualstring.h).
class TConfigVirtualString : public TPersistent
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  virtual void SetAsText(const std::string& Text) = 0;
  virtual std::string GetAsText() const = 0;
};

// Lines edited as one multi-line text.
class TMemoStringList : public TStringList
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }
};

// Lines edited as one multi-line HTML text.
class THTMLMemoStringList : public TStringList
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }
};

// The program's 8-bit text is UTF-8: valid UTF-8 passes unchanged, and each
// byte that starts no well-formed sequence becomes U+FFFD.
std::string AnsiToUTF8(std::string_view Text);
std::string UTF8ToAnsi(std::string_view Text);

} // namespace corvalin
