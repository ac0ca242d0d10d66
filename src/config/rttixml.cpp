// The configuration XML written from and applied to a bound view.
#include "config/configtypes.h"
#include "config/configurablecollection.h"
#include "config/rttimanager.h"
#include "config/xmlstrings.h"
#include "foundation/escaping.h"
#include "foundation/log.h"
#include "foundation/stringbuilder.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace corvalin
{

namespace
{

// LineTagStart serves both directions: WriteContent emits it and ParseLineIndex matches it, so a
// change here also changes which stored lines can be read back.
constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view ItemTagPrefix = "OBJECT__";
constexpr std::string_view LineTagStart = "LINE INDEX=\"";
constexpr int32_t IndentTableDepth = 256;
constexpr int32_t InitialXMLCapacity = 65536;

// Two blanks per level; levels past the table are appended piecewise.
void AppendIndent(TStringBuilder& Builder, int32_t Depth)
{
  static const std::string Blanks(2 * IndentTableDepth, ' ');
  // Depth 300 appends the whole 512-blank table once, then 88 blanks for the remaining 44 levels.
  for (; Depth >= IndentTableDepth; Depth -= IndentTableDepth)
    Builder.Append(Blanks);
  Builder.Append(std::string_view(Blanks).substr(0, 2 * static_cast<size_t>(Depth)));
}

// Only Value is escaped here. Name goes into both tags as given, so the caller has to pass it
// already escaped.
void AppendElement(TStringBuilder& Builder, std::string_view Name, std::string_view Value)
{
  Builder.AppendChar('<').Append(Name).AppendChar('>').Append(EscapeXML(Value));
  Builder.Append("</").Append(Name).AppendChar('>').Append(CRLF);
}

// The number of a LINE element's start tag; false for any other tag.
bool ParseLineIndex(std::string_view Tag, int64_t& Index)
{
  // The two extra characters are at least one digit and the closing quote, so an empty number is
  // refused. For LINE INDEX="12" the start is 12 characters of 15, which leaves "12" as Digits.
  if (Tag.substr(0, LineTagStart.size()) != LineTagStart || Tag.size() < LineTagStart.size() + 2 ||
      Tag.back() != '"')
    return false;
  std::string_view Digits = Tag.substr(LineTagStart.size(), Tag.size() - LineTagStart.size() - 1);
  // Nine digits keep the result at or below 999999999, so the sum below cannot overflow.
  if (Digits.size() > 9)
    return false;
  Index = 0;
  for (char C : Digits)
  {
    if (C < '0' || C > '9')
      return false;
    Index = Index * 10 + (C - '0');
  }
  return true;
}

// One BeginUpdate/EndUpdate bracket of a collection or a string list.
template <typename T>
class TUpdateBracket
{
public:
  // EndUpdate sits in the destructor so that the bracket is also closed when a setter or an Add
  // throws halfway.
  explicit TUpdateBracket(T& Target) : FTarget(Target) { FTarget.BeginUpdate(); }
  ~TUpdateBracket() { FTarget.EndUpdate(); }
  // A copy would call EndUpdate a second time for a single BeginUpdate.
  TUpdateBracket(const TUpdateBracket&) = delete;
  TUpdateBracket& operator=(const TUpdateBracket&) = delete;

private:
  T& FTarget;
};

} // namespace

std::string TRTTIManager::ObjectsToXML(int32_t Depth)
{
  TStringBuilder Builder(InitialXMLCapacity);
  WriteXML(Builder, Depth);
  std::string Text;
  Builder.GetString(Text);
  return Text;
}

// An object without a metadata list has all its properties stored. Once there is a list, a
// property missing from it is left out of the file.
bool TRTTIManager::IsStored(std::string_view Name) const
{
  TPropertyMetaDataList* MetaData = GetPropertyMetaDataList(FObject);
  if (!MetaData)
    return true;
  TPropertyMetaData* Entry = MetaData->FindProperty(Name);
  return Entry && Entry->StoredinConfig;
}

// Hint is a position to try before the search. A caller that passes FChildren.size() skips that
// try and gets the last child of that name.
TRTTIManager* TRTTIManager::ChildNamed(std::string_view Name, size_t Hint) const
{
  if (Hint < FChildren.size() && FChildren[Hint].Name == Name)
    return FChildren[Hint].View.get();
  // Property children follow the items: an item named like a property
  // never stands in for it.
  for (size_t I = FChildren.size(); I-- > 0;)
    if (FChildren[I].Name == Name)
      return FChildren[I].View.get();
  return nullptr;
}

// Writes the object's element recursively: plain properties as text elements, class properties
// through their child views one level deeper, then whatever WriteContent adds for strings, lists
// and collections.
void TRTTIManager::WriteXML(TStringBuilder& Builder, int32_t Depth)
{
  // A single value stands directly between its tags; a line break or indent would end up inside
  // the element beside the value.
  const bool SingleValue = dynamic_cast<TConfigVirtualString*>(FObject) != nullptr;
  const std::string Tag = EscapeXML(FTagName);
  AppendIndent(Builder, Depth);
  Builder.AppendChar('<').Append(Tag).AppendChar('>');
  if (!SingleValue)
    Builder.Append(CRLF);
  for (size_t I = 0; I < FPropertyNames.size(); ++I)
  {
    const TNamedProperty& Entry = FPropertyNames[I];
    // Entries without Info are no published properties. Collection items are such entries, and
    // WriteContent writes them from the collection itself.
    if (!Entry.Info || !IsStored(Entry.Name))
      continue;
    if (Entry.Info->Kind() == tkClass)
    {
      if (TRTTIManager* Child = ChildNamed(Entry.Name, FChildren.size()))
        Child->WriteXML(Builder, Depth + 1);
      continue;
    }
    AppendIndent(Builder, Depth);
    Builder.Append("  ");
    AppendElement(Builder, EscapeXML(Entry.Name), GetPropertyText(Entry.Name));
  }
  WriteContent(Builder, Depth);
  if (!SingleValue)
    AppendIndent(Builder, Depth);
  Builder.Append("</").Append(Tag).AppendChar('>').Append(CRLF);
}

void TRTTIManager::WriteContent(TStringBuilder& Builder, int32_t Depth)
{
  if (auto* Single = dynamic_cast<TConfigVirtualString*>(FObject))
    Builder.Append(EscapeXML(Single->GetAsText()));
  else if (auto* List = dynamic_cast<TStrings*>(FObject))
    for (int32_t J = 0, N = List->GetCount(); J < N; ++J)
    {
      AppendIndent(Builder, Depth);
      Builder.AppendChar('<')
          .Append(LineTagStart)
          .AppendInteger(J)
          .Append("\">")
          .Append(EscapeXML(List->Get(J)));
      Builder.Append("</LINE>").Append(CRLF);
    }
  else if (auto* Collection = dynamic_cast<TConfigurableCollection*>(FObject))
  {
    // Held until the last item is written, so the count and the positions are read under one lock.
    TLockGuard Guard(Collection->GetLock());
    // Counts written items only, so the tags have no gaps: if the second of three items is not
    // stored, the other two become OBJECT__0 and OBJECT__1.
    int32_t Written = 0;
    for (int32_t I = 0, N = Collection->Count(); I < N; ++I)
    {
      TConfigurableCollectionItem* Item = Collection->GetItem(I);
      if (!Item || !Item->GetStoredInFile())
        continue;
      // The item list may have changed since this view was bound.
      TRTTIManager ItemView;
      ItemView.SetTagName(std::string(ItemTagPrefix) + std::to_string(Written++));
      ItemView.SetRTTIObject(Item);
      ItemView.WriteXML(Builder, Depth + 1);
    }
  }
}

// The outermost catch: what was applied before the exception stays, the rest of the document is
// skipped, and SetXML still goes on to the loaded hooks.
void TRTTIManager::ApplyXML(const TXML& Node)
{
  try
  {
    ApplyElement(Node);
  }
  catch (const std::exception& E)
  {
    LogInternalErrorFmt("9323AA44382D201D", FTagName, " ", E.what());
  }
}

void TRTTIManager::ApplyElement(const TXML& Node)
{
  if (!FObject)
    return;
  // An empty element means different things by type: it empties a single value or a string list,
  // but leaves a collection or any other object as it is.
  const bool Empty = Node.GetText().empty();
  if (auto* Single = dynamic_cast<TConfigVirtualString*>(FObject))
    Single->SetAsText(UnescapeHTML(Node.GetText()));
  else if (dynamic_cast<TStrings*>(FObject))
    ApplyLines(Node);
  else if (auto* Collection = dynamic_cast<TConfigurableCollection*>(FObject))
  {
    if (Empty)
      return;
    TUpdateBracket Update(*Collection);
    // Only an empty collection gets new items from the document. One that already has items keeps
    // its number of them, and the elements are applied to those whose names match.
    if (Collection->Count() == 0)
    {
      for (int32_t I = 0, N = Node.CountItems(); I < N; ++I)
        Collection->Add();
      // Binds the view again because ApplyEntries walks the view's names and children, which do
      // not yet include the items just added.
      SetRTTIObject(Collection);
    }
    ApplyEntries(Node);
  }
  else if (!Empty)
    ApplyEntries(Node);
}

// Driven by the names of the view, not by the document: an element that matches no name is
// ignored, and a property without an element keeps its value.
void TRTTIManager::ApplyEntries(const TXML& Node)
{
  // By position: a setter may not re-bind this view, but the loop must not
  // trust that.
  for (size_t I = 0; I < FPropertyNames.size(); ++I)
  {
    // A copy, because a re-bind during the calls below could replace the entry while its name is
    // still in use.
    const std::string Name = FPropertyNames[I].Name;
    const TPropertyInfo* Info = FPropertyNames[I].Info;
    const TXML* Element = Node.FindNode(Name);
    if (!Element)
      continue;
    if (Info && Info->Kind() != tkClass)
    {
      SetPropertyText(Name, UnescapeHTML(Element->GetText()));
      continue;
    }
    TRTTIManager* Child = ChildNamed(Name, Info ? FChildren.size() : I);
    if (!Child)
      continue;
    // A child that throws is logged and the loop goes on with the next entry. An exception from
    // SetPropertyText above is not caught here: it ends this object's entries and reaches the
    // parent's catch or ApplyXML.
    try
    {
      Child->SetTagName(Name);
      Child->ApplyElement(*Element);
    }
    catch (const std::exception& E)
    {
      LogInternalErrorFmt("23AFE2323D2E95CC", Name, " ", E.what());
    }
  }
}

void TRTTIManager::ApplyLines(const TXML& Node)
{
  auto& List = static_cast<TStrings&>(*FObject);
  // Cleared before the test for empty text, so an empty element leaves an empty list and not the
  // old lines.
  List.Clear();
  if (Node.GetText().empty())
    return;
  // Lines in the order of their INDEX; other children and INDEX values that
  // are no numbers are ignored, a repeated number keeps document order.
  std::vector<std::pair<int64_t, std::string_view>> Lines;
  for (int32_t I = 0; I < Node.GetNodeCount(); ++I)
  {
    const TXML* Line = Node.GetNode(I);
    int64_t Index = 0;
    if (ParseLineIndex(Line->GetTagName(), Index))
      Lines.emplace_back(Index, Line->GetText());
  }
  std::stable_sort(Lines.begin(), Lines.end(),
                   [](const auto& A, const auto& B) { return A.first < B.first; });
  // INDEX gives only the order, not the position: lines numbered 7, 2 and 2 are added as the two
  // 2s in document order, then 7, at positions 0 to 2.
  TUpdateBracket Update(List);
  for (auto& Line : Lines)
    List.Add(UnescapeHTML(Line.second));
}

// Runs from parent to children. Objects that already report themselves loaded are passed over, but
// their children are still visited.
void TRTTIManager::RunLoadedHooks()
{
  if (auto* Collection = dynamic_cast<TConfigurableCollection*>(FObject))
  {
    if (!Collection->GetIsLoaded())
    {
      // Comes before Loaded so that the hook finds a key index built from the applied items.
      Collection->RebuildUniqueKeyIndex();
      Collection->Loaded();
    }
  }
  else if (auto* Configurable = dynamic_cast<TConfigurableBase*>(FObject))
  {
    if (!Configurable->GetIsLoaded())
      Configurable->Loaded();
  }
  for (auto& Child : FChildren)
    Child.View->RunLoadedHooks();
}

void TRTTIManager::SetXML(const std::string& Text)
{
  TXML Document;
  Document.SetText(Text);
  Document.Parse();
  // The hooks have to follow the whole document, so that each object's Loaded sees the applied
  // values of its children too.
  ApplyXML(Document);
  RunLoadedHooks();
}

} // namespace corvalin
