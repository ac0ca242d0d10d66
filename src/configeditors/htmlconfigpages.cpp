/*
 * Chooses and writes the content for one configuration path by asking the configurator for the
 * type, the kind and the held object there. Changes travel in two ways. Scalar editors and the
 * validated choice name their field after the path and post to the parent, so the value is stored
 * by ApplyDottedParameters before this code runs. The memo, list and selection editors post to
 * their own path under fixed parameter names and store the change themselves while they build,
 * then read the value back for display. In both cases a write needs the user's right and the
 * session's form token.
 */
#include "configeditors/htmlconfigpages.h"

#include "config/adminrightsgroups.h"
#include "config/adminsettings.h"
#include "config/configtoollist.h"
#include "config/configtypes.h"
#include "config/configurable.h"
#include "config/configurablecollection.h"
#include "config/configurator.h"
#include "config/objectpaths.h"
#include "config/propertymetadata.h"
#include "config/propertytable.h"
#include "config/stringlist.h"
#include "config/virtualstring.h"
#include "config/virtualstrings.h"
#include "foundation/httpheaderlines.h"
#include "foundation/stringhashes.h"
#include "foundation/urlencoding.h"
#include "httpserver/httpparameters.h"

#include <algorithm>
#include <charconv>
#include <memory>

namespace corvalin
{

namespace
{

// Looked up with lower-cased type names, so a new entry must be lower case. Membership decides
// both the editor (a field of width 40) and, in PropertyList, whether the value is printed behind
// the caption.
const std::vector<std::string> TextTypes = {"string",          "ansistring",           "tipv4string",
                                            "tipv6string",     "tipv4orv6string",      "tipv4netmaskstring",
                                            "thostnamestring", "temailstring",         "tphonenumberstring",
                                            "tcidrstring",     "tsafeidentifierstring"};
// These get a text field of width 8. The digits are not checked here; a wrong value is left to the
// property's setter to refuse.
const std::vector<std::string> NumberTypes = {"integer",  "cardinal", "int64",    "real",    "single",
                                              "currency", "double",   "extended", "longint", "longword",
                                              "shortint", "smallint", "byte",     "word"};
// Scalars whose caption is plain text when they may not be written.
const std::vector<std::string> PlainCaptionExtras = {"tconfigurablecollectionenumerationstring", "boolean",
                                                     "tpasswordstring", "trouterwaninterfacereference"};

bool IsOneOf(const std::string& Type, const std::vector<std::string>& List)
{
  return std::find(List.begin(), List.end(), Type) != List.end();
}

// Compared in upper case because page paths are upper-cased while listed names come as the
// configurator spells them. The two lists are left out of the object page and are reached through
// the side bar instead.
bool IsAccessGroupList(const std::string& Name)
{
  const std::string Upper = UpperCaseText(Name);
  return Upper == "ADMINGROUPSREAD" || Upper == "ADMINGROUPSWRITE";
}

// An index within 0 .. Count-1, or -1.
int32_t ParseIndex(const std::string& Text, int32_t Count)
{
  int32_t Value = -1;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  // The End test rejects trailing characters: "2x" parses as 2 but stops before the x, so it gives
  // -1. With Count 3, "2" gives 2, while "3", "-1" and an empty text give -1.
  if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size() || Value < 0 || Value >= Count)
    return -1;
  return Value;
}

// Returns finished markup, so callers append it without escaping it again.
std::string CountText(int32_t Count)
{
  if (Count == 0)
    return " - <i>empty</i>";
  if (Count == 1)
    return " - <i>1 item</i>";
  return " - <i>" + std::to_string(Count) + " items</i>";
}

std::string Option(const std::string& Value, const std::string& Text, bool Selected)
{
  return "<option value=\"" + HTMLText(Value) + "\"" + (Selected ? " selected" : "") + ">" + HTMLText(Text) +
         "</option>";
}

} // namespace

