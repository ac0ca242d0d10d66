// Decoding what an SSH client's terminal sends: printable bytes, control
// bytes and VT100/VT52 escape sequences, one byte at a time. The parser only
// recognises; the line editor (terminalline.h) decides what a function does.
//
// ParseByte answers:
//   0 nothing to do (dropped, unknown or malformed),
//   1 a printable byte up to "~", 2 a printable byte above "~",
//   3 a sequence is in progress,
//   4 a function was recognised: Command() with Params().
// States: 0 ground, 1 after ESC, 2 CSI parameters, 3 after ESC "#",
// 4 after ESC "(", 5 after ESC ")", 6 after another designator, 7 done
// (reset at the next byte), 8 after a control byte (the interrupted sequence
// goes on at the next byte), 9 VT52 cursor address.
//
// Every byte comes from the peer: a sequence that grows past MaxSequence
// bytes is abandoned, so neither the buffer nor the parameters grow without
// bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace corvalin
{

// What the client said of its terminal in the pseudo-terminal request. An
// EraseChar of -1 means the terminal defined no erase character (VERASE).
struct TSSHTerminalInfo
{
  std::string Term;
  uint32_t Columns = 80;
  uint32_t Rows = 24;
  int32_t EraseChar = -1;
};

// Functions the parser recognises (the Command codes).
enum TTerminalFunction : uint8_t
{
  tfNone = 0,
  tfPrint = 1,
  tfCursorPosition = 2,
  tfCursorUp = 3,
  tfCursorDown = 4,
  tfCursorForward = 5,
  tfCursorBack = 6,
  tfSetMode = 13,
  tfGraphicRendition = 16,
  tfSaveCursor = 17,
  tfRestoreCursor = 18,
  tfDeviceStatusReport = 19,
  tfDeleteCharacter = 22,
  tfBackTab = 23,
  tfTab = 34,
  tfVerticalTab = 40,
  tfIdentify = 41,
  tfDeleteCharacters = 43,
  tfDeleteLines = 45,
  tfEraseCharacters = 49,
  tfEraseInDisplay = 50,
  tfEraseInLine = 52,
  tfTabSet = 65,
  tfInsertCharacters = 66,
  tfInsertLines = 67,
  tfInterrupt = 68,
  tfNextLine = 76,
  tfReverseIndex = 88,
  tfReset = 89,
  tfResetMode = 90,
  tfTabClear = 106,
  tfScrollingRegion = 113,
  tfAnswerback = 114,
  tfBell = 115,
  tfBackspace = 116,
  tfLineFeed = 117,
  tfCarriageReturn = 118,
  tfShiftOut = 119,
  tfShiftIn = 120,
  tfIndex = 121,
  tfAlignmentTest = 122,
  tfDoubleHeight = 123,
  tfDoubleWidth = 124,
  tfLoadLEDs = 125,
  tfRequestTerminalParameters = 126,
  tfSingleWidth = 127,
  tfConfidenceTest = 128,
  tfDesignateCharacterSet = 129,
};

class TTerminalParser
{
public:
  explicit TTerminalParser(const TSSHTerminalInfo* Owner) : FOwner(Owner) {}
  virtual ~TTerminalParser() = default;

  // The bytes of the recognised sequence, empty when none was recognised.
  virtual std::string GetSequenceText() const = 0;
  virtual int32_t ParseByte(uint8_t Byte) = 0;
  virtual void Reset() = 0;

  // The terminal's erase character, -1 without one.
  int32_t EraseChar() const { return FOwner ? FOwner->EraseChar : -1; }

private:
  const TSSHTerminalInfo* FOwner;
};

class TVT100Parser : public TTerminalParser
{
public:
  static constexpr size_t MaxSequence = 256;
  static constexpr int32_t MaxParameterValue = 1000000;

  explicit TVT100Parser(const TSSHTerminalInfo* Owner = nullptr) : TTerminalParser(Owner) {}

  std::string GetSequenceText() const override;
  int32_t ParseByte(uint8_t Byte) override;
  void Reset() override;

  uint8_t Command() const { return FCommand; }
  const std::vector<int32_t>& Params() const { return FParams; }
  uint8_t State() const { return FState; }
  bool VT52Mode() const { return FVT52Mode; }

private:
  int32_t Function(uint8_t Command, std::initializer_list<int32_t> Params = {});
  int32_t ExecuteControl(uint8_t Byte);
  int32_t AfterEscape(uint8_t Byte);
  int32_t AfterVT52Escape(uint8_t Byte);
  int32_t FinishCSI(uint8_t Final);
  // The parameters of the CSI sequence; false when malformed.
  bool ParseCSIParameters();

  std::string FSequence;
  std::string FSavedSequence;
  std::vector<int32_t> FParams;
  uint8_t FCommand = tfNone;
  uint8_t FState = 0;
  uint8_t FSavedState = 0;
  bool FVT52Mode = false;
};

} // namespace corvalin
