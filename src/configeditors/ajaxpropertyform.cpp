/*
 * Describes configuration objects as browser form components: an edit form for one object, a
 * shared one for several, and a read-only status view. FieldOf gathers what the configurator knows
 * of a property into a TField, the form methods sort the fields into fieldsets, and Editor,
 * SelectionBox, FunctionButton or ReadOnlyField write the component. A component is picked by type
 * name first, then by property kind, and for class-typed properties by the object held. Commas
 * need care throughout: a writer may decline a field, so its text is mostly built apart and the
 * separator is added only once it is accepted.
 */
#include "configeditors/ajaxpropertyform.h"

#include "config/configtypes.h"
#include "config/configurablecollection.h"
#include "config/configurator.h"
#include "config/objectpaths.h"
#include "config/virtualstring.h"
#include "config/virtualstrings.h"
#include "configeditors/configliteral.h"
#include "configeditors/propertychoices.h"
#include "foundation/numbertext.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string_view>

namespace corvalin
{

namespace
{

constexpr int32_t EnumerationKind = 3;
constexpr int32_t ClassKind = 15;

std::string Lower(std::string Text)
{
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can have.
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Text;
}

std::string Upper(std::string Text)
{
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char C) { return static_cast<char>(std::toupper(C)); });
  return Text;
}

// An exact comparison, so the text must already have the case of the list: lower for type names,
// upper for property names. FieldOf provides both.
template <size_t N>
bool OneOf(const std::string& Text, const std::array<const char*, N>& Names)
{
  return std::any_of(Names.begin(), Names.end(), [&](const char* Name) { return Text == Name; });
}

// Editor, ReadOnlyField and FunctionButton all branch on this list, so a type added here becomes a
// text field in forms and status views and a "string" argument for function buttons.
constexpr std::array<const char*, 11> TextTypes = {"string",          "unicodestring",   "tipv4string",
                                                   "tipv6string",     "tipv4orv6string", "tipv4netmaskstring",
                                                   "thostnamestring", "temailstring",    "tphonenumberstring",
                                                   "tcidrstring",     "ansistring"};
// These two lists decide the number fields. They differ only in whether decimals are allowed, and
// a type belongs in one of them.
constexpr std::array<const char*, 5> IntegerTypes = {"integer", "cardinal", "int64", "longint", "longword"};
constexpr std::array<const char*, 5> FractionTypes = {"real", "single", "currency", "double", "extended"};

// Consulted only for types that are in TextTypes. A type without a rule of its own, such as
// "string", gives null and the field is written without a vtype line.
const char* ValidationType(const std::string& Type)
{
  static const std::array<std::pair<const char*, const char*>, 6> Types = {{{"tipv4string", "ip"},
                                                                            {"tipv6string", "ipv6"},
                                                                            {"tipv4orv6string", "ipv4orv6"},
                                                                            {"tipv4netmaskstring", "netmask"},
                                                                            {"thostnamestring", "hostname"},
                                                                            {"tphonenumberstring", "phone"}}};
  for (const auto& [Name, VType] : Types)
    if (Type == Name)
      return VType;
  return nullptr;
}

// The names are upper case, so this works on a TField's Name, not on the name as the configurator
// returns it.
bool IsAccessGroupName(const std::string& Name)
{
  return Name == "ADMINGROUPSREAD" || Name == "ADMINGROUPSWRITE";
}

// A limit as the form writes it; a missing one (NaN) as 0.
double Limit(double Value)
{
  // Infinity becomes 0 as well, so neither "nan" nor "inf" can end up as a number in the form
  // text.
  return std::isnan(Value) || std::isinf(Value) ? 0 : Value;
}

std::string IntegerLimit(double Value)
{
  // Bounding comes before the cast because converting a double outside the range of int64_t is
  // undefined. A limit of 1e12 is written as 2147483647, 12.7 as 12 and a missing one as 0. Limit
  // has to run first, since std::clamp would pass a NaN through.
  const double Bounded = std::clamp(Limit(Value), -2147483648.0, 2147483647.0);
  return std::to_string(static_cast<int64_t>(Bounded));
}

void Line(std::string& Out, std::string_view Text)
{
  Out += Text;
  Out += "\r\n";
}

// Only the value is escaped; the key goes out as it is and must be a plain identifier. Pass false
// for Comma on the last entry of a component.
void Quoted(std::string& Out, std::string_view Key, std::string_view Value, bool Comma = true)
{
  Out += Key;
  Out += ": '";
  Out += EscapeLiteral(Value);
  Out += Comma ? "',\r\n" : "'\r\n";
}

// Leaves the fieldset and its items list open. The caller adds the components and must then call
// FieldsetEnd, which closes both.
void FieldsetStart(std::string& Out, const std::string& Title)
{
  Line(Out, "{");
  for (const char* Text : {"xtype: 'fieldset',", "layout: {", "  type: 'anchor'", "},", "collapsed: false,",
                           "collapsible: false,", "bodyPadding: 20,", "margin: '0 0 5 0',"})
    Line(Out, Text);
  Quoted(Out, "title", Title);
  Line(Out, "items: [");
}

