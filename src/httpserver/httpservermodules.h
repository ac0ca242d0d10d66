// One virtual host's table of modules: by name (the first module registered
// under a name, compared in lower case, keeps it), by the namespace a module
// claims (whole path segments, longest prefix first), by the file extension
// it claims, and the rest in registration order for their own endpoints.
// The table does not own the modules. Filled before the server starts, read
// without a lock afterwards.
#pragma once

#include "foundation/hashdictionaries.h"
#include "httpserver/namespacesearcher.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class THTTPServerModule;

class THTTPServerModules
{
public:
  THTTPServerModules();
  THTTPServerModules(const THTTPServerModules&) = delete;
  THTTPServerModules& operator=(const THTTPServerModules&) = delete;

  // False when the name (in lower case) is taken already: nothing changes.
  bool RegisterModule(THTTPServerModule& Module);
  // Name as given: the caller lower-cases it.
  bool HasModule(std::string_view Name) const;
  // Name in any case.
  THTTPServerModule* FindModule(std::string_view Name) const;
  // The module that serves Path, and its name as registered.
  bool FindModuleForPath(std::string_view Path, std::string& Name) const;

  size_t Count() const { return FNames.Count(); }

private:
  TAnsiStringDictionary FNames;
  TAnsiStringDictionary FExtensions;
  std::vector<THTTPServerModule*> FOthers;
  TNamespaceSearcher FNamespaces{'/'};
};

// The extension of a request path's last segment ("/" and "\" both
// separate), dot included, lower-cased; empty for a segment without a dot
// or whose only dot is its first character.
std::string RequestPathExtension(std::string_view Path);

} // namespace corvalin
