// MIME types by file extension, and which types are text (those get their
// character set detected and are sent without browser caching). The table is
// built once from a built-in list in the layout of a mime.types file and is
// only read afterwards, by any thread, without a lock.
#pragma once

#include "foundation/hashdictionaries.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

struct TMimeType
{
  std::string Name;
  // In list order; an extension claimed by an earlier type is not repeated.
  std::vector<std::string> Extensions;
};

class TMimeTypes
{
public:
  // Reads FileName's lines when the name is not empty and the file can be
  // read, else the built-in list.
  explicit TMimeTypes(const std::string& FileName = std::string());
  TMimeTypes(const TMimeTypes&) = delete;
  TMimeTypes& operator=(const TMimeTypes&) = delete;

  // The type of an extension given without its dot, whatever its case;
  // empty when the extension has none.
  std::string LookupType(std::string_view Extension) const;
  // Whether the subtype (the whole text when it holds no "/") is one of the
  // text kinds, without regard to case.
  static bool IsTextType(std::string_view MimeType);

  const std::vector<std::unique_ptr<TMimeType>>& Types() const { return FTypes; }
  size_t ExtensionCount() const { return FExtensions.Count(); }

private:
  void AddLine(std::string_view Line);

  TAnsiStringDictionary FTypeNames;
  // Lower-case extension to its TMimeType.
  TAnsiStringDictionary FExtensions;
  std::vector<std::unique_ptr<TMimeType>> FTypes;
};

// The process's table from the built-in list, made on first use.
const TMimeTypes& GetMimeTypes();

// The built-in list: one type per line, a tab, then its extensions.
std::string_view BuiltInMimeTypeList();

} // namespace corvalin