// Path and parent are copied here, so the page's path must be final before construction;
// HandleRequest may still switch it to a refused property until then.
THTMLConfigContent::THTMLConfigContent(TWebConfigurator& Owner, TWebConfigurator::TPage& Page)
    : FOwner(Owner), FConfigurator(Owner.Configurator()), FPage(Page), FPath(Page.Path),
      FParent(ExtractParentPath(Page.Path))
{
}

std::string THTMLConfigContent::Build()
{
  const std::string TypeName = LowerCaseASCII(FConfigurator.GetPropertyTypeName(FPath));
  const int32_t Kind = FConfigurator.GetPropertyTypeKind(FPath);
  // Scalars are settled first. A property of kind tkClass holds an object and goes on to the tests
  // of the held value below.
  if (!TypeName.empty() && Kind != tkClass)
    return ScalarEditor(TypeName, Kind);
  // An object without a property type name is not a value of its parent, so it falls through to
  // the object page.
  if (TPersistent* Value = FConfigurator.GetCollection(FPath); Value && !TypeName.empty())
  {
    if (auto* Validated = dynamic_cast<TValidatedVirtualString*>(Value))
      return Table("Select item", ValidatedStringEditor(*Validated));
    if (auto* Selection = dynamic_cast<TVirtualStringsSelection*>(Value))
      return Table("Select items", SelectionEditor(*Selection));
    // Both memo classes are string lists too, which the static_cast relies on. They have to be
    // tested before the general TStrings case, or they would get the entry-by-entry editor.
    if (dynamic_cast<TMemoStringList*>(Value) || dynamic_cast<THTMLMemoStringList*>(Value))
      return Table("View list", ListMemoEditor(*static_cast<TStrings*>(Value)));
    if (auto* List = dynamic_cast<TStrings*>(Value))
      return Table("Edit list", StringListEditor(*List));
    // A held value of some other class has no editor here; the page then shows just its caption
    // and description.
    return std::string();
  }
  if (FConfigurator.FindObject(FPath))
    return ObjectPage();
  return std::string();
}

// Heading is escaped here, but Body is inserted as markup, so whoever builds Body must already
// have escaped the values in it.
std::string THTMLConfigContent::Table(const std::string& Heading, const std::string& Body)
{
  return "<table class=\"forms\" align=\"center\"><tr><th>" + HTMLText(Heading) + "</th></tr>\r\n<tr><td>" +
         Body + "</td></tr></table>\r\n";
}

std::string THTMLConfigContent::ScalarEditor(const std::string& TypeName, int32_t Kind)
{
  std::string Body;
  // Type names are tested before the kind, so a boolean gets its Yes/No choice even if its kind is
  // reported as an enumeration. The kind decides only for names not listed here.
  if (IsOneOf(TypeName, TextTypes))
    Body = TextEditor(40);
  else if (IsOneOf(TypeName, NumberTypes))
    Body = TextEditor(8);
  else if (TypeName == "boolean")
    Body = BooleanEditor();
  else if (TypeName == "tpasswordstring")
    Body = PasswordEditor();
  else if (TypeName == "tconfigurablecollectionenumerationstring")
    Body = CollectionItemSelector();
  else if (TypeName == "tmemostring" || TypeName == "thtmlmemostring")
    Body = MemoEditor();
  else if (Kind == tkEnumeration)
    Body = EnumerationEditor();
  else
    // Text files and other types are shown, not edited here.
    Body = "Property " + HTMLText(FPath) + ", Type " + HTMLText(TypeName) + ": " +
           HTMLText(FConfigurator.GetValue(FPath)) + "<br>" + OkBack();
  return Table("Change value", Body);
}

// Two separate conditions: the user's right on the path and the property's own ability to be
// written. The editors of value objects use the page's CanWrite instead, because such an object is
// changed in place and not through a property setter.
bool THTMLConfigContent::MayWriteProperty()
{
  return FConfigurator.HasWriteAccess(FPath, FPage.User) && FConfigurator.IsPropertyWritable(FPath);
}

