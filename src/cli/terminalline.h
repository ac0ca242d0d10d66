// The line being typed on an SSH command line, edited on the appliance's
// side: the bytes of the channel go through the VT100 parser, printable
// bytes are inserted at the cursor, the editing keys move, delete, recall
// the history or ask for completion, and Enter (carriage return; a line feed
// alone ends nothing) hands the line to the session. Echo() collects what the
// client's terminal must show for all of it; the session takes it.
//
// Pure code without I/O. Everything typed comes from the peer, so the line,
// the history, the queue of completed lines and the echo all have bounds:
// bytes past MaxLineLength are dropped, the oldest history entries go, and
// lines completed while the queue is full are dropped and counted.
#pragma once

#include "cli/terminalparser.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// Splits a command line into words for completion. Blanks separate words
// (every extra blank gives an empty word); double quotes keep blanks in a
// word and stay part of it; after a closing quote only a blank or "." may
// follow, "." joining the next text to the same word (dotted paths with
// quoted segments). WordIndex is the word the 1-based Cursor stands in.
// False (and no words) for an unterminated quote or a quote followed by
// anything else.
bool SplitCommandWords(std::string_view Line, std::vector<std::string>& Words, int32_t Cursor,
                       int32_t& WordIndex);

class TTerminalLine
{
public:
  static constexpr size_t MaxLineLength = 4096;
  static constexpr size_t MaxHistory = 100;
  static constexpr size_t MaxCompletedLines = 1024;
  // Past this much echo not yet taken, the echo becomes a redraw of the
  // line on a new terminal line.
  static constexpr size_t MaxEcho = 65536;

  // Line, Prefix and Cursor may be changed; Continuing is true while Tab
  // presses continue one cycle; Backward for back tab.
  using TCompletion = std::function<void(std::string& Line, std::string& Prefix, int32_t& Cursor,
                                         bool Continuing, bool Backward)>;

  explicit TTerminalLine(const TSSHTerminalInfo* TerminalInfo = nullptr);

  void Feed(const uint8_t* Bytes, size_t Count);
  void Feed(std::string_view Bytes) { Feed(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size()); }
  void SetCompletion(TCompletion Completion) { FOnComplete = std::move(Completion); }

  // What the terminal must be sent; the caller clears it once sent.
  std::string& Echo() { return FEcho; }
  bool HasCompletedLine() const { return !FCompletedLines.empty(); }
  // The oldest completed line; false when none.
  bool TakeCompletedLine(std::string& Line);
  // Queues a line as if it had been typed (the commands of an exec channel);
  // false when the queue is full.
  bool AddCompletedLine(std::string Line);
  size_t CompletedLineCount() const { return FCompletedLines.size(); }
  // Lines that found the queue full.
  uint64_t DroppedLines() const { return FDroppedLines; }

  // Set by Ctrl-C; returns it and clears it.
  bool TakeInterrupted();

  // The next Count lines are a secret's (the lines of SETLINES for a private
  // key): nothing of them is echoed but their line ends, none enters the
  // history, and history recall and completion stay off while they are typed.
  void HideLines(int32_t Count) { FHiddenLines = Count > 0 ? Count : 0; }
  int32_t HiddenLines() const { return FHiddenLines; }

  const std::string& Line() const { return FLine; }
  int32_t Cursor() const { return FCursor; }
  const std::vector<std::string>& History() const { return FHistory; }
  int32_t HistoryIndex() const { return FHistoryIndex; }
  bool CompletionActive() const { return FCompletionActive; }
  const std::string& CompletionPrefix() const { return FCompletionPrefix; }

private:
  void Insert(uint8_t Byte);
  void Act(uint8_t Command);
  void EndCompletionCycle();
  void AddHistory(const std::string& Line);
  // Removes the displayed line from the screen: the terminal's cursor stood
  // at FCursor on a line of ShownLength characters.
  void EraseDisplayedLine(size_t ShownLength);
  void ShowLine();
  void Redraw();
  void CompletionStep(bool Backward);
  void AppendNumberSequence(size_t Count, char Final);

  TVT100Parser FParser;
  std::vector<std::string> FHistory;
  int32_t FHistoryIndex = -1;
  std::deque<std::string> FCompletedLines;
  uint64_t FDroppedLines = 0;
  std::string FLine;
  int32_t FCursor = 1;
  std::string FEcho;
  std::string FCompletionPrefix;
  std::string FCompletionLine;
  bool FCompletionActive = false;
  bool FInterrupted = false;
  int32_t FHiddenLines = 0;
  TCompletion FOnComplete;
};

} // namespace corvalin
