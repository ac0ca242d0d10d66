/*
 * Reads numbers and names out of kernel text by moving a position along string views.
 * ParseProcStat takes one line strictly from left to right, while ParseMemAvailableKiB and
 * ParseCPUSpeed walk line by line, the first up to its key, the second through all lines for the
 * maximum. Failure is false for the stat line and -1 for the single values.
 */
#include "monitoring/procparsers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace corvalin
{

namespace
{

bool IsBlank(char C)
{
  return C == ' ' || C == '\t' || C == '\n' || C == '\r';
}

bool IsDigit(char C)
{
  return C >= '0' && C <= '9';
}

// A decimal number with an optional minus sign at Text[Pos]; Pos moves past
// it. Beyond the signed range it saturates (the kernel prints some unsigned
// 64-bit values there).
bool ReadSignedNumber(std::string_view Text, size_t& Pos, int64_t& Value)
{
  bool Negative = false;
  if (Pos < Text.size() && Text[Pos] == '-')
  {
    Negative = true;
    ++Pos;
  }
  // Start lies behind the sign, so a lone "-" counts as no number.
  const size_t Start = Pos;
  uint64_t Magnitude = 0;
  bool Overflow = false;
  while (Pos < Text.size() && IsDigit(Text[Pos]))
  {
    const uint64_t Digit = static_cast<uint64_t>(Text[Pos] - '0');
    // Asks whether Magnitude * 10 + Digit would pass the maximum without computing it, as that
    // would wrap. With 1844674407370955161 so far, a 5 still fits and a 6 overflows. The remaining
    // digits are still consumed, so Pos ends behind the number.
    if (Magnitude > (std::numeric_limits<uint64_t>::max() - Digit) / 10)
      Overflow = true;
    else
      Magnitude = Magnitude * 10 + Digit;
    ++Pos;
  }
  if (Pos == Start)
    return false;
  // Comparing before the cast keeps the conversion and the negation in range: 18446744073709551615
  // becomes INT64_MAX.
  constexpr uint64_t Largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (Negative)
    Value = Overflow || Magnitude > Largest ? std::numeric_limits<int64_t>::min()
                                            : -static_cast<int64_t>(Magnitude);
  else
    Value = Overflow || Magnitude > Largest ? std::numeric_limits<int64_t>::max()
                                            : static_cast<int64_t>(Magnitude);
  return true;
}

void SkipBlanks(std::string_view Text, size_t& Pos)
{
  // Skips spaces only; a line end stays and makes the next number fail.
  while (Pos < Text.size() && Text[Pos] == ' ')
    ++Pos;
}

} // namespace

std::string_view TrimKernelText(std::string_view Text)
{
  // The result points into the caller's characters and is valid only as long as they are.
  while (!Text.empty() && IsBlank(Text.front()))
    Text.remove_prefix(1);
  while (!Text.empty() && IsBlank(Text.back()))
    Text.remove_suffix(1);
  return Text;
}

bool ParseProcStat(std::string_view Text, TProcStat& Stat)
{
  // Filled apart from Stat, which is assigned only after every check has passed.
  TProcStat Parsed;
  size_t Pos = 0;
  int64_t Pid = 0;
  if (!ReadSignedNumber(Text, Pos, Pid) || Pid < 0 || Pid > std::numeric_limits<int32_t>::max())
    return false;
  Parsed.Pid = static_cast<int32_t>(Pid);
  // The command may itself hold ") ": it ends at the last one.
  if (Text.substr(Pos, 2) != " (")
    return false;
  const size_t CommandStart = Pos + 2;
  const size_t CommandEnd = Text.rfind(')');
  if (CommandEnd == std::string_view::npos || CommandEnd < CommandStart)
    return false;
  Parsed.Command = std::string(
      Text.substr(CommandStart, std::min(CommandEnd - CommandStart, TProcStat::MaxCommandLength)));
  Pos = CommandEnd + 1;
  // The length test covers all three characters read here. The state must be a single character
  // between two spaces.
  if (Pos + 2 >= Text.size() || Text[Pos] != ' ' || IsBlank(Text[Pos + 1]) || Text[Pos + 2] != ' ')
    return false;
  Parsed.State = Text[Pos + 1];
  // Stops on the space after the state, which the loop expects. In "7 (sh) S 1" the ")" is at 5,
  // the state at 7 and Pos becomes 8.
  Pos += 2;
  // Numbers[0] is the fourth field of the line, after pid, command and state, so Numbers[20] is
  // the 24th.
  for (int64_t& Number : Parsed.Numbers)
  {
    // Requiring the space keeps "12-3" from being read as 12 and -3.
    if (Pos >= Text.size() || Text[Pos] != ' ')
      return false;
    SkipBlanks(Text, Pos);
    if (!ReadSignedNumber(Text, Pos, Number))
      return false;
  }
  // More fields may follow (newer kernels write 52); they are not needed.
  if (Pos < Text.size() && !IsBlank(Text[Pos]))
    return false;
  Stat = std::move(Parsed);
  return true;
}

int64_t ParseMemAvailableKiB(std::string_view Text)
{
  constexpr std::string_view Key = "MemAvailable:";
  size_t LineStart = 0;
  while (LineStart < Text.size())
  {
    size_t LineEnd = Text.find('\n', LineStart);
    if (LineEnd == std::string_view::npos)
      LineEnd = Text.size();
    const std::string_view Line = Text.substr(LineStart, LineEnd - LineStart);
    if (Line.substr(0, Key.size()) == Key)
    {
      size_t Pos = Key.size();
      SkipBlanks(Line, Pos);
      int64_t Value = 0;
      // The digit test refuses a minus sign, which ReadSignedNumber would accept.
      if (Pos >= Line.size() || !IsDigit(Line[Pos]) || !ReadSignedNumber(Line, Pos, Value))
        return -1;
      // INT64_MAX may be a saturated number, so it is refused. The first line with the key
      // decides; later ones are not tried.
      if (TrimKernelText(Line.substr(Pos)) != "kB" || Value == std::numeric_limits<int64_t>::max())
        return -1;
      return Value;
    }
    LineStart = LineEnd + 1;
  }
  return -1;
}

int32_t ParseCPUSpeed(std::string_view Text)
{
  int32_t Highest = -1;
  size_t LineStart = 0;
  while (LineStart < Text.size())
  {
    size_t LineEnd = Text.find('\n', LineStart);
    if (LineEnd == std::string_view::npos)
      LineEnd = Text.size();
    const std::string_view Line = Text.substr(LineStart, LineEnd - LineStart);
    // Advanced before the checks, because each continue below would otherwise repeat the same
    // line.
    LineStart = LineEnd + 1;
    const size_t Colon = Line.find(':');
    if (Line.find("cpu MHz") == std::string_view::npos || Colon == std::string_view::npos)
      continue;
    // The character after the colon (the blank) goes with it.
    if (Colon + 2 > Line.size())
      continue;
    // The check above keeps the start within the line, since substr throws beyond its end. A start
    // exactly at the end gives an empty text, refused below.
    const std::string_view Number = TrimKernelText(Line.substr(Colon + 2));
    float Value = 0;
    const auto [End, Error] =
        std::from_chars(Number.data(), Number.data() + Number.size(), Value, std::chars_format::fixed);
    if (Number.empty() || Error != std::errc() || End != Number.data() + Number.size())
      continue;
    // In the default rounding mode 2399.998 becomes 2400, and 2400.5 becomes 2400 too.
    const float Rounded = std::nearbyint(Value);
    // 2147483520 is the largest float below 2^31; the next one would not fit the cast to int32_t.
    if (!std::isfinite(Rounded) || Rounded < -1.0f || Rounded > 2147483520.0f)
      continue;
    Highest = std::max(Highest, static_cast<int32_t>(Rounded));
  }
  return Highest;
}

int32_t ParseSensorValue(std::string_view Text)
{
  const std::string_view Number = TrimKernelText(Text);
  int32_t Value = 0;
  const auto [End, Error] = std::from_chars(Number.data(), Number.data() + Number.size(), Value);
  // The whole text must be the number: "45000\n" gives 45000, "45.5" stops at the point and gives
  // -1. A file that really holds -1 looks the same as a failure.
  if (Number.empty() || Error != std::errc() || End != Number.data() + Number.size())
    return -1;
  return Value;
}

} // namespace corvalin