std::string THTMLConfigContent::EditedValue()
{
  // Kept is filled under the upper-cased path, the same form FPath has, so an exact lookup finds
  // it.
  const auto Kept = FPage.Kept.find(FPath);
  return Kept != FPage.Kept.end() ? Kept->second : FConfigurator.GetValue(FPath);
}

// For lists that were changed in place, which bypasses SetValueChecked. The parent is rebound
// first and saved afterwards; with automatic saving off, the change is not saved here.
void THTMLConfigContent::SaveWhenAutomatic()
{
  FConfigurator.RebindObject(FParent);
  if (FConfigurator.GetAutoSave())
    FConfigurator.Save();
}

std::string THTMLConfigContent::ParentLink()
{
  return FPage.Link(FParent);
}

// Closes the form, so it belongs only behind a FormStart. Read-only views end with OkBack, which
// has no closing tag.
std::string THTMLConfigContent::OkCancel()
{
  return "<input type=\"submit\" value=\"Ok\">&nbsp;" + HTMLLink(ParentLink(), "Cancel", "button") +
         "</form>";
}

std::string THTMLConfigContent::OkBack()
{
  return "<br>" + HTMLLink(ParentLink(), "Ok", "button");
}

// The field is named after the full path. The dot in that name is what marks it as a setting for
// ApplyDottedParameters: a field "A.B" posts a new value for property B of A. The form names the
// parent as the page to inspect, so Ok leads back there unless the value is refused.
std::string THTMLConfigContent::TextEditor(int32_t Size)
{
  // Without write access the stored value is shown, not a typed one, and no form is written.
  if (!MayWriteProperty())
    return HTMLText(FConfigurator.GetValue(FPath)) + OkBack();
  return FPage.FormStart(FParent, true) + "<input type=\"text\" name=\"" + HTMLText(FPath) + "\" value=\"" +
         HTMLText(EditedValue()) + "\" size=\"" + std::to_string(Size) + "\">&nbsp;" + OkCancel();
}

std::string THTMLConfigContent::BooleanEditor()
{
  const std::string Value = FConfigurator.GetValue(FPath);
  if (!MayWriteProperty())
    return HTMLText(Value) + OkBack();
  // Whatever is not "TRUE" in any case counts as No, so one of the two buttons is always
  // preselected and a value is posted.
  const bool Yes = UpperCaseText(EditedValue()) == "TRUE";
  const std::string Name = HTMLText(FPath);
  return FPage.FormStart(FParent, true) + "<label><input type=\"radio\" name=\"" + Name +
         "\" value=\"true\"" + (Yes ? " checked" : "") +
         "> Yes</label>&nbsp;&nbsp;&nbsp;<label><input type=\"radio\" name=\"" + Name + "\" value=\"false\"" +
         (Yes ? "" : " checked") + "> No</label><br>" + OkCancel();
}

std::string THTMLConfigContent::EnumerationEditor()
{
  // Taken from EditedValue so that a refused choice is marked again. The match with the names
  // below is exact; if none fits, no button is checked and the browser posts no value for the
  // property.
  const std::string Value = EditedValue();
  if (!MayWriteProperty())
    return HTMLText(FConfigurator.GetValue(FPath)) + OkBack();
  std::string Out = FPage.FormStart(FParent, false);
  // Without a list of values the form holds only its buttons. The prettified name is for display;
  // the posted value stays the real one.
  if (auto Values = FConfigurator.GetEnumValues(FPath))
    for (int32_t I = 0; I < Values->GetCount(); ++I)
    {
      const std::string Name = Values->Get(I);
      Out += "<label><input type=\"radio\" name=\"" + HTMLText(FPath) + "\" value=\"" + HTMLText(Name) +
             "\"" + (Name == Value ? " checked" : "") + "> " + HTMLText(PrettifyValueName(Name)) +
             "</label><br>\r\n";
    }
  return Out + OkCancel();
}

