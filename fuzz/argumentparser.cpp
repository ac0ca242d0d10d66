// The words of a tool come from the command line: parsing them may only raise
// the parser's own exceptions, and what it keeps must come from the words.
// The tools' own options go the same way, and the command lines built from
// them never hand a program a host that reads as an option or a number out
// of its range.
#include "cli/argumentparser.h"
#include "cli/cliconfigtools.h"
#include "cli/clidownloadtest.h"
#include "cli/clitunnelconfigtools.h"
#include "foundation/inputvalidation.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

void CheckNumber(int64_t Value, int64_t Min, int64_t Max)
{
  if (Value < Min || Value > Max)
    __builtin_trap();
}

void CheckHost(const std::vector<std::string>& Argv, const std::string& Host)
{
  if (!corvalin::IsValidHostOrIP(Host))
    return;
  if (Host.front() == '-')
    __builtin_trap();
  // The words around the host are the tool's own, and the host comes after
  // the end of the options.
  for (const std::string& Word : Argv)
    if (Word.empty())
      __builtin_trap();
  size_t End = 0;
  while (End < Argv.size() && Argv[End] != "--")
    ++End;
  if (End + 1 >= Argv.size() || Argv[End + 1] != Host)
    __builtin_trap();
}

void RunTools(const std::vector<std::string>& Words)
{
  static const auto Ping = corvalin::PingToolParser();
  static const auto Traceroute = corvalin::TracerouteToolParser();
  static const auto Download = corvalin::DownloadToolParser();
  try
  {
    auto Result = Ping->Parse(Words);
    const corvalin::TPingOptions Options = corvalin::ReadPingOptions(*Result);
    CheckNumber(Options.Count, 1, 999);
    CheckNumber(Options.Size, 1, 1500);
    if (Result->Parameters.GetCount() > 0)
      CheckHost(corvalin::PingCommand("192.0.2.1", Options, Result->Parameters.Get(0)),
                Result->Parameters.Get(0));
  }
  catch (const corvalin::EInvalidArgument&)
  {
  }
  catch (const corvalin::EParameterMissing&)
  {
  }
  try
  {
    auto Result = Traceroute->Parse(Words);
    const corvalin::TTracerouteOptions Options = corvalin::ReadTracerouteOptions(*Result);
    if (Options.MaxHops != -1)
      CheckNumber(Options.MaxHops, 1, 255);
    if (Options.Probes != -1)
      CheckNumber(Options.Probes, 1, 10);
    if (Options.UDPPort != -1)
      CheckNumber(Options.UDPPort, 1, 65535);
    if (Options.PacketSize != -1)
      CheckNumber(Options.PacketSize, 0, 65000);
    if (Result->Parameters.GetCount() > 0)
      CheckHost(corvalin::TracerouteCommand("", Options, Result->Parameters.Get(0)),
                Result->Parameters.Get(0));
  }
  catch (const corvalin::EInvalidArgument&)
  {
  }
  catch (const corvalin::EParameterMissing&)
  {
  }
  try
  {
    auto Result = Download->Parse(Words);
    std::string URL;
    const int32_t Error = corvalin::ChooseDownloadURL(*Result, "cdn.test", URL);
    if ((Error == 0) == URL.empty())
      __builtin_trap();
    std::string Scheme = URL.substr(0, 8);
    for (char& C : Scheme)
      C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    if (Error == 0 && Scheme.rfind("http://", 0) != 0 && Scheme != "https://")
      __builtin_trap();
  }
  catch (const corvalin::EInvalidArgument&)
  {
  }
  catch (const corvalin::EParameterMissing&)
  {
  }
  for (const std::string& Word : Words)
  {
    const int64_t Value = corvalin::ClampedToolNumber(Word, 3, 1, 999);
    CheckNumber(Value, 1, 999);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  static const corvalin::TArgumentParser& Parser = *[]
  {
    auto* P = new corvalin::TArgumentParser("Usage: ping [options] host");
    P->AddArgument("-c", "count", "Number of packets", true);
    P->AddOption("--size", "Packet size", true);
    P->AddOption("-h", "Help", false);
    P->AddArgument("--ip", "host", "Target", true);
    P->AddArgument("--dest", "host", "Target", true);
    return P;
  }();
  // Words are separated by NUL bytes or line feeds.
  std::vector<std::string> Words(1);
  for (size_t I = 0; I < Size; ++I)
  {
    const char C = static_cast<char>(Data[I]);
    if (C == '\0' || C == '\n')
      Words.emplace_back();
    else
      Words.back() += C;
  }
  try
  {
    std::unique_ptr<corvalin::TParseResult> Result = Parser.Parse(Words);
    if (Result->Parameters.GetCount() > static_cast<int32_t>(Words.size()))
      __builtin_trap();
    for (const char* Key : {"count", "size", "h", "host"})
      if (Result->Has(Key))
        Result->Value(Key);
  }
  catch (const corvalin::EInvalidArgument&)
  {
  }
  catch (const corvalin::EParameterMissing&)
  {
  }
  RunTools(Words);
  return 0;
}
