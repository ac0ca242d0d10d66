// The bytes a command line client sent, cut into lines at line feeds. A line
// may not grow beyond a bound: its bytes are dropped up to its line feed and
// it is handed on as one "too long" line, so a client that never ends a line
// costs no more memory than the bound.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace corvalin
{

class TCLILineBuffer
{
public:
  enum TTakeResult
  {
    trNone,
    trLine,
    trTooLong,
  };

  explicit TCLILineBuffer(size_t MaxLineLength) : FMaxLineLength(MaxLineLength) {}

  void Append(std::string_view Data);
  // The oldest complete line with its line feed; trTooLong for a line that
  // passed the bound (Line is then empty).
  TTakeResult Take(std::string& Line);
  bool HasLine() const { return !FLines.empty(); }
  // Part of a line has arrived, its line feed not yet.
  bool HasPartialLine() const { return !FPartial.empty() || FOverflow; }
  size_t MaxLineLength() const { return FMaxLineLength; }

private:
  struct TLine
  {
    std::string Text;
    bool TooLong;
  };

  const size_t FMaxLineLength;
  std::deque<TLine> FLines;
  std::string FPartial;
  bool FOverflow = false;
};

} // namespace corvalin