void FieldsetEnd(std::string& Out)
{
  Line(Out, "]");
  Line(Out, "}");
}

// Components of one list: the "," line before every one but the first.
class TComponentList
{
public:
  explicit TComponentList(std::string& Out) : FOut(Out) {}
  // To be called right before a component is written and not for one that is skipped, otherwise
  // the list gets a comma with nothing after it.
  void Next()
  {
    if (!FFirst)
      Line(FOut, ",");
    FFirst = false;
  }
  // Stays true until the first Next, so it tells whether a component was listed, not whether the
  // string has text.
  bool Empty() const { return FFirst; }

private:
  std::string& FOut;
  bool FFirst = true;
};

} // namespace

// Looks in the object's property table instead of asking IsPropertyReadable, which does not report
// a password as readable. A path that ends at an object, with no property name left over, gives
// false.
bool TAjaxPropertyForm::HasGetter(const std::string& PropertyPath)
{
  std::string Rest;
  TPersistent* Object = FConfigurator.FindObjectAndProperty(PropertyPath, Rest);
  const TPropertyInfo* Info = Object && !Rest.empty() ? Object->Properties().Find(Rest) : nullptr;
  return Info && Info->HasGetter();
}

// What the forms need to know of one property, read once by FieldOf. Name is upper case and Type
// lower case, which the comparisons in this code rely on.
struct TAjaxPropertyForm::TField
{
  std::string Name;
  std::string Path;
  std::string Type;
  int32_t Kind = 0;
  std::string Caption;
  bool Readable = false;
  bool Writable = false;
  bool UserMayWrite = false;
  // In the form of several objects: the objects' values differ (the field
  // shows no value and the mixed mark), and combo boxes stay editable.
  bool Multi = false;
  // Set only by MultiEditorForm, after comparing the objects; FieldOf leaves it false.
  bool Mixed = false;
  // No write right on the object, or no setter.
  bool ReadOnly() const { return !UserMayWrite || !Writable; }
  bool IsPassword() const { return Type == "tpasswordstring"; }
};

// The name is folded first because the path is built from the folded name, and every later
// question goes to that path. The user's write right is not looked up here: the caller passes it
// in, and it stays apart from Writable, which speaks only of the property.
TAjaxPropertyForm::TField TAjaxPropertyForm::FieldOf(const std::string& Path, const std::string& Name,
                                                     bool CanWrite)
{
  TField Field;
  Field.Name = Upper(Name);
  Field.Path = ResolveObjectPath(Path, Field.Name);
  Field.Type = Lower(FConfigurator.GetPropertyTypeName(Field.Path));
  Field.Kind = FConfigurator.GetPropertyTypeKind(Field.Path);
  Field.Caption = FConfigurator.GetVisibleName(Field.Path);
  Field.Readable = FConfigurator.IsPropertyReadable(Field.Path);
  Field.Writable = FConfigurator.IsPropertyWritable(Field.Path);
  Field.UserMayWrite = CanWrite;
  return Field;
}

namespace
{

// The lines every editor shares, by their short names.
struct TLines
{
  // A reference, so these helpers and direct writes to the same string can be mixed, and the lines
  // appear in the order of the calls.
  std::string& Out;
  bool Mixed = false;
  void Name(const std::string& Text)
  {
    Quoted(Out, "name", Text);
    MixedMark();
  }
  // Separate from Name because the password editor marks its outer container, which has no name
  // line.
  void MixedMark()
  {
    if (Mixed)
      Line(Out, "cls: 'v-form-mixed',");
  }
  void Dirty() { Line(Out, "dirtyCls: 'v-form-dirty',"); }
  void Value(const std::string& Text) { Quoted(Out, "value", Text); }
  void Label(const std::string& Caption)
  {
    Quoted(Out, "fieldLabel", Caption);
    Line(Out, "labelWidth: 300,");
  }
  // Wide content drops the limit, so the component can grow to the full width set by Anchor.
  void Width(bool Wide = false)
  {
    if (!Wide)
      Line(Out, "maxWidth: 800,");
  }
  void ReadOnly(bool Yes)
  {
    if (Yes)
      Line(Out, "readOnly: true,");
  }
  void Help(const std::string& HTML) { Quoted(Out, "helpText", HTML); }
  // Has no trailing comma, so it must be the last line of a component.
  void Anchor() { Line(Out, "anchor: '100%'"); }
};

} // namespace

// Without choices the result is an empty string; ChoiceEditor then still writes its combo box,
// with an empty store.
std::string TAjaxPropertyForm::StoreData(const std::string& PropertyPath)
{
  std::vector<TPropertyChoice> Choices;
  GetPropertyChoices(FConfigurator, PropertyPath, nullptr, Choices);
  return Choices.empty() ? std::string() : ChoiceEntries(Choices, ",\r\n") + "\r\n";
}

