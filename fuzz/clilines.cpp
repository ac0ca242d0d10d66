// Command lines come from any local client: the line buffer must keep its
// bound and the splitters must stay inside the text, whatever bytes arrive.
// Joining the other arguments again must give back the same arguments.
#include "cli/clilinebuffer.h"
#include "cli/clilinesplit.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  constexpr size_t MaxLine = 256;
  corvalin::TCLILineBuffer Buffer(MaxLine);
  std::string_view Input(reinterpret_cast<const char*>(Data), Size);
  // Arrives in pieces of varying size, as from a socket.
  size_t Piece = 1;
  while (!Input.empty())
  {
    const size_t Take = std::min(Piece, Input.size());
    Buffer.Append(Input.substr(0, Take));
    Input.remove_prefix(Take);
    Piece = Piece * 3 % 97 + 1;
    std::string Line;
    while (Buffer.Take(Line) != corvalin::TCLILineBuffer::trNone)
    {
      if (Line.size() > MaxLine + 1)
        __builtin_trap();
      std::string Word, Rest;
      corvalin::SplitCLILine(Line, Word, Rest);
      const std::vector<std::string> Items = corvalin::SplitCLIArguments(Rest);
      corvalin::GetFirstArgument(Rest);
      const std::vector<std::string> Again = corvalin::SplitCLIArguments(corvalin::GetOtherArguments(Rest));
      if (!Items.empty() && Again != std::vector<std::string>(Items.begin() + 1, Items.end()))
        __builtin_trap();
    }
  }
  return 0;
}
