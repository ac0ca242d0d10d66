/*
 * Checks the terminal input chain: bytes become keys and functions in the parser, the line editor
 * turns those into an edited line plus the echo that keeps the remote screen equal to it, and the
 * splitter finds the word under the cursor. Most checks are tables of input and expected outcome,
 * run on a fresh object per case, while tests of modes, history and completion feed one object
 * step by step. Cursor positions count from 1, so the end of "ab" is 3. The last test floods the
 * editor to prove that its line, queue, history and echo stay bounded.
 */
#include "cli/terminalline.h"
#include "cli/terminalparser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

// Every byte of Bytes through a fresh parser; the result of the last one.
struct TParsed
{
  int32_t Result = -1;
  uint8_t Command = 0;
  std::vector<int32_t> Params;
  bool VT52 = false;
};

// Parser belongs to the caller and keeps its mode and any open sequence between calls. The result
// is that of the last byte alone: a function completed earlier in Bytes does not show in it, and
// empty Bytes leave -1.
TParsed ParseAll(TVT100Parser& Parser, const std::string& Bytes)
{
  TParsed Parsed;
  for (char C : Bytes)
    Parsed.Result = Parser.ParseByte(static_cast<uint8_t>(C));
  Parsed.Command = Parser.Command();
  Parsed.Params = Parser.Params();
  Parsed.VT52 = Parser.VT52Mode();
  return Parsed;
}

// In this table 4 comes with a recognised function, 1 with a printable ASCII byte, 2 with the byte
// \xc3 and 0 with input that has no effect.
TEST(VT100Parser, KeysAndSequencesAreRecognised)
{
  struct TCase
  {
    std::string Bytes;
    int32_t Result;
    uint8_t Command;
    std::vector<int32_t> Params;
  };
  // A missing parameter gets a default that depends on the function: 1 for "\x1b[A", 0 for
  // "\x1b[m", -1 for "\x1b[Z". A '?' shows as a leading -2, so "\x1b[?25h" gives {-2, 25}.
  // Literals such as "\x1b" "7" are split because a hex escape would take the following digit or
  // letter A to F as its own.
  const TCase Cases[] = {
      {"a", 1, tfPrint, {}},
      {"~", 1, tfPrint, {}},
      {"\xc3", 2, tfPrint, {}},
      {"\x1b[A", 4, tfCursorUp, {1}},
      {"\x1b[B", 4, tfCursorDown, {1}},
      {"\x1b[5C", 4, tfCursorForward, {5}},
      {"\x1b[D", 4, tfCursorBack, {1}},
      {"\x1b[3~", 4, tfDeleteCharacter, {3}},
      {"\x1b[2~", 4, tfDeleteCharacter, {2}},
      {"\x1b[Z", 4, tfBackTab, {-1}},
      {"\x1b[1;2H", 4, tfCursorPosition, {1, 2}},
      {"\x1b[5H", 4, tfCursorPosition, {5, 1}},
      {"\x1b[;f", 4, tfCursorPosition, {1, 1}},
      {"\x1b[m", 4, tfGraphicRendition, {0}},
      {"\x1b[1;;31m", 4, tfGraphicRendition, {1, 0, 31}},
      {"\x1b[6n", 4, tfDeviceStatusReport, {6}},
      {"\x1b[x", 4, tfRequestTerminalParameters, {-1}},
      {"\x1b[?25h", 4, tfSetMode, {-2, 25}},
      {"\x1b[1;2A", 0, tfNone, {}},     // more parameters than allowed
      {"\x1b[1:2A", 0, tfNone, {}},     // a byte that is no parameter
      {"\x1b[1w", 0, tfNone, {}},       // a final without function
      {"\x1b[ 1A", 4, tfCursorUp, {1}}, // parameters end at an intermediate byte
      {"\x1b#8", 4, tfAlignmentTest, {}},
      {"\x1b#3", 4, tfDoubleHeight, {0}},
      {"\x1b(B", 4, tfDesignateCharacterSet, {0, 66}},
      {"\x1b)0", 4, tfDesignateCharacterSet, {1, 0}},
      {"\x1b(%5", 0, tfNone, {}},
      {"\x1b*B", 0, tfNone, {}},
      {"\x1b"
       "7",
       4,
       tfSaveCursor,
       {}},
      {"\x1b"
       "8",
       4,
       tfRestoreCursor,
       {}},
      {"\x1b=", 4, tfSetMode, {-2, 999}},
      {"\x1bZ", 4, tfIdentify, {0}},
      {"\x1b"
       "c",
       4,
       tfReset,
       {}},
      {"\x1bO", 0, tfNone, {}},
      {"\x03", 4, tfInterrupt, {}},
      {"\x7f", 4, tfBackspace, {}},
      {"\x08", 4, tfBackspace, {}},
      {"\t", 4, tfTab, {1}},
      {"\r", 4, tfCarriageReturn, {}},
      {"\n", 4, tfLineFeed, {}},
      {"\x0c", 4, tfEraseInDisplay, {2}},
      {"\x18", 0, tfNone, {}},
      {"\x01", 0, tfNone, {}},
      // A control byte inside a sequence acts at once; the sequence goes on.
      {"\x1b[\x03"
       "A",
       4,
       tfCursorUp,
       {1}},
      // A new ESC abandons the sequence before it.
      {"\x1b[1\x1b[B", 4, tfCursorDown, {1}},
  };
  for (const TCase& Case : Cases)
  {
    TVT100Parser Parser;
    const TParsed Parsed = ParseAll(Parser, Case.Bytes);
    EXPECT_EQ(Parsed.Result, Case.Result) << testing::PrintToString(Case.Bytes);
    // Command and parameters are compared for recognised functions alone; in the other rows those
    // columns are not checked.
    if (Case.Result == 4)
    {
      EXPECT_EQ(Parsed.Command, Case.Command) << testing::PrintToString(Case.Bytes);
      EXPECT_EQ(Parsed.Params, Case.Params) << testing::PrintToString(Case.Bytes);
    }
  }
}