// The common frame of every combo box. Before and Value are inserted as they are, so they must be
// complete lines ending in a comma and line break, with their contents already escaped.
void TAjaxPropertyForm::ChoiceEditor(const TField& Field, const std::string& Before, const std::string& Value,
                                     bool ReadOnly, std::string& Out)
{
  TLines L{Out, Field.Mixed};
  const std::string Store = StoreData(Field.Path);
  Line(Out, "xtype: 'combobox',");
  L.Name(Field.Name);
  L.Dirty();
  Out += Before;
  Out += Value;
  Out += "store: {  fields: ['id', 'name'],  data: [" + Store + "  ]},\r\n";
  Line(Out, "valueField: 'id',");
  Line(Out, "displayField: 'name',");
  L.Label(Field.Caption);
  // The width follows the texts of the choices, not the current value, so it does not change with
  // what is selected.
  L.Width(IsWideText(Store));
  L.ReadOnly(ReadOnly && !Field.Multi);
  L.Help(FConfigurator.GetDescriptionHTML(Field.Path));
  L.Anchor();
}

void TAjaxPropertyForm::SelectionBox(const TField& Field, bool ReadOnly, std::string& Out)
{
  auto* Selection = dynamic_cast<TVirtualStringsSelection*>(FConfigurator.GetCollection(Field.Path));
  // Mixed values, or a property that holds no selection, leave the brackets empty: "value: []".
  const std::string Values =
      Selection && !Field.Mixed ? QuotedValueList(Selection->ToVector()) : std::string();
  ChoiceEditor(Field, "queryMode: 'local',\r\nforceSelection: true,\r\nmultiSelect: true,\r\n",
               "value: [" + Values + "],\r\n", ReadOnly, Out);
}

// Objects that disagree yield an empty text, so the value of the first one is not shown as if all
// shared it.
std::string TAjaxPropertyForm::ValueOf(const TField& Field)
{
  return Field.Mixed ? std::string() : FConfigurator.GetValue(Field.Path);
}

