/*
 * Finds the tool or widget behind a requested name, applies its access rules and lets it produce
 * the page. Tools and widgets have separate tables but share one path: RunEntry looks the name up,
 * CheckRules decides, the entry's factory builds an object for this request and Run calls its
 * HandleRequest. The bool result tells whether the name was answered here, and an error reply in
 * Page counts as an answer. On false the caller has to deal with the request.
 */
#include "webui/ajaxtoolregistry.h"

#include "config/configurable.h"
#include "config/configuratoraccess.h"
#include "foundation/log.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpparameters.h"
#include "webui/ajaxbackuptools.h"
#include "webui/ajaxcapturetool.h"
#include "webui/ajaxdemotools.h"
#include "webui/ajaxdownloadtool.h"
#include "webui/ajaxfirmwaretool.h"
#include "webui/ajaxinterfacetools.h"
#include "webui/ajaxnetworktools.h"
#include "webui/ajaxroutingtabletools.h"
#include "webui/ajaxspreadsheettools.h"

#include <exception>

namespace corvalin
{

namespace
{

// Makes a factory for T, which needs a constructor taking these three arguments. The lambda
// captures nothing, so it holds no state, and each call builds a new object.
template <class T>
TAjaxWidgetFactory Factory()
{
  return [](const TAjaxWidgetEnvironment& Environment, THTTPConnection& Request, const std::string& UserName)
  { return std::make_unique<T>(Environment, Request, UserName); };
}

// The whole configuration's root, whose rights whole-configuration tools
// need.
constexpr std::string_view RootPath = "";

} // namespace

TAjaxToolRegistry::TAjaxToolRegistry(TAjaxWidgetEnvironment Environment) : FEnvironment(Environment)
{
  // An entry holds the name, the rule for the source object, the right needed at the root and the
  // factory. rrNone only means that no root right is asked for here: the routing table and
  // spreadsheet tools, for instance, check their source object themselves. "trafficstats" has no
  // factory, so RunEntry answers false for it until SetFactory supplies one.
  FTools = {
      {"collectionexport", srOffered, rrNone, Factory<TAJAXCollectionExportTool>()},
      {"collectionimport", srOffered, rrNone, Factory<TAJAXCollectionImportTool>()},
      {"interfaceinfo", srOffered, rrNone, Factory<TAJAXConfigInterfaceInfoTool>()},
      {"arptable", srOffered, rrNone, Factory<TAJAXConfigARPTool>()},
      {"localupdate", srOffered, rrWrite, Factory<TAJAXConfigLocalUpdateTool>()},
      {"routingtable", srOffered, rrNone, Factory<TAJAXConfigRoutingTableTool>()},
      {"fullroutingtable", srOffered, rrNone, Factory<TAJAXConfigFullRoutingTableTool>()},
      {"ping", srOffered, rrNone, Factory<TAJAXConfigPingTool>()},
      {"traceroute", srOffered, rrNone, Factory<TAJAXConfigTracerouteTool>()},
      {"downloadtest", srOffered, rrNone, Factory<TAJAXConfigDownloadTool>()},
      {"connectivitydiagnostics", srOffered, rrNone, Factory<TAJAXConfigConnectivityDiagnosticsTool>()},
      {"gmap", srReadable, rrNone, Factory<TAJAXConfigGMapTool>()},
      {"backup", srOffered, rrWrite, Factory<TAJAXConfigBackupTool>()},
      {"restore", srOffered, rrWrite, Factory<TAJAXConfigRestoreTool>()},
      {"objectbackup", srOffered, rrNone, Factory<TAJAXObjectBackupTool>()},
      {"objectrestore", srOffered, rrNone, Factory<TAJAXObjectRestoreTool>()},
      {"qosbackup", srOffered, rrNone, Factory<TAJAXQOSBackupTool>()},
      {"qosrestore", srOffered, rrNone, Factory<TAJAXQOSRestoreTool>()},
      {"capture", srOffered, rrNone, Factory<TAJAXConfigCaptureTool>()},
      {"dummy", srNone, rrNone, Factory<TAJAXConfigDummyTool>()},
      {"trafficstats", srOffered, rrNone, nullptr},
  };
  // A widget that runs a program on the appliance is for those who may
  // change its whole configuration.
  FWidgets = {
      {"dummy", srNone, rrNone, Factory<TAJAXDummyWidget>()},
      {"shelldemo", srNone, rrWrite, Factory<TAJAXShellDemoWidget>()},
  };
}

// Replaces the factory of a name already in the tool table and leaves its access rules as they
// are. It adds no names and does not reach the widgets; an unknown name gives false.
bool TAjaxToolRegistry::SetFactory(const std::string& Name, TAjaxWidgetFactory Factory)
{
  for (TEntry& Entry : FTools)
    if (Entry.Name == Name)
    {
      Entry.Factory = std::move(Factory);
      return true;
    }
  return false;
}

// Gives the names in table order, including those that have no factory yet.
std::vector<std::string> TAjaxToolRegistry::ToolNames() const
{
  std::vector<std::string> Names;
  for (const TEntry& Entry : FTools)
    Names.push_back(Entry.Name);
  return Names;
}

// Has three outcomes: a non-empty text is a refusal to show, an empty text with Offered false
// means the object does not have this tool, and an empty text with Offered true lets the tool run.
std::string TAjaxToolRegistry::CheckRules(const TEntry& Entry, const std::string& UserName,
                                          THTTPConnection& Request, bool& Offered)
{
  // Set first so that the refusals below return with it true; RunEntry would otherwise discard
  // their text.
  Offered = true;
  if (Entry.Source == srOffered)
  {
    const std::string Path = Request.GetParameters().Value("sourceobject");
    TPersistent* Object = FindToolSourceObject(FEnvironment.Configurator, Path);
    // A path that leads to no object is an error the user sees, while an existing object without
    // the tool is treated like an unknown name.
    if (!Object)
      return AjaxErrorReply("Illegal source object");
    auto* Configurable = dynamic_cast<TConfigurableBase*>(Object);
    // An object that is not a TConfigurableBase has no tool list to ask, so it counts as not
    // offering the tool.
    if (!Configurable || !Configurable->AJAXTools().HasTool(Entry.Name))
    {
      Offered = false;
      return {};
    }
  }
  // Comes on top of the source rule: "localupdate" must be offered by the object and also needs
  // write access to the root.
  if (Entry.Root != rrNone)
  {
    // With rrNone excluded above, a value other than rrRead asks for write access, the stricter of
    // the two.
    const bool Allowed = Entry.Root == rrRead ? FEnvironment.Configurator->HasReadAccess(RootPath, UserName)
                                              : FEnvironment.Configurator->HasWriteAccess(RootPath, UserName);
    if (!Allowed)
      return AjaxErrorReply("No permission to access this object");
  }
  return {};
}

bool TAjaxToolRegistry::RunTool(const std::string& Name, const std::string& UserName,
                                THTTPConnection& Request, std::string& Page)
{
  // The code passed here goes into the log with an exception and differs from the one in
  // RunWidget, so a log entry shows which table the failing name came from.
  return RunEntry(FTools, "4A1C0E7D2B9F3356", Name, UserName, Request, Page);
}

bool TAjaxToolRegistry::RunWidget(const std::string& Name, const std::string& UserName,
                                  THTTPConnection& Request, std::string& Page)
{
  return RunEntry(FWidgets, "7E93B1D04C2A6F18", Name, UserName, Request, Page);
}

bool TAjaxToolRegistry::RunEntry(const std::vector<TEntry>& Entries, const char* SiteCode,
                                 const std::string& Name, const std::string& UserName,
                                 THTTPConnection& Request, std::string& Page)
{
  for (const TEntry& Entry : Entries)
  {
    if (Entry.Name != Name)
      continue;
    // A name without a factory is answered like one that is not in the table.
    if (!Entry.Factory)
      return false;
    try
    {
      bool Offered = true;
      Page = CheckRules(Entry, UserName, Request, Offered);
      // Must be tested before Page: a tool that is not offered also leaves Page empty and would
      // otherwise go on to run.
      if (!Offered)
        return false;
      if (!Page.empty())
        return true;
      // Built only after the rules have passed, and inside the try block, so an exception from the
      // constructor is also turned into an error reply. The object lives until Run has returned.
      std::unique_ptr<TCustomAJAXWidget> Tool = Entry.Factory(FEnvironment, Request, UserName);
      return Run(*Tool, Page);
    }
    catch (const std::exception& E)
    {
      LogInternalException(SiteCode, E);
      Page = AjaxErrorReply("Internal error");
      return true;
    }
  }
  return false;
}

// The instance is checked before the handler runs, and a refused id gets its own text, apart from
// a missing one. The result is true even for an empty Page, since a handler may have sent its
// answer itself, as the spreadsheet download does.
bool TAjaxToolRegistry::Run(TCustomAJAXWidget& Widget, std::string& Page)
{
  if (Widget.InstanceRefused())
    Page = AjaxErrorReply("Invalid instance id");
  else if (Widget.InstanceName().empty())
    Page = AjaxErrorReply("No message instance");
  else
    Page = Widget.HandleRequest();
  return true;
}

} // namespace corvalin
