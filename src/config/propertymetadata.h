// What the user interfaces know about the published properties of one
// configurable object: caption, help text, limits, whether the value is
// stored in the configuration file, how users may access it and, for
// enumerations and references, the selectable values. Settings classes
// declare it on the property's line of their table (propertydeclaration.h);
// the list takes those declarations on its first use, after the object is
// built. An object whose metadata really differs from its class's registers
// its own entry in its constructor with AddProperty, which wins over the
// class's declaration. A property without an entry is neither readable nor
// writable through the configurator and is not stored.
#pragma once

#include "config/configtypes.h"
#include "config/propertytable.h"
#include "config/stringlist.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvalin
{

class TConfigurableCollection;
class TPropertyMetaDataList;

class TPropertyMetaData
{
public:
  explicit TPropertyMetaData(TPropertyMetaDataList& List) : FList(List) {}
  TPropertyMetaData(const TPropertyMetaData&) = delete;
  TPropertyMetaData& operator=(const TPropertyMetaData&) = delete;

  const std::string& GetPropertyName() const { return FPropertyName; }
  // Keeps the list's name index current.
  void SetPropertyName(const std::string& Name);

  // Selectable values and their display texts, refreshed first from the
  // list's value source for this property; created on first use.
  TStringList& GetValues();
  TStringList& GetVisibleValues();

  // Copies every field; a value list only when Source's is not empty.
  void Assign(const TPropertyMetaData& Source);

  std::string TypeName;
  std::string VisibleName;
  std::string Description;
  std::string RegularExpression;
  double MinValue = 0;
  double MaxValue = 0;
  TFontIconID Glyph = 0;
  bool StoredinConfig = false;
  TUserAccess UserAccess = uaNone;
  TObjectCreationUserAccess ObjectCreationUserAccess = ocuaDefault;
  TUserExpertiseLevel ExpertiseLevel = ueAny;

private:
  friend class TPropertyMetaDataList;

  TStringList& ValuesList();
  TStringList& VisibleValuesList();

  TPropertyMetaDataList& FList;
  int32_t FIndex = -1;
  // Taken from the class's declaration; an object's own registration
  // replaces it.
  bool FDeclared = false;
  std::string FPropertyName;
  std::unique_ptr<TStringList> FValues;
  std::unique_ptr<TStringList> FVisibleValues;
};

// Refills Values and VisibleValues when State says they are out of date and
// returns the new state.
using TValueSourceProcedure =
    std::function<int32_t(int32_t State, TStrings& Values, TStrings& VisibleValues)>;

class TPropertyMetaDataList
{
public:
  // Follows Owner's class: each registration looks its property up in the
  // table of the class whose constructor makes it.
  explicit TPropertyMetaDataList(const TPersistent& Owner);
  // For a list that describes a class rather than one object (the shared
  // item metadata of a collection).
  explicit TPropertyMetaDataList(const TPropertyTable& OwnerClass);
  TPropertyMetaDataList(const TPropertyMetaDataList&) = delete;
  TPropertyMetaDataList& operator=(const TPropertyMetaDataList&) = delete;
  ~TPropertyMetaDataList();

  const TPropertyTable& OwnerClass() const;

  void AddProperty(const std::string& Name, const std::string& VisibleName, const std::string& Description,
                   bool StoredinConfig, TUserAccess UserAccess, double MinValue = 0, double MaxValue = 0,
                   TUserExpertiseLevel ExpertiseLevel = ueAny, TFontIconID Glyph = 0,
                   const std::string& RegularExpression = {},
                   TObjectCreationUserAccess ObjectCreationUserAccess = ocuaDefault);
  // By name in any letter case; none when neither registered nor declared.
  TPropertyMetaData* FindProperty(std::string_view Name) const;

  int32_t Count() const;
  TPropertyMetaData& Items(int32_t Index) const;
  TPropertyMetaData& Add();
  void Delete(int32_t Index);
  // Also drops the declarations of the owner's class as far as it is built,
  // so a constructor can start its class's list afresh.
  void Clear();

  // The values of Name come from Collection's items (names and captions),
  // rebuilt only after the collection has changed. A second binding of the
  // same name replaces the first; names compare with letter case.
  void SetValueSource(const std::string& Name, TConfigurableCollection& Collection);
  void SetValueSource(const std::string& Name, TValueSourceProcedure Procedure);
  void RefreshValues(const std::string& Name, TStrings& Values, TStrings& VisibleValues);

  // One copy per entry of Source; value sources are not copied.
  void Assign(const TPropertyMetaDataList& Source);
  void BeginUpdate();
  void EndUpdate();

private:
  friend class TPropertyMetaData;

  struct TValueSource
  {
    int32_t State = -1;
    TValueSourceProcedure Procedure;
  };

  void RenameEntry(TPropertyMetaData& Entry, const std::string& OldName);
  void RebuildIndex();
  TPropertyMetaData* FindEntry(std::string_view Name) const;
  void Fill(TPropertyMetaData& Entry, const TPropertyInfo& Info, const TPropertyDeclaration& Declaration);
  // Adds an entry for each property the owner's class declares that has
  // none yet, once the owner is built; again only when its class has grown
  // since (a look from inside a base class's constructor).
  void TakeDeclarations() const;

  const TPersistent* FOwner = nullptr;
  const TPropertyTable* FOwnerClass = nullptr;
  std::vector<std::unique_ptr<TPropertyMetaData>> FEntries;
  std::unordered_map<std::string, int32_t> FNameIndex; // upper-case name -> position
  std::unordered_map<std::string, TValueSource> FValueSources;
  int32_t FUpdateCount = 0;
  // The class whose declarations are taken (or were dropped by Clear).
  mutable std::atomic<const TPropertyTable*> FDeclarationsOf{nullptr};
  mutable std::mutex FDeclarationsLock;
};

// "true"/"false" in any case give "Yes"/"No"; anything else loses its first
// two characters (the enumeration prefix) and has "_" turned into blanks.
std::string PrettifyValueName(std::string_view Text);
void PrettifyValueNames(TStringList& List);
// The first two characters of Values' first line followed by Text; empty
// when Values is empty.
std::string RestoreValuePrefix(std::string_view Text, const TStrings& Values);

} // namespace corvalin
