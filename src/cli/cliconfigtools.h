// The command line tools run by TOOL: the base with the tool's context, its
// options and usage text, the output operations (a stream of free text on
// the session's transport) and a program run on a pseudo-terminal; and the
// two demonstration tools. A tool lives for one TOOL command: made, run
// once, freed. Its stream begins with StartStream and ends with EndStream
// whenever it gets past its option checks; misuse and help are one framed
// reply without stream (error 132 misused options, 131 a missing host).
//
// Where a tool runs decides where its traffic goes: on the LAN settings
// object through tun0 (source tun0's address, label "LAN"); elsewhere
// through the routing table, without binding and without label.
#pragma once

#include "cli/argumentparser.h"
#include "foundation/hostresolve.h"
#include "foundation/monotonicclock.h"
#include "foundation/networktoolcommands.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TCLIConfigThread;
class TConfigurator;

// Where a tool's traffic leaves the appliance.
struct TCLIToolSite
{
  // The source address of ping and traceroute; none when empty.
  std::string SourceAddress;
  // The device the download is bound to; none when empty.
  std::string Interface;
  std::string Label;
  // The host of the download test's test files; the built-in one when empty.
  std::string DownloadServer;
};

// What a tool takes from its surroundings; tests give their own.
struct TCLIToolEnvironment
{
  // Decides the site from the object the tool runs on.
  std::function<TCLIToolSite(TConfigurator& Configurator, const std::string& ObjectPath)> Site;
  // Host names of the network tools; the system's lookup when empty.
  THostResolveCallback Resolve;
  const TClockSource* Clock = &TClockSource::Real();
  // The download test: certificate check (on in the daemon), the time after
  // which a server that sends nothing ends the test, and the longest test.
  bool ValidateCertificates = true;
  int64_t StallLimitMs = 30000;
  int64_t MaxDurationMs = 3600000;
  int32_t ConnectTimeoutMs = 60000;
};

// The daemon's: tun0 on the LAN settings object.
TCLIToolSite DefaultToolSite(TConfigurator& Configurator, const std::string& ObjectPath);
TCLIToolEnvironment DefaultToolEnvironment();

class TCLIConfigTool
{
public:
  // DefaultArguments stand in for an empty argument text; Parser is nullptr
  // for a tool without options. A parse that raises leaves ArgumentsInvalid.
  TCLIConfigTool(TCLIConfigThread& Session, std::string ObjectPath, const std::string& Arguments,
                 std::unique_ptr<TArgumentParser> Parser, const std::string& DefaultArguments,
                 TCLIToolEnvironment Environment);
  virtual ~TCLIConfigTool();
  TCLIConfigTool(const TCLIConfigTool&) = delete;
  TCLIConfigTool& operator=(const TCLIConfigTool&) = delete;

  virtual void Run() = 0;
  // The usage line, an empty line, one "  %-16s%s" line per option.
  virtual std::vector<std::string> Usage() const;

  const std::string& ObjectPath() const { return FObjectPath; }
  const std::string& UserName() const { return FUserName; }
  const std::vector<std::string>& ArgumentWords() const { return FArgumentWords; }
  const TParseResult* ParseResult() const { return FParseResult.get(); }
  bool ArgumentsInvalid() const { return FArgumentsInvalid; }
  bool StreamStarted() const { return FStreamStarted; }
  const TCLIToolSite& Site() const { return FSite; }

protected:
  void StartStream(const std::string& Message);
  void EndStream();
  void SendError(int32_t Code);
  void SendLines(const std::string& Message, const std::vector<std::string>& Lines);
  void SendRaw(const std::string& Text);
  void WriteLine(const std::string& Text);
  void WriteError(const std::string& Text);
  void WriteHeading1(const std::string& Text);
  void WriteHeading2(const std::string& Text);
  void WriteLabel(const std::string& Text);
  // Ctrl-C since the last query (SSH only); the query clears it.
  bool UserAborted();
  // The session is ending (its client went).
  bool SessionEnding() const;
  // Runs the program and streams its output until it closes its terminal;
  // Ctrl-C and the end of the session interrupt it. A program that cannot
  // be started is reported in the stream and logged.
  void RunOnPTY(const std::vector<std::string>& Argv);
  // Whether Host can be reached by name or is an address.
  bool Resolvable(const std::string& Host) const;
  // The network tools' result: for a valid host that resolves, the heading
  // "Result" and the program; for one that does not, the heading and why.
  void RunForHost(const std::string& Host, const std::vector<std::string>& Argv);

  TCLIConfigThread& Session() const { return FSession; }
  const TCLIToolEnvironment& Environment() const { return FEnvironment; }
  const TArgumentParser* Parser() const { return FParser.get(); }

private:
  TCLIConfigThread& FSession;
  std::string FObjectPath;
  std::string FUserName;
  std::vector<std::string> FArgumentWords;
  std::unique_ptr<TArgumentParser> FParser;
  std::unique_ptr<TParseResult> FParseResult;
  TCLIToolEnvironment FEnvironment;
  TCLIToolSite FSite;
  bool FArgumentsInvalid = false;
  bool FStreamStarted = false;
};

// Shows the output operations: headings, six lines a second apart (Ctrl-C
// ends them early), an error line.
class TCLIDummyConfigTool : public TCLIConfigTool
{
public:
  TCLIDummyConfigTool(TCLIConfigThread& Session, std::string ObjectPath, const std::string& Arguments,
                      TCLIToolEnvironment Environment);
  void Run() override;
};

// Shows the option parser: a switch, a value and one key under two names.
class TCLIDummyArgsConfigTool : public TCLIConfigTool
{
public:
  TCLIDummyArgsConfigTool(TCLIConfigThread& Session, std::string ObjectPath, const std::string& Arguments,
                          TCLIToolEnvironment Environment);
  void Run() override;
};

// The tool Name ("ping", "traceroute", "download", "dummy", "dummyargs"), or
// nullptr for a name no tool has.
std::unique_ptr<TCLIConfigTool> CreateCLIConfigTool(const std::string& Name, TCLIConfigThread& Session,
                                                    const std::string& ObjectPath,
                                                    const std::string& Arguments,
                                                    const TCLIToolEnvironment& Environment);

} // namespace corvalin
