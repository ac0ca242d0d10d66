// The tools of the module "configtools", by name (letter case counts), with
// what each may do to which object:
//
// - every tool works on the object named by "sourceobject" and runs only
//   when that object's HTML tool list offers it; any other object, or a
//   name not listed, answers like an unknown tool (404 "No such tool");
// - tools on the whole configuration (backup, restore, firmware upload)
//   also need the right on the configuration's root: reading for a backup,
//   writing for a restore or a firmware upload;
// - a listed tool whose engine is not built yet answers the page "This
//   tool is not available yet" (after the same checks) until it is plugged
//   in with SetFactory.
#pragma once

#include "webui/htmlconfigtool.h"
#include "webui/logwindowfeed.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

using THTMLToolFactory = std::function<std::unique_ptr<THTMLConfigTool>(
    const THTMLToolEnvironment& Environment, THTTPConnection& Request, const std::string& UserName)>;

class THTMLToolRegistry
{
public:
  enum TRootRight
  {
    rrNone,
    rrRead,
    rrWrite,
  };

  explicit THTMLToolRegistry(THTMLToolEnvironment Environment);
  THTMLToolRegistry(const THTMLToolRegistry&) = delete;
  THTMLToolRegistry& operator=(const THTMLToolRegistry&) = delete;

  // Plugs in the tool of a registered name; false for a name not registered.
  bool SetFactory(const std::string& Name, THTMLToolFactory Factory);
  // Runs first whenever the tool of Name is about to be made ("localupdate"
  // frees the WWAN image cache); false for a name not registered.
  bool SetBeforeCreate(const std::string& Name, std::function<void()> Before);
  std::vector<std::string> ToolNames() const;

  // The module's runner: false for no such tool; else Page holds the page to
  // send (empty when the tool wrote its own reply).
  bool RunTool(const std::string& Name, const std::string& UserName, THTTPConnection& Request,
               std::string& Page);

  const THTMLToolEnvironment& Environment() const { return FEnvironment; }

private:
  struct TEntry
  {
    std::string Name;
    TRootRight Root;
    THTMLToolFactory Factory;
    std::function<void()> Before;
  };

  std::atomic<int32_t> FRunningPrograms{0};
  std::atomic<int32_t> FOpenLogWatchers{0};
  TLogWindowFeed FLogWindowFeed;
  THTMLToolEnvironment FEnvironment;
  std::vector<TEntry> FTools;
};

} // namespace corvalin