// The stored password is never sent to the browser. The field carries PasswordPlaceholder instead,
// and ApplyDottedParameters skips a value equal to it, so pressing Ok without typing leaves the
// password as it was.
std::string THTMLConfigContent::PasswordEditor()
{
  if (!MayWriteProperty())
    return "<i>Not displayed</i>" + OkBack();
  return FPage.FormStart(FParent, false) + "<input type=\"password\" name=\"" + HTMLText(FPath) +
         "\" value=\"" + TWebConfigurator::PasswordPlaceholder +
         "\" size=\"40\" autocomplete=\"new-password\">&nbsp;" + OkCancel();
}

// Stores and shows in one call: the form posts back to this path under names without a dot, which
// ApplyDottedParameters ignores, so the posted text is handled here.
std::string THTMLConfigContent::MemoEditor()
{
  const bool MayWrite = MayWriteProperty();
  const THTTPParameterList& Parameters = FPage.Request.Parameters;
  if (MayWrite && FPage.TokenValid)
  {
    // The Clear button sits in the same form as the text area, so its request carries newtext as
    // well. Testing clearall first keeps that text from being stored. An empty newtext alone
    // changes nothing; emptying the value takes the button.
    if (!Parameters.Value("clearall").empty())
      FConfigurator.SetValueChecked(FPath, std::string(), FPage.User);
    else if (!Parameters.Value("newtext").empty())
      FConfigurator.SetValueChecked(FPath, Parameters.Value("newtext"), FPage.User);
  }
  // Read after the write, so the page shows what the property really holds, also when the setter
  // altered or refused the text.
  const std::string Value = FConfigurator.GetValue(FPath);
  // Used only to count lines for the height of the box: 3 lines give 5 rows, 30 lines give 20.
  TStringList Lines;
  Lines.SetText(Value);
  const std::string Rows = std::to_string(ListSize(Lines.GetCount()));
  if (!MayWrite)
    return "<textarea cols=\"60\" rows=\"" + Rows + "\" wrap=\"off\" readonly>" + HTMLText(Value) +
           "</textarea>" + OkBack();
  return FPage.FormStart(FPath, true) + "<textarea name=\"newtext\" cols=\"60\" rows=\"" + Rows +
         "\" wrap=\"off\">" + HTMLText(Value) +
         "</textarea><br><input type=\"submit\" name=\"clearall\" value=\"Clear\">&nbsp;&nbsp;"
         "<input type=\"submit\" value=\"Save Changes\">&nbsp;&nbsp;" +
         HTMLLink(ParentLink(), "Back", "button") + "</form>";
}

// Offers the names of the items in the parent collection as values for this property. It works
// only when the parent is a collection; otherwise the present value is shown without a form.
std::string THTMLConfigContent::CollectionItemSelector()
{
  auto* Collection = dynamic_cast<TConfigurableCollection*>(FConfigurator.FindObject(FParent));
  if (!Collection)
    return HTMLText(FConfigurator.GetValue(FPath)) + OkBack();
  if (!MayWriteProperty())
    return "<b>Access denied</b><br>You don't have permission to change this object" + OkBack();
  std::string Options;
  for (int32_t I = 0; I < Collection->Count(); ++I)
  {
    std::string Name;
    // Items that yield no name cannot be chosen and are skipped; if that leaves nothing, a notice
    // replaces the form.
    if (Collection->GetItemName(Collection->GetItem(I), Name))
      Options += Option(Name, Name, false);
  }
  if (Options.empty())
    return "<b>Nothing to select</b><br>There are no selectable items in this object" + OkBack();
  // No option is marked as selected, so a browser offers the first one until the user picks
  // another.
  return FPage.FormStart(FParent, true, "selectform") + "<select name=\"" + HTMLText(FPath) +
         "\" size=\"1\" style=\"width:500px\">" + Options + "</select><br>" + OkCancel();
}

