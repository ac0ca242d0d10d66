// A small tree of test settings for the configuration XML: a root with a
// scalar of each common kind, a property that is not stored, a string list,
// a virtual string, an object with nothing stored and a list of named
// entries whose "stored" flag each test may clear. Only the root keeps the
// access-group lists, so the expected texts stay short.
#pragma once

#include "config/configtypes.h"
#include "config/configurablecollection.h"
#include "config/configurableobject.h"
#include "config/rttimanager.h"
#include "config/virtualstring.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvalin::test
{

CORVALIN_ENUM(TXmlMode, xmOff, xmOn, xmAuto);

// Refuses the line "boom" by throwing.
class TThrowingStringList : public TStringList
{
public:
  // Throws before the base class sees the line, so lines added earlier remain and "boom" is not
  // stored. The comparison is exact, so "Boom" passes.
  int32_t Add(const std::string& Text) override
  {
    if (Text == "boom")
      throw std::runtime_error("line refused");
    return TStringList::Add(Text);
  }
};

class TXmlEntry : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TXmlEntry;
    // "Name" has no field of its own: it reads and writes the object name, so loading it renames
    // the entry. "Value" goes straight to its field in both directions.
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableCollectionItem>("TXmlEntry")
                                            .Add("Name", &C::GetObjectName, &C::SetName)
                                            .Add("Value", &C::FValue, &C::FValue)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TXmlEntry(TConfigurableCollection& Collection) : TConfigurableCollectionItem(Collection)
  {
    SetStoredInFile(true);
    // Drops the declarations that come from the base, the access-group lists among them, and must
    // come before the two calls that follow, or it would remove their entries as well.
    MetaData().Clear();
    MetaData().AddProperty("Name", "Name", "", true, uaReadWrite);
    MetaData().AddProperty("Value", "Value", "", true, uaReadWrite);
  }
  void SetName(const std::string& Name) { SetObjectName(Name); }

  int32_t FValue = 0;
};

class TXmlEntryList : public TConfigurableCollectionOf<TXmlEntry>
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TXmlEntryList;
    // Both actions can only be set, as NoGetter leaves nothing to read, and the constructor marks
    // them as not stored. The entries themselves are therefore the only content of the list that
    // belongs in a file.
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableCollection>("TXmlEntryList")
                                            .Add("AddItem", NoGetter, &C::SetAddItem)
                                            .Add("DeleteItem", NoGetter, &C::SetDeleteItem)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TXmlEntryList()
  {
    SetObjectName("entries");
    SetVisibleName("Entries");
    // Clears the inherited metadata first, so that the two actions are the only properties
    // described.
    MetaData().Clear();
    MetaData().AddProperty("AddItem", "Add entry", "", false, uaReadWrite);
    MetaData().AddProperty("DeleteItem", "Delete entry", "", false, uaReadWrite);
  }
};

class TXmlBlank : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TXmlBlank;
    static const TPropertyTable Table =
        TPropertyTableBuilder<C, TConfigurableObject>("TXmlBlank").Add("Note", &C::FNote, &C::FNote).Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TXmlBlank()
  {
    SetObjectName("blank");
    MetaData().Clear();
    // The false keeps the only described property out of the file, which makes this the object
    // with nothing stored.
    MetaData().AddProperty("Note", "Note", "", false, uaReadWrite);
  }

  std::string FNote;
};

class TXmlRoot : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TXmlRoot;
    // Lines, Blank, Entries and Fragile have a getter but no setter: the object behind them stays
    // the same and is filled in place. The setter of "Choice" takes over only the position from
    // the other enumeration, so both need the same choices in the same order. "ApplySettings"
    // ignores the value it is given and counts the call.
    static const TPropertyTable Table =
        TPropertyTableBuilder<C, TConfigurableObject>("TXmlRoot")
            .Add("Enabled", &C::FEnabled, &C::FEnabled)
            .Add("Count", &C::FCount, &C::FCount)
            .Add("Title", &C::FTitle, &C::FTitle)
            .Add("Mode", &C::FMode, &C::FMode)
            .Add("Scratch", &C::FScratch, &C::FScratch)
            .Add("Lines", &C::FLines)
            .Add("Choice", &C::FChoice,
                 [](C& O, const TVirtualStringEnumeration& V) { O.FChoice->SetValue(V.GetValue()); })
            .Add("Blank", &C::FBlank)
            .Add("Entries", &C::FEntries)
            .Add("Fragile", &C::FFragile)
            .Add<bool>("ApplySettings", NoGetter, [](C& O, bool) { ++O.FApplyCount; })
            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TXmlRoot()
  {
    FChoices.Add("first");
    FChoices.Add("second");
    // The choices are filled in first, and FChoice has to exist before "Choice" is read or set,
    // since its setter uses the pointer unchecked.
    FChoice = std::make_unique<TVirtualStringEnumeration>(FChoices);
    SetObjectName("root");
    SetStoredInFile(true);
    // Clear() is not called here, so the access-group lists of the base stay. The nine names in
    // the loop are stored; "Scratch" and "ApplySettings" are added after it with the flag off.
    for (const char* Name :
         {"Enabled", "Count", "Title", "Mode", "Lines", "Choice", "Blank", "Entries", "Fragile"})
      MetaData().AddProperty(Name, Name, "", true, uaReadWrite);
    MetaData().AddProperty("Scratch", "Scratch", "", false, uaReadWrite);
    MetaData().AddProperty("ApplySettings", "Apply", "", false, uaReadWrite);
  }

  bool FEnabled = false;
  int32_t FCount = 0;
  std::string FTitle;
  TXmlMode FMode = xmOff;
  std::string FScratch;
  TStringList FLines;
  // Declared before FChoice, which is built over this list, so it is created earlier and destroyed
  // later.
  TStringList FChoices;
  std::unique_ptr<TVirtualStringEnumeration> FChoice;
  std::unique_ptr<TXmlBlank> FBlank = std::make_unique<TXmlBlank>();
  std::unique_ptr<TXmlEntryList> FEntries = std::make_unique<TXmlEntryList>();
  // Reached through a pointer to the throwing class; its Add is virtual, so code that knows only
  // TStringList runs into the exception too.
  std::unique_ptr<TThrowingStringList> FFragile = std::make_unique<TThrowingStringList>();
  // Counts how often "ApplySettings" was set. It is not a property itself, so a test reads it
  // directly.
  int32_t FApplyCount = 0;
};

} // namespace corvalin::test
