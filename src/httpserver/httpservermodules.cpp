/*
 * Finds the module of one virtual host that answers a name or a request path. Registration stores
 * each module under its lower-cased name, then by namespace and extension, or in a fallback list
 * if it has neither. A path lookup picks one candidate, lets its FindEndpoint confirm the path,
 * and otherwise asks the fallback modules in order.
 */
#include "httpserver/httpservermodules.h"

#include "foundation/httpheaderlines.h"
#include "httpserver/httpservermodule.h"

namespace corvalin
{

std::string RequestPathExtension(std::string_view Path)
{
  // Cutting at the last separator first keeps a directory's dot out: "/a.b/File.CGI" gives ".cgi",
  // "/a.b/file" gives nothing.
  const size_t Separator = Path.find_last_of("/\\");
  const std::string_view Segment = Separator == std::string_view::npos ? Path : Path.substr(Separator + 1);
  const size_t Dot = Segment.find_last_of('.');
  // A segment whose only dot leads ("/.cgi") names no extension.
  if (Dot == std::string_view::npos || Dot == 0)
    return std::string();
  return LowerCaseASCII(Segment.substr(Dot));
}

THTTPServerModules::THTTPServerModules()
{
  FNames.SetCaseSensitive(true);
  FExtensions.SetCaseSensitive(true);
}

bool THTTPServerModules::RegisterModule(THTTPServerModule& Module)
{
  const std::string Key = LowerCaseASCII(Module.Name());
  void* Held = nullptr;
  if (FNames.TryGetValue(Key, Held))
    return false;
  FNames.Add(Key, &Module);
  if (!Module.Namespace().empty())
    FNamespaces.Register(Module.Namespace(), &Module, true);
  if (!Module.Extension().empty())
  {
    const std::string Extension = LowerCaseASCII(Module.Extension());
    // The first module to claim an extension keeps it; a later one is still registered under its
    // name.
    if (!FExtensions.TryGetValue(Extension, Held))
      FExtensions.Add(Extension, &Module);
  }
  if (Module.Namespace().empty() && Module.Extension().empty())
    FOthers.push_back(&Module);
  return true;
}

bool THTTPServerModules::HasModule(std::string_view Name) const
{
  void* Held = nullptr;
  return FNames.TryGetValue(Name, Held);
}

THTTPServerModule* THTTPServerModules::FindModule(std::string_view Name) const
{
  void* Held = nullptr;
  return FNames.TryGetValue(LowerCaseASCII(Name), Held) ? static_cast<THTTPServerModule*>(Held) : nullptr;
}

bool THTTPServerModules::FindModuleForPath(std::string_view Path, std::string& Name) const
{
  THTTPServerModule* Candidate = nullptr;
  void* Value = nullptr;
  if (FNamespaces.Lookup(Path, Value, true) && Value != nullptr)
    Candidate = static_cast<THTTPServerModule*>(Value);
  // The extension counts only when no namespace matched, even if that candidate then declines the
  // path.
  if (Candidate == nullptr)
  {
    const std::string Extension = RequestPathExtension(Path);
    if (!Extension.empty() && FExtensions.TryGetValue(Extension, Value))
      Candidate = static_cast<THTTPServerModule*>(Value);
  }
  // Claiming an extension is not enough: the base FindEndpoint accepts only listed paths and the
  // namespace prefix.
  if (Candidate != nullptr && Candidate->FindEndpoint(Path))
  {
    Name = Candidate->Name();
    return true;
  }
  for (THTTPServerModule* Module : FOthers)
    if (Module->FindEndpoint(Path))
    {
      Name = Module->Name();
      return true;
    }
  return false;
}

} // namespace corvalin
