// The words of a tool come from the command line: parsing them may only raise
// the parser's own exceptions, and what it keeps must come from the words.
#include "cli/argumentparser.h"

#include <cstdint>
#include <string>
#include <vector>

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
  return 0;
}