// An interrupt must work even when a sequence is half received. Byte 3 reports tfInterrupt while
// "\x1b[" stays open, and the 'C' after it still completes a cursor move. The sequence text leaves
// out the control byte and starts anew with the next key.
TEST(VT100Parser, ControlByteInsideSequenceIsExecutedAndSequenceTextStaysWhole)
{
  TVT100Parser Parser;
  EXPECT_EQ(ParseAll(Parser, "\x1b[").Result, 3);
  EXPECT_EQ(Parser.ParseByte(3), 4);
  EXPECT_EQ(Parser.Command(), tfInterrupt);
  EXPECT_EQ(Parser.ParseByte('C'), 4);
  EXPECT_EQ(Parser.Command(), tfCursorForward);
  EXPECT_EQ(Parser.GetSequenceText(), "\x1b[C");
  EXPECT_EQ(Parser.ParseByte('x'), 1);
  EXPECT_EQ(Parser.GetSequenceText(), "x");
}

TEST(VT100Parser, VT52ModeIsEnteredAndLeft)
{
  TVT100Parser Parser;
  EXPECT_TRUE(ParseAll(Parser, "\x1b[?2l").VT52);
  // In VT52 mode the sequence has no '[': ESC and 'A' alone move up.
  TParsed Up = ParseAll(Parser, "\x1b"
                                "A");
  EXPECT_EQ(Up.Command, tfCursorUp);
  EXPECT_EQ(Up.Params, std::vector<int32_t>{1});
  // Row and column travel as single bytes, 31 above their value: row 5 is sent as 36 and column 10
  // as 41, and the parser gives back {5, 10}.
  TParsed Address = ParseAll(Parser, std::string("\x1bY") + char(31 + 5) + char(31 + 10));
  EXPECT_EQ(Address.Command, tfCursorPosition);
  EXPECT_EQ(Address.Params, (std::vector<int32_t>{5, 10}));
  // The same bytes give {0} in the table above; the parameter tells the modes apart.
  EXPECT_EQ(ParseAll(Parser, "\x1bZ").Params, std::vector<int32_t>{52});
  // Leaving the mode is reported as private mode 2, and the sequence that follows is read with '['
  // again.
  TParsed Leave = ParseAll(Parser, "\x1b<");
  EXPECT_EQ(Leave.Params, (std::vector<int32_t>{-2, 2}));
  EXPECT_FALSE(Leave.VT52);
  EXPECT_EQ(ParseAll(Parser, "\x1b[A").Command, tfCursorUp);
}

