/*
 * Holds one reference as a number and turns it into text on demand through two virtual
 * conversions, TextToValue and ValueToText, which each kind of reference overrides. SetText runs
 * the first and stores the outcome with SetValue, or keeps the words as free text; GetText runs
 * the second at each call, so its answer follows the target. FResolved links the two: once it is
 * true, a failing conversion reads as empty and not as free text. The enumerations store a
 * position, a line's object or an item serial, and the lists and collections they refer to must
 * outlive them.
 */
#include "config/virtualstring.h"

#include "config/configurablecollection.h"

namespace corvalin
{

const TPropertyTable& TVirtualString::ClassProperties()
{
  return InheritedPropertyTable<TVirtualString, TConfigVirtualString>("TVirtualString");
}

TVirtualString::TVirtualString(TVirtualEntry NoneValue, bool AllowFreeText)
    : FNoneValue(NoneValue), FValue(NoneValue), FAllowFreeText(AllowFreeText)
{
}

std::string TVirtualString::GetAsText() const
{
  std::string Text;
  GetText(Text);
  return Text;
}

bool TVirtualString::GetText(std::string& Text) const
{
  // A value stored by SetValue alone is first tried here, and FResolved remembers whether it has a
  // text. Only while that is false may the free text below be returned.
  if (!GetResolved())
    FResolved.store(ValueToText(FValue, Text), std::memory_order_relaxed);
  else if (!ValueToText(FValue, Text))
  {
    // The target went away since it was chosen.
    Text.clear();
    // FResolved stays true, so the text returns if a later conversion succeeds.
    return false;
  }
  if (GetResolved())
    return true;
  Text = FAllowFreeText ? FFreeText : std::string();
  return false;
}

void TVirtualString::SetText(const std::string& Text)
{
  TVirtualEntry Old = FValue;
  TVirtualEntry Value;
  if (TextToValue(Text, Value))
  {
    SetValue(Value);
    FResolved.store(true, std::memory_order_relaxed);
  }
  else if (FAllowFreeText)
  {
    // Dropping to the none value keeps GetValue from still naming the former target.
    SetValue(FNoneValue);
    FResolved.store(false, std::memory_order_relaxed);
    FFreeText = Text;
  }
  else
    return;
  RaiseChangeCount();
  // SetValue is silent when the value is unchanged. Going from free text "a" to "b" leaves FValue
  // at FNoneValue both times, so the callback has to come from here.
  if (FValue == Old)
    CallOnChange();
}

void TVirtualString::SetValue(TVirtualEntry Value)
{
  if (Value == FValue)
    return;
  FValue = Value;
  RaiseChangeCount();
  CallOnChange();
}

// With neither conversion overridden and free text allowed, a plain TVirtualString just stores
// what SetText is given.
bool TVirtualString::TextToValue(const std::string&, TVirtualEntry&) const
{
  return false;
}

bool TVirtualString::ValueToText(TVirtualEntry, std::string&) const
{
  return false;
}

void TVirtualString::CallOnChange()
{
  if (FOnChange)
    FOnChange(*this);
}

const TPropertyTable& TValidatedVirtualString::ClassProperties()
{
  return InheritedPropertyTable<TValidatedVirtualString, TVirtualString>("TValidatedVirtualString");
}

TValidatedVirtualString::TValidatedVirtualString(TVirtualEntry NoneValue, bool AllowFreeText,
                                                 bool HasCaptions)
    : TVirtualString(NoneValue, AllowFreeText), FHasCaptions(HasCaptions)
{
}

std::string TValidatedVirtualString::GetVisibleName(const std::string&) const
{
  return {};
}

void TValidatedVirtualString::GetChoices(TStrings& List) const
{
  List.Clear();
}

const TPropertyTable& TVirtualStringEnumeration::ClassProperties()
{
  return InheritedPropertyTable<TVirtualStringEnumeration, TValidatedVirtualString>(
      "TVirtualStringEnumeration");
}

TVirtualStringEnumeration::TVirtualStringEnumeration(const TStrings& Choices)
    : TVirtualStringEnumeration(Choices, -1, false, false)
{
}

TVirtualStringEnumeration::TVirtualStringEnumeration(const TStrings& Choices, TVirtualEntry NoneValue,
                                                     bool AllowFreeText, bool HasCaptions)
    : TValidatedVirtualString(NoneValue, AllowFreeText, HasCaptions), FChoices(Choices)
{
}

// Writes -1 to Value on a miss, so callers may use Value only after a true result.
bool TVirtualStringEnumeration::TextToValue(const std::string& Text, TVirtualEntry& Value) const
{
  UpdateChoices();
  Value = FChoices.IndexOf(Text);
  return Value >= 0;
}

bool TVirtualStringEnumeration::ValueToText(TVirtualEntry Value, std::string& Text) const
{
  UpdateChoices();
  // With three choices, 0 to 2 pass while -1 and 3 have no text. The check also keeps the
  // narrowing cast below lossless.
  if (Value < 0 || Value >= FChoices.GetCount())
    return false;
  Text = FChoices.Get(static_cast<int32_t>(Value));
  return true;
}

void TVirtualStringEnumeration::GetChoices(TStrings& List) const
{
  UpdateChoices();
  List.Assign(FChoices);
}

const TPropertyTable& TVirtualStringStringObjectListEnumeration::ClassProperties()
{
  return InheritedPropertyTable<TVirtualStringStringObjectListEnumeration, TValidatedVirtualString>(
      "TVirtualStringStringObjectListEnumeration");
}

TVirtualStringStringObjectListEnumeration::TVirtualStringStringObjectListEnumeration(const TStringList& List)
    : TValidatedVirtualString(0, false, false), FList(List)
{
}

bool TVirtualStringStringObjectListEnumeration::TextToValue(const std::string& Text,
                                                            TVirtualEntry& Value) const
{
  return FindLineObject(FList, Text, Value);
}

bool TVirtualStringStringObjectListEnumeration::ValueToText(TVirtualEntry Value, std::string& Text) const
{
  return LineObjectToText(FList, Value, Text);
}

void TVirtualStringStringObjectListEnumeration::GetChoices(TStrings& List) const
{
  List.Assign(FList);
}

const TPropertyTable& TConfigurableCollectionEnumeration::ClassProperties()
{
  return InheritedPropertyTable<TConfigurableCollectionEnumeration, TVirtualStringEnumeration>(
      "TConfigurableCollectionEnumeration");
}

// Serial 0 stands for no item. The item names serve the base only as the list of choices; both
// conversions below use serials, so reordering the names does not move the reference.
TConfigurableCollectionEnumeration::TConfigurableCollectionEnumeration(TConfigurableCollection& Collection)
    : TVirtualStringEnumeration(Collection.ItemNames(), 0, true, true), FCollection(Collection)
{
}

bool TConfigurableCollectionEnumeration::TextToValue(const std::string& Text, TVirtualEntry& Value) const
{
  return FindItemSerial(&FCollection, Text, Value);
}

bool TConfigurableCollectionEnumeration::ValueToText(TVirtualEntry Value, std::string& Text) const
{
  return ItemSerialToName(&FCollection, Value, Text);
}

std::string TConfigurableCollectionEnumeration::GetVisibleName(const std::string& Text) const
{
  TConfigurableCollectionItem* Item = FCollection.FindItem(Text);
  return Item ? Item->GetVisibleName() : std::string();
}

TConfigurableCollectionItem* TConfigurableCollectionEnumeration::GetItem() const
{
  return FCollection.FindItemBySerial(GetValue());
}

void TConfigurableCollectionEnumeration::SetItem(const TConfigurableCollectionItem* Item)
{
  // GetItem searches this collection alone, so an item from elsewhere is stored as 0 and not by
  // its serial.
  SetValue(Item && FCollection.ContainsItem(Item) ? Item->GetSerial() : 0);
}

} // namespace corvalin
