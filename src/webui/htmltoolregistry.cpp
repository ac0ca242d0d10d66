/*
 * Maps tool names to the classes that answer them and runs one tool per request. RunTool finds the
 * entry, checks that the source object offers the tool and that the user has any root right the
 * entry asks for, then creates the tool, lets it answer and destroys it. Tools live for a single
 * request, so what must outlast one, such as the count of open log watchers and the log feed,
 * belongs to the registry and reaches them through the environment. The setters change the factory
 * or the hook of an existing entry.
 */
#include "webui/htmltoolregistry.h"

#include "config/configurable.h"
#include "config/configuratoraccess.h"
#include "foundation/log.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpparameters.h"
#include "webui/ajaxwidget.h"
#include "webui/htmlbackuptools.h"
#include "webui/htmldiagnosticstool.h"
#include "webui/htmldownloadtool.h"
#include "webui/htmlfirmwaretool.h"
#include "webui/htmlinterfacetools.h"
#include "webui/htmllogwatcher.h"
#include "webui/htmlnetworktools.h"

#include <exception>

namespace corvalin
{

namespace
{

// Gives each tool class the same creation function, so the table can hold them side by side. A
// class used here needs a constructor that takes environment, connection and user name.
template <class T>
THTMLToolFactory Factory()
{
  return [](const THTMLToolEnvironment& Environment, THTTPConnection& Request, const std::string& UserName)
  { return std::make_unique<T>(Environment, Request, UserName); };
}

// The whole configuration's root, whose rights whole-configuration tools
// need.
constexpr std::string_view RootPath = "";

} // namespace

THTMLToolRegistry::THTMLToolRegistry(THTMLToolEnvironment Environment) : FEnvironment(std::move(Environment))
{
  // These pointers lead into the registry itself, so the registry must outlive every tool it
  // creates and must stay at its address.
  FEnvironment.RunningPrograms = &FRunningPrograms;
  FEnvironment.OpenLogWatchers = &FOpenLogWatchers;
  FEnvironment.LogWindowFeed = &FLogWindowFeed;
  // Each row holds the name, the right needed on the configuration root, the factory and the hook
  // that runs before creation. rrNone leaves the rights to the tool's own check. A null factory
  // keeps the name known but makes RunTool answer that the tool is not available yet.
  FTools = {
      {"ping", rrNone, Factory<TConfigPingTool>(), nullptr},
      {"traceroute", rrNone, Factory<TConfigTracerouteTool>(), nullptr},
      {"logwatcher", rrNone, Factory<TConfigLogwatcherTool>(), nullptr},
      {"interfaceinfo", rrNone, Factory<TConfigInterfaceInfoTool>(), nullptr},
      {"arptable", rrNone, Factory<TConfigARPTool>(), nullptr},
      {"backup", rrWrite, Factory<TConfigBackupTool>(), nullptr},
      {"restore", rrWrite, Factory<TConfigRestoreTool>(), nullptr},
      {"qosbackup", rrNone, Factory<TQOSBackupTool>(), nullptr},
      {"qosrestore", rrNone, Factory<TQOSRestoreTool>(), nullptr},
      {"downloadtest", rrNone, Factory<TConfigDownloadTool>(), nullptr},
      {"connectivitydiagnostics", rrNone, Factory<TConfigConnectivityDiagnosticsTool>(), nullptr},
      {"localupdate", rrWrite, Factory<TConfigLocalUpdateTool>(), nullptr},
      {"trafficstats", rrNone, nullptr, nullptr},
  };
}

bool THTMLToolRegistry::SetFactory(const std::string& Name, THTMLToolFactory Factory)
{
  // Replaces the factory of a known name only; an unknown name adds nothing and gives false.
  for (TEntry& Entry : FTools)
    if (Entry.Name == Name)
    {
      Entry.Factory = std::move(Factory);
      return true;
    }
  return false;
}

bool THTMLToolRegistry::SetBeforeCreate(const std::string& Name, std::function<void()> Before)
{
  for (TEntry& Entry : FTools)
    if (Entry.Name == Name)
    {
      // Replaces an earlier hook rather than adding to it, so an entry has one at most.
      Entry.Before = std::move(Before);
      return true;
    }
  return false;
}

std::vector<std::string> THTMLToolRegistry::ToolNames() const
{
  std::vector<std::string> Names;
  for (const TEntry& Entry : FTools)
    Names.push_back(Entry.Name);
  return Names;
}

bool THTMLToolRegistry::RunTool(const std::string& Name, const std::string& UserName,
                                THTTPConnection& Request, std::string& Page)
{
  // The result tells whether the request was handled here, not whether the tool succeeded:
  // refusals and errors also give true, with their text in Page. False means an unknown name or an
  // object that does not offer the tool, and leaves Page as it was.
  for (const TEntry& Entry : FTools)
  {
    if (Entry.Name != Name)
      continue;
    try
    {
      // The object must offer the tool; whether the user may read or write
      // it is the tool's own check, which answers with its text.
      const std::string Path = Request.GetParameters().Value("sourceobject");
      TPersistent* Object = FindToolSourceObject(FEnvironment.Configurator, Path);
      if (!Object)
      {
        Page = "Illegal source object";
        return true;
      }
      auto* Configurable = dynamic_cast<TConfigurableBase*>(Object);
      // The cast gives null for an object that is not configurable; it is treated like one that
      // does not list the tool.
      if (!Configurable || !Configurable->HTMLTools().HasTool(Entry.Name))
        return false;
      if (Entry.Root != rrNone)
      {
        // The right is looked up on the root, not on the source object: a user who may write only
        // one branch is refused "backup" here, before the tool exists.
        const bool Allowed = Entry.Root == rrRead
                                 ? FEnvironment.Configurator->HasReadAccess(RootPath, UserName)
                                 : FEnvironment.Configurator->HasWriteAccess(RootPath, UserName);
        if (!Allowed)
        {
          Page = "No permission to access this object";
          return true;
        }
      }
      if (!Entry.Factory)
      {
        Page = THTMLConfigTool::FormatError("This tool is not available yet");
        return true;
      }
      // Runs after all the checks, so a refused request never triggers the hook, and inside the
      // try block, so an exception from it is handled like one from the tool.
      if (Entry.Before)
        Entry.Before();
      std::unique_ptr<THTMLConfigTool> Tool = Entry.Factory(FEnvironment, Request, UserName);
      Page = Tool->HandleRequest();
      return true;
    }
    catch (const std::exception& E)
    {
      LogInternalException("5C0E9A7731B4D2F6", E);
      // Once the head has gone out, part of a page may already be with the browser and an error
      // page can no longer replace it; then the exception is only logged.
      if (!Request.HeadSent())
        Page = THTMLConfigTool::FormatError("Internal error");
      return true;
    }
  }
  return false;
}

} // namespace corvalin
