/*
 * Recognises terminal input one byte at a time as a state machine. ParseByte collects the bytes in
 * FSequence; control bytes go to ExecuteControl, the others to the branch of the current state,
 * and Function records the command and parameters for most results. CSI sequences are decoded by
 * FinishCSI only when their final byte arrives. A result stays readable until the next ParseByte
 * call, which clears it first, so callers must read it before feeding on.
 */
#include "cli/terminalparser.h"

namespace corvalin
{

namespace
{

constexpr uint8_t Escape = 27;
// Differs from -1, which marks an omitted parameter and is itself a default in the table.
constexpr int32_t NoDefault = -100;

// One row of the CSI table: a parameter list longer than MaxCount is refused, one shorter than
// MinCount is filled up with Default.
struct TCSIFunction
{
  char Final;
  uint8_t Command;
  int32_t MinCount;
  int32_t MaxCount;
  int32_t Default;
};

// Counts of -1 accept any number of parameters.
constexpr TCSIFunction CSIFunctions[] = {
    {'@', tfInsertCharacters, 1, 1, 1},
    {'A', tfCursorUp, 1, 1, 1},
    {'B', tfCursorDown, 1, 1, 1},
    {'C', tfCursorForward, 1, 1, 1},
    {'D', tfCursorBack, 1, 1, 1},
    {'H', tfCursorPosition, 2, 2, 1},
    {'f', tfCursorPosition, 2, 2, 1},
    {'J', tfEraseInDisplay, 1, 1, 0},
    {'K', tfEraseInLine, 1, 1, 0},
    {'L', tfInsertLines, 1, 1, 1},
    {'M', tfDeleteLines, 1, 1, 1},
    {'P', tfDeleteCharacters, 1, 1, 1},
    {'X', tfEraseCharacters, 1, 1, 1},
    {'Z', tfBackTab, -1, -1, NoDefault},
    {'c', tfIdentify, 1, 1, 0},
    {'g', tfTabClear, 1, 1, 0},
    {'h', tfSetMode, -1, -1, NoDefault},
    {'l', tfResetMode, -1, -1, NoDefault},
    {'m', tfGraphicRendition, 1, 30000, 0},
    {'n', tfDeviceStatusReport, 1, 1, -1},
    {'q', tfLoadLEDs, 1, 30000, 0},
    {'r', tfScrollingRegion, -1, -1, NoDefault},
    {'s', tfSaveCursor, -1, -1, NoDefault},
    {'u', tfRestoreCursor, -1, -1, NoDefault},
    {'x', tfRequestTerminalParameters, 1, 1, -1},
    {'y', tfConfidenceTest, -1, -1, NoDefault},
    {'~', tfDeleteCharacter, -1, -1, NoDefault},
};

bool InRange(uint8_t Byte, char Low, char High)
{
  return Byte >= static_cast<uint8_t>(Low) && Byte <= static_cast<uint8_t>(High);
}

} // namespace

std::string TVT100Parser::GetSequenceText() const
{
  return FCommand != tfNone ? FSequence : std::string();
}

void TVT100Parser::Reset()
{
  FSequence.clear();
  FCommand = tfNone;
  FParams.clear();
}

int32_t TVT100Parser::Function(uint8_t Command, std::initializer_list<int32_t> Params)
{
  FCommand = Command;
  FParams.assign(Params);
  return 4;
}

int32_t TVT100Parser::ParseByte(uint8_t Byte)
{
  if (FState == 7)
  {
    Reset();
    FState = 0;
  }
  else if (FState == 8)
  {
    FParams.clear();
    FCommand = tfNone;
    FSequence = FSavedSequence;
    FState = FSavedState;
  }
  if (FSequence.size() >= MaxSequence)
  {
    // A sequence that never ends: given up, and the byte with it.
    Reset();
    FState = 7;
    return 0;
  }
  FSequence.push_back(static_cast<char>(Byte));

  // An erase character may be printable, so it is compared before the byte can count as text.
  const int32_t Erase = EraseChar();
  if (Byte < 32 || Byte == 127 || (Erase >= 0 && Byte == Erase))
  {
    // State and earlier bytes are saved, so a control byte can act in the middle of a sequence
    // without ending it. After ESC [ 1, a byte 8 answers backspace, and the D that follows still
    // completes ESC [ 1 D.
    FSavedState = FState;
    FSavedSequence.assign(FSequence, 0, FSequence.size() - 1);
    FState = 8;
    if (Erase >= 0 && Byte == Erase)
      return Function(tfBackspace);
    return ExecuteControl(Byte);
  }

  switch (FState)
  {
  case 0:
    FState = 7;
    FCommand = tfPrint;
    return Byte <= '~' ? 1 : 2;
  case 1:
    return FVT52Mode ? AfterVT52Escape(Byte) : AfterEscape(Byte);
  case 2:
    if (!InRange(Byte, '@', '~'))
      return 3;
    FState = 7;
    return FinishCSI(Byte);
  case 3:
    FState = 7;
    switch (Byte)
    {
    case '3':
      return Function(tfDoubleHeight, {0});
    case '4':
      return Function(tfDoubleHeight, {1});
    case '5':
      return Function(tfSingleWidth);
    case '6':
      return Function(tfDoubleWidth);
    case '8':
      return Function(tfAlignmentTest);
    default:
      return 0;
    }
  case 4:
  case 5:
  {
    if (!InRange(Byte, '0', '~'))
      return 3;
    const int32_t Set = FState == 4 ? 0 : 1;
    FState = 7;
    // Three bytes are ESC, the parenthesis and the byte naming the set; a longer sequence had
    // others in between and is dropped.
    if (FSequence.size() != 3)
      return 0;
    switch (Byte)
    {
    case '0':
      return Function(tfDesignateCharacterSet, {Set, 0});
    case '1':
      return Function(tfDesignateCharacterSet, {Set, 1});
    case '2':
      return Function(tfDesignateCharacterSet, {Set, 2});
    case 'A':
      return Function(tfDesignateCharacterSet, {Set, 65});
    case 'B':
      return Function(tfDesignateCharacterSet, {Set, 66});
    default:
      return 0;
    }
  }
  case 6:
    // Read to its end but not acted on, so that its last byte does not land in the line as text.
    if (!InRange(Byte, '0', '~'))
      return 3;
    FState = 7;
    return 0;
  case 9:
    if (FParams.empty())
    {
      // Row and column arrive with 32 added and are counted from 1 here: % is 37 and gives 6, * is
      // 42 and gives 11.
      FParams.push_back(Byte - 31);
      return 3;
    }
    FState = 7;
    return Function(tfCursorPosition, {FParams[0], Byte - 31});
  default:
    FState = 7;
    return 0;
  }
}

int32_t TVT100Parser::ExecuteControl(uint8_t Byte)
{
  switch (Byte)
  {
  case 3:
    return Function(tfInterrupt);
  case 5:
    return Function(tfAnswerback);
  case 7:
    return Function(tfBell);
  case 8:
  case 127:
    return Function(tfBackspace);
  case 9:
    return Function(tfTab, {1});
  case 10:
    return Function(tfLineFeed);
  case 11:
    return Function(tfVerticalTab, {1});
  case 12:
    return Function(tfEraseInDisplay, {2});
  case 13:
    return Function(tfCarriageReturn);
  case 14:
    return Function(tfShiftOut);
  case 15:
    return Function(tfShiftIn);
  case Escape:
    // State 1 replaces the 8 set by the caller, so an interrupted sequence is forgotten instead of
    // resumed.
    FSequence.assign(1, static_cast<char>(Escape));
    FParams.clear();
    FState = 1;
    return 3;
  default:
    // 24 and 26 among them: they cancel nothing here.
    return 0;
  }
}

int32_t TVT100Parser::AfterEscape(uint8_t Byte)
{
  switch (Byte)
  {
  case '#':
    FState = 3;
    return 3;
  case '(':
    FState = 4;
    return 3;
  case ')':
    FState = 5;
    return 3;
  case '*':
  case '+':
  case '-':
  case '.':
  case '/':
    FState = 6;
    return 3;
  case '[':
    FState = 2;
    return 3;
  default:
    break;
  }
  FState = 7;
  switch (Byte)
  {
  case '1':
  case '2':
    // Answers 4 without a command, which the line editor's default case ignores.
    FCommand = tfNone;
    return 4;
  case '7':
    return Function(tfSaveCursor);
  case '8':
    return Function(tfRestoreCursor);
  case '=':
    // The -2 stands for the ? of a private mode, as in ParseCSIParameters.
    return Function(tfSetMode, {-2, 999});
  case '>':
    return Function(tfResetMode, {-2, 999});
  case 'D':
    return Function(tfIndex);
  case 'E':
    return Function(tfNextLine);
  case 'H':
    return Function(tfTabSet);
  case 'M':
    return Function(tfReverseIndex);
  case 'Z':
    return Function(tfIdentify, {0});
  case 'c':
    return Function(tfReset);
  default:
    return 0;
  }
}

int32_t TVT100Parser::AfterVT52Escape(uint8_t Byte)
{
  FState = 7;
  switch (Byte)
  {
  case '<':
    // Undoes ESC [ ? 2 l, with which FinishCSI turns the mode on.
    FVT52Mode = false;
    return Function(tfSetMode, {-2, 2});
  case '=':
    return Function(tfSetMode, {-2, 999});
  case '>':
    return Function(tfResetMode, {-2, 999});
  case 'A':
    return Function(tfCursorUp, {1});
  case 'B':
    return Function(tfCursorDown, {1});
  case 'C':
    return Function(tfCursorForward, {1});
  case 'D':
    return Function(tfCursorBack, {1});
  case 'F':
    return Function(tfShiftOut);
  case 'G':
    return Function(tfShiftIn);
  case 'H':
    return Function(tfCursorPosition, {1, 1});
  case 'I':
    return Function(tfReverseIndex);
  case 'J':
    return Function(tfEraseInDisplay, {0});
  case 'K':
    return Function(tfEraseInLine, {0});
  case 'Y':
    // Replaces the 7 set above, since row and column are still to come.
    FState = 9;
    FParams.clear();
    return 3;
  case 'Z':
    return Function(tfIdentify, {52});
  default:
    return 0;
  }
}

// Reads from after ESC [ up to the first intermediate or final byte, with -2 for a leading ? and
// -1 for an omitted value. ESC [ ? 5 ; 12 h gives -2, 5, 12, and ESC [ H gives a single -1, so the
// list is never empty on success.
bool TVT100Parser::ParseCSIParameters()
{
  FParams.clear();
  size_t Position = 2;
  if (FSequence.size() > 2 && FSequence[2] == '?')
  {
    FParams.push_back(-2);
    Position = 3;
  }
  int32_t Value = -1;
  for (; Position < FSequence.size(); ++Position)
  {
    const uint8_t Byte = static_cast<uint8_t>(FSequence[Position]);
    if (InRange(Byte, ' ', '/') || InRange(Byte, '@', '~'))
      break;
    if (Byte >= '0' && Byte <= '9')
    {
      const int32_t Digit = Byte - '0';
      Value = Value < 0 ? Digit : Value * 10 + Digit;
      // Capped at each digit, so the next product is at most 10000009 and cannot overflow.
      if (Value > MaxParameterValue)
        Value = MaxParameterValue;
    }
    else if (Byte == ';')
    {
      FParams.push_back(Value);
      Value = -1;
    }
    else
      return false;
  }
  FParams.push_back(Value);
  return true;
}

// Finds the table row of the final byte, checks the parameter count and fills the gaps: ESC [ H
// becomes 1, 1 and ESC [ 5 H becomes 5, 1.
int32_t TVT100Parser::FinishCSI(uint8_t Final)
{
  const TCSIFunction* Found = nullptr;
  for (const TCSIFunction& Entry : CSIFunctions)
    if (static_cast<uint8_t>(Entry.Final) == Final)
      Found = &Entry;
  if (!Found || !ParseCSIParameters())
  {
    FParams.clear();
    return 0;
  }
  // A leading ? counts as a parameter, so ESC [ ? 1 J has two where J takes one and is dropped.
  if (Found->MaxCount >= 0 && static_cast<int32_t>(FParams.size()) > Found->MaxCount)
  {
    FParams.clear();
    return 0;
  }
  if (Found->Default != NoDefault)
  {
    for (int32_t& Param : FParams)
      if (Param == -1)
        Param = Found->Default;
    while (static_cast<int32_t>(FParams.size()) < Found->MinCount)
      FParams.push_back(Found->Default);
  }
  FCommand = Found->Command;
  if (Found->Command == tfResetMode && FParams.size() == 2 && FParams[0] == -2 && FParams[1] == 2)
    FVT52Mode = true;
  return 4;
}

} // namespace corvalin
