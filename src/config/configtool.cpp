/*
 * Picks a web tool's request parameters out of its list, resolves the source object, checks the
 * user's read or write right to it and streams text to the browser's socket. Output runs from
 * SendLine through SendString to SendData and the socket; SendUTF8 joins at SendString. RunCommand
 * feeds a shell command's lines into that chain and stops once the socket reports an error.
 */
#include "config/configtool.h"

#include "config/configtext.h"
#include "config/configtypes.h"
#include "config/stringlist.h"
#include "foundation/basictcpsocket.h"
#include "foundation/log.h"

#include <cstdio>
#include <exception>
#include <memory>

namespace corvalin
{

std::string ConfigToolParam(const TStrings& Params, const std::string& Name)
{
  for (int32_t I = 0; I < Params.GetCount(); ++I)
  {
    const std::string Line = Params.Get(I);
    const size_t Equals = Line.find('=');
    // Only the first '=' ends the name, so for "a" the line "a=b=c" gives "b=c". The first
    // matching line wins.
    if (Equals != std::string::npos && configtext::SameText(std::string_view(Line).substr(0, Equals), Name))
      return Line.substr(Equals + 1);
  }
  return {};
}

TConfigTool::TConfigTool(TConfiguratorAccess& Configurator, const TStrings& Params, TBasicTCPSocket& Socket,
                         TConfigToolRequest* Request, const std::string& UserName)
    : FParams(Params), FSocket(Socket), FConfigurator(Configurator), FUserName(UserName), FRequest(Request)
{
  FSocket.SetNoDelay(true);
  FSourceObjectPath = ConfigToolParam(Params, "sourceobject");
  FSessionID = ConfigToolParam(Params, "sessionid");
  try
  {
    // An exception from the lookup ends here and leaves a null object, which CheckSourceObject
    // later turns into an error text.
    FSourceObject = FConfigurator.FindObject(FSourceObjectPath);
  }
  catch (const std::exception&)
  {
    Log(lsError, "Internal error in config tool");
    FSourceObject = nullptr;
  }
}

std::string TConfigTool::CheckSourceObject(bool ForWriting)
{
  if (!FSourceObject)
    return FormatError("Illegal source object");
  const bool Allowed = ForWriting ? FConfigurator.HasWriteAccess(FSourceObjectPath, FUserName)
                                  : FConfigurator.HasReadAccess(FSourceObjectPath, FUserName);
  if (!Allowed)
    return FormatError("No permission to access this object");
  return {};
}

bool TConfigTool::IsConnected() const
{
  return !FSocket.HasError();
}

bool TConfigTool::SendLineChecked(const std::string& Line)
{
  SendLine(Line);
  return IsConnected();
}

void TConfigTool::SendUTF8(const std::string& Text)
{
  SendString(AnsiToUTF8(Text));
}

void TConfigTool::SendData(const void* Buffer, size_t Length)
{
  FSocket.Send(Buffer, static_cast<int32_t>(Length));
}

void TConfigTool::SendString(const std::string& Text)
{
  SendData(Text.data(), Text.size());
}

void TConfigTool::SendLine(const std::string& Text)
{
  SendString(Text + "\r\n");
}

void TConfigTool::RunCommand(const std::string& Command, const TConfigToolLineFilter& LineFilter)
{
  // pclose waits for exactly this command, so no other child is reaped.
  std::unique_ptr<FILE, int (*)(FILE*)> Output(::popen(Command.c_str(), "r"), &::pclose);
  if (!Output)
    return;
  // The extra byte holds the terminating null. A longer line arrives in pieces, each filtered and
  // sent as its own line: 5000 characters give 4095, then 905.
  char Buffer[ConfigToolMaxLine + 1];
  while (std::fgets(Buffer, sizeof(Buffer), Output.get()))
  {
    std::string Line(Buffer);
    if (!Line.empty() && Line.back() == '\n')
      Line.pop_back();
    // A line the filter drops sends nothing, so the else branch asks for the connection's state
    // itself; otherwise a command with all its output dropped would run on after a socket error.
    if (!LineFilter || LineFilter(Line))
    {
      if (!SendLineChecked(Line))
      {
        Log(lsDebug, "Aborted");
        break;
      }
    }
    else if (!IsConnected())
      break;
  }
}

} // namespace corvalin