// The erase character of the client's terminal info acts as backspace, here 0x15 in place of the
// usual 0x7f or 0x08.
TEST(VT100Parser, TerminalEraseCharacterIsBackspace)
{
  TSSHTerminalInfo Info;
  Info.EraseChar = 0x15;
  TVT100Parser Parser(&Info);
  EXPECT_EQ(Parser.ParseByte(0x15), 4);
  EXPECT_EQ(Parser.Command(), tfBackspace);
}

// A client may send parameter digits without end. The parser must neither store them all nor
// report a function, and a new ESC must bring it back to normal reading.
TEST(VT100Parser, SequenceThatNeverEndsIsGivenUp)
{
  TVT100Parser Parser;
  std::string Endless = "\x1b[";
  Endless.append(100000, '1');
  const TParsed Parsed = ParseAll(Parser, Endless);
  EXPECT_NE(Parsed.Result, 4);
  EXPECT_LE(Parser.Params().size(), TVT100Parser::MaxSequence);
  // Parsing goes on afterwards.
  EXPECT_EQ(ParseAll(Parser, "\x1b[Dx").Result, 1);
  EXPECT_EQ(ParseAll(Parser, "\x1b[D").Command, tfCursorBack);
}

// Single spaces separate, so "a  b" has an empty word in the middle and "cd " ends with one, which
// lets completion start a new word. Quotes stay in the word and protect its spaces. In "set ab cd"
// cursor 6 stands before the 'b', hence word 1. An open quote, or a letter straight after a
// closing one, is refused.
TEST(SplitCommandWords, WordsAndTheWordOfTheCursor)
{
  struct TCase
  {
    std::string Line;
    int32_t Cursor;
    bool Valid;
    std::vector<std::string> Words;
    int32_t Index;
  };
  const TCase Cases[] = {
      {"cd ", 4, true, {"cd", ""}, 1},
      {"cd", 3, true, {"cd"}, 0},
      {"s", 2, true, {"s"}, 0},
      {"set ab cd", 6, true, {"set", "ab", "cd"}, 1},
      {"set ab cd", 1, true, {"set", "ab", "cd"}, 0},
      {"", 1, true, {""}, 0},
      {" x", 3, true, {"", "x"}, 1},
      {"a  b", 5, true, {"a", "", "b"}, 2},
      {"cd \"a b\".c", 11, true, {"cd", "\"a b\".c"}, 1},
      {"x \"a\" y", 8, true, {"x", "\"a\"", "y"}, 2},
      {"x \"a\" y", 4, true, {"x", "\"a\"", "y"}, 1},
      {"cd \"a b", 8, false, {}, -1},
      {"cd \"a\"x", 8, false, {}, -1},
  };
  for (const TCase& Case : Cases)
  {
    // Both outputs start with wrong values, so the test fails if a refused line leaves them
    // untouched instead of giving no words and -1.
    std::vector<std::string> Words{"stale"};
    int32_t Index = 99;
    EXPECT_EQ(SplitCommandWords(Case.Line, Words, Case.Cursor, Index), Case.Valid) << Case.Line;
    EXPECT_EQ(Words, Case.Words) << Case.Line;
    EXPECT_EQ(Index, Case.Index) << Case.Line;
  }
}

// The editor after typing Input; the echo so far.
struct TEdited
{
  std::string Echo;
  std::string Line;
  int32_t Cursor;
};

