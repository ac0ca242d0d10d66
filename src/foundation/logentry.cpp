#include "foundation/logentry.h"

#include "foundation/datetimetext.h"
#include "foundation/utf8.h"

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
  std::string Line = DateTimeToSyslogStr(Entry.TimeStamp);
  Line += " [";
  Line += SeverityPaddedName(Entry.Severity);
  Line += "] ";
  Line += Entry.Message();
  return Line;
}

} // namespace corvalin