// Writes the inside of one component, without the surrounding braces. A false result means there
// is no editor for the property, and in that case nothing has been appended to Out. The order of
// the tests matters: the type names come before the property kind.
bool TAjaxPropertyForm::Editor(const TField& Field, std::string& Out)
{
  TLines L{Out, Field.Mixed};
  const bool ReadOnly = Field.ReadOnly();
  const std::string Help = FConfigurator.GetDescriptionHTML(Field.Path);
  const double Min = FConfigurator.GetMinValue(Field.Path);
  const double Max = FConfigurator.GetMaxValue(Field.Path);
  // For text the property's minimum and maximum are lengths in characters; the number field
  // further down uses the same two as bounds of the value.
  auto Lengths = [&]
  {
    Line(Out, "minLength: " + IntegerLimit(Min) + ",");
    Line(Out, "maxLength: " + IntegerLimit(Max) + ",");
  };
  // The stored password is never asked for: both variants show PasswordPlaceholder, and the text
  // field itself is read-only in both.
  if (Field.IsPassword())
  {
    // With the right to write, the field is put in a container beside a Change button, which
    // refers to it through passwordfieldname. Both therefore have to carry Field.Name.
    if (!ReadOnly)
    {
      Line(Out, "xtype: 'fieldcontainer',");
      L.Label(Field.Caption);
      L.Width();
      Line(Out, "layout: 'hbox',");
      L.MixedMark();
      L.Dirty();
      Line(Out, "items: [");
      Line(Out, "{");
      Line(Out, "xtype: 'textfield',");
      L.Name(Field.Name);
      L.Dirty();
      Line(Out, "inputType: 'password',");
      L.Value(PasswordPlaceholder);
      Lengths();
      Line(Out, "readOnly: true,");
      L.Help(Help);
      Line(Out, "flex: 1");
      Line(Out, "},");
      Line(Out, "{");
      Line(Out, "xtype: 'button',");
      Line(Out, "margin: '0 0 0 10',");
      Line(Out, "passwordbutton: true,");
      Quoted(Out, "passwordfieldname", Field.Name);
      Line(Out, "text: 'Change',");
      // The last entry of the button, hence without a comma.
      Quoted(Out, "tooltip", Help, false);
      Line(Out, "}");
      Line(Out, "]");
      return true;
    }
    Line(Out, "xtype: 'textfield',");
    L.Name(Field.Name);
    Quoted(Out, "itemId", Field.Name);
    L.Dirty();
    Line(Out, "inputType: 'password',");
    L.Value(PasswordPlaceholder);
    L.Label(Field.Caption);
    L.Width();
    Lengths();
    Line(Out, "readOnly: true,");
    L.Help(Help);
    L.Anchor();
    return true;
  }
  // Must come before the enumeration test below, because booleans can have that kind too and would
  // then get a combo box.
  if (Field.Type == "boolean")
  {
    Line(Out, "xtype: 'checkboxfield',");
    L.Name(Field.Name);
    L.Dirty();
    // A mixed field has an empty value here, so the box is unchecked and only the mark from Name
    // tells that the objects differ.
    Line(Out, Lower(ValueOf(Field)) == "true" ? "checked: true," : "checked: false,");
    // These two fix what the box submits in either state, the words "true" and "false".
    Line(Out, "inputValue: 'true',");
    Line(Out, "uncheckedValue: 'false',");
    L.Label(Field.Caption);
    L.Width();
    L.ReadOnly(ReadOnly);
    L.Help(Help);
    L.Anchor();
    return true;
  }
  if (OneOf(Field.Type, TextTypes))
  {
    Line(Out, "xtype: 'textfield',");
    L.Name(Field.Name);
    L.Dirty();
    if (const char* VType = ValidationType(Field.Type))
      Quoted(Out, "vtype", VType);
    L.Value(ValueOf(Field));
    L.Label(Field.Caption);
    L.Width();
    Lengths();
    L.ReadOnly(ReadOnly);
    L.Help(Help);
    L.Anchor();
    return true;
  }
  if (Field.Type == "tmemostring" || Field.Type == "thtmlmemostring")
  {
    // Read once, because the text is both the value and the measure for the width.
    const std::string Value = ValueOf(Field);
    Line(Out, Field.Type == "tmemostring" ? "xtype: 'textareafield'," : "xtype: 'htmleditor',");
    L.Name(Field.Name);
    L.Dirty();
    L.Value(Value);
    Line(Out, "grow: true,");
    Line(Out, "growMax: 250,");
    L.Label(Field.Caption);
    L.Width(IsWideText(Value));
    L.ReadOnly(ReadOnly);
    L.Help(Help);
    L.Anchor();
    return true;
  }
  const bool Fraction = OneOf(Field.Type, FractionTypes);
  if (Fraction || OneOf(Field.Type, IntegerTypes))
  {
    Line(Out, "xtype: 'numberfield',");
    L.Name(Field.Name);
    L.Dirty();
    L.Value(ValueOf(Field));
    L.Label(Field.Caption);
    L.Width();
    // The limits keep their fractions here, unlike the lengths of text fields, which IntegerLimit
    // cuts to whole numbers.
    Line(Out, "minValue: " + FloatToText(Limit(Min)) + ",");
    Line(Out, "maxValue: " + FloatToText(Limit(Max)) + ",");
    L.ReadOnly(ReadOnly);
    Line(Out, Fraction ? "allowDecimals: true,\r\ndecimalPrecision: 10," : "allowDecimals: false,");
    L.Help(Help);
    L.Anchor();
    return true;
  }
  // Escaped here, since ChoiceEditor inserts its value line unchanged.
  const std::string Value = "value: '" + EscapeLiteral(ValueOf(Field)) + "',\r\n";
  if (Field.Type == "tconfigurablecollectionenumerationstring")
  {
    // This type has no editor in the form for several objects; the false makes the caller leave
    // the field out.
    if (Field.Multi)
      return false;
    ChoiceEditor(Field, "queryMode: 'local',\r\nforceSelection: true,\r\n", Value, ReadOnly, Out);
    return true;
  }
  // The raw value is passed, not a prettified one, because the combo box finds its entry by the id
  // of a choice.
  if (Field.Kind == EnumerationKind)
  {
    ChoiceEditor(Field, "multiSelect: false,\r\nqueryMode: 'local',\r\nforceSelection: true,\r\n", Value,
                 ReadOnly, Out);
    return true;
  }
  if (Field.Kind != ClassKind)
    return false;
  // The held object decides from here on. The casts are tried in order, so an object that fits
  // more than one gets the earlier editor; a null fits none and ends in the false below.
  TPersistent* Held = FConfigurator.GetCollection(Field.Path);
  if (dynamic_cast<TVirtualStringsSelection*>(Held))
  {
    SelectionBox(Field, ReadOnly, Out);
    return true;
  }
  if (auto* Virtual = dynamic_cast<TValidatedVirtualString*>(Held))
  {
    // Text outside the list is accepted for a single object and for mixed values. Only when
    // several objects agree must the entry come from the list.
    ChoiceEditor(Field,
                 Field.Multi && !Field.Mixed ? "queryMode: 'local',\r\nforceSelection: true,\r\n"
                                             : "queryMode: 'local',\r\nforceSelection: false,\r\n",
                 "value: '" + EscapeLiteral(Field.Mixed ? std::string() : Virtual->GetAsText()) + "',\r\n",
                 ReadOnly, Out);
    return true;
  }
  if (auto* List = dynamic_cast<TStrings*>(Held))
  {
    const std::string Text = Field.Mixed ? std::string() : List->GetText();
    Line(Out, dynamic_cast<THTMLMemoStringList*>(Held) ? "xtype: 'htmleditor'," : "xtype: 'textareafield',");
    L.Name(Field.Name);
    L.Dirty();
    L.Value(Text);
    Line(Out, "grow: true,");
    L.Label(Field.Caption);
    L.Width(IsWideText(Text));
    L.ReadOnly(ReadOnly);
    L.Help(Help);
    L.Anchor();
    return true;
  }
  return false;
}

