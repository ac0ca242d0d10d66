/*
 * Converts between loosely typed values or text and the raw form a property's getter and setter
 * exchange. Writing goes through ConvertToRaw, which picks a converter by property kind and hands
 * its result to the setter; PropertyHoldsText uses the same conversion, so comparing and writing
 * read text alike. Reading goes the other way in GetPropertyValue, which turns ordinals and masks
 * back into names. A std::exception raised while reading, converting or writing ends as an empty
 * value or false on these paths, so callers test the result.
 */
#include "config/propertyvalues.h"

#include "config/configtext.h"
#include "config/isodatetime.h"
#include "foundation/floattext.h"
#include "foundation/numbertext.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvalin
{

namespace
{

std::string SetToText(const TEnumDescriptor& Enum, uint64_t Bits)
{
  std::string Out;
  // The bound of 64 keeps the shift below defined for longer enumerations.
  for (int32_t I = 0; I < Enum.Count() && I < 64; ++I)
    if ((Bits >> I) & 1u)
    {
      if (!Out.empty())
        Out += ',';
      Out += Enum.Name(I);
    }
  return Out;
}

// Reads what SetToText writes, and also accepts brackets and spaces around names. Empty text and
// "[]" give the empty set. On failure Bits may hold the members read so far, so it counts only
// when the result is true.
bool TextToSet(const TEnumDescriptor& Enum, std::string_view Text, uint64_t& Bits)
{
  size_t Start = Text.find_first_not_of(' ');
  size_t End = Text.find_last_not_of(' ');
  Text = Start == std::string_view::npos ? std::string_view() : Text.substr(Start, End - Start + 1);
  if (!Text.empty() && Text.front() == '[' && Text.back() == ']')
    Text = Text.substr(1, Text.size() - 2);
  Bits = 0;
  size_t Pos = 0;
  while (Pos < Text.size())
  {
    size_t Comma = Text.find(',', Pos);
    if (Comma == std::string_view::npos)
      Comma = Text.size();
    std::string_view Member = Text.substr(Pos, Comma - Pos);
    size_t A = Member.find_first_not_of(' ');
    size_t B = Member.find_last_not_of(' ');
    // A blank member fails the whole text, so "A,,B" is refused. "A," passes: Pos then equals
    // Text.size() and the loop ends.
    if (A == std::string_view::npos)
      return false;
    int32_t Ordinal = Enum.FindOrdinal(Member.substr(A, B - A + 1));
    // An ordinal from 64 up has no bit in the mask.
    if (Ordinal < 0 || Ordinal >= 64)
      return false;
    Bits |= uint64_t(1) << Ordinal;
    Pos = Comma + 1;
  }
  return true;
}

bool ToInteger(const TPropertyValue& Value, int64_t& Out)
{
  if (auto* I = std::get_if<int64_t>(&Value))
    Out = *I;
  else if (auto* B = std::get_if<bool>(&Value))
    Out = *B ? 1 : 0;
  else if (auto* D = std::get_if<double>(&Value))
  {
    double R = std::nearbyint(*D);
    // Checked before the cast, which is undefined for a double outside int64_t. The bound 9.2e18
    // lies just below the type's limit of about 9.223e18, and NaN fails isfinite. In the default
    // rounding mode halves go to the even neighbour: 2.5 becomes 2.
    if (!std::isfinite(R) || R < -9.2e18 || R > 9.2e18)
      return false;
    Out = static_cast<int64_t>(R);
  }
  else if (auto* S = std::get_if<std::string>(&Value))
    return configtext::TryTextToInt64(*S, Out);
  else
    return false;
  return true;
}

bool ToBoolean(const TPropertyValue& Value, bool& Out)
{
  if (auto* B = std::get_if<bool>(&Value))
  {
    Out = *B;
    return true;
  }
  if (auto* S = std::get_if<std::string>(&Value))
  {
    if (configtext::SameText(*S, "True") || configtext::SameText(*S, "False"))
    {
      Out = configtext::SameText(*S, "True");
      return true;
    }
  }
  // Tested before ToInteger, which rounds: 0.4 is True here but would become 0, and so False,
  // there.
  if (auto* D = std::get_if<double>(&Value))
  {
    Out = *D != 0;
    return true;
  }
  int64_t I;
  if (!ToInteger(Value, I))
    return false;
  Out = I != 0;
  return true;
}

// Throws std::invalid_argument for text that is no number or no date.
bool ToFloat(const TPropertyValue& Value, bool IsDate, double& Out)
{
  if (auto* S = std::get_if<std::string>(&Value))
  {
    // A text of 16 characters has the length of YYYY-MM-DDThh:mm, so the seconds are added before
    // parsing.
    if (IsDate)
      Out = ISO8601ToDateTime(S->size() == 16 ? *S + ":00" : *S);
    else
      Out = TextToFloat(*S);
    return true;
  }
  if (auto* D = std::get_if<double>(&Value))
    Out = *D;
  else if (auto* I = std::get_if<int64_t>(&Value))
    Out = static_cast<double>(*I);
  else
    return false;
  return true;
}

// The value in the property's raw form (enumerations as ordinals, sets as
// bit masks, dates as numbers) that Value stands for; false when it does not
// convert. Throws std::invalid_argument for text that is no number or no date.
bool ConvertToRaw(const TPersistent& Object, const TPropertyInfo& Info, const TPropertyValue& Value,
                  TPropertyValue& Out)
{
  switch (Info.Kind())
  {
  case tkEnumeration:
  {
    auto* Text = std::get_if<std::string>(&Value);
    // Only a name is taken; an ordinal given as a number is refused. The check also rejects a
    // missing descriptor, so the descriptor can be used below without a test, provided Info
    // belongs to Object's table.
    if (!Text || !IsValidPropertyValue(Object.Properties(), Info.Name(), *Text))
      return false;
    Out = int64_t{Info.EnumDescriptor()->FindOrdinal(*Text)};
    return true;
  }
  case tkSet:
  {
    uint64_t Bits = 0;
    if (auto* Text = std::get_if<std::string>(&Value))
    {
      if (!TextToSet(*Info.EnumDescriptor(), *Text, Bits))
        return false;
    }
    else if (auto* I = std::get_if<int64_t>(&Value))
      Bits = static_cast<uint64_t>(*I);
    else
      return false;
    // The mask travels as int64_t, so bit 63 makes it negative; GetPropertyValue casts it back to
    // uint64_t before reading the bits.
    Out = static_cast<int64_t>(Bits);
    return true;
  }
  case tkFloat:
  {
    double D;
    if (!ToFloat(Value, IsDateTimeTypeName(Info.TypeName()), D))
      return false;
    Out = D;
    return true;
  }
  case tkBool:
  {
    bool B;
    if (!ToBoolean(Value, B))
      return false;
    Out = B;
    return true;
  }
  case tkAString:
  case tkLString:
  case tkString:
  case tkWString:
  case tkUString:
    // Other forms become their text first, so the setter receives a string: integer 5 arrives as
    // "5".
    Out = std::holds_alternative<std::string>(Value) ? Value : TPropertyValue(PropertyValueToText(Value));
    return true;
  // An object is not replaced by a value; TRTTIManager::SetByKind changes the held object instead.
  case tkClass:
    return false;
  default:
  {
    int64_t I;
    if (!ToInteger(Value, I))
      return false;
    Out = I;
    return true;
  }
  }
}

} // namespace

TPropertyValue GetPropertyValue(const TPersistent* Object, std::string_view Name, bool DatesAsText)
{
  if (!Object)
    return {};
  const TPropertyInfo* Info = Object->Properties().Find(Name);
  return Info ? GetPropertyValue(*Object, *Info, DatesAsText) : TPropertyValue();
}

TPropertyValue GetPropertyValue(const TPersistent& Object, const TPropertyInfo& Info, bool DatesAsText)
{
  if (!Info.HasGetter() || Info.Kind() == tkClass)
    return {};
  try
  {
    TPropertyValue Raw = Info.GetValue(Object);
    switch (Info.Kind())
    {
    case tkEnumeration:
      if (auto* I = std::get_if<int64_t>(&Raw))
        return Info.EnumDescriptor()->Name(static_cast<int32_t>(*I));
      // A raw value that is no integer has no name, so the caller gets an empty value.
      return {};
    case tkSet:
      if (auto* I = std::get_if<int64_t>(&Raw))
        return SetToText(*Info.EnumDescriptor(), static_cast<uint64_t>(*I));
      return {};
    case tkFloat:
      if (DatesAsText && IsDateTimeTypeName(Info.TypeName()))
        if (auto* D = std::get_if<double>(&Raw))
          return DateTimeToISO8601(*D);
      return Raw;
    default:
      return Raw;
    }
  }
  catch (const std::exception&)
  {
    return {};
  }
}

bool SetPropertyValue(TPersistent* Object, std::string_view Name, const TPropertyValue& Value)
{
  // Empty here means no value at all. An empty text is a value and goes on to conversion.
  if (!Object || IsEmptyValue(Value))
    return false;
  const TPropertyInfo* Info = Object->Properties().Find(Name);
  if (!Info || !Info->HasSetter())
    return false;
  try
  {
    TPropertyValue Raw;
    // The setter runs only after a successful conversion, so a value that does not convert leaves
    // the property untouched.
    return ConvertToRaw(*Object, *Info, Value, Raw) && Info->SetValue(*Object, Raw);
  }
  catch (const std::exception&)
  {
    return false;
  }
}

bool SetPropertyValueText(TPersistent* Object, std::string_view Name, const std::string& Text)
{
  return SetPropertyValue(Object, Name, TPropertyValue(Text));
}

bool PropertyHoldsText(const TPersistent& Object, const TPropertyInfo& Info, const std::string& Text)
{
  if (!Info.HasGetter() || Text.empty())
    return false;
  try
  {
    TPropertyValue Raw;
    // Variants are equal only when they hold the same alternative, so ConvertToRaw must yield the
    // type the getter returns: integer 1 does not equal True.
    return ConvertToRaw(Object, Info, TPropertyValue(Text), Raw) && Raw == Info.GetValue(Object);
  }
  catch (const std::exception&)
  {
    return false;
  }
}

bool IsValidPropertyValue(const TPropertyTable& Class, std::string_view Name, std::string_view Text)
{
  const TPropertyInfo* Info = Class.Find(Name);
  return Info && Info->Kind() == tkEnumeration && Info->EnumDescriptor() &&
         Info->EnumDescriptor()->FindOrdinal(Text) >= 0;
}

// The caller owns the list and must expect null for a property that is no enumeration.
std::unique_ptr<TStringList> GetEnumValueList(const TPropertyInfo& Property)
{
  if (Property.Kind() != tkEnumeration || !Property.EnumDescriptor())
    return nullptr;
  auto List = std::make_unique<TStringList>();
  for (const std::string& Name : Property.EnumDescriptor()->ListedNames())
    List->Add(Name);
  return List;
}

// An unknown name gives null just as a property of another kind does.
std::unique_ptr<TStringList> GetEnumValueListOfClass(const TPropertyTable& Class, std::string_view Name)
{
  const TPropertyInfo* Info = Class.Find(Name);
  return Info ? GetEnumValueList(*Info) : nullptr;
}

std::string GetPropertyTypeNameOfClass(const TPropertyTable& Class, std::string_view Name)
{
  const TPropertyInfo* Info = Class.Find(Name);
  return Info ? std::string(Info->TypeName()) : std::string();
}

void ListReadableProperties(const TPersistent& Object, TStrings& List)
{
  for (const TPropertyInfo& Info : Object.Properties())
    if (Info.HasGetter())
      List.Add(Info.Name());
}

} // namespace corvalin
