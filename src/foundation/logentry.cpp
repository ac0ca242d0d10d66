/*
 * Turns message text into the fixed-size record the log keeps, and such a record into one output
 * line. SetMessage escapes control characters and cuts the text to the record's room, so
 * FormatEntry can copy it as it stands. The time stamp and severity that FormatEntry prints must
 * be set separately, as SetMessage touches neither.
 */
#include "foundation/logentry.h"

#include "foundation/datetimetext.h"
#include "foundation/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvalin
{

namespace
{

bool IsControl(char C)
{
  // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would compare below 0x20
  // and be escaped.
  const auto Byte = static_cast<uint8_t>(C);
  return Byte < 0x20 || Byte == 0x7F;
}

// The escape for one control character; returns its length.
size_t EscapeControl(char C, char (&Escape)[4])
{
  static constexpr char Hex[] = "0123456789ABCDEF";
  Escape[0] = '\\';
  switch (C)
  {
  case '\n':
    Escape[1] = 'n';
    return 2;
  case '\r':
    Escape[1] = 'r';
    return 2;
  case '\t':
    Escape[1] = 't';
    return 2;
  default:
    Escape[1] = 'x';
    Escape[2] = Hex[static_cast<uint8_t>(C) >> 4];
    Escape[3] = Hex[static_cast<uint8_t>(C) & 0x0F];
    return 4;
  }
}

} // namespace

void TLogEntry::SetMessage(std::string_view Text)
{
  size_t Length = 0;
  size_t At = 0;
  bool Cut = false;
  while (At < Text.size())
  {
    // Plain bytes go over in runs; most messages are one run.
    const size_t Room = MaxMessageLength - Length;
    const size_t RunEnd = std::min(Text.size(), At + Room);
    const char* const Begin = Text.data();
    const auto Control = static_cast<size_t>(std::find_if(Begin + At, Begin + RunEnd, IsControl) - Begin);
    std::memcpy(MessageText + Length, Text.data() + At, Control - At);
    Length += Control - At;
    At = Control;
    if (At == Text.size())
      break;
    if (At == RunEnd)
    {
      Cut = true;
      break;
    }
    char Escape[4];
    const size_t EscapeLength = EscapeControl(Text[At], Escape);
    // An escape goes in whole or not at all: with 254 bytes stored, a line feed would need 256, so
    // the message ends at 254.
    if (Length + EscapeLength > MaxMessageLength)
    {
      Cut = true;
      break;
    }
    std::memcpy(MessageText + Length, Escape, EscapeLength);
    Length += EscapeLength;
    ++At;
  }
  if (Cut)
  {
    // Drop a sequence whose continuation bytes would fall beyond the cut.
    size_t Lead = Length;
    while (Lead > 0 && IsUTF8ContinuationByte(static_cast<uint8_t>(MessageText[Lead - 1])))
      --Lead;
    if (Lead > 0)
    {
      // After 254 ASCII bytes, a two-byte character leaves its lead byte at index 254; 254 + 2
      // exceeds 255, so Length goes back to 254.
      const int Needed = UTF8SequenceLength(static_cast<uint8_t>(MessageText[Lead - 1]));
      if (Needed > 1 && Lead - 1 + static_cast<size_t>(Needed) > Length)
        Length = Lead - 1;
    }
  }
  MessageLength = static_cast<uint8_t>(Length);
}

std::string FormatEntry(const TLogEntry& Entry)
{
  char Buffer[MaxLogLineLength];
  return std::string(FormatEntry(Entry, Buffer));
}

std::string_view FormatEntry(const TLogEntry& Entry, std::span<char, MaxLogLineLength> Buffer)
{
  char* const Start = Buffer.data();
  char* At = Start + DateTimeToSyslogChars(Entry.TimeStamp, Start);
  const auto Put = [&At, End = Start + Buffer.size()](std::string_view Text)
  {
    // Clamped to the space left, so an overlong piece is cut instead of running past Buffer.
    const size_t Length = std::min(Text.size(), static_cast<size_t>(End - At));
    std::memcpy(At, Text.data(), Length);
    At += Length;
  };
  Put(" [");
  Put(SeverityPaddedName(Entry.Severity));
  Put("] ");
  Put(Entry.Message());
  return {Start, static_cast<size_t>(At - Start)};
}

} // namespace corvalin