// Writes a whole button including its braces, or nothing at all when the type is not one a
// function can take as its argument. The caller recognises that by the empty string.
void TAjaxPropertyForm::FunctionButton(const TField& Field, std::string& Out)
{
  const std::string& T = Field.Type;
  const char* Type = nullptr;
  if (T == "tmemostring")
    Type = "memostring";
  else if (T == "thtmlmemostring")
    Type = "htmlmemostring";
  else if (OneOf(T, TextTypes))
    Type = "string";
  else if (OneOf(T, IntegerTypes) || OneOf(T, FractionTypes))
    Type = "integer";
  else if (T == "boolean")
    Type = "boolean";
  if (!Type)
    return;
  Line(Out, "{");
  Line(Out, "xtype: 'button',");
  Line(Out, "margin: '0 10 10 0',");
  Line(Out, "vfunction: true,");
  Quoted(Out, "vfunctionpath", Field.Path);
  Quoted(Out, "vfunctiontype", Type);
  // A boolean argument has no range, so the two limits are left out for it.
  if (T != "boolean")
  {
    Line(Out, "vfunctionminvalue: " + FloatToText(Limit(FConfigurator.GetMinValue(Field.Path))) + ",");
    Line(Out, "vfunctionmaxvalue: " + FloatToText(Limit(FConfigurator.GetMaxValue(Field.Path))) + ",");
  }
  Quoted(Out, "text", Field.Caption);
  Quoted(Out, "tooltip", FConfigurator.GetDescriptionHTML(Field.Path), false);
  Line(Out, "}");
}

// Starts with the general texts and replaces them when the object has its own ApplySettings. That
// property must be writable but not readable, the same test that makes a property a function; with
// a getter it counts as an ordinary value and the general texts stay.
void TAjaxPropertyForm::ApplyTexts(const std::string& Path, bool CanWrite, std::string& Text,
                                   std::string& Hint)
{
  Text = "Apply";
  Hint = "Apply changes";
  const std::string ApplyPath = ResolveObjectPath(Path, "ApplySettings");
  if (CanWrite && FConfigurator.PathExists(ApplyPath) && FConfigurator.IsPropertyWritable(ApplyPath) &&
      !FConfigurator.IsPropertyReadable(ApplyPath))
  {
    Text = FConfigurator.GetVisibleName(ApplyPath);
    Hint = FConfigurator.GetDescriptionText(ApplyPath);
  }
}

