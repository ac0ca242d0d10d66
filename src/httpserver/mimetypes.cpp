/*
 * Builds a table from lines that hold a type name, a tab and the type's extensions, and answers
 * which type an extension has. The constructor feeds the lines to AddLine, which enters a type in
 * both maps; FTypes owns the objects the maps point to. Extensions are lowered on adding and on
 * lookup, so their case does not matter.
 */
#include "httpserver/mimetypes.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

namespace corvalin
{

namespace
{

constexpr size_t MaxExtensionPart = 255;

constexpr std::array<std::string_view, 22> TextKeys = {
    "js",    "json", "htm", "html", "shtml", "xhtml", "xml", "xsd", "rss", "php",  "php3",
    "phtml", "csv",  "css", "txt",  "tsv",   "pas",   "c",   "cpp", "pl",  "java", "class"};

// Changes A to Z only, so the result does not depend on the locale.
std::string LowerCase(std::string_view Text)
{
  std::string Result(Text);
  std::transform(Result.begin(), Result.end(), Result.begin(),
                 [](char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; });
  return Result;
}

bool IsSeparator(char C)
{
  // Without the cast, bytes from 128 up would be negative where char is signed and pass as
  // separators.
  return static_cast<unsigned char>(C) <= 32;
}

} // namespace

TMimeTypes::TMimeTypes(const std::string& FileName)
{
  std::string FromFile;
  if (!FileName.empty())
  {
    std::ifstream Input(FileName, std::ios::binary);
    if (Input)
    {
      std::ostringstream Content;
      Content << Input.rdbuf();
      FromFile = Content.str();
    }
  }
  // A file that is missing or empty leaves the built-in list in use; the two are not merged.
  std::string_view Source = FromFile.empty() ? BuiltInMimeTypeList() : std::string_view(FromFile);
  while (!Source.empty())
  {
    const size_t End = Source.find('\n');
    std::string_view Line = Source.substr(0, End);
    if (!Line.empty() && Line.back() == '\r')
      Line.remove_suffix(1);
    AddLine(Line);
    // The last line may lack its line feed; all that is left is then consumed and the loop ends.
    Source.remove_prefix(End == std::string_view::npos ? Source.size() : End + 1);
  }
}

void TMimeTypes::AddLine(std::string_view Line)
{
  const size_t Tab = Line.find('\t');
  if (Tab == std::string_view::npos)
    return;
  const std::string_view Name = Line.substr(0, Tab);
  const std::string_view Part = Line.substr(Tab + 1, MaxExtensionPart);
  void* Existing = nullptr;
  // The first accepted line for a type wins; a later one is ignored whole, its extensions
  // included.
  if (FTypeNames.TryGetValue(Name, Existing))
    return;
  std::vector<std::string_view> Items;
  size_t Position = 0;
  while (Position < Part.size())
  {
    while (Position < Part.size() && IsSeparator(Part[Position]))
      ++Position;
    const size_t Start = Position;
    while (Position < Part.size() && !IsSeparator(Part[Position]))
      ++Position;
    if (Position > Start)
      Items.push_back(Part.substr(Start, Position - Start));
  }
  if (Items.empty())
    return;
  auto Type = std::make_unique<TMimeType>();
  Type->Name = std::string(Name);
  FTypeNames.Add(Type->Name, Type.get());
  for (std::string_view Item : Items)
  {
    const std::string Key = LowerCase(Item);
    // An extension already taken keeps its first type, but the rest of the line still counts.
    if (FExtensions.TryGetValue(Key, Existing))
      continue;
    Type->Extensions.emplace_back(Item);
    FExtensions.Add(Key, Type.get());
  }
  FTypes.push_back(std::move(Type));
}

std::string TMimeTypes::LookupType(std::string_view Extension) const
{
  void* Found = nullptr;
  if (!FExtensions.TryGetValue(LowerCase(Extension), Found))
    return std::string();
  return static_cast<const TMimeType*>(Found)->Name;
}

bool TMimeTypes::IsTextType(std::string_view MimeType)
{
  const size_t Slash = MimeType.find('/');
  // "application/json" is looked up as "json", and a name without a slash as a whole.
  const std::string Subtype =
      LowerCase(Slash == std::string_view::npos ? MimeType : MimeType.substr(Slash + 1));
  return std::find(TextKeys.begin(), TextKeys.end(), Subtype) != TextKeys.end();
}

const TMimeTypes& GetMimeTypes()
{
  // Built on first use (thread-safe) and never changed, so readers need no lock.
  static const TMimeTypes Table;
  return Table;
}

} // namespace corvalin