// Works like MemoEditor, but on a list object that is changed in place. That is why the right
// comes from the page and each change is followed by SaveWhenAutomatic.
std::string THTMLConfigContent::ListMemoEditor(TStrings& List)
{
  const bool MayWrite = FPage.CanWrite;
  const THTTPParameterList& Parameters = FPage.Request.Parameters;
  if (MayWrite && FPage.TokenValid)
  {
    // Clear posts the text area too, so it has to win over newtext here as well.
    if (!Parameters.Value("clearall").empty())
    {
      List.Clear();
      SaveWhenAutomatic();
    }
    else if (!Parameters.Value("newtext").empty())
    {
      List.SetText(Parameters.Value("newtext"));
      SaveWhenAutomatic();
    }
  }
  const std::string Text = List.GetText();
  const std::string Rows = std::to_string(ListSize(List.GetCount()));
  if (!MayWrite)
    return "<textarea cols=\"60\" rows=\"" + Rows + "\" wrap=\"off\" readonly>" + HTMLText(Text) +
           "</textarea>" + OkBack();
  return FPage.FormStart(FPath, true) + "<textarea name=\"newtext\" cols=\"60\" rows=\"" + Rows +
         "\" wrap=\"off\">" + HTMLText(Text) +
         "</textarea><br><input type=\"submit\" name=\"clearall\" value=\"Clear\">&nbsp;&nbsp;"
         "<input type=\"submit\" value=\"Save Changes\">&nbsp;&nbsp;" +
         HTMLLink(ParentLink(), "Back", "button") + "</form>";
}

// Shows three separate forms for deleting, adding and editing, each posting back to this path. The
// changes are made before the options are built, so the page already shows the new list and its
// new positions.
std::string THTMLConfigContent::StringListEditor(TStrings& List)
{
  const bool MayWrite = FPage.CanWrite;
  const THTTPParameterList& Parameters = FPage.Request.Parameters;
  if (MayWrite && FPage.TokenValid)
  {
    if (const std::string Add = Parameters.Value("addstring"); !Add.empty())
    {
      List.Add(Add);
      SaveWhenAutomatic();
    }
    // The count is taken again for every step. With 3 entries, "deletestring" of 3 is out of
    // range, but if the same request also added an entry, index 3 is the new one and is deleted.
    if (const int32_t Index = ParseIndex(Parameters.Value("deletestring"), List.GetCount()); Index >= 0)
    {
      List.Delete(Index);
      SaveWhenAutomatic();
    }
    if (const int32_t Index = ParseIndex(Parameters.Value("stringindex"), List.GetCount()); Index >= 0)
    {
      const std::string Edited = Parameters.Value("editedstring");
      // Replacing is done by deleting and inserting at the same position, which keeps the order;
      // for the last entry Index then equals the count and the text goes to the end. An empty text
      // removes the entry. The blank option posts -1, which ParseIndex turns down.
      List.Delete(Index);
      if (!Edited.empty())
        List.Insert(Index, Edited);
      SaveWhenAutomatic();
    }
  }
  std::string Options;
  // The posted value is the position and not the text, so entries with equal text can be told
  // apart.
  for (int32_t I = 0; I < List.GetCount(); ++I)
    Options += Option(std::to_string(I), List.Get(I), false);
  const std::string Size = std::to_string(ListSize(List.GetCount()));
  if (!MayWrite)
    return "<select size=\"" + Size + "\" style=\"width:500px\">" + Options + "</select>" + OkBack();
  return FPage.FormStart(FPath, true, "selectform") + "<select name=\"deletestring\" size=\"" + Size +
         "\" style=\"width:500px\">" + Options +
         "</select><br><input type=\"submit\" value=\"Delete selected entries\"></form>\r\n" +
         FPage.FormStart(FPath, false) +
         "Add entry: <input type=\"text\" name=\"addstring\" size=\"40\"> <input type=\"submit\" "
         "value=\"Add\">"
         "</form>\r\n" +
         FPage.FormStart(FPath, false, "editform") + "Edit selected entry: <select name=\"stringindex\">" +
         Option("-1", "", true) + Options +
         "</select> <input type=\"text\" name=\"editedstring\" size=\"40\"> <input type=\"submit\" "
         "value=\"Update\"> " +
         HTMLLink(ParentLink(), "Close", "button") + "</form>";
}

