// One configuration object as the AJAX configurator's form: the grid of a
// collection's items, one editor per editable property, the functions as
// buttons, the permission boxes and the tools, as ExtJS component text (an
// object literal per component, one setting a line); and the read view of
// the object's read-only values.
//
// Every value from the configuration is escaped for its quoted string
// (configliteral.h), names and ids included. Passwords never leave: their
// field always shows ten stars, whatever the length. Editors are read-only
// for a user without the write right and for properties without a setter;
// the permission boxes follow the write right alone.
//
// Changes nothing; built per request, each configurator call under the
// configurator's own lock, so a change between two calls may show.
#pragma once

#include <string>
#include <vector>

namespace corvalin
{

class TConfigurator;

class TAjaxPropertyForm
{
public:
  explicit TAjaxPropertyForm(TConfigurator& Configurator) : FConfigurator(Configurator) {}

  // The form of the object at Path; SessionID goes into the grid's URLs.
  std::string EditorForm(const std::string& SessionID, const std::string& Path, bool CanWrite);
  // The read view, or the no-status reply when there is nothing to show.
  std::string StatusView(const std::string& Path);
  // The choice list of a combo box at the property path; empty for none.
  std::string StoreData(const std::string& PropertyPath);
  // One form for the objects at Paths (the first is the reference object):
  // the properties all of them can read, fields whose values differ empty
  // and marked (ajaxmultieditor.cpp). CanWrite: the user may write them all.
  std::string MultiEditorForm(const std::vector<std::string>& Paths, bool CanWrite);

private:
  struct TField;
  bool Editor(const TField& Field, std::string& Out);
  // The field's value; empty for a mixed one.
  std::string ValueOf(const TField& Field);
  // What the mixed test compares for the property at PropertyPath.
  std::string ComparedValue(const TField& Field, const std::string& PropertyPath);
  // The apply button's texts: "Apply" unless the object has its own.
  void ApplyTexts(const std::string& Path, bool CanWrite, std::string& Text, std::string& Hint);
  bool ReadOnlyField(const TField& Field, std::string& Out);
  void FunctionButton(const TField& Field, std::string& Out);
  void SelectionBox(const TField& Field, bool ReadOnly, std::string& Out);
  void ChoiceEditor(const TField& Field, const std::string& Before, const std::string& Value, bool ReadOnly,
                    std::string& Out);
  // Whether the property has a value to show at all (passwords count as
  // unreadable to the configurator).
  bool HasGetter(const std::string& PropertyPath);
  TField FieldOf(const std::string& Path, const std::string& Name, bool CanWrite);

  TConfigurator& FConfigurator;
};

} // namespace corvalin
