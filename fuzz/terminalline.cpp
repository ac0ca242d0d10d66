// Keystrokes come from any SSH client: the parser and the line editor must
// keep their bounds (line, history, queued lines, echo) and the cursor inside
// the line, whatever bytes arrive and however they are cut, also while Tab
// completion rewrites the line from a fixed list of words.
#include "cli/terminalline.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace
{

const std::vector<std::string> Words = {"CD",       "DIR",  "LIST",          "LS",          "SET",
                                        "SETLINES", "SHOW", "\"Caption x\"", "EXAMPLE.NAME"};

void Check(const corvalin::TTerminalLine& Editor)
{
  const int32_t Length = static_cast<int32_t>(Editor.Line().size());
  if (Editor.Line().size() > corvalin::TTerminalLine::MaxLineLength || Editor.Cursor() < 1 ||
      Editor.Cursor() > Length + 1 || Editor.History().size() > corvalin::TTerminalLine::MaxHistory ||
      Editor.CompletedLineCount() > corvalin::TTerminalLine::MaxCompletedLines)
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  corvalin::TSSHTerminalInfo Info;
  Info.EraseChar = Size > 0 && (Data[0] & 1) ? 0x15 : -1;
  corvalin::TTerminalLine Editor(&Info);
  size_t Cycle = 0;
  Editor.SetCompletion(
      [&](std::string& Line, std::string& Prefix, int32_t& Cursor, bool Continuing, bool Backward)
      {
        std::vector<std::string> Split;
        int32_t Index = -1;
        if (!corvalin::SplitCommandWords(Line, Split, Cursor, Index))
          return;
        if (Index < -1 || Index >= static_cast<int32_t>(Split.size()))
          __builtin_trap();
        if (!Continuing && Index >= 0)
          Prefix = Split[static_cast<size_t>(Index)];
        Cycle = Backward ? Cycle + Words.size() - 1 : Cycle + 1;
        const std::string& Word = Words[Cycle % Words.size()];
        Line = Index <= 0 ? Word : Split[0] + " " + Word;
        Cursor = static_cast<int32_t>(Line.size()) + 1 - static_cast<int32_t>(Cycle % 3);
      });
  std::string_view Input(reinterpret_cast<const char*>(Data), Size);
  size_t Piece = 1;
  while (!Input.empty())
  {
    const size_t Take = std::min(Piece, Input.size());
    Editor.Feed(Input.substr(0, Take));
    Input.remove_prefix(Take);
    Piece = Piece * 5 % 61 + 1;
    Check(Editor);
    if (Editor.Echo().size() > corvalin::TTerminalLine::MaxEcho + corvalin::TTerminalLine::MaxLineLength + 16)
      __builtin_trap();
    Editor.Echo().clear();
    std::string Line;
    if (Piece % 2)
      while (Editor.TakeCompletedLine(Line))
        if (Line.size() > corvalin::TTerminalLine::MaxLineLength)
          __builtin_trap();
  }
  return 0;
}