// Splits the possible choices into a selected and an available box and moves the marked ones
// between them. Both boxes lie in one form, so a request may carry marks from both; the button
// that was pressed decides which marks count.
std::string THTMLConfigContent::SelectionEditor(TVirtualStringsSelection& Selection)
{
  bool MayWrite = FPage.CanWrite;
  // Who may read or change an object is for the root group alone.
  if (IsAccessGroupList(ExtractPathLeaf(FPath)))
    if (TAdminRightsGroupCollection* Groups = FConfigurator.GetRightsGroups())
      MayWrite = MayWrite && Groups->IsUserInGroup(FPage.User, "root");
  const THTTPParameterList& Parameters = FPage.Request.Parameters;
  if (MayWrite && FPage.TokenValid)
  {
    if (Parameters.Has("additems"))
    {
      // The options carry URL-encoded values, so they are decoded once more after the form's own
      // decoding. The IndexOf test keeps an entry from being added twice.
      for (const std::string& Item : ParameterValues(Parameters, "itemstoadd"))
        if (Selection.IndexOf(URLDecode(Item)) < 0)
          Selection.Add(URLDecode(Item));
      SaveWhenAutomatic();
    }
    if (Parameters.Has("removeitems"))
    {
      // Each position is looked up afresh by text, because a deletion shifts the entries behind
      // it. A text no longer in the selection is passed over.
      for (const std::string& Item : ParameterValues(Parameters, "itemstoremove"))
        if (const int32_t Index = Selection.IndexOf(URLDecode(Item)); Index >= 0)
          Selection.Delete(Index);
      SaveWhenAutomatic();
    }
  }
  if (!MayWrite)
  {
    // Without the right to change, only the selected entries are listed; the other choices are not
    // shown.
    std::string Options;
    for (int32_t I = 0; I < Selection.GetCount(); ++I)
      Options += Option(std::to_string(I), Selection.Get(I), false);
    return "<select size=\"" + std::to_string(ListSize(Selection.GetCount())) + "\" style=\"width:200px\">" +
           Options + "</select>" + OkBack();
  }
  TStringList Choices;
  Selection.GetChoices(Choices);
  std::string Selected;
  std::string Available;
  for (int32_t I = 0; I < Choices.GetCount(); ++I)
  {
    const std::string Choice = Choices.Get(I);
    (Selection.IndexOf(Choice) >= 0 ? Selected : Available) += Option(URLEncode(Choice), Choice, false);
  }
  // Both boxes take their height from the number of all choices, so they stay equally tall however
  // the entries are divided.
  const std::string Size = std::to_string(ListSize(Choices.GetCount()));
  return FPage.FormStart(FPath, false) +
         "<table><tr><td>Selected:<br><select name=\"itemstoremove\" multiple size=\"" + Size +
         "\" style=\"width:200px\">" + Selected +
         "</select></td><td><input type=\"submit\" name=\"additems\" value=\"Add\"><br><input "
         "type=\"submit\" "
         "name=\"removeitems\" value=\"Remove\"></td><td>Available:<br><select name=\"itemstoadd\" multiple "
         "size=\"" +
         Size + "\" style=\"width:200px\">" + Available + "</select></td></tr></table></form>" +
         HTMLLink(ParentLink(), "OK", "button");
}

// Only draws the choice. The form posts the path as a dotted parameter, and ApplyDottedParameters
// hands the text to the object's SetText.
std::string THTMLConfigContent::ValidatedStringEditor(TValidatedVirtualString& Value)
{
  std::string Current;
  Value.GetText(Current);
  TStringList Choices;
  Value.GetChoices(Choices);
  const std::string Size = std::to_string(ListSize(Choices.GetCount()));
  std::string Options;
  for (int32_t I = 0; I < Choices.GetCount(); ++I)
  {
    const std::string Choice = Choices.Get(I);
    // The caption is for reading; the option still posts the raw choice, which is also what
    // Current is compared with.
    const std::string Shown = Value.GetHasCaptions() ? Value.GetVisibleName(Choice) : Choice;
    Options +=
        FPage.CanWrite ? Option(Choice, Shown, Choice == Current) : Option(std::to_string(I), Choice, false);
  }
  if (!FPage.CanWrite)
    return "<select size=\"" + Size + "\" style=\"width:500px\">" + Options + "</select>" + OkBack();
  return FPage.FormStart(FParent, true) + "<select name=\"" + HTMLText(FPath) + "\" size=\"" + Size +
         "\" style=\"width:500px\">" + Options + "</select><br>" + OkCancel();
}

