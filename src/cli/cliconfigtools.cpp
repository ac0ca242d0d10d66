/*
 * Builds the tools a session runs by name and gives them their common ground. The base constructor
 * settles what Run later relies on: the site, looked up under the configurator's lock, the
 * argument words and the parse result. Run then answers with one framed reply or with a stream,
 * and both go out through the session's reply operations. For a program that contacts a host,
 * RunForHost checks and resolves the name before RunOnPTY feeds the program's output into the same
 * stream.
 */
#include "cli/cliconfigtools.h"

#include "appliance/routerlansettings.h"
#include "cli/cliconfig.h"
#include "cli/clidownloadtest.h"
#include "cli/clilinesplit.h"
#include "cli/clitunnelconfigtools.h"
#include "cli/ptyprogram.h"
#include "config/configurator.h"
#include "foundation/inputvalidation.h"
#include "foundation/interfaceinfo.h"
#include "foundation/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

namespace corvalin
{

namespace
{

// The class name the user sees for an exception of the option parser.
std::string ExceptionClassName(const std::exception& E)
{
  // The first cast that fits names the exception; a type not listed, such as std::bad_alloc, is
  // shown as "Exception".
  if (dynamic_cast<const EInvalidArgument*>(&E))
    return "EInvalidArgument";
  if (dynamic_cast<const EParameterMissing*>(&E))
    return "EParameterMissing";
  if (dynamic_cast<const ENoMatchArgument*>(&E))
    return "ENoMatchArgument";
  if (dynamic_cast<const ENoSuchArgument*>(&E))
    return "ENoSuchArgument";
  return "Exception";
}

std::string Trimmed(const std::string& Text)
{
  const size_t First = Text.find_first_not_of(" \t\r\n");
  // Blank text has to leave here, since substr would throw for a start of npos.
  if (First == std::string::npos)
    return {};
  // For " -c 3 " First is 1 and the last non-blank is at 4, so 4 - 1 + 1 = 4 characters remain:
  // "-c 3".
  return Text.substr(First, Text.find_last_not_of(" \t\r\n") - First + 1);
}

} // namespace

TCLIToolSite DefaultToolSite(TConfigurator& Configurator, const std::string& ObjectPath)
{
  TCLIToolSite Site;
  // An object of another class, or a null pointer, fails the cast and leaves the site empty. LAN
  // is used only within this call, which the tool constructor makes while holding the
  // configurator's lock.
  if (auto* LAN = dynamic_cast<TRouterLANSettings*>(Configurator.FindObject(ObjectPath)))
  {
    Site.DownloadServer = LAN->GetTestDownloadServer();
    // Read once, when the tool is made; the tool keeps this address even if tun0 gets another one
    // while it runs.
    Site.SourceAddress = GetInterfaceIPv4Str("tun0");
    Site.Interface = "tun0";
    Site.Label = "LAN";
  }
  return Site;
}

TCLIToolEnvironment DefaultToolEnvironment()
{
  TCLIToolEnvironment Environment;
  Environment.Site = DefaultToolSite;
  return Environment;
}

// Session is kept by reference and the environment's Clock is a plain pointer, so both must
// outlive the tool.
TCLIConfigTool::TCLIConfigTool(TCLIConfigThread& Session, std::string ObjectPath,
                               const std::string& Arguments, std::unique_ptr<TArgumentParser> Parser,
                               const std::string& DefaultArguments, TCLIToolEnvironment Environment)
    : FSession(Session), FObjectPath(std::move(ObjectPath)), FUserName(Session.UserName()),
      FParser(std::move(Parser)), FEnvironment(std::move(Environment))
{
  try
  {
    // The hold ends with the try block, also on an exception, so the lock is free again before the
    // arguments are parsed and before Run, which may take long.
    TConfiguratorHold Hold(Session.Configurator());
    if (FEnvironment.Site)
      FSite = FEnvironment.Site(Session.Configurator(), FObjectPath);
  }
  catch (const std::exception&)
  {
    // The tool is still made after a failed lookup; its site then keeps the empty defaults,
    // meaning no binding and no label.
    Log(lsError, "Internal error in CLI config tool");
  }
  std::string Text = Trimmed(Arguments);
  // Trimming comes first, so arguments made of blanks alone also get the defaults.
  if (Text.empty())
    Text = DefaultArguments;
  FArgumentWords = SplitCLIArguments(Text);
  if (FParser)
  {
    try
    {
      FParseResult = FParser->Parse(FArgumentWords);
    }
    catch (const std::exception&)
    {
      // FParseResult stays null in this case, as it does for a tool without a parser, so Run must
      // ask ArgumentsInvalid before it uses ParseResult.
      FArgumentsInvalid = true;
    }
  }
  // A Ctrl-C typed before this tool began does not stop it.
  UserAborted();
}

TCLIConfigTool::~TCLIConfigTool() = default;

std::vector<std::string> TCLIConfigTool::Usage() const
{
  std::vector<std::string> Lines;
  if (!FParser)
    return Lines;
  Lines.push_back(FParser->UsageLine());
  if (!FParser->UsageLine().empty())
    Lines.emplace_back();
  for (int32_t I = 0; I < FParser->GetArgumentCount(); ++I)
  {
    const TArgument& Argument = FParser->GetArgumentByIndex(I);
    std::string Left = Argument.Name;
    if (Argument.TakesValue)
      Left += " <" + Argument.Key + ">";
    // Only shorter text is resized, because resize would cut a longer one. "--ip <host>" has 11
    // characters and gets 5 blanks, which lines up the help texts.
    if (Left.size() < 16)
      Left.resize(16, ' ');
    Lines.push_back("  " + Left + Argument.HelpText);
  }
  return Lines;
}

void TCLIConfigTool::StartStream(const std::string& Message)
{
  // Set before the announcement is sent and cleared only after the delimiter, so the flag still
  // reads true if a send in between throws.
  FStreamStarted = true;
  FSession.SendStreamStart(Message);
}

void TCLIConfigTool::EndStream()
{
  FSession.SendStreamEnd();
  FStreamStarted = false;
}

void TCLIConfigTool::SendError(int32_t Code)
{
  FSession.SendError(Code);
}

void TCLIConfigTool::SendLines(const std::string& Message, const std::vector<std::string>& Lines)
{
  FSession.SendLines(Message, Lines);
}

void TCLIConfigTool::SendRaw(const std::string& Text)
{
  FSession.SendRaw(Text);
}

void TCLIConfigTool::WriteLine(const std::string& Text)
{
  SendRaw(Text + "\r\n");
}

void TCLIConfigTool::WriteError(const std::string& Text)
{
  const TCLIColors& C = FSession.Colors;
  // The reset precedes the line end, so the colour does not run on into the next line; without
  // colours the marks alone set an error apart.
  SendRaw(FSession.UsesColors() ? C.ColorError + Text + C.ColorReset + "\r\n"
                                : "*** ERROR: " + Text + " *** \r\n");
}

void TCLIConfigTool::WriteHeading1(const std::string& Text)
{
  const TCLIColors& C = FSession.Colors;
  SendRaw(FSession.UsesColors() ? C.ColorHeading1 + Text + C.ColorReset + "\r\n"
                                : "=== " + Text + " === \r\n");
}

void TCLIConfigTool::WriteHeading2(const std::string& Text)
{
  const TCLIColors& C = FSession.Colors;
  SendRaw(FSession.UsesColors() ? C.ColorHeading2 + Text + C.ColorReset + "\r\n" : "== " + Text + " == \r\n");
}

void TCLIConfigTool::WriteLabel(const std::string& Text)
{
  const TCLIColors& C = FSession.Colors;
  SendRaw(FSession.UsesColors() ? C.ColorLabel + Text + C.ColorReset + "\r\n" : "* " + Text + "\r\n");
}

bool TCLIConfigTool::UserAborted()
{
  return FSession.UserAborted();
}

bool TCLIConfigTool::SessionEnding() const
{
  return FSession.ExitRequested() || FSession.Terminated();
}

void TCLIConfigTool::RunOnPTY(const std::vector<std::string>& Argv)
{
  TPTYRun Run;
  Run.Interrupt = [this]
  {
    // Asked first, so an ending session gets the hard interrupt even if Ctrl-C was pressed too,
    // and the query that clears Ctrl-C is not made.
    if (SessionEnding())
      return piHard;
    return UserAborted() ? piOnce : piNone;
  };
  Run.Output = [this](const std::string& Text) { SendRaw(Text); };
  int Status = 0;
  const TPTYResult Result = RunProgramOnPTY(Argv, Run, Status);
  // Only a failed start is reported; the exit status of a program that ran is not passed on.
  if (Result == ptCannotRun)
  {
    // front() on an empty vector is undefined, hence the check.
    const std::string Program = Argv.empty() ? std::string() : Argv.front();
    Log(lsError, "[SSHCLI] cannot run " + Program + ": " + std::strerror(errno));
    WriteError("cannot run " + Program);
  }
}

bool TCLIConfigTool::Resolvable(const std::string& Host) const
{
  if (IsValidIPAddress(Host))
    return true;
  TIPv4orV6Address Address{};
  // Only success counts here; the address found is dropped and the program still gets Argv as the
  // caller built it.
  return ResolveHostAddress(Host, FEnvironment.Resolve, Address);
}

void TCLIConfigTool::RunForHost(const std::string& Host, const std::vector<std::string>& Argv)
{
  // Errors here are stream text, so the caller must have started the stream and must end it. Argv
  // is not compared with Host; the caller has to build it for the same host.
  if (!IsValidHostOrIP(Host))
  {
    WriteError("Invalid host name or address");
    return;
  }
  WriteHeading2("Result");
  if (!Resolvable(Host))
  {
    WriteError("Unable to resolve hostname " + Host);
    return;
  }
  RunOnPTY(Argv);
}

TCLIDummyConfigTool::TCLIDummyConfigTool(TCLIConfigThread& Session, std::string ObjectPath,
                                         const std::string& Arguments, TCLIToolEnvironment Environment)
    : TCLIConfigTool(Session, std::move(ObjectPath), Arguments, nullptr, "", std::move(Environment))
{
}

void TCLIDummyConfigTool::Run()
{
  StartStream("Hello world");
  WriteHeading1("H1 Headline");
  WriteHeading2("H2 Headline");
  WriteLabel("Label:");
  for (int I = 0; I <= 5; ++I)
  {
    SendRaw("Furzi" + std::to_string(I) + "\r\n");
    // The wait goes through the environment's clock, so a test can replace it. Ctrl-C is looked at
    // only afterwards, and the break still leads to the error line and EndStream.
    Environment().Clock->Sleep(1000);
    if (UserAborted() || SessionEnding())
      break;
  }
  WriteError("Aua!");
  EndStream();
}

namespace
{

std::unique_ptr<TArgumentParser> DummyArgsParser()
{
  auto Parser = std::make_unique<TArgumentParser>("Usage: dummyargs [arguments]");
  Parser->AddArgument("--help", "help", "Shows this help text", false);
  Parser->AddOption("--test", "Set test option to true", false);
  Parser->AddOption("--name", "Sets name parameter", true);
  // This and "--dest" store under the one key "host", so Run reads a single value whichever name
  // was typed.
  Parser->AddArgument("--ip", "host", "Sets the host", true);
  Parser->AddArgument("--dest", "host", "Alternative way to set host", true);
  return Parser;
}

} // namespace

// With "--help" as the default, calling the tool without arguments shows its usage.
TCLIDummyArgsConfigTool::TCLIDummyArgsConfigTool(TCLIConfigThread& Session, std::string ObjectPath,
                                                 const std::string& Arguments,
                                                 TCLIToolEnvironment Environment)
    : TCLIConfigTool(Session, std::move(ObjectPath), Arguments, DummyArgsParser(), "--help",
                     std::move(Environment))
{
}

void TCLIDummyArgsConfigTool::Run()
{
  // Must come before the dereference below, since a failed parse leaves no result.
  if (ArgumentsInvalid())
  {
    SendError(crParameterInvalid);
    return;
  }
  const TParseResult& Result = *ParseResult();
  // Help is a framed reply and therefore has to be sent before the stream starts.
  if (Result.Has("help"))
  {
    SendLines("Help", Usage());
    return;
  }
  StartStream("Dummy Args Tool");
  try
  {
    SendRaw(std::string("test: ") + (Result.Has("test") ? "True" : "False") + "\r\n");
    SendRaw("host: " + (Result.Has("host") ? Result.Value("host") : std::string("(nothing)")) + "\r\n");
    SendRaw("name: " + (Result.Has("name") ? Result.Value("name") : std::string("(nothing)")) + "\r\n");
  }
  catch (const std::exception& E)
  {
    // Caught inside the stream, so EndStream is still reached and the client gets its delimiter.
    WriteError("Error: " + ExceptionClassName(E));
  }
  EndStream();
}

// Names must match exactly, so "Ping" gives nullptr. The base constructor already looks up the
// site and parses, so a tool returned here may have invalid arguments; its Run has to answer for
// that.
std::unique_ptr<TCLIConfigTool> CreateCLIConfigTool(const std::string& Name, TCLIConfigThread& Session,
                                                    const std::string& ObjectPath,
                                                    const std::string& Arguments,
                                                    const TCLIToolEnvironment& Environment)
{
  if (Name == "ping")
    return std::make_unique<TCLIConfigPingTool>(Session, ObjectPath, Arguments, Environment);
  if (Name == "traceroute")
    return std::make_unique<TCLIConfigTracerouteTool>(Session, ObjectPath, Arguments, Environment);
  if (Name == "download")
    return std::make_unique<TCLIConfigDownloadTestTool>(Session, ObjectPath, Arguments, Environment);
  if (Name == "dummy")
    return std::make_unique<TCLIDummyConfigTool>(Session, ObjectPath, Arguments, Environment);
  if (Name == "dummyargs")
    return std::make_unique<TCLIDummyArgsConfigTool>(Session, ObjectPath, Arguments, Environment);
  return nullptr;
}

} // namespace corvalin