// Echo() gives access to the editor's own buffer. It is copied and then cleared, so the next call
// returns just the echo of its own input.
TEdited Type(TTerminalLine& Editor, const std::string& Input)
{
  Editor.Feed(Input);
  TEdited Edited{Editor.Echo(), Editor.Line(), Editor.Cursor()};
  Editor.Echo().clear();
  return Edited;
}

// The echo has to move the remote cursor exactly as the line changes. Typing x inside "ab" opens a
// gap with "\x1b[1@" before the x, and backspace steps left and deletes one cell. Keys that change
// nothing at the line's edge echo nothing.
TEST(TerminalLine, EditingKeysEchoWhatTheTerminalMustShow)
{
  struct TCase
  {
    std::string Input;
    std::string Echo;
    std::string Line;
    int32_t Cursor;
  };
  // In the last row the cursor is at 3 of "abc" when Ctrl-C comes: two cells left, two deleted,
  // then the one behind the cursor.
  const TCase Cases[] = {
      {"ab\x1b[Dx", "ab\x1b[D\x1b[1@x", "axb", 3},
      {"\x7f", "", "", 1},
      {"abc\x7f", "abc\x1b[1D\x1b[1P", "ab", 3},
      {"abc\x08", "abc\x1b[1D\x1b[1P", "ab", 3},
      {"abc\x1b[D\x1b[D\x1b[3~", "abc\x1b[D\x1b[D\x1b[1P", "ac", 2},
      {"ab\x1b[D\x1b[2~", "ab\x1b[D\x1b[1P", "a", 2},
      {"ab\x1b[3~", "ab", "ab", 3},
      {"ab\x1b[C", "ab", "ab", 3},
      {"ab\x1b[D\x1b[D\x1b[D", "ab\x1b[D\x1b[D", "ab", 1},
      {"ab\x1b[D\x1b[5C", "ab\x1b[D\x1b[5C", "ab", 3},
      {"ab\n", "ab", "ab", 3},
      {"a\x1bOb", "ab", "ab", 3},
      {"abc\x03", "abc\x1b[3D\x1b[3P", "", 1},
      {"abc\x1b[D\x03", "abc\x1b[D\x1b[2D\x1b[2P\x1b[1P", "", 1},
  };
  for (const TCase& Case : Cases)
  {
    TTerminalLine Editor;
    const TEdited Edited = Type(Editor, Case.Input);
    EXPECT_EQ(Edited.Echo, Case.Echo) << testing::PrintToString(Case.Input);
    EXPECT_EQ(Edited.Line, Case.Line) << testing::PrintToString(Case.Input);
    EXPECT_EQ(Edited.Cursor, Case.Cursor) << testing::PrintToString(Case.Input);
    EXPECT_FALSE(Editor.HasCompletedLine()) << testing::PrintToString(Case.Input);
  }
}

// An interrupted line reaches neither the queue nor the history, whereas an empty line ended by
// Enter reaches both. Lines are taken in the order they were completed.
TEST(TerminalLine, CarriageReturnCompletesTheLineAndCtrlCDropsIt)
{
  TTerminalLine Editor;
  EXPECT_EQ(Type(Editor, "pwd\r").Echo, "pwd\r\n");
  Type(Editor, "secret\x03");
  EXPECT_TRUE(Editor.TakeInterrupted());
  // Asking clears the flag, so one Ctrl-C is reported once.
  EXPECT_FALSE(Editor.TakeInterrupted());
  Type(Editor, "\r");
  std::string Line;
  ASSERT_TRUE(Editor.TakeCompletedLine(Line));
  EXPECT_EQ(Line, "pwd");
  ASSERT_TRUE(Editor.TakeCompletedLine(Line));
  EXPECT_EQ(Line, "");
  EXPECT_FALSE(Editor.TakeCompletedLine(Line));
  EXPECT_EQ(Editor.History(), (std::vector<std::string>{"pwd", ""}));
}

