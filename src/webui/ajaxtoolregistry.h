// The tools of "ajaxconfigtools" and the widgets of "ajaxwidgets", by name
// (letter case counts), with what each may do to which object:
//
// - a tool that works on an object runs only for an object whose tool list
//   offers it; any other object, or a name not listed, answers like an
//   unknown tool (404 "No such tool"); a path that names nothing answers
//   "Illegal source object";
// - tools on the whole configuration (backup, restore, firmware) also need
//   the right on the configuration's root: reading for a backup, writing for
//   a restore or a firmware upload;
// - "dummy" needs no object; "gmap" answers for any object the user may read;
// - the widgets ("dummy", and "shelldemo", which runs a program and so needs
//   the write right on the root) follow the same rules.
//
// Names whose tool is not built yet answer 404 until it is plugged in with
// SetFactory.
#pragma once

#include "webui/ajaxwidget.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

using TAjaxWidgetFactory = std::function<std::unique_ptr<TCustomAJAXWidget>(
    const TAjaxWidgetEnvironment& Environment, THTTPConnection& Request, const std::string& UserName)>;

class TAjaxToolRegistry
{
public:
  enum TSourceRule
  {
    srNone,     // no source object
    srReadable, // any object the user may read
    srOffered,  // an object whose tool list offers the tool
  };
  enum TRootRight
  {
    rrNone,
    rrRead,
    rrWrite,
  };

  explicit TAjaxToolRegistry(TAjaxWidgetEnvironment Environment);

  // Plugs in the tool of a registered name; false for a name not registered.
  bool SetFactory(const std::string& Name, TAjaxWidgetFactory Factory);
  // The names of the module, in table order.
  std::vector<std::string> ToolNames() const;

  // The runners of the two modules: false for no such tool or widget; else
  // Page holds the reply (empty when the tool answered on the connection).
  bool RunTool(const std::string& Name, const std::string& UserName, THTTPConnection& Request,
               std::string& Page);
  bool RunWidget(const std::string& Name, const std::string& UserName, THTTPConnection& Request,
                 std::string& Page);

  const TAjaxWidgetEnvironment& Environment() const { return FEnvironment; }

private:
  struct TEntry
  {
    std::string Name;
    TSourceRule Source;
    TRootRight Root;
    TAjaxWidgetFactory Factory;
  };
  bool Run(TCustomAJAXWidget& Widget, std::string& Page);
  // The runner of both modules over their table; SiteCode names an exception's place.
  bool RunEntry(const std::vector<TEntry>& Entries, const char* SiteCode, const std::string& Name,
                const std::string& UserName, THTTPConnection& Request, std::string& Page);
  // Empty when the rule lets the user run Entry on the request's object, the
  // error reply otherwise; false in Offered when the object does not offer it.
  std::string CheckRules(const TEntry& Entry, const std::string& UserName, THTTPConnection& Request,
                         bool& Offered);

  TAjaxWidgetEnvironment FEnvironment;
  std::vector<TEntry> FTools;
  std::vector<TEntry> FWidgets;
};

} // namespace corvalin