// All four sections are built before the first is written, and an empty one is dropped together
// with its heading.
std::string THTMLConfigContent::ObjectPage()
{
  std::string Out;
  const struct
  {
    const char* Heading;
    std::string Lines;
  } Sections[] = {{"Functions", Functions()},
                  {"Properties", PropertyList()},
                  {"Objects", Children()},
                  {"Tools", Tools()}};
  for (const auto& Section : Sections)
    if (!Section.Lines.empty())
      Out += "<h2>" + std::string(Section.Heading) + "</h2><p>\r\n" + Section.Lines + "</p>\r\n";
  return Out;
}

// Treats a property that can be written but not read as a function and links to its editor.
// Passwords are write-only as well and are excluded here, because PropertyList shows them.
std::string THTMLConfigContent::Functions()
{
  if (!FPage.CanWrite)
    return std::string();
  std::string Out;
  // Children of the root get no leading dot: an empty path and "X" give "X", while "A" and "X"
  // give "A.X".
  const std::string Base = FPath.empty() ? std::string() : FPath + ".";
  for (int32_t I = 0, N = FConfigurator.GetPropertyCount(FPath); I < N; ++I)
  {
    const std::string Full = Base + FConfigurator.GetPropertyName(FPath, I);
    const std::string TypeName = LowerCaseASCII(FConfigurator.GetPropertyTypeName(Full));
    const std::string Caption = FConfigurator.GetVisibleName(Full);
    if (FConfigurator.IsPropertyWritable(Full) && !FConfigurator.IsPropertyReadable(Full) &&
        TypeName != "tpasswordstring" && !TypeName.empty() && !Caption.empty())
      Out += HTMLLink(FPage.Link(Full), Caption) + "<br>\r\n";
  }
  return Out;
}

// Writes one line per property: caption, mostly as a link, then a short form of the value chosen
// by type. A property without a caption does not appear.
std::string THTMLConfigContent::PropertyList()
{
  std::string Out;
  const std::string Base = FPath.empty() ? std::string() : FPath + ".";
  for (int32_t I = 0, N = FConfigurator.GetPropertyCount(FPath); I < N; ++I)
  {
    const std::string Name = FConfigurator.GetPropertyName(FPath, I);
    const std::string Full = Base + Name;
    const std::string TypeName = LowerCaseASCII(FConfigurator.GetPropertyTypeName(Full));
    const std::string Caption = FConfigurator.GetVisibleName(Full);
    // Passwords never read back; they are listed with their editor.
    const bool Password = TypeName == "tpasswordstring";
    if ((!FConfigurator.IsPropertyReadable(Full) && !Password) || Caption.empty() || IsAccessGroupList(Name))
      continue;
    const int32_t Kind = FConfigurator.GetPropertyTypeKind(Full);
    // For these types the line already shows all there is to see, so without write access the
    // caption gets no link. Other types keep theirs, since their page shows content that does not
    // fit here.
    const bool Plain = IsOneOf(TypeName, TextTypes) || IsOneOf(TypeName, NumberTypes) ||
                       IsOneOf(TypeName, PlainCaptionExtras);
    if (Plain && !FConfigurator.IsPropertyWritable(Full))
      Out += HTMLText(Caption);
    else
      Out += HTMLLink(FPage.Link(Full), Caption);
    const std::string Value = FConfigurator.GetValue(Full);
    if (IsOneOf(TypeName, TextTypes) || IsOneOf(TypeName, NumberTypes) ||
        TypeName == "tconfigurablecollectionenumerationstring")
      Out += " - " + HTMLText(Value);
    else if (TypeName == "boolean")
      Out += UpperCaseText(Value) == "TRUE" ? " - Yes" : " - No";
    else if (Password)
      Out += " - <i>Not displayed</i>";
    else if (Kind == tkEnumeration)
      Out += " - " + HTMLText(PrettifyValueName(Value));
    else if (Kind == tkClass)
    {
      // May yield null; the casts then give null too and only the caption is written. The
      // validated string is tried first so that its caption is preferred to its plain text.
      TPersistent* Held = FConfigurator.GetCollection(Full);
      if (auto* Validated = dynamic_cast<TValidatedVirtualString*>(Held))
      {
        std::string Text;
        Validated->GetText(Text);
        Out += " - " + HTMLText(Validated->GetHasCaptions() ? Validated->GetVisibleName(Text) : Text);
      }
      else if (auto* Single = dynamic_cast<TVirtualString*>(Held))
        Out += " - " + HTMLText(Single->GetAsText());
      else if (auto* List = dynamic_cast<TStrings*>(Held))
        Out += CountText(List->GetCount());
    }
    Out += "<br>\r\n";
  }
  return Out;
}

