/*
 * Turns the bytes of a terminal into an edited line and into the echo that keeps the client's
 * screen equal to it, and splits a line into words for completion. Feed passes a byte to the
 * parser, then inserts it or lets Act carry out the function found. Line, 1-based cursor and echo
 * have to change together, since later erasing and moving is computed from the cursor. Carriage
 * return puts the line on the queue that TakeCompletedLine empties.
 */
#include "cli/terminalline.h"

namespace corvalin
{

namespace
{

constexpr char Escape = 27;

enum TSplitState
{
  ssBetween,
  ssInWord,
  ssQuoted,
  ssAfterQuote,
};

} // namespace

// Walks the line once, ending a word at a blank outside quotes and giving the cursor to the first
// word whose end position reaches it. For a "b c".d the words are a, ending at position 2, and "b
// c".d, ending at 9, so cursor 2 gives index 0 and cursor 5 gives index 1.
bool SplitCommandWords(std::string_view Line, std::vector<std::string>& Words, int32_t Cursor,
                       int32_t& WordIndex)
{
  Words.clear();
  WordIndex = -1;
  std::string Current;
  TSplitState State = ssBetween;
  auto AddWord = [&](int32_t Position)
  {
    Words.push_back(std::move(Current));
    Current.clear();
    if (WordIndex == -1 && Position >= Cursor)
      WordIndex = static_cast<int32_t>(Words.size()) - 1;
  };
  for (size_t I = 0; I < Line.size(); ++I)
  {
    const char C = Line[I];
    const int32_t Position = static_cast<int32_t>(I) + 1;
    switch (State)
    {
    case ssBetween:
      if (C == ' ')
        AddWord(Position);
      else
      {
        Current += C;
        State = C == '"' ? ssQuoted : ssInWord;
      }
      break;
    case ssInWord:
      if (C == ' ')
      {
        AddWord(Position);
        State = ssBetween;
      }
      else
      {
        Current += C;
        if (C == '"')
          State = ssQuoted;
      }
      break;
    case ssQuoted:
      Current += C;
      if (C == '"')
        State = ssAfterQuote;
      break;
    case ssAfterQuote:
      if (C == ' ')
      {
        AddWord(Position);
        State = ssBetween;
      }
      else if (C == '.')
      {
        Current += C;
        // Current is kept, so the text after the dot, quoted or not, continues this word.
        State = ssBetween;
      }
      else
      {
        Words.clear();
        WordIndex = -1;
        return false;
      }
      break;
    }
  }
  const int32_t Length = static_cast<int32_t>(Line.size());
  if (State == ssQuoted)
  {
    Words.clear();
    WordIndex = -1;
    return false;
  }
  // An empty line or one ending in a blank gets a last empty word, so that completion can start a
  // new word there.
  if (State == ssBetween)
  {
    Words.push_back(std::move(Current));
    Current.clear();
  }
  else if (!Current.empty())
    AddWord(Length);
  if (WordIndex == -1 && Cursor > Length && !Words.empty())
    WordIndex = static_cast<int32_t>(Words.size()) - 1;
  return true;
}

TTerminalLine::TTerminalLine(const TSSHTerminalInfo* TerminalInfo) : FParser(TerminalInfo) {}

void TTerminalLine::Feed(const uint8_t* Bytes, size_t Count)
{
  for (size_t I = 0; I < Count; ++I)
  {
    // Taken before parsing, because a carriage return lowers FHiddenLines and the line it ends
    // must still count as hidden.
    const bool Hidden = FHiddenLines > 0;
    const size_t Shown = FEcho.size();
    const int32_t Result = FParser.ParseByte(Bytes[I]);
    if (Result == 1 || Result == 2)
    {
      Insert(Bytes[I]);
      EndCompletionCycle();
    }
    else if (Result == 4 && (!Hidden || FParser.Command() == tfCarriageReturn ||
                             FParser.Command() == tfBackspace || FParser.Command() == tfInterrupt))
      Act(FParser.Command());
    if (Hidden)
    {
      const bool Ended = FEcho.size() >= Shown + 2 && FEcho.compare(FEcho.size() - 2, 2, "\r\n") == 0;
      FEcho.resize(Shown);
      if (Ended)
        FEcho += "\r\n";
    }
    if (FEcho.size() > MaxEcho)
      Redraw();
  }
}

void TTerminalLine::Redraw()
{
  FEcho = "\r\n";
  if (FHiddenLines > 0)
    return;
  FEcho += FLine;
  // With abc and the cursor at 2, the whole text is written and After is 3 + 1 - 2 = 2 steps back.
  const size_t After = FLine.size() + 1 - static_cast<size_t>(FCursor);
  if (After > 0)
    AppendNumberSequence(After, 'D');
}

bool TTerminalLine::TakeCompletedLine(std::string& Line)
{
  if (FCompletedLines.empty())
    return false;
  Line = std::move(FCompletedLines.front());
  FCompletedLines.pop_front();
  return true;
}

bool TTerminalLine::AddCompletedLine(std::string Line)
{
  if (FCompletedLines.size() >= MaxCompletedLines)
  {
    ++FDroppedLines;
    return false;
  }
  FCompletedLines.push_back(std::move(Line));
  return true;
}

bool TTerminalLine::TakeInterrupted()
{
  const bool Was = FInterrupted;
  FInterrupted = false;
  return Was;
}

void TTerminalLine::Insert(uint8_t Byte)
{
  if (FLine.size() >= MaxLineLength)
    return;
  // Inside the text the terminal must first open a cell, or the new character would overwrite the
  // one under the cursor.
  if (FCursor <= static_cast<int32_t>(FLine.size()))
    FEcho += "\x1b[1@";
  FLine.insert(static_cast<size_t>(FCursor - 1), 1, static_cast<char>(Byte));
  ++FCursor;
  FEcho += static_cast<char>(Byte);
}

void TTerminalLine::EndCompletionCycle()
{
  if (!FCompletionActive)
    return;
  FCompletionPrefix.clear();
  FCompletionActive = false;
}

void TTerminalLine::AddHistory(const std::string& Line)
{
  FHistory.push_back(Line);
  if (FHistory.size() > MaxHistory)
  {
    FHistory.erase(FHistory.begin());
    // The entries moved down by one, so the index follows to stay on the same entry.
    if (FHistoryIndex > 0)
      --FHistoryIndex;
  }
}

void TTerminalLine::AppendNumberSequence(size_t Count, char Final)
{
  FEcho += "\x1b[";
  FEcho += std::to_string(Count);
  FEcho += Final;
}

// Relies on FCursor still being the displayed position, so callers change it afterwards. For abcde
// with the cursor at 3, Before is 2: two characters go on the left, then 5 - 2 = 3 are deleted.
void TTerminalLine::EraseDisplayedLine(size_t ShownLength)
{
  const size_t Before = static_cast<size_t>(FCursor - 1);
  if (Before > 0)
  {
    const int32_t Erase = FParser.EraseChar();
    if (Erase >= 0)
      FEcho.append(Before, static_cast<char>(Erase));
    else
    {
      AppendNumberSequence(Before, 'D');
      AppendNumberSequence(Before, 'P');
    }
  }
  // What stood after the cursor has moved to the start of the line.
  if (ShownLength > Before)
    AppendNumberSequence(ShownLength - Before, 'P');
}

void TTerminalLine::ShowLine()
{
  FEcho += FLine;
  FCursor = static_cast<int32_t>(FLine.size()) + 1;
}

void TTerminalLine::Act(uint8_t Command)
{
  const int32_t Length = static_cast<int32_t>(FLine.size());
  switch (Command)
  {
  // Recall starts with FHistoryIndex one past the newest entry. With a and b stored, index 2 and c
  // being typed, c is added as entry 2, the index drops to 1 and b is shown; cursor down then
  // returns to c.
  case tfCursorUp:
    if (FHistoryIndex > 0)
    {
      EndCompletionCycle();
      const size_t Shown = FLine.size();
      // The line being typed is kept as the newest entry, once, so that
      // cursor down brings it back.
      if (FHistoryIndex >= static_cast<int32_t>(FHistory.size()) &&
          (FHistory.empty() || FHistory.back() != FLine))
        AddHistory(FLine);
      --FHistoryIndex;
      FLine = FHistory[static_cast<size_t>(FHistoryIndex)];
      EraseDisplayedLine(Shown);
      ShowLine();
    }
    break;
  case tfCursorDown:
    if (FHistoryIndex >= 0 && FHistoryIndex < static_cast<int32_t>(FHistory.size()) - 1)
    {
      EndCompletionCycle();
      const size_t Shown = FLine.size();
      ++FHistoryIndex;
      FLine = FHistory[static_cast<size_t>(FHistoryIndex)];
      EraseDisplayedLine(Shown);
      ShowLine();
    }
    break;
  case tfCursorForward:
    if (FCursor <= Length)
    {
      EndCompletionCycle();
      FEcho += FParser.GetSequenceText();
      ++FCursor;
    }
    break;
  case tfCursorBack:
    if (FCursor >= 2)
    {
      EndCompletionCycle();
      FEcho += FParser.GetSequenceText();
      --FCursor;
    }
    break;
  case tfDeleteCharacter:
    if (FCursor <= Length)
    {
      EndCompletionCycle();
      FEcho += "\x1b[1P";
      FLine.erase(static_cast<size_t>(FCursor - 1), 1);
    }
    break;
  case tfTab:
  case tfBackTab:
    if (FOnComplete)
      CompletionStep(Command == tfBackTab);
    break;
  case tfInterrupt:
    FInterrupted = true;
    // Must come before the line and the cursor are reset, as it is computed from both.
    EraseDisplayedLine(FLine.size());
    FLine.clear();
    FCursor = 1;
    FCompletionLine.clear();
    FCompletionPrefix.clear();
    FCompletionActive = false;
    break;
  case tfBackspace:
    if (FCursor >= 2)
    {
      EndCompletionCycle();
      FEcho += "\x1b[1D\x1b[1P";
      --FCursor;
      FLine.erase(static_cast<size_t>(FCursor - 1), 1);
    }
    break;
  case tfCarriageReturn:
    EndCompletionCycle();
    AddCompletedLine(FLine);
    if (FHiddenLines > 0)
      --FHiddenLines;
    else
      AddHistory(FLine);
    // One past the newest entry, so the next cursor up recalls the line just entered.
    FHistoryIndex = static_cast<int32_t>(FHistory.size());
    FLine.clear();
    FCursor = 1;
    FEcho += "\r\n";
    break;
  default:
    break;
  }
}

// Lets the callback work on a copy, so a result that is unchanged or too long leaves line, cursor
// and screen alone. The prefix it sets is kept for the next step until the cycle ends.
void TTerminalLine::CompletionStep(bool Backward)
{
  FCompletionLine = FLine;
  int32_t Cursor = FCursor;
  FOnComplete(FCompletionLine, FCompletionPrefix, Cursor, FCompletionActive, Backward);
  FCompletionActive = true;
  if (FCompletionLine == FLine || FCompletionLine.size() > MaxLineLength)
    return;
  const size_t Shown = FLine.size();
  EraseDisplayedLine(Shown);
  FLine = FCompletionLine;
  FEcho += FLine;
  const int32_t End = static_cast<int32_t>(FLine.size()) + 1;
  // A cursor outside 1 to End goes to the end, since later edits index the line with FCursor - 1.
  if (Cursor < 1 || Cursor > End)
    Cursor = End;
  if (Cursor < End)
    AppendNumberSequence(static_cast<size_t>(End - Cursor), 'D');
  FCursor = Cursor;
}

} // namespace corvalin
