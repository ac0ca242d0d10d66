// Properties whose value is one reference (a VLAN, a QoS target, a choice of
// a computed list): the value is an entry (an index, an object, a collection
// item) and its text is computed from it, so a renamed target shows its new
// name and a deleted one reads as empty.
#pragma once

#include "config/configtypes.h"
#include "config/virtualstrings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace corvalin
{

class TConfigurableCollection;
class TConfigurableCollectionItem;

class TVirtualString : public TConfigVirtualString
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TVirtualString() = default;

  void SetAsText(const std::string& Text) override { SetText(Text); }
  std::string GetAsText() const override;

  // True with the text of the value when it resolves; otherwise the free
  // text (where allowed) or empty text, and false.
  virtual bool GetText(std::string& Text) const;
  // A text that names a choice selects it; otherwise, where free text is
  // allowed, it is kept as text; otherwise nothing changes. OnChange is
  // called exactly once when something was taken.
  virtual void SetText(const std::string& Text);
  virtual void SetValue(TVirtualEntry Value);
  virtual bool TextToValue(const std::string& Text, TVirtualEntry& Value) const;
  virtual bool ValueToText(TVirtualEntry Value, std::string& Text) const;

  void SetOnChange(std::function<void(TVirtualString&)> Procedure) { FOnChange = std::move(Procedure); }
  TVirtualEntry GetValue() const { return FValue; }
  const std::string& GetFreeText() const { return FFreeText; }
  bool GetResolved() const { return FResolved.load(std::memory_order_relaxed); }
  bool GetAllowFreeText() const { return FAllowFreeText; }
  int32_t GetChangeCount() const { return FChangeCount.load(std::memory_order_relaxed); }

protected:
  TVirtualString(TVirtualEntry NoneValue, bool AllowFreeText);

private:
  void RaiseChangeCount() { FChangeCount.fetch_add(1, std::memory_order_relaxed); }
  void CallOnChange();

  TVirtualEntry FNoneValue = 0;
  TVirtualEntry FValue = 0;
  std::string FFreeText;
  std::function<void(TVirtualString&)> FOnChange;
  std::atomic<int32_t> FChangeCount{0};
  mutable std::atomic<bool> FResolved{false};
  bool FAllowFreeText = true;
};

// A choice out of a known set, possibly with captions.
class TValidatedVirtualString : public TVirtualString
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  virtual std::string GetVisibleName(const std::string& Text) const;
  virtual void GetChoices(TStrings& List) const;
  bool GetHasCaptions() const { return FHasCaptions; }

protected:
  TValidatedVirtualString(TVirtualEntry NoneValue, bool AllowFreeText, bool HasCaptions);

private:
  bool FHasCaptions;
};

// The value is the position of a text in Choices (not owned), -1 for none.
class TVirtualStringEnumeration : public TValidatedVirtualString
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TVirtualStringEnumeration(const TStrings& Choices);

  bool TextToValue(const std::string& Text, TVirtualEntry& Value) const override;
  bool ValueToText(TVirtualEntry Value, std::string& Text) const override;
  void GetChoices(TStrings& List) const override;
  // Run before every use of the choices; descendants that compute their
  // choices fill them here.
  virtual void UpdateChoices() const {}

protected:
  TVirtualStringEnumeration(const TStrings& Choices, TVirtualEntry NoneValue, bool AllowFreeText,
                            bool HasCaptions);
  const TStrings& Choices() const { return FChoices; }

private:
  const TStrings& FChoices;
};

// The value is the object of the chosen line of a string list (not owned).
class TVirtualStringStringObjectListEnumeration : public TValidatedVirtualString
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TVirtualStringStringObjectListEnumeration(const TStringList& List);

  bool TextToValue(const std::string& Text, TVirtualEntry& Value) const override;
  bool ValueToText(TVirtualEntry Value, std::string& Text) const override;
  void GetChoices(TStrings& List) const override;
  const void* GetObject() const { return reinterpret_cast<const void*>(static_cast<intptr_t>(GetValue())); }

private:
  const TStringList& FList;
};

// A reference to an item of a collection, with the items' captions. A name
// of no item (a reference read before its target exists) is kept as text.
class TConfigurableCollectionEnumeration : public TVirtualStringEnumeration
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TConfigurableCollectionEnumeration(TConfigurableCollection& Collection);

  bool TextToValue(const std::string& Text, TVirtualEntry& Value) const override;
  bool ValueToText(TVirtualEntry Value, std::string& Text) const override;
  std::string GetVisibleName(const std::string& Text) const override;

  // The referenced item while it belongs to the collection, else none.
  TConfigurableCollectionItem* GetItem() const;
  void SetItem(const TConfigurableCollectionItem* Item);

private:
  TConfigurableCollection& FCollection;
};

} // namespace corvalin