// The lines of a secret (a private key after SETLINES) show only their
// line ends, stay out of the history and cannot recall it; the line after
// them echoes again.
TEST(TerminalLine, HiddenLinesShowNothingAndStayOutOfTheHistory)
{
  TTerminalLine Editor;
  Type(Editor, "setlines key 2\r");
  // Comes after the Enter of the command, so the count covers the two lines that follow and not
  // the command itself.
  Editor.HideLines(2);
  // The keys between are tried on purpose: recall, completion and cursor movement may show
  // nothing, and the x is typed and erased again, which leaves "-----BEGIN" as the line.
  EXPECT_EQ(Type(Editor, "-----BEGIN\x1b[A\t\x1b[Dx\x7f\r").Echo, "\r\n");
  // A flood of one hidden line shows nothing either.
  EXPECT_EQ(Type(Editor, std::string(70000, 'k') + "\rshow x\r").Echo, "\r\nshow x\r\n");
  EXPECT_EQ(Editor.HiddenLines(), 0);
  std::string Line;
  ASSERT_TRUE(Editor.TakeCompletedLine(Line));
  // The first take returned the command itself; this one brings the first hidden line, whose
  // content is delivered although it was not shown.
  ASSERT_TRUE(Editor.TakeCompletedLine(Line));
  EXPECT_EQ(Line, "-----BEGIN");
  ASSERT_TRUE(Editor.TakeCompletedLine(Line));
  // Of the 70000 bytes typed, the line keeps its maximum and the rest is dropped.
  EXPECT_EQ(Line.size(), TTerminalLine::MaxLineLength);
  EXPECT_EQ(Editor.History(), (std::vector<std::string>{"setlines key 2", "show x"}));
}

TEST(TerminalLine, HistoryRecallKeepsTheLineBeingTyped)
{
  TTerminalLine Editor;
  Type(Editor, "show x\r");
  Type(Editor, "list\r");
  Type(Editor, "ab");
  const TEdited Up = Type(Editor, "\x1b[A");
  EXPECT_EQ(Up.Line, "list");
  // The old text is wiped before the new one is written: two cells left, two deleted, then "list".
  EXPECT_EQ(Up.Echo, "\x1b[2D\x1b[2Plist");
  EXPECT_EQ(Up.Cursor, 5);
  EXPECT_EQ(Type(Editor, "\x1b[A").Line, "show x");
  // At the oldest entry a further step up stays there; going down past the newest brings back the
  // unfinished "ab" and stays on it.
  EXPECT_EQ(Type(Editor, "\x1b[A").Line, "show x");
  const TEdited Down = Type(Editor, "\x1b[B");
  EXPECT_EQ(Down.Line, "list");
  EXPECT_EQ(Down.Echo, "\x1b[6D\x1b[6Plist");
  EXPECT_EQ(Type(Editor, "\x1b[B").Line, "ab");
  EXPECT_EQ(Type(Editor, "\x1b[B").Line, "ab");
  // Recalling with the cursor inside the line also removes what stood after it.
  Type(Editor, "\x1b[D");
  // The cursor stands between a and b: one cell left and deleted for the a, one more deleted for
  // the b, then the recalled line.
  EXPECT_EQ(Type(Editor, "\x1b[A").Echo, "\x1b[1D\x1b[1P\x1b[1Plist");
  // The unfinished line stands as the last entry while an older one is shown.
  EXPECT_EQ(Editor.History(), (std::vector<std::string>{"show x", "list", "ab"}));
}

