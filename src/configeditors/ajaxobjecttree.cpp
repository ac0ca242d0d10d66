/*
 * Answers the browser's tree, grid and choice-list requests with reply text built from the
 * configurator. Tree nodes come from NodeFields, which finds out what can be done with an object,
 * and NodeMiddle, which writes that into a node that Children or Node has opened and will close.
 * The grid is made in two steps: ItemList first copies the cell values out of the item views, then
 * writes column definitions and rows from those copies. In the first step PlanFor settles once per
 * item class how each column is read, and ItemValue applies that plan to a single cell.
 */
#include "configeditors/ajaxobjecttree.h"

#include "config/configtext.h"
#include "config/configurable.h"
#include "config/configurablecollection.h"
#include "config/configurator.h"
#include "config/objectpaths.h"
#include "config/virtualstring.h"
#include "configeditors/configliteral.h"
#include "configeditors/propertychoices.h"

#include <algorithm>
#include <cctype>

namespace corvalin
{

namespace
{

// The common answer of ItemList and EnumList when the path leads to nothing they can list; it
// gives no reason.
const char* const Failure = "{\"success\": false}\r\n";
constexpr int32_t EnumerationKind = 3;
constexpr int32_t ClassKind = 15;

// Type names are folded with this before they are compared, because the comparisons here use
// lower-case names and are exact.
std::string LowerCase(std::string Text)
{
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 127 can be.
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Text;
}

const char* Bool(bool Value)
{
  return Value ? "true" : "false";
}

bool IsAccessGroupName(const std::string& Name)
{
  return Name == "ADMINGROUPSREAD" || Name == "ADMINGROUPSWRITE";
}

bool HasMetaData(const TConfigurableBase& Object, std::string_view Name)
{
  return Object.MetaData().FindProperty(Name) != nullptr;
}

// Index 3 resolves "OBJECT__3" below the collection; the grid's row ids use the same "OBJECT__"
// form.
std::string ItemPath(const std::string& Collection, int32_t Index)
{
  return ResolveObjectPath(Collection, "OBJECT__" + std::to_string(Index));
}

// Expects a lower-case type name: "int64" gives "integer" and "currency" gives "number", while a
// name in neither list that is not "boolean" falls back to "string".
const char* ColumnType(const std::string& TypeName)
{
  static const char* const Integers[] = {"integer", "cardinal", "int64", "longint", "longword"};
  static const char* const Numbers[] = {"real", "single", "currency", "double", "extended"};
  for (const char* Name : Integers)
    if (TypeName == Name)
      return "integer";
  for (const char* Name : Numbers)
    if (TypeName == Name)
      return "number";
  return TypeName == "boolean" ? "boolean" : "string";
}

} // namespace

// What a tree node tells besides its id and caption. The defaults describe a leaf without rights,
// which is also what NodeFields returns for a path that leads to no object.
struct TAjaxObjectTree::TNodeFields
{
  bool IsCollection = false;
  int32_t ItemCount = 0;
  bool Leaf = true;
  bool CanAdd = false;
  bool CanInsert = false;
  bool CanDelete = false;
  std::string AddMessage;
};

TAjaxObjectTree::TNodeFields TAjaxObjectTree::NodeFields(const std::string& User, const std::string& Path)
{
  TNodeFields Fields;
  std::string Rest;
  TPersistent* Object = FConfigurator.FindObjectAndProperty(Path, Rest);
  // A remainder in Rest means the path goes on past the last object found, for example to a
  // property, so it is no tree node.
  if (!Object || !Rest.empty())
    return Fields;
  auto* Item = dynamic_cast<TConfigurableCollectionItem*>(Object);
  auto* Collection = dynamic_cast<TConfigurableCollection*>(Object);
  // Adding happens on the list: for an item, on its parent.
  const std::string AddOn = Item ? ExtractParentPath(Path) : Path;
  // For an item this is the collection that holds it, matching AddOn, so selecting an item or its
  // list offers the same add action.
  TConfigurableCollection* AddTo = Item ? &Item->GetCollection() : Collection;
  const std::string AddPath = ResolveObjectPath(AddOn, "AddItem");
  // Four things must hold: there is a list, the user may write to it, the AddItem path exists, and
  // the collection's own metadata has the property. CanInsert and the message are set only inside
  // this branch, so they never appear without CanAdd.
  if (AddTo && FConfigurator.HasWriteAccess(AddOn, User) && FConfigurator.PathExists(AddPath) &&
      HasMetaData(*AddTo, "AddItem"))
  {
    Fields.CanAdd = true;
    Fields.CanInsert = AddTo->GetAllowOrdering();
    Fields.AddMessage = FConfigurator.GetDescriptionText(AddPath);
  }
  // The write right is asked for the item itself, but DeleteItem is looked up on the collection
  // that owns it. A collection or a plain object therefore never gets this flag.
  Fields.CanDelete = Item && FConfigurator.HasWriteAccess(Path, User) &&
                     HasMetaData(Item->GetCollection(), "DeleteItem") && Item->IsValid();
  Fields.IsCollection = Collection != nullptr;
  Fields.ItemCount = Collection ? Collection->Count() : 0;
  // Every configurable object has the two access-group children.
  Fields.Leaf = !Collection && FConfigurator.GetChildObjectCount(Path) <= 2;
  return Fields;
}

// Continues a node whose text literal is still open: the caller has written the caption without
// its closing quote. A collection captioned Users with three items becomes "Users (3)" before the
// quote is closed here.
std::string TAjaxObjectTree::NodeMiddle(const std::string& Path, const TNodeFields& Fields)
{
  std::string Out;
  if (Fields.IsCollection)
    Out += " (" + std::to_string(Fields.ItemCount) + ")";
  Out += "', leaf: ";
  Out += Bool(Fields.Leaf);
  std::string ClassName;
  if (TPersistent* Object = FConfigurator.FindObject(Path))
    ClassName = std::string(Object->Properties().ClassName());
  // The class name loses its first character, so TUser is sent as User. The test for an empty name
  // is needed because substr(1) on an empty string throws.
  Out += ", cname: '" + EscapeLiteral(ClassName.empty() ? ClassName : ClassName.substr(1)) +
         "', canadd: " + Bool(Fields.CanAdd) + ", caninsert: " + Bool(Fields.CanInsert) +
         ", candel: " + Bool(Fields.CanDelete);
  return Out;
}

std::string TAjaxObjectTree::Children(const std::string& User, const std::string& Path)
{
  std::string Out = "{ \"success\": true, \"data\": [\r\n";
  bool First = true;
  const int32_t Count = FConfigurator.GetChildObjectCount(Path);
  for (int32_t I = 0; I < Count; ++I)
  {
    const std::string Name = FConfigurator.GetChildObjectName(Path, I);
    // Left out of the tree here, which is why NodeFields allows two children on a leaf.
    if (IsAccessGroupName(Name))
      continue;
    const std::string Child = ResolveObjectPath(Path, Name);
    // The right is checked per child before its caption or class is read, so an unreadable child
    // leaves no trace in the reply.
    if (!FConfigurator.HasReadAccess(Child, User))
      continue;
    std::string Rest;
    auto* Object = dynamic_cast<TConfigurableBase*>(FConfigurator.FindObjectAndProperty(Child, Rest));
    if (!Object || !Rest.empty())
      continue;
    std::string Caption = FConfigurator.GetVisibleName(Child);
    if (Caption.empty())
    {
      if (!dynamic_cast<TConfigurableCollectionItem*>(Object))
        continue;
      Caption = "(Unnamed item)";
    }
    const TNodeFields Fields = NodeFields(User, Child);
    // The separator depends on what was written before, not on the index, because the loop may
    // have skipped earlier children.
    if (!First)
      Out += ",\r\n";
    First = false;
    Out += "  { id: '" + EscapeLiteral(Child) + "', text: '" + EscapeLiteral(Caption) +
           NodeMiddle(Child, Fields) + ", addmsg: '" + EscapeLiteral(Fields.AddMessage) + "'}";
  }
  return Out + " ]}\r\n";
}

// Writes the same fields as an entry of Children, but at the top level beside "success". For a
// path that leads to no object, NodeFields supplies its defaults and the class name stays empty.
std::string TAjaxObjectTree::Node(const std::string& User, const std::string& Path)
{
  const TNodeFields Fields = NodeFields(User, Path);
  return "{ \"success\": true,\r\n id: '" + EscapeLiteral(Path) + "', text: '" +
         EscapeLiteral(FConfigurator.GetVisibleName(Path)) + NodeMiddle(Path, Fields) + ", addmsg: '" +
         EscapeLiteral(Fields.AddMessage) + "' }\r\n";
}

// How one item class shows the grid's columns, found once per class for a
// reply instead of by a case-folded lookup per value. The views of all items
// of one class find a column by its property name alike (same property
// table); a column named otherwise (by caption, or naming nothing) is looked
// up per item as before, and so is a class-typed column whose item holds a
// configurable object there (a view finds no property for it). Kept for one
// reply only, all of it under one hold of the configuration: nothing to
// invalidate.
struct TAjaxObjectTree::TColumnPlan
{
  // Used as the identity of the item class: plans are matched by the address of the property
  // table, not by its contents.
  const TPropertyTable* Class = nullptr;
  // Per column: the property, none where the item's view is asked instead.
  std::vector<const TPropertyInfo*> Infos;
  // Runs parallel to Infos and to the grid's column list, one entry per column in the same order.
  std::vector<bool> Pretty;
};

// The slow way for one cell, with a lookup by name. A column the item does not know gives an empty
// cell, not an error.
std::string TAjaxObjectTree::ColumnValue(TRTTIManager& Item, const std::string& Column)
{
  const TPropertyInfo* Info = Item.FindPropInfo(Column);
  return Info ? ColumnValue(Item, *Info, IsPrettified(*Info)) : std::string();
}

std::string TAjaxObjectTree::ColumnValue(TRTTIManager& Item, const TPropertyInfo& Info, bool Pretty)
{
  // A virtual string with captions shows the caption of its stored text. If the property holds
  // nothing, the cast of the null pointer fails and the general view value below is used.
  if (Info.Kind() == ClassKind)
    if (auto* Virtual = dynamic_cast<TValidatedVirtualString*>(Info.GetObject(*Item.GetRTTIObject()));
        Virtual && Virtual->GetHasCaptions())
      return Virtual->GetVisibleName(Virtual->GetAsText());
  std::string Value = TConfigurator::GetViewValue(Item, Info);
  return Pretty ? PrettifyValueName(Value) : Value;
}

bool TAjaxObjectTree::IsPrettified(const TPropertyInfo& Info)
{
  // Booleans are excluded by type name because they can carry the enumeration kind too; their
  // cells keep the plain value.
  return Info.Kind() == EnumerationKind && LowerCase(std::string(Info.TypeName())) != "boolean";
}

// A linear search is enough as there is one plan per item class, not per item. The returned
// reference points into Plans, so it must not be kept across another PlanFor call, which may grow
// the vector and move its elements.
const TAjaxObjectTree::TColumnPlan& TAjaxObjectTree::PlanFor(TRTTIManager& Item,
                                                             const std::vector<std::string>& Columns,
                                                             std::vector<TColumnPlan>& Plans)
{
  const TPropertyTable* Class = &Item.GetRTTIObject()->Properties();
  for (const TColumnPlan& Plan : Plans)
    if (Plan.Class == Class)
      return Plan;
  TColumnPlan& Plan = Plans.emplace_back();
  Plan.Class = Class;
  for (const std::string& Column : Columns)
  {
    const TPropertyInfo* Info = Item.FindPropInfo(Column);
    // FindPropInfo may also match in other ways than by name, so the property's own name is
    // compared with the column. Only such a match holds for every item of the class; otherwise a
    // null goes into the plan.
    const bool ByName = Info && configtext::SameText(Info->Name(), Column);
    Plan.Infos.push_back(ByName ? Info : nullptr);
    Plan.Pretty.push_back(ByName && IsPrettified(*Info));
  }
  return Plan;
}

std::string TAjaxObjectTree::ItemValue(TRTTIManager& Item, const TColumnPlan& Plan, size_t C,
                                       const std::string& Column)
{
  const TPropertyInfo* Info = Plan.Infos[C];
  // The held object is tested per item because the plan is shared by the class, while two items of
  // it may hold different objects in the same property.
  if (!Info || (Info->Kind() == ClassKind &&
                dynamic_cast<const TConfigurableBase*>(Info->GetObject(*Item.GetRTTIObject()))))
    return ColumnValue(Item, Column);
  return ColumnValue(Item, *Info, Plan.Pretty[C]);
}

// The work has an order: column names, then all cell values with the list of readable rows, then
// types and widths, and last the text. Values is indexed by item position, and Readable holds the
// positions that become rows.
std::string TAjaxObjectTree::ItemList(const std::string& User, const std::string& Path)
{
  std::string Rest;
  auto* Collection = dynamic_cast<TConfigurableCollection*>(FConfigurator.FindObjectAndProperty(Path, Rest));
  if (!Collection || !Rest.empty())
    return Failure;
  std::vector<std::string> Columns = Collection->ItemColumns().ToVector();
  // A collection that names no columns gets a single one, the visible name of its items.
  if (Columns.empty())
    Columns.emplace_back("Visiblename");

  // Read straight from the items' views under one hold of the configuration:
  // a lookup by path per value made a grid of thousands of items slow.
  // Values of every item count for the widths; the rows show the readable ones.
  const int32_t Count = Collection->Count();
  // The clamp keeps a negative count from turning into a huge size_t.
  std::vector<std::vector<std::string>> Values(static_cast<size_t>(std::max(Count, 0)));
  std::vector<int32_t> Readable;
  std::vector<TColumnPlan> Plans;
  const auto ReadItem = [&](int32_t K, TRTTIManager& Item)
  {
    // Count was taken before ForEachItemView began, so an index at or beyond it has no row in
    // Values.
    if (K >= Count)
      return;
    auto* Object = dynamic_cast<TConfigurableBase*>(Item.GetRTTIObject());
    if (Object && FConfigurator.HasObjectReadAccess(*Object, User))
      Readable.push_back(K);
    const TColumnPlan& Plan = PlanFor(Item, Columns, Plans);
    std::vector<std::string>& Row = Values[static_cast<size_t>(K)];
    Row.reserve(Columns.size());
    for (size_t C = 0; C < Columns.size(); ++C)
      Row.push_back(ItemValue(Item, Plan, C, Columns[C]));
  };
  const bool Listed = FConfigurator.ForEachItemView(Path, ReadItem);
  // An empty collection and one without a readable item give the same answer as a wrong path.
  if (!Listed || Readable.empty())
    return Failure;
  // An item that was not visited has left its row empty. Padding with empty strings makes Row[C]
  // valid for every row in the width loop below.
  for (auto& Row : Values)
    Row.resize(Columns.size());

  // Column types and headings are taken from the first item and stand for the whole grid, even if
  // later items are of another class.
  const std::string First = ItemPath(Path, 0);
  std::string Fields = "            { \"name\": \"id\", \"type\": \"string\" },\r\n";
  std::string Heads;
  for (size_t C = 0; C < Columns.size(); ++C)
  {
    const std::string& Column = Columns[C];
    const std::string Property = ResolveObjectPath(First, Column);
    const char* Separator = C + 1 < Columns.size() ? ",\r\n" : "\r\n";
    Fields += "            { \"name\": \"" + EscapeLiteral(Column) + "\", \"type\": \"" +
              ColumnType(LowerCase(FConfigurator.GetPropertyTypeName(Property))) + "\" }" + Separator;
    const std::string Header = Column == "Visiblename" ? "Name" : FConfigurator.GetVisibleName(Property);
    // Width is counted in characters and written as 8 times that. The heading "Name" with a
    // longest value of 12 gives 96; with nothing longer than 5 the floor gives 40.
    size_t Width = std::max<size_t>(Header.size(), 5);
    for (const auto& Row : Values)
      Width = std::max(Width, Row[C].size());
    Heads += "            { \"text\": \"" + EscapeLiteral(Header) + "\", \"dataIndex\": \"" +
             EscapeLiteral(Column) + "\", \"width\": " + std::to_string(8 * Width) + "}" + Separator;
  }
  std::string Out = "{\r\n\"success\": true,\r\n\"metaData\": {\r\n        \"root\":\"rows\",\r\n        "
                    "\"fields\": [\r\n" +
                    Fields + "        ],\r\n        \"columns\": [\r\n" + Heads +
                    "        ]\r\n    },\r\n\"totalCount\": " + std::to_string(Count) +
                    ",\r\n    \"rows\": [\r\n";
  // Each row's keys are the same: written once, appended without temporaries.
  std::vector<std::string> Keys;
  // Counts the key texts of one row plus one closing quote per value, the quote that the row loop
  // adds after each cell.
  size_t KeysSize = 0;
  for (const std::string& Column : Columns)
  {
    Keys.push_back(",\r\n           \"" + EscapeLiteral(Column) + "\": \"");
    KeysSize += Keys.back().size() + 1;
  }
  // The reply is sized exactly before the rows are written: a short guess
  // made the largest grids copy the whole reply into a fresh buffer.
  constexpr std::string_view RowHead = "       {\r\n           \"id\": \"OBJECT__";
  constexpr std::string_view RowEnd = "\"";
  constexpr std::string_view RowTail = "\r\n       },\r\n";
  constexpr std::string_view LastRowTail = "\r\n       }\r\n";
  constexpr std::string_view ReplyTail = "    ]\r\n}\r\n";
  size_t Size = Out.size() + ReplyTail.size();
  for (const int32_t K : Readable)
  {
    // RowTail is counted for the last row as well, although LastRowTail lacks the comma, so the
    // reserve is one byte more than needed. A change to the row text has to be made here and in
    // the loop below.
    Size += RowHead.size() + std::to_string(K).size() + RowEnd.size() + KeysSize + RowTail.size();
    for (const std::string& Value : Values[static_cast<size_t>(K)])
      Size += EscapedLiteralLength(Value);
  }
  Out.reserve(Size);
  for (size_t R = 0; R < Readable.size(); ++R)
  {
    const int32_t K = Readable[R];
    Out.append(RowHead).append(std::to_string(K)).append(RowEnd);
    for (size_t C = 0; C < Columns.size(); ++C)
    {
      Out.append(Keys[C]);
      // The value goes in escaped, which is why the size above was taken with EscapedLiteralLength
      // and not from the raw string.
      AppendEscapedLiteral(Out, Values[static_cast<size_t>(K)][C]);
      Out += '"';
    }
    Out.append(R + 1 < Readable.size() ? RowTail : LastRowTail);
  }
  Out.append("    ]\r\n}\r\n");
  return Out;
}

// Only a false result of GetPropertyChoices is a failure; a property with no choices left after
// the filter still gets a success reply, with an empty data list.
std::string TAjaxObjectTree::EnumList(const std::string& Path, const TEnumFilter& Filter)
{
  std::vector<TPropertyChoice> Choices;
  if (!GetPropertyChoices(FConfigurator, Path, Filter, Choices))
    return Failure;
  return "{ \"success\": true, \"data\": [" + ChoiceEntries(Choices, ",\r\n") + "]}\r\n";
}

} // namespace corvalin