// The fieldsets follow a fixed order: item grid, properties, functions, permissions, tools. Each
// is written only when there is something to list for it, and the shared Fieldsets object sets the
// commas between them.
std::string TAjaxPropertyForm::EditorForm(const std::string& SessionID, const std::string& Path,
                                          bool CanWrite)
{
  std::string ApplyText;
  std::string ApplyHint;
  ApplyTexts(Path, CanWrite, ApplyText, ApplyHint);
  // The outer keys are in double quotes, but the components added later have bare keys and
  // single-quoted strings, so the whole reply is a script object literal and not strict JSON.
  std::string Out = "{ \"success\": true, \"applytext\": \"" + EscapeLiteral(ApplyText) +
                    "\", \"applyhint\": \"" + EscapeLiteral(ApplyHint) + "\", \"data\": [";
  TComponentList Fieldsets(Out);

  std::string Rest;
  TPersistent* Object = FConfigurator.FindObjectAndProperty(Path, Rest);
  // Only a collection with items gets the grid; an empty one goes on to its properties.
  if (auto* Collection = dynamic_cast<TConfigurableCollection*>(Object);
      Collection && Collection->Count() > 0)
  {
    Fieldsets.Next();
    FieldsetStart(Out,
                  FConfigurator.GetVisibleName(Path) + " (" + std::to_string(Collection->Count()) + ") ");
    Line(Out, "{");
    for (const char* Text :
         {"xtype: 'dynamicGrid',", "layout: {", "  type: 'anchor'", "},", "collapsed: false,",
          "collapsible: false,", "header: false,", "title: 'Objects',", "id: 'CollectionItemsPanel',"})
      Line(Out, Text);
    const std::string Base = "/exec?module=ajaxconfig&sessionid=" + SessionID + "&action=";
    // The move addresses exist only for a list that can be ordered. Each ends in "&item=", for
    // example "action=moveitemup" with the path in inspect, so that the item to move can be added
    // at the end.
    if (Collection->GetAllowOrdering())
    {
      Line(Out, "maymove: true,");
      for (const auto& [Key, Action] :
           {std::pair{"moveupurl", "moveitemup"}, std::pair{"movedownurl", "moveitemdown"},
            std::pair{"movetotopurl", "moveitemtotop"}, std::pair{"movetobottomurl", "moveitemtobottom"}})
        Quoted(Out, Key, Base + Action + "&inspect=" + Path + "&item=");
    }
    // Fetches the grid's content in a request of its own; the form carries only the address.
    Quoted(Out, "url", Base + "itemlist&inspect=" + Path, false);
    Line(Out, "}");
    FieldsetEnd(Out);
  }

  // One pass over the properties fills these three lists, so each fieldset is written in one piece
  // whatever the order of the properties. A property that can be read but not written goes into
  // none of them; StatusView shows those.
  std::vector<TField> Editable;
  // Properties that can be written but not read. The item operations and ApplySettings are also of
  // that sort but are excluded by name; ApplySettings already supplies the texts for applying
  // changes.
  std::vector<TField> Functions;
  std::vector<TField> Permissions;
  const int32_t Count = FConfigurator.GetPropertyCount(Path);
  for (int32_t I = 0; I < Count; ++I)
  {
    TField Field = FieldOf(Path, FConfigurator.GetPropertyName(Path, I), CanWrite);
    if (IsAccessGroupName(Field.Name))
    {
      // An access-group property that fails this test is dropped. The continue after it keeps both
      // kinds from also appearing among the ordinary properties.
      if (Field.Readable && Field.Kind == ClassKind &&
          dynamic_cast<TVirtualStringsSelection*>(FConfigurator.GetCollection(Field.Path)))
        Permissions.push_back(std::move(Field));
      continue;
    }
    // A property without a visible name is not offered at all.
    if (Field.Caption.empty())
      continue;
    // The configurator never reads a password out, so a stored password
    // (getter and setter) is edited blind: ten stars and the Change button.
    if ((Field.Readable || (Field.IsPassword() && HasGetter(Field.Path))) && Field.Writable)
      Editable.push_back(std::move(Field));
    else if (Field.Writable && !Field.Readable &&
             !OneOf(Field.Name,
                    std::array<const char*, 4>{"ADDITEM", "INSERTITEM", "DELETEITEM", "APPLYSETTINGS"}))
      Functions.push_back(std::move(Field));
  }

  if (!Editable.empty())
  {
    Fieldsets.Next();
    FieldsetStart(Out, "Properties");
    TComponentList Items(Out);
    for (const TField& Field : Editable)
    {
      // Built apart, so that a field the editor declines leaves neither braces nor a comma in the
      // reply.
      std::string Component;
      if (!Editor(Field, Component))
        continue;
      Items.Next();
      Line(Out, "{");
      Out += Component;
      Line(Out, "}");
    }
    FieldsetEnd(Out);
  }
  if (!Functions.empty())
  {
    Fieldsets.Next();
    FieldsetStart(Out, "Functions");
    TComponentList Items(Out);
    for (const TField& Field : Functions)
    {
      std::string Component;
      FunctionButton(Field, Component);
      // Two reasons to skip: the button writer knew no argument type for it, or the property is
      // class-typed.
      if (Component.empty() || Field.Kind == ClassKind)
        continue;
      Items.Next();
      Out += Component;
    }
    FieldsetEnd(Out);
  }
  if (!Permissions.empty())
  {
    Fieldsets.Next();
    FieldsetStart(Out, "Permissions");
    TComponentList Items(Out);
    for (const TField& Field : Permissions)
    {
      Items.Next();
      Line(Out, "{");
      SelectionBox(Field, false, Out);
      Line(Out, "}");
    }
    FieldsetEnd(Out);
  }
  // Tools belong to the object itself. With a remainder in Rest the path names something below it,
  // and no tools are shown.
  auto* Configurable = dynamic_cast<TConfigurableBase*>(Object);
  if (Configurable && Rest.empty() && Configurable->AJAXTools().GetCount() > 0)
  {
    Fieldsets.Next();
    FieldsetStart(Out, "Tools");
    TComponentList Items(Out);
    for (int32_t I = 0; I < Configurable->AJAXTools().GetCount(); ++I)
    {
      const TConfigToolInfo* Tool = Configurable->AJAXTools().GetTool(I);
      // Tested before Next, so a missing tool does not cost a stray comma.
      if (!Tool)
        continue;
      Items.Next();
      Line(Out, "{");
      Line(Out, "xtype: 'button',");
      Line(Out, "margin: '0 10 10 0',");
      Line(Out, "vtool: true,");
      Quoted(Out, "vtoolname", Tool->Name);
      Quoted(Out, "vtoolpath", Path);
      Quoted(Out, "text", Tool->Caption, false);
      Line(Out, "}");
    }
    FieldsetEnd(Out);
  }
  return Out + "]}\r\n";
}