TEST(TerminalLine, CompletionReplacesTheLineAndPlacesTheCursor)
{
  TTerminalLine Editor;
  std::vector<std::string> Calls;
  // Line, Prefix and Cursor go both ways: what the callback writes becomes the editor's state.
  // Prefix is kept for the next call, so a repeated Tab can go on from what was typed and not from
  // the completed text.
  Editor.SetCompletion(
      [&](std::string& Line, std::string& Prefix, int32_t& Cursor, bool Continuing, bool Backward)
      {
        Calls.push_back(Line + "|" + Prefix + "|" + std::to_string(Cursor) +
                        (Continuing ? "|more" : "|first") + (Backward ? "|back" : ""));
        if (Line == "li")
        {
          Prefix = "li";
          Line = "LIST";
          Cursor = 5;
        }
        else if (Line == "set a cd")
        {
          Line = "set abc cd";
          Cursor = 8;
        }
      });
  Type(Editor, "li");
  EXPECT_EQ(Type(Editor, "\t").Echo, "\x1b[2D\x1b[2PLIST");
  EXPECT_TRUE(Editor.CompletionActive());
  EXPECT_EQ(Editor.CompletionPrefix(), "li");
  // The callback leaves "LIST" as it is, so nothing needs redrawing. The call still counts as a
  // continued, backward one, as Calls shows below.
  EXPECT_EQ(Type(Editor, "\x1b[Z").Echo, "");
  // Any key ends the cycle.
  Type(Editor, " ");
  EXPECT_FALSE(Editor.CompletionActive());
  EXPECT_EQ(Editor.CompletionPrefix(), "");
  EXPECT_EQ(Calls, (std::vector<std::string>{"li||3|first", "LIST|li|5|more|back"}));

  TTerminalLine Other;
  Other.SetCompletion(
      [](std::string& Line, std::string&, int32_t& Cursor, bool, bool)
      {
        Line = "set abc cd";
        Cursor = 8;
      });
  Type(Other, "set a cd\x1b[D\x1b[D\x1b[D");
  const TEdited Completed = Type(Other, "\t");
  // The cursor was at 6 of "set a cd": five cells before it and three behind it go. The new line
  // of ten characters ends at 11, so three steps left reach 8.
  EXPECT_EQ(Completed.Echo, "\x1b[5D\x1b[5P\x1b[3Pset abc cd\x1b[3D");
  EXPECT_EQ(Completed.Cursor, 8);
}

TEST(TerminalLine, FloodsOfInputStayBounded)
{
  TTerminalLine Editor;
  // 10,000 keystrokes without Enter.
  Editor.Feed(std::string(10000, 'k'));
  EXPECT_EQ(Editor.Line().size(), TTerminalLine::MaxLineLength);
  // The limit is checked with room for one more line and a few control bytes, as a redraw may
  // still be added to an echo close to MaxEcho.
  EXPECT_LE(Editor.Echo().size(), TTerminalLine::MaxEcho + TTerminalLine::MaxLineLength + 16);
  Editor.Echo().clear();

  // A 1 MB paste of short lines.
  std::string Paste;
  // At 15 bytes a line this makes about 69,900 lines, far more than the queue takes; the surplus
  // is counted as dropped, not stored.
  while (Paste.size() < 1048576)
    Paste += "set name value\r";
  Editor.Feed(Paste);
  EXPECT_EQ(Editor.CompletedLineCount(), TTerminalLine::MaxCompletedLines);
  EXPECT_GT(Editor.DroppedLines(), 0u);
  EXPECT_EQ(Editor.History().size(), TTerminalLine::MaxHistory);
  EXPECT_LE(Editor.Echo().size(), TTerminalLine::MaxEcho + TTerminalLine::MaxLineLength + 16);
  Editor.Echo().clear();

  // History recall of long lines, many times over.
  TTerminalLine Recall;
  Recall.Feed(std::string(4000, 'a') + "\r" + std::string(4000, 'b') + "\r");
  Recall.Echo().clear();
  std::string Keys;
  // Up shows a line of up to 4000 characters and Down wipes it, so without a limit the echo would
  // grow to some 20 MB.
  for (int I = 0; I < 5000; ++I)
    Keys += "\x1b[A\x1b[B";
  Recall.Feed(Keys);
  EXPECT_LE(Recall.Echo().size(), TTerminalLine::MaxEcho + TTerminalLine::MaxLineLength + 16);
  // Had nothing been given up, the echo would begin with the recalled b's. A line end at its start
  // shows that the older echo was discarded and drawing resumed on a fresh line.
  EXPECT_EQ(Recall.Echo().substr(0, 2), "\r\n");
}

} // namespace
} // namespace corvalin::test
