// Base of the tools that run behind the web modules for one source object and
// stream their output to the browser's connection: it takes the request
// parameters, finds the source object, checks the user's right to it and
// offers send operations and a runner for shell commands whose output lines
// go to the client. The HTML and AJAX tool families derive from it.
#pragma once

#include "config/configuratoraccess.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace corvalin
{

class TBasicTCPSocket;
class TPersistent;
class TStrings;
// The web server's connection object of the request; opaque here.
struct TConfigToolRequest;

// Receives each output line, may change it, and answers whether it is sent.
using TConfigToolLineFilter = std::function<bool(std::string& Line)>;

// Longest piece of a command's output sent as one line.
constexpr size_t ConfigToolMaxLine = 4095;

class TConfigTool
{
public:
  // Never fails: an unresolvable "sourceobject" leaves SourceObject none.
  TConfigTool(TConfiguratorAccess& Configurator, const TStrings& Params, TBasicTCPSocket& Socket,
              TConfigToolRequest* Request, const std::string& UserName);
  TConfigTool(const TConfigTool&) = delete;
  TConfigTool& operator=(const TConfigTool&) = delete;
  virtual ~TConfigTool() = default;

  // Runs the command through the shell and sends its output lines.
  virtual void RunCommand(const std::string& Command, const TConfigToolLineFilter& LineFilter = {});
  virtual bool SendLineChecked(const std::string& Line);
  virtual std::string FormatError(const std::string& Text) = 0;
  virtual void SendUTF8(const std::string& Text);
  virtual void SendData(const void* Buffer, size_t Length);
  virtual void SendString(const std::string& Text);
  virtual void SendLine(const std::string& Text);
  virtual void Run() = 0;

  // Empty when the tool may run, else the formatted error to send. Every
  // tool states what it does to its object: one that changes it (restore,
  // import) passes ForWriting and then needs write access, not read access.
  // There is no default, so a changing tool cannot slip through with a
  // reader's rights.
  std::string CheckSourceObject(bool ForWriting);
  bool IsConnected() const;

  TPersistent* GetSourceObject() const { return FSourceObject; }
  const std::string& GetSourceObjectPath() const { return FSourceObjectPath; }
  const std::string& GetSessionID() const { return FSessionID; }
  const std::string& GetUserName() const { return FUserName; }
  const TStrings& GetParams() const { return FParams; }
  TConfigToolRequest* GetRequest() const { return FRequest; }
  TConfiguratorAccess& GetConfigurator() const { return FConfigurator; }

protected:
  TBasicTCPSocket& Socket() const { return FSocket; }

private:
  const TStrings& FParams;
  TBasicTCPSocket& FSocket;
  TConfiguratorAccess& FConfigurator;
  TPersistent* FSourceObject = nullptr;
  std::string FSourceObjectPath;
  std::string FSessionID;
  std::string FUserName;
  TConfigToolRequest* FRequest;
};

// The value of a "name=value" line of Params (name in any letter case); empty
// when there is none.
std::string ConfigToolParam(const TStrings& Params, const std::string& Name);

} // namespace corvalin