// Reduces a property to one text, so that objects can be compared with a plain string comparison.
// The type information comes from Field, which describes the first object, while PropertyPath may
// belong to another one. A held object of an unknown class gives an empty text, and two such count
// as equal.
std::string TAjaxPropertyForm::ComparedValue(const TField& Field, const std::string& PropertyPath)
{
  if (Field.Kind != ClassKind)
    return FConfigurator.GetValue(PropertyPath);
  TPersistent* Held = FConfigurator.GetCollection(PropertyPath);
  if (auto* Selection = dynamic_cast<TVirtualStringsSelection*>(Held))
    return QuotedValueList(Selection->ToVector());
  if (auto* Virtual = dynamic_cast<TConfigVirtualString*>(Held))
    return Virtual->GetAsText();
  if (auto* List = dynamic_cast<TStrings*>(Held))
    return List->GetText();
  return std::string();
}

// The first path is the reference: its properties are the candidates, and captions, types and
// limits come from it. The other objects only decide whether a field stays and whether it is
// marked as mixed.
std::string TAjaxPropertyForm::MultiEditorForm(const std::vector<std::string>& Paths, bool CanWrite)
{
  if (Paths.empty())
    return "{ \"success\": false, \"errormsg\": \"No object selected\"}";
  const std::string& Reference = Paths.front();
  std::string ApplyText;
  std::string ApplyHint;
  ApplyTexts(Reference, true, ApplyText, ApplyHint);
  std::string Out = "{ \"success\": true, \"applytext\": \"" + EscapeLiteral(ApplyText) +
                    "\", \"applyhint\": \"" + EscapeLiteral(ApplyHint) + "\", \"data\": [";
  // This label is always the first component, so each fieldset after it can begin with a comma
  // without keeping count.
  Line(Out, "{");
  Line(Out, "xtype: 'label',");
  Line(Out, "anchor: '100%',");
  Line(Out, "maxWidth: 800,");
  Line(
      Out,
      "html: '<h1>Multiple objects</h1><p>You have selected multiple objects. You may now edit properties of "
      "all these selected objects at the same time. Only properties that are available in all selected "
      "objects are shown. Properties that right now have conflicting values in the different selected "
      "objects will be marked with a red background. Only changed values will be submitted to all "
      "selected objects.</p>'");
  Line(Out, "}");

  std::vector<TField> Shown;
  std::vector<TField> Permissions;
  const int32_t Count = FConfigurator.GetPropertyCount(Reference);
  for (int32_t I = 0; I < Count; ++I)
  {
    TField Field = FieldOf(Reference, FConfigurator.GetPropertyName(Reference, I), CanWrite);
    // Set before the field is stored, because Editor and ChoiceEditor later behave differently for
    // it.
    Field.Multi = true;
    const bool Groups = IsAccessGroupName(Field.Name);
    if (Groups && !(Field.Readable && Field.Kind == ClassKind &&
                    dynamic_cast<TVirtualStringsSelection*>(FConfigurator.GetCollection(Field.Path))))
      continue;
    // Being readable is required here, as the values have to be compared. Passwords drop out by
    // this, since the configurator does not read them out.
    if (!Groups && (Field.Caption.empty() || !Field.Readable))
      continue;
    bool Everywhere = true;
    const std::string Value = ComparedValue(Field, Field.Path);
    // The loop ends at the first object that lacks the property. With the values 5, 5 and 7 the
    // third object sets Mixed. Once that is set, no more values are compared, but the remaining
    // objects are still checked for having the property.
    for (size_t Other = 1; Other < Paths.size() && Everywhere; ++Other)
    {
      const std::string OtherPath = ResolveObjectPath(Paths[Other], Field.Name);
      Everywhere = FConfigurator.PathExists(OtherPath) && FConfigurator.IsPropertyReadable(OtherPath);
      if (Everywhere && !Field.Mixed)
        Field.Mixed = ComparedValue(Field, OtherPath) != Value;
    }
    if (!Everywhere)
      continue;
    (Groups ? Permissions : Shown).push_back(std::move(Field));
  }

  // Collects the components first and writes the frame afterwards, so a list whose fields were all
  // declined leaves no empty fieldset and no comma.
  auto Fieldset = [&](const char* Title, const std::vector<TField>& Fields, bool Selections)
  {
    std::string Items;
    TComponentList List(Items);
    for (const TField& Field : Fields)
    {
      std::string Component;
      if (Selections)
        SelectionBox(Field, false, Component);
      else if (!Editor(Field, Component))
        continue;
      List.Next();
      Line(Items, "{");
      Items += Component;
      Line(Items, "}");
    }
    if (Items.empty())
      return;
    Line(Out, ",");
    FieldsetStart(Out, Title);
    Out += Items;
    FieldsetEnd(Out);
  };
  Fieldset("Properties", Shown, false);
  Fieldset("Permissions", Permissions, true);
  return Out + "]}\r\n";
}