// Lists child objects the user may read. The right is asked for each child by its own path, so two
// users can see different lists under the same object.
std::string THTMLConfigContent::Children()
{
  std::string Out;
  const std::string Base = FPath.empty() ? std::string() : FPath + ".";
  for (int32_t I = 0, N = FConfigurator.GetChildObjectCount(FPath); I < N; ++I)
  {
    const std::string Name = FConfigurator.GetChildObjectName(FPath, I);
    const std::string Full = Base + Name;
    if (IsAccessGroupList(Name) || !FConfigurator.HasReadAccess(Full, FPage.User))
      continue;
    // Also null when nothing is found or the object is not a TConfigurableBase; such a child is
    // left out, as is one without a caption.
    auto* Child = dynamic_cast<TConfigurableBase*>(FConfigurator.FindObject(Full));
    const std::string Caption = FConfigurator.GetVisibleName(Full);
    if (!Child || Caption.empty())
      continue;
    Out += HTMLLink(FPage.Link(Full), Caption);
    if (auto* Collection = dynamic_cast<TConfigurableCollection*>(Child))
      Out += CountText(Collection->Count());
    Out += "<br>\r\n";
  }
  return Out;
}

// Links to the tools that the object itself offers, passing its path as the source object.
std::string THTMLConfigContent::Tools()
{
  auto* Object = dynamic_cast<TConfigurableBase*>(FConfigurator.FindObject(FPath));
  if (!Object)
    return std::string();
  const TConfigToolList& List = Object->HTMLTools();
  std::string Out;
  for (int32_t I = 0; I < List.GetCount(); ++I)
  {
    const TConfigToolInfo* Tool = List.GetTool(I);
    if (!Tool)
      continue;
    // The page works without scripts, so such a tool is named with a note but gets no link.
    if (Tool->ScriptOnly)
    {
      Out += HTMLText(Tool->Caption) + " - <i>Tool not available (JavaScript required)</i><br>\r\n";
      continue;
    }
    // Name and path are URL-encoded one by one, but ToolParameters is appended as it stands and
    // must come encoded. The finished address is then escaped as a whole for the attribute.
    std::string Address = "/exec?module=configtools&sessionid=" + URLEncode(FPage.SessionID) +
                          "&tool=" + URLEncode(Tool->Name) + "&sourceobject=" + URLEncode(FPath);
    if (!Tool->ToolParameters.empty())
      Address += "&" + Tool->ToolParameters;
    Out += "<a href=\"" + HTMLText(Address) + "\"";
    // The window name joins the tool's name with a hash of the path. Opening the same tool for the
    // same object again therefore reuses its window, while another object normally gets its own.
    if (Tool->OpensInWindow)
      Out += " target=\"" + HTMLText(Tool->Name + std::to_string(HashStringELF(FPath))) + "\"";
    Out += ">" + HTMLText(Tool->Caption) + "</a><br>\r\n";
  }
  return Out;
}

} // namespace corvalin
