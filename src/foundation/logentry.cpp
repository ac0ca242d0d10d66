#include "foundation/logentry.h"

#include "foundation/datetimetext.h"
#include "foundation/utf8.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

void TLogEntry::SetMessage(std::string_view Text)
{
  size_t Length = Text.size();
  if (Length > MaxMessageLength)
  {
    Length = MaxMessageLength;
    // Drop a sequence whose continuation bytes would fall beyond the cut.
    size_t Lead = Length;
    while (Lead > 0 && IsUTF8ContinuationByte(static_cast<uint8_t>(Text[Lead - 1])))
      --Lead;
    if (Lead > 0)
    {
      const int Needed = UTF8SequenceLength(static_cast<uint8_t>(Text[Lead - 1]));
      if (Needed > 1 && Lead - 1 + static_cast<size_t>(Needed) > Length)
        Length = Lead - 1;
    }
  }
  std::memcpy(MessageText, Text.data(), Length);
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