// The display counterpart of Editor, with the same rule that a false result leaves Out untouched.
// Branches using TextField have finished their component and return at once; the others stop after
// Tail and share the help and anchor lines at the end.
bool TAjaxPropertyForm::ReadOnlyField(const TField& Field, std::string& Out)
{
  // The mixed mark stays off, as a status view deals with one object.
  TLines L{Out};
  const std::string Help = FConfigurator.GetDescriptionHTML(Field.Path);
  // Ends with the read-only line but not the component; the caller may still add lines before help
  // and anchor.
  auto Tail = [&](bool Wide = false)
  {
    L.Label(Field.Caption);
    L.Width(Wide);
    Line(Out, "readOnly: true,");
  };
  auto TextField = [&](const std::string& Value)
  {
    Line(Out, "xtype: 'textfield',");
    L.Name(Field.Name);
    L.Value(Value);
    Tail();
    L.Help(Help);
    L.Anchor();
  };
  const std::string Value = FConfigurator.GetValue(Field.Path);
  if (Field.Type == "boolean")
  {
    // Shown as a text field with "Yes" or "No" and a style class, not as a checkbox.
    const bool On = Lower(Value) == "true";
    Line(Out, "xtype: 'textfield',");
    L.Name(Field.Name);
    Line(Out, On ? "fieldCls: 'v-readonly-checkbox-true'," : "fieldCls: 'v-readonly-checkbox-false',");
    L.Value(On ? "Yes" : "No");
    Tail();
  }
  else if (OneOf(Field.Type, TextTypes) || Field.Type == "tconfigurablecollectionenumerationstring")
  {
    TextField(Value);
    return true;
  }
  else if (Field.Type == "tmemostring" || Field.Type == "thtmlmemostring")
  {
    Line(Out, Field.Type == "tmemostring" ? "xtype: 'textareafield'," : "xtype: 'htmleditor',");
    L.Name(Field.Name);
    L.Value(Value);
    Line(Out, "grow: true,");
    Line(Out, "growMax: 250,");
    Tail(IsWideText(Value));
  }
  else if (OneOf(Field.Type, IntegerTypes) || OneOf(Field.Type, FractionTypes))
  {
    Line(Out, "xtype: 'numberfield',");
    L.Name(Field.Name);
    L.Value(Value);
    Tail();
    Line(Out, OneOf(Field.Type, FractionTypes) ? "allowDecimals: true,\r\ndecimalPrecision: 10,"
                                               : "allowDecimals: false,");
  }
  else if (Field.Kind == EnumerationKind)
  {
    // The readable form of the value can be used here because a read-only field needs no match
    // with a choice.
    TextField(PrettifyValueName(Value));
    return true;
  }
  else if (Field.Kind == ClassKind)
  {
    TPersistent* Held = FConfigurator.GetCollection(Field.Path);
    if (auto* Selection = dynamic_cast<TVirtualStringsSelection*>(Held))
    {
      // The list as the form's multi-select value would carry it.
      TextField(QuotedValueList(Selection->ToVector()));
      return true;
    }
    if (auto* Virtual = dynamic_cast<TValidatedVirtualString*>(Held))
    {
      TextField(Virtual->GetAsText());
      return true;
    }
    if (auto* List = dynamic_cast<TStrings*>(Held))
    {
      TextField(List->GetText());
      return true;
    }
    // An object of another class, or none, has no display, and the property is left out of the
    // view.
    return false;
  }
  else
    return false;
  L.Help(Help);
  L.Anchor();
  return true;
}

// Shows what EditorForm leaves out: properties that can be read but have no way to be written. The
// write right is passed as false because nothing here is edited.
std::string TAjaxPropertyForm::StatusView(const std::string& Path)
{
  std::string Fields;
  TComponentList Items(Fields);
  const int32_t Count = FConfigurator.GetPropertyCount(Path);
  for (int32_t I = 0; I < Count; ++I)
  {
    const TField Field = FieldOf(Path, FConfigurator.GetPropertyName(Path, I), false);
    // Besides the writable ones, this drops properties without a caption, the two access-group
    // lists and the one named LOGFILE.
    if (!Field.Readable || Field.Writable || Field.Caption.empty() || IsAccessGroupName(Field.Name) ||
        Field.Name == "LOGFILE")
      continue;
    std::string Component;
    if (!ReadOnlyField(Field, Component))
      continue;
    Items.Next();
    Line(Fields, "{");
    Fields += Component;
    Line(Fields, "}");
  }
  // Asks the list and not the property count, since every property may have been filtered out or
  // declined. The reply then says "nostatus" instead of sending an empty fieldset.
  if (Items.Empty())
    return "{\"success\": true, \"nostatus\": true}\r\n";
  std::string Out = "{\"success\": true, \"data\": [";
  FieldsetStart(Out, "Properties");
  Out += Fields;
  FieldsetEnd(Out);
  return Out + "]}\r\n";
}

} // namespace corvalin
