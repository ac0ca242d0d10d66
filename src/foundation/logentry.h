// One log message as the logging thread keeps it: a fixed-size record, so that
// entries come from a block pool and callers never touch the general heap.
#pragma once

#include "foundation/datetime.h"
#include "foundation/logseverity.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvalin
{

struct TLogEntry
{
  static constexpr size_t MaxMessageLength = 255;

  // Given when the entry enters the history: 0, 1, 2 ... in processing order.
  int64_t SequenceNumber;
  // When the entry was posted (milliseconds since 1970, UTC): a line's time
  // is when it happened, however long it waited for the logging thread.
  int64_t PostedUnixMs;
  // That moment in local time, filled in by the logging thread.
  TDateTime TimeStamp;
  // Minutes east of UTC at that moment.
  int32_t UTCOffset;
  TLogSeverity Severity;
  uint8_t MessageLength;
  char MessageText[MaxMessageLength];

  std::string_view Message() const { return {MessageText, MessageLength}; }
  // Keeps the first 255 bytes, backing off so that no UTF-8 sequence is cut.
  // Control characters are written out ("\n", "\r", "\t", else "\xNN"):
  // a message quotes what peers and users sent (a user name, a peer's
  // text), and a line feed in it would forge a line of its own in the log
  // file, the syslog feed and the log windows. An escape is never cut.
  void SetMessage(std::string_view Text);
};

static_assert(std::is_trivially_copyable_v<TLogEntry>, "entries live in raw pool blocks");

// The longest log line: "Mar  5 07:08:09 [Emergency] " and the longest message.
constexpr size_t MaxLogLineLength = 32 + TLogEntry::MaxMessageLength;

// The text of a log line: "Mar  5 07:08:09 [Info     ] message".
std::string FormatEntry(const TLogEntry& Entry);
// The same text written into Buffer; the view points into it. The logging
// thread formats every line into one buffer of its own, so a line costs no
// allocation.
std::string_view FormatEntry(const TLogEntry& Entry, std::span<char, MaxLogLineLength> Buffer);

} // namespace corvalin
